#pragma once

// The narrow interfaces through which the flow reaches the desktop: the clipboard, text output
// into the front application, the front application itself, the secret store and events.
// Flow code depends only on these; each has one production implementation (`ShellClipboard`,
// `SystemTextOutput`, `ShellPlatform`, `ShellKeyring`, `ShellEmitter`) and a double in
// `adapters/testing/`.
//
// The implementations keep no data of their own: they may be created anywhere and shared
// between threads. Their calls block (the clipboard waits for the selection's owner, copy and
// paste hold keys for 15 ms), so call them where blocking is allowed, never on the GTK main
// thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard/clipboard.hpp"
#include "platform/keyring/keyring_like.hpp"
#include "platform/keyring/secret_service.hpp"
#include "platform/shell/emitter.hpp"

namespace parlix::shell {
class App;
}

namespace parlix::adapters {

// The front application at one moment.
struct AppTarget {
  // Its name; empty when there is no front application or it has no name.
  std::string name;
  // Its application id; absent when unknown.
  std::optional<std::string> bundle_id;
  // Present exactly when there is a front application.
  std::optional<std::int32_t> pid;

  friend bool operator==(const AppTarget&, const AppTarget&) = default;
};

// The clipboard at one moment.
struct ClipboardSnapshot {
  // The plain text; empty when the clipboard holds no text.
  std::string text;
  // The change count at which it was read; `ShellClipboard` always sets it.
  std::optional<std::int64_t> change_count;
  // Everything the owner offered (images, file lists, a password's concealed marker), so a
  // restore gives all of it back; nullptr when only `text` is known, which is then restored as
  // plain text.
  std::shared_ptr<const platform::clipboard::Contents> contents;
  // False when the clipboard could not be captured whole (too large, an owner too slow): such
  // a snapshot is never restored, since writing back part of it would lose the rest.
  bool whole = true;
};

class ClipboardError {
 public:
  enum class Kind { Empty, ChangedWhileReading, Unavailable };

