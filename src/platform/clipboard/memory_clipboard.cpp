/*
 * Plays the two selections in memory, so that clipboard code can be tested without an X server.
 * Each selection has a slot with contents, owner and change counter, and one mutex guards both
 * slots and the scripted behaviour. The test side changes that state through the setters, and the
 * overridden operations first report the scripted error, if one is set, and then work on the slot.
 */
#include "platform/clipboard/memory_clipboard.hpp"

namespace parlix::platform::clipboard {
namespace {

// Two different non-zero ids, so that owner() tells a write through the interface from a take-over
// by set(); 0 stands for no owner.
constexpr std::uint64_t kOurWindow = 0x100001;
constexpr std::uint64_t kOtherWindow = 0x200001;

}  // namespace

// Ignores the scripted error, so a test can change the selection while the interface calls fail.
void MemoryClipboard::set(Selection selection, Contents contents) {
  std::lock_guard lock(mutex_);
  auto& s = slot(selection);
  // Decided before the move on the next line, which takes the flavors out of `contents`.
  s.owner = contents.flavors.empty() ? 0 : kOtherWindow;
  s.contents = std::move(contents);
  ++s.count;
}

Contents MemoryClipboard::contents(Selection selection) const {
  std::lock_guard lock(mutex_);
  return slot(selection).contents;
}

void MemoryClipboard::change_during_captures(int captures) {
  std::lock_guard lock(mutex_);
  // One count for both selections: a capture of either uses it up.
  changing_captures_ = captures;
}

void MemoryClipboard::fail(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void MemoryClipboard::captures_not_whole(bool not_whole) {
  std::lock_guard lock(mutex_);
  not_whole_ = not_whole;
}

std::expected<std::int64_t, std::string> MemoryClipboard::change_count(Selection selection) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return slot(selection).count;
}

std::expected<std::optional<std::string>, std::string> MemoryClipboard::read_text(
    Selection selection) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  return text_of(slot(selection).contents);
}

std::expected<Captured, std::string> MemoryClipboard::capture(Selection selection,
                                                              const CaptureLimits&) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  auto& s = slot(selection);
  // The counter and owner move but the contents stay. A caller that read count 5 before the
  // capture reads 6 after it and can tell that the selection changed. A capture that fails with
  // the scripted error returns earlier and uses none of the count.
  if (changing_captures_ > 0) {
    --changing_captures_;
    ++s.count;
    s.owner = kOtherWindow;
  }
  // The limits are not applied; a capture that is not whole comes from the flag alone, and the
  // contents are returned in full either way.
  return Captured{text_of(s.contents), s.contents, !not_whole_};
}

std::expected<std::int64_t, std::string> MemoryClipboard::write(Selection selection,
                                                                Contents contents) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  auto& s = slot(selection);
  s.owner = contents.flavors.empty() ? 0 : kOurWindow;
  s.contents = std::move(contents);
  // Returns the count with this write included: a fresh slot stands at 1, so its first write gives
  // 2.
  return ++s.count;
}

std::expected<std::optional<std::uint64_t>, std::string> MemoryClipboard::owner(
    Selection selection) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  const auto& s = slot(selection);
  // Owner 0 is the slot's own mark and leaves here as nullopt.
  if (s.owner == 0) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{s.owner};
}

}  // namespace parlix::platform::clipboard
