/*
 * Simulates a clipboard, a front application and a text output in memory, so that tests can script
 * answers beforehand and inspect what was asked afterwards. Setters store answers, errors and
 * hooks; the const interface methods read them and note calls in mutable members, all under one
 * non-recursive mutex per object. A change count ties writing to restoring: it moves on every
 * successful write, and a restore goes ahead only if the count is still the one the caller got
 * from its own write. Hooks for copy and paste run after the mutex is released, so they can call
 * back into the same object.
 */
#include "adapters/testing/doubles.hpp"

#include <utility>

namespace parlix::adapters::testing {

FakeClipboard::FakeClipboard(std::string text) : text_(std::move(text)) {}

void FakeClipboard::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  // Counts as a foreign write: the text changes and the count moves, but nothing goes into
  // `writes_`, which holds only what came through `write`. A restore that expects the earlier
  // count is skipped from here on.
  text_ = std::move(text);
  transient_ = false;
  ++count_;
}

std::string FakeClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::int64_t FakeClipboard::change_count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool FakeClipboard::transient() const {
  std::lock_guard lock(mutex_);
  return transient_;
}

void FakeClipboard::change_during_reads(int reads) {
  std::lock_guard lock(mutex_);
  // Replaces whatever was left of an earlier setting rather than adding to it. The number is used
  // up by attempts, not by `snapshot` calls, so one call can consume up to three.
  changing_reads_ = reads;
}

void FakeClipboard::fail_snapshots(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  snapshot_error_ = std::move(error);
}

void FakeClipboard::fail_writes(std::optional<ClipboardError> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void FakeClipboard::snapshots_not_whole(bool not_whole) {
  std::lock_guard lock(mutex_);
  not_whole_ = not_whole;
}

std::vector<FakeClipboard::Write> FakeClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

int FakeClipboard::snapshot_calls() const {
  std::lock_guard lock(mutex_);
  return snapshot_calls_;
}

int FakeClipboard::restore_calls() const {
  std::lock_guard lock(mutex_);
  return restore_calls_;
}

std::expected<ClipboardSnapshot, ClipboardError> FakeClipboard::snapshot() const {
  std::lock_guard lock(mutex_);
  // Counted before the error check, so failed snapshots show up in `snapshot_calls` too. A
  // scripted error returns before the loop and leaves `changing_reads_` untouched.
  ++snapshot_calls_;
  if (snapshot_error_) return std::unexpected(*snapshot_error_);
  // The same three attempts as the real clipboard: a count that moved while reading is read
  // again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // With `changing_reads_` at 2 and the count at 1, the first two attempts move the count to 2
    // and 3 and are discarded, and the third returns a snapshot with count 3. With 3 pending,
    // every attempt is disturbed and the call ends in the error below, with the count at 4. With
    // 5, two are left over for the next call.
    const auto before = count_;
    if (changing_reads_ > 0) {
      --changing_reads_;
      ++count_;
    }
    if (before == count_) {
      ClipboardSnapshot snapshot;
      snapshot.text = text_;
      snapshot.change_count = count_;
      snapshot.whole = !not_whole_;
      return snapshot;
    }
  }
  return std::unexpected(ClipboardError::changed_while_reading());
}

std::expected<std::int64_t, ClipboardError> FakeClipboard::write(std::string_view text,
                                                                 bool transient) const {
  // Expects the caller to hold `mutex_` already; locking again here would deadlock, as the mutex
  // is not recursive. Both public writes and the restore end up here. A scripted error returns
  // before anything is touched, so text, count and `writes_` stay as they were.
  if (write_error_) return std::unexpected(*write_error_);
  text_ = std::string(text);
  transient_ = transient;
  ++count_;
  writes_.push_back(Write{text_, transient});
  // The new count is what a caller later passes as `expected` to `restore_if_current` to show that
  // its own write is still the latest one.
  return count_;
}

std::expected<std::int64_t, ClipboardError> FakeClipboard::write_text(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return write(text, false);
}

std::expected<std::int64_t, ClipboardError> FakeClipboard::write_transient_text(
    std::string_view text) const {
  std::lock_guard lock(mutex_);
  return write(text, true);
}

std::expected<RestoreOutcome, ClipboardError> FakeClipboard::restore_if_current(
    const ClipboardSnapshot& snapshot, std::optional<std::int64_t> expected) const {
  std::lock_guard lock(mutex_);
  // Counts attempts, including those skipped or failed.
  ++restore_calls_;
  // The count is checked before `whole`, so a snapshot that is both outdated and incomplete gives
  // `Skipped`. Example: a write returned 2, then `set_text` moved the count to 3; restoring with 2
  // leaves the other program's text alone. Without an expected count nothing is restored.
  if (!expected || *expected != count_) return RestoreOutcome::Skipped;
  if (!snapshot.whole) return RestoreOutcome::SkippedNotWhole;
  // A restore is an ordinary write: it clears the transient mark, is added to `writes_` and moves
  // the count, so repeating it with the same `expected` is skipped.
  if (auto written = write(snapshot.text, false); !written) {
    return std::unexpected(written.error());
  }
  return RestoreOutcome::Restored;
}

FakePlatform::FakePlatform() {
  front_.name = "Fixture";
  front_.bundle_id = "com.parlix.fixture";
  front_.pid = 4242;
}

void FakePlatform::set_front(AppTarget front) {
  std::lock_guard lock(mutex_);
  front_ = std::move(front);
}

// Takes no lock itself because `set_front` does.
void FakePlatform::clear_front() { set_front(AppTarget{"", std::nullopt, std::nullopt}); }

void FakePlatform::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