  static ClipboardError empty() { return ClipboardError(Kind::Empty, {}); }
  static ClipboardError changed_while_reading() {
    return ClipboardError(Kind::ChangedWhileReading, {});
  }
  static ClipboardError unavailable(std::string detail) {
    return ClipboardError(Kind::Unavailable, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "clipboard is empty", "clipboard changed while being read",
  // "clipboard unavailable: <detail>".
  std::string display() const;

  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;

 private:
  ClipboardError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

enum class RestoreOutcome {
  Restored,
  // The clipboard changed since the expected count (or none was expected): nothing written.
  Skipped,
  // The snapshot was not whole: nothing written, so the newer content stays.
  SkippedNotWhole,
};

// PRIMARY as a paste found it, when the paste wrote it (the xterm family pastes PRIMARY): the
// snapshot from before the write and the change count right after it.
struct PrimaryRestore {
  ClipboardSnapshot snapshot;
  std::int64_t written_change_count = 0;
};

// What `write_clipboard_guarded` hands to `restore_clipboard`: nothing (restore disabled), or
// the snapshot from before the write and the change count right after it; and PRIMARY, once a
// paste wrote it.
struct RestoreToken {
  std::optional<ClipboardSnapshot> snapshot;
  std::optional<std::int64_t> written_change_count;
  std::optional<PrimaryRestore> primary;

  bool enabled() const { return snapshot.has_value(); }
};

// Puts PRIMARY back as a paste found it, under the clipboard's rules (only while nobody wrote it
// since, and only a snapshot kept whole); only logs.
void restore_primary(const PrimaryRestore& restore);

class ClipboardLike {
 public:
  virtual ~ClipboardLike() = default;

  // The clipboard's text and change count, read so that no change happened in between
  // (at most three attempts, else `ChangedWhileReading`).
  virtual std::expected<ClipboardSnapshot, ClipboardError> snapshot() const = 0;
  // Replaces the clipboard with `text`; returns the change count after the write.
  virtual std::expected<std::int64_t, ClipboardError> write_text(std::string_view text) const = 0;
  // As `write_text`, marked so that clipboard history tools leave it out.
  virtual std::expected<std::int64_t, ClipboardError> write_transient_text(
      std::string_view text) const = 0;
  // Writes `snapshot` back only when the change count still equals `expected`.
  virtual std::expected<RestoreOutcome, ClipboardError> restore_if_current(
      const ClipboardSnapshot& snapshot, std::optional<std::int64_t> expected) const = 0;
};

// Text output into the front application; errors are user-facing texts.
class TextOutputSink {
 public:
  virtual ~TextOutputSink() = default;

  // The text to the clipboard only, without pasting.
  virtual std::expected<void, std::string> write_clipboard(std::string_view text) const = 0;
  // The paste shortcut to the front application; what it wrote into PRIMARY, if anything, for
  // the token of `restore_clipboard`.
  virtual std::expected<std::optional<PrimaryRestore>, std::string> paste() const = 0;
  // Notes the clipboard, then writes `text` marked transient.
  virtual std::expected<RestoreToken, std::string> write_clipboard_guarded(
      std::string_view text) const = 0;
  // Puts the noted clipboard (and PRIMARY, when the token holds it) back when nobody has changed
  // it since; only logs.
  virtual void restore_clipboard(const RestoreToken& token) const = 0;
};

class PlatformLike {
 public:
  virtual ~PlatformLike() = default;

  // The front application's name; empty without one.
  virtual std::string get_frontmost_app() const = 0;
  virtual AppTarget get_frontmost_target() const = 0;
  // The copy shortcut to the front application; never reports failure (the caller reads the
  // clipboard afterwards).
  virtual void cg_copy() const = 0;
  // The paste shortcut to the front application; every key pressed is released on every way
  // out. A paste through PRIMARY returns what PRIMARY held before, to be put back once the
  // application has read it (`restore_primary`); a failed one has put it back already.
  virtual std::expected<std::optional<PrimaryRestore>, std::string> cg_paste() const = 0;
  // Whether the program may post keys; never shows a prompt.
  virtual bool check_accessibility() const = 0;
  virtual bool request_accessibility() const = 0;
  virtual bool secure_input_active() const = 0;

  // The standard modifiers held now, as `platform::keyboard` flags (kFlagShift, kFlagControl,
  // kFlagOption for Alt, kFlagCommand for Super).
  virtual std::uint64_t modifier_flags() const = 0;
  // The X key codes held down now, modifiers included; an error without a display.
  virtual std::expected<std::vector<std::uint32_t>, std::string> keys_down() const = 0;
  // The front application's selected text, read from PRIMARY without copying anything: nullopt
  // when PRIMARY's owner is not the front application (or there is none), so the caller must
  // probe with the copy shortcut instead; an error when the owner did not answer.
  virtual std::expected<std::optional<std::string>, std::string> front_selection_text() const = 0;
};

// The system clipboard (CLIPBOARD, `platform::clipboard::system_clipboard()`), or its PRIMARY
// selection under the same rules.
class ShellClipboard final : public ClipboardLike {
 public:
  explicit ShellClipboard(
      platform::clipboard::Selection selection = platform::clipboard::Selection::Clipboard)
      : selection_(selection) {}

  std::expected<ClipboardSnapshot, ClipboardError> snapshot() const override;
  std::expected<std::int64_t, ClipboardError> write_text(std::string_view text) const override;
  std::expected<std::int64_t, ClipboardError> write_transient_text(
      std::string_view text) const override;
  std::expected<RestoreOutcome, ClipboardError> restore_if_current(
      const ClipboardSnapshot& snapshot, std::optional<std::int64_t> expected) const override;

 private:
  platform::clipboard::Selection selection_;
};

// The front application through `text_handler::macos`, the X11 queries and XTest keys.
class ShellPlatform final : public PlatformLike {
 public:
  std::string get_frontmost_app() const override;
  AppTarget get_frontmost_target() const override;
  void cg_copy() const override;
  std::expected<std::optional<PrimaryRestore>, std::string> cg_paste() const override;
  bool check_accessibility() const override;
  bool request_accessibility() const override;
  // Never on X11: there is no secure keyboard input that blocks synthetic keys.
  bool secure_input_active() const override;
  std::uint64_t modifier_flags() const override;
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override;
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override;
};

// Text output over a clipboard and a platform: `ShellClipboard` and `ShellPlatform` unless
// others are given, which must then outlive it.
class SystemTextOutput final : public TextOutputSink {
 public:
  SystemTextOutput();
  SystemTextOutput(const ClipboardLike& clipboard, const PlatformLike& platform);

  std::expected<void, std::string> write_clipboard(std::string_view text) const override;
  std::expected<std::optional<PrimaryRestore>, std::string> paste() const override;
  std::expected<RestoreToken, std::string> write_clipboard_guarded(
      std::string_view text) const override;
  void restore_clipboard(const RestoreToken& token) const override;

 private:
  const ClipboardLike* clipboard_;
  const PlatformLike* platform_;
};

using KeyringLike = keyring::KeyringLike;
using EmitterLike = shell::EmitterLike;
// The Secret Service store and the shell's application handle are the production secret store
// and emitter.
using ShellKeyring = keyring::SecretServiceKeyring;
using ShellEmitter = shell::App;

}  // namespace parlix::adapters
