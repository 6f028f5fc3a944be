#pragma once

// An in-memory pair of selections for unit tests of the clipboard adapter: every write moves
// the counter, and the test plays the other programs (a new owner, an owner that keeps
// changing, one that fails or offers more than can be kept).

#include <mutex>
#include <optional>
#include <string>

#include "platform/clipboard/clipboard.hpp"

namespace parlix::platform::clipboard {

class MemoryClipboard final : public SystemClipboard {
 public:
  // Another program becomes the owner with `contents`.
  void set(Selection selection, Contents contents);
  Contents contents(Selection selection) const;
  // The next `captures` captures each see another program take the selection in the middle.
  void change_during_captures(int captures);
  // Every call fails with `error` while set.
  void fail(std::optional<std::string> error);
  // Captures report `whole` = false while set.
  void captures_not_whole(bool not_whole);

  std::expected<std::int64_t, std::string> change_count(Selection selection) override;
  std::expected<std::optional<std::string>, std::string> read_text(Selection selection) override;
  std::expected<Captured, std::string> capture(Selection selection,
                                               const CaptureLimits& limits) override;
  std::expected<std::int64_t, std::string> write(Selection selection, Contents contents) override;
  std::expected<std::optional<std::uint64_t>, std::string> owner(Selection selection) override;

 private:
  struct Slot {
    Contents contents;
    std::int64_t count = 1;
    std::uint64_t owner = 0;
  };
  Slot& slot(Selection selection) {
    return selection == Selection::Clipboard ? clipboard_ : primary_;
  }
  const Slot& slot(Selection selection) const {
    return selection == Selection::Clipboard ? clipboard_ : primary_;
  }

  mutable std::mutex mutex_;
  Slot clipboard_;
  Slot primary_;
  int changing_captures_ = 0;
  bool not_whole_ = false;
  std::optional<std::string> error_;
};

}  // namespace parlix::platform::clipboard
