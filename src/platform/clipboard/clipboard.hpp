#pragma once

// The X11 selections as the clipboard adapter sees them: CLIPBOARD (what Ctrl+C and Ctrl+V
// use) and PRIMARY (the text selected last, anywhere).
//
// A selection has at most one owner, a window of some client, which answers conversion
// requests for the targets it offers (TARGETS lists them). Nothing is stored in the server, so
// "reading the clipboard" means asking its owner, and "writing" means becoming the owner and
// serving the data until someone else takes the selection. Every change of owner (a new owner,
// an owner window destroyed, an owner's client gone) moves the selection's change counter.
//
// Calls may come from any thread and block until answered; run them where blocking is allowed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::platform::clipboard {

enum class Selection { Clipboard, Primary };

// One target an owner offers with its data, as the owner gave it: `type` names the property
// type it answered with, `format` is 8, 16 or 32, `data` holds the items as Xlib hands them
// over (format 32 items as C longs).
struct Flavor {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;

  friend bool operator==(const Flavor&, const Flavor&) = default;
};

// What an owner offers. An empty list is a selection without owner.
struct Contents {
  std::vector<Flavor> flavors;

  friend bool operator==(const Contents&, const Contents&) = default;
};

// Limits of a capture of everything an owner offers.
struct CaptureLimits {
  std::size_t max_bytes = 64u << 20;
  std::chrono::milliseconds max_time{3000};
};

struct Captured {
  // The owner's text (its UTF-8 target, else its Latin-1 STRING); absent when the selection
  // has no owner or the owner offers no text.
  std::optional<std::string> text;
  // Every data target the owner offered and answered, in the owner's order.
  Contents contents;
  // False when something offered could not be taken (over the limits, or an owner that stopped
  // answering): `contents` is then not the whole of it and must not be served as if it were.
  bool whole = true;
};

// The text targets served for a text: UTF8_STRING, "text/plain;charset=utf-8" and STRING
// (Latin-1, other characters as "?"); a transient text also carries
// "x-kde-passwordManagerHint" = "secret", which clipboard history tools honour.
Contents text_contents(std::string_view utf8, bool transient);

// The text a selection with `contents` gives: UTF8_STRING, else "text/plain;charset=utf-8", else
// STRING read as Latin-1; nullopt without a text target.
std::optional<std::string> text_of(const Contents& contents);

// Latin-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view latin1);

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;

  // The selection's change counter: it moves on every change of owner seen since the first
  // call. Errors are display texts ("the X display is not available", …).
  virtual std::expected<std::int64_t, std::string> change_count(Selection selection) = 0;

  // The owner's text; nullopt when there is no owner or it offers no text target. A time-out
  // or a refused conversion of an offered text target is an error.
  virtual std::expected<std::optional<std::string>, std::string> read_text(Selection selection) = 0;

  // Everything the owner offers, within `limits`.
  virtual std::expected<Captured, std::string> capture(Selection selection,
                                                       const CaptureLimits& limits) = 0;

  // Makes this process the owner, serving `contents` until another client takes over; with
  // an empty list gives the selection up. Returns the change count once this change is
  // counted.
  virtual std::expected<std::int64_t, std::string> write(Selection selection,
                                                         Contents contents) = 0;

  // The owner window (an X window id), nullopt without owner.
  virtual std::expected<std::optional<std::uint64_t>, std::string> owner(Selection selection) = 0;
};

// The process-wide clipboard: the X11 one unless a test installed another.
std::shared_ptr<SystemClipboard> system_clipboard();
// Replaces the process-wide clipboard; nullptr brings back the X11 one.
void install_system_clipboard(std::shared_ptr<SystemClipboard> replacement);

}  // namespace parlix::platform::clipboard
