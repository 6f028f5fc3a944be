#pragma once

// Doubles of the adapters for tests of the code above them. Each is thread-safe and keeps a
// record of what was asked of it; failures are switched on and off by the test.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapters.hpp"

namespace parlix::adapters::testing {

// An in-memory clipboard with a change count that moves on every write, by the code under
// test or by "another program" (`set_text`).
class FakeClipboard final : public ClipboardLike {
 public:
  struct Write {
    std::string text;
    bool transient = false;

    friend bool operator==(const Write&, const Write&) = default;
  };

  explicit FakeClipboard(std::string text = {});

  // Another program writes the clipboard: the count moves.
  void set_text(std::string text);
  std::string text() const;
  std::int64_t change_count() const;
  // Whether the current content carries the transient marker.
  bool transient() const;

  // The next `reads` snapshot attempts each see another program write in the middle (the
  // text stays, the count moves), as a clipboard manager that keeps re-taking it would.
  void change_during_reads(int reads);
  // Every snapshot fails with `error` while set.
  void fail_snapshots(std::optional<ClipboardError> error);
  // Every write (plain, transient, restore) fails with `error` while set.
  void fail_writes(std::optional<ClipboardError> error);
  // Snapshots report `whole` = false while set, as for content too large to keep.
  void snapshots_not_whole(bool not_whole);

  // Writes by the code under test, in order (restores included).
  std::vector<Write> writes() const;
  int snapshot_calls() const;
  int restore_calls() const;

  std::expected<ClipboardSnapshot, ClipboardError> snapshot() const override;
  std::expected<std::int64_t, ClipboardError> write_text(std::string_view text) const override;
  std::expected<std::int64_t, ClipboardError> write_transient_text(
      std::string_view text) const override;
  std::expected<RestoreOutcome, ClipboardError> restore_if_current(
      const ClipboardSnapshot& snapshot, std::optional<std::int64_t> expected) const override;

 private:
  std::expected<std::int64_t, ClipboardError> write(std::string_view text, bool transient) const;

  mutable std::mutex mutex_;
  mutable std::string text_;
  mutable bool transient_ = false;
  mutable std::int64_t count_ = 1;
  mutable int changing_reads_ = 0;
  std::optional<ClipboardError> snapshot_error_;
  std::optional<ClipboardError> write_error_;
  bool not_whole_ = false;
  mutable std::vector<Write> writes_;
  mutable int snapshot_calls_ = 0;
  mutable int restore_calls_ = 0;
};

// A front application and its answers, set by the test. `on_copy` / `on_paste` run inside
// `cg_copy` / `cg_paste` (say, to let the "application" copy its selection into a
// `FakeClipboard`).
class FakePlatform final : public PlatformLike {
 public:
  FakePlatform();

  void set_front(AppTarget front);
  // No front application at all.
  void clear_front();
  void set_trusted(bool trusted);
  void set_secure_input(bool active);
  void set_modifier_flags(std::uint64_t flags);
  // What `keys_down` answers (default: no key down).
  void set_keys_down(std::vector<std::uint32_t> codes);
  // `cg_paste` fails with this text while set (the paste could not be sent).
  void fail_paste(std::optional<std::string> error);
  // What `front_selection_text` answers (default: nullopt, PRIMARY not the front's).
  void set_front_selection(std::expected<std::optional<std::string>, std::string> answer);
  void on_copy(std::function<void()> action);
  void on_paste(std::function<void()> action);

  int copies() const;
  int pastes() const;
  // Calls of `check_accessibility` and `secure_input_active`.
  int trust_checks() const;
  int secure_input_checks() const;

  std::string get_frontmost_app() const override;
  AppTarget get_frontmost_target() const override;
  void cg_copy() const override;
  std::expected<std::optional<PrimaryRestore>, std::string> cg_paste() const override;
  bool check_accessibility() const override;
  bool request_accessibility() const override;
  bool secure_input_active() const override;
  std::uint64_t modifier_flags() const override;
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override;
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override;

 private:
  mutable std::mutex mutex_;
  AppTarget front_;
  bool trusted_ = true;
  bool secure_input_ = false;
  std::uint64_t modifiers_ = 0;
  std::vector<std::uint32_t> keys_down_;
  std::optional<std::string> paste_error_;
  std::expected<std::optional<std::string>, std::string> front_selection_{std::nullopt};
  std::function<void()> on_copy_;
  std::function<void()> on_paste_;
  mutable int copies_ = 0;
  mutable int pastes_ = 0;
  mutable int trust_checks_ = 0;
  mutable int secure_input_checks_ = 0;
};

// A text output that records every call and keeps its own "clipboard" text.
class RecordingTextOutput final : public TextOutputSink {
 public:
  enum class Call { WriteClipboard, Paste, WriteClipboardGuarded, RestoreClipboard };

  // The clipboard text now (what the last write or restore left).
  std::string clipboard() const;
  void set_clipboard(std::string text);
  std::vector<Call> calls() const;
  // Texts given to the two writes, in order.
  std::vector<std::string> written() const;
  std::vector<RestoreToken> restored() const;

  void fail_write(std::optional<std::string> error);
  void fail_paste(std::optional<std::string> error);

  std::expected<void, std::string> write_clipboard(std::string_view text) const override;
  std::expected<std::optional<PrimaryRestore>, std::string> paste() const override;
  std::expected<RestoreToken, std::string> write_clipboard_guarded(
      std::string_view text) const override;
  void restore_clipboard(const RestoreToken& token) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::string clipboard_;
  mutable std::int64_t count_ = 1;
  mutable std::vector<Call> calls_;
  mutable std::vector<std::string> written_;
  mutable std::vector<RestoreToken> restored_;
  std::optional<std::string> write_error_;
  std::optional<std::string> paste_error_;
};

}  // namespace parlix::adapters::testing