void FakePlatform::set_secure_input(bool active) {
  std::lock_guard lock(mutex_);
  secure_input_ = active;
}

void FakePlatform::set_modifier_flags(std::uint64_t flags) {
  std::lock_guard lock(mutex_);
  modifiers_ = flags;
}

void FakePlatform::set_keys_down(std::vector<std::uint32_t> codes) {
  std::lock_guard lock(mutex_);
  keys_down_ = std::move(codes);
}

void FakePlatform::fail_paste(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  paste_error_ = std::move(error);
}

void FakePlatform::set_front_selection(
    std::expected<std::optional<std::string>, std::string> answer) {
  std::lock_guard lock(mutex_);
  front_selection_ = std::move(answer);
}

void FakePlatform::on_copy(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  on_copy_ = std::move(action);
}

void FakePlatform::on_paste(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  on_paste_ = std::move(action);
}

int FakePlatform::copies() const {
  std::lock_guard lock(mutex_);
  return copies_;
}

int FakePlatform::pastes() const {
  std::lock_guard lock(mutex_);
  return pastes_;
}

int FakePlatform::trust_checks() const {
  std::lock_guard lock(mutex_);
  return trust_checks_;
}

int FakePlatform::secure_input_checks() const {
  std::lock_guard lock(mutex_);
  return secure_input_checks_;
}

std::string FakePlatform::get_frontmost_app() const {
  std::lock_guard lock(mutex_);
  return front_.name;
}

AppTarget FakePlatform::get_frontmost_target() const {
  std::lock_guard lock(mutex_);
  return front_;
}

void FakePlatform::cg_copy() const {
  // The hook is copied under the lock and called from the copy, so `on_copy` can replace it
  // meanwhile without disturbing the one that is running.
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    ++copies_;
    action = on_copy_;
  }
  // Outside the lock: the action may well ask this platform something.
  if (action) action();
}

std::expected<std::optional<PrimaryRestore>, std::string> FakePlatform::cg_paste() const {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    // A failing paste is neither counted in `pastes_` nor does it run the hook, so `pastes` tells
    // how many went through.
    if (paste_error_) return std::unexpected(*paste_error_);
    ++pastes_;
    action = on_paste_;
  }
  // Called after the lock is released, as in `cg_copy`; a hook that asks for `pastes` would
  // otherwise deadlock and would here already see this paste counted.
  if (action) action();
  return std::nullopt;
}

bool FakePlatform::check_accessibility() const {
  std::lock_guard lock(mutex_);
  ++trust_checks_;
  return trusted_;
}

// Gives the same scripted answer and also adds to `trust_checks`. The lock is taken in
// `check_accessibility`, so it must not be held here.
bool FakePlatform::request_accessibility() const { return check_accessibility(); }

bool FakePlatform::secure_input_active() const {
  std::lock_guard lock(mutex_);
  ++secure_input_checks_;
  return secure_input_;
}

std::uint64_t FakePlatform::modifier_flags() const {
  std::lock_guard lock(mutex_);
  return modifiers_;
}

std::expected<std::vector<std::uint32_t>, std::string> FakePlatform::keys_down() const {
  std::lock_guard lock(mutex_);
  return keys_down_;
}

std::expected<std::optional<std::string>, std::string> FakePlatform::front_selection_text() const {
  std::lock_guard lock(mutex_);
  return front_selection_;
}

std::string RecordingTextOutput::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void RecordingTextOutput::set_clipboard(std::string text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
  // Moving the count makes tokens from earlier guarded writes outdated, so restoring them leaves
  // this text in place.
  ++count_;
}

std::vector<RecordingTextOutput::Call> RecordingTextOutput::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingTextOutput::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

std::vector<RestoreToken> RecordingTextOutput::restored() const {
  std::lock_guard lock(mutex_);
  return restored_;
}

void RecordingTextOutput::fail_write(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void RecordingTextOutput::fail_paste(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  paste_error_ = std::move(error);
}

std::expected<void, std::string> RecordingTextOutput::write_clipboard(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // Recorded before the error check: `calls` lists failed attempts as well, while `written` gets
  // only the texts that were really stored.
  calls_.push_back(Call::WriteClipboard);
  if (write_error_) return std::unexpected(*write_error_);
  written_.emplace_back(text);
  clipboard_ = std::string(text);
  ++count_;
  return {};
}

std::expected<std::optional<PrimaryRestore>, std::string> RecordingTextOutput::paste() const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::Paste);
  if (paste_error_) return std::unexpected(*paste_error_);
  return std::nullopt;
}

std::expected<RestoreToken, std::string> RecordingTextOutput::write_clipboard_guarded(
    std::string_view text) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::WriteClipboardGuarded);
  if (write_error_) return std::unexpected(*write_error_);
  // The old text and count must be captured before the write replaces them. Starting from "a" at
  // count 1, writing "b" gives a token with a snapshot of "a" at 1 and a written count of 2.
  ClipboardSnapshot before;
  before.text = clipboard_;
  before.change_count = count_;
  written_.emplace_back(text);
  clipboard_ = std::string(text);
  ++count_;
  return RestoreToken{std::move(before), count_, std::nullopt};
}

void RecordingTextOutput::restore_clipboard(const RestoreToken& token) const {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call::RestoreClipboard);
  restored_.push_back(token);
  // The token was recorded above whether or not it takes effect here. Continuing the example, a
  // count still at 2 brings "a" back and moves to 3; any write in between makes the numbers differ
  // and the newer text stays. The snapshot is read only once `enabled` has held.
  if (token.enabled() && token.written_change_count == count_) {
    clipboard_ = token.snapshot->text;
    ++count_;
  }
}

}  // namespace parlix::adapters::testing
