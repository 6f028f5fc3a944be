/*
 * Keeps the one clipboard object the process shares, and turns text into the flavors an owner
 * serves and back again. The shared pointer and its mutex are created on first use, and the X11
 * implementation is put in when a caller finds the pointer empty. The conversion functions are
 * pure and go byte by byte: text_contents encodes, text_of picks a flavor and decodes it.
 */
#include "platform/clipboard/clipboard.hpp"

#include <mutex>

#include "platform/clipboard/x11_clipboard.hpp"

namespace parlix::platform::clipboard {
namespace {

// Allocated and never deleted, so that code running during static destruction can still lock it.
std::mutex& installed_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Read and assigned with installed_mutex() held; an empty pointer means that the next
// system_clipboard() call makes the X11 one.
std::shared_ptr<SystemClipboard>& installed() {
  static auto* clipboard = new std::shared_ptr<SystemClipboard>();
  return *clipboard;
}

// Latin-1 for STRING; characters beyond it become "?".
std::string to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence. A stray continuation byte such as 0x80
    // matches no pattern, counts as 1 and comes out as "?".
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the reads at i + 1
    // stay inside the view.
    if (i + length > utf8.size()) length = 1;
    if (length == 1) {
      out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    } else if (length == 2) {
      // For "é", bytes C3 A9, this is (0x03 << 6) | 0x29 = 0xE9, which fits; a code above 0xFF has
      // no Latin-1 byte.
      const unsigned code = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
      out.push_back(code <= 0xFF ? static_cast<char>(code) : '?');
    } else {
      out.push_back('?');
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (unsigned char c : latin1) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // 0xE9 becomes C3 A9: 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29. Two bytes are enough, as no
      // Latin-1 code exceeds 0xFF.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> text_of(const Contents& contents) {
  // The wanted names form the outer loop, so preference decides and not the order in which the
  // owner listed its flavors.
  for (const char* wanted : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    for (const auto& flavor : contents.flavors) {
      if (flavor.target == wanted) return flavor.data;
    }
  }
  for (const auto& flavor : contents.flavors) {
    if (flavor.target == "STRING") return latin1_to_utf8(flavor.data);
  }
  return std::nullopt;
}

Contents text_contents(std::string_view utf8, bool transient) {
  Contents contents;
  contents.flavors.push_back(Flavor{"UTF8_STRING", "UTF8_STRING", 8, std::string(utf8)});
  contents.flavors.push_back(
      Flavor{"text/plain;charset=utf-8", "text/plain;charset=utf-8", 8, std::string(utf8)});
  contents.flavors.push_back(Flavor{"STRING", "STRING", 8, to_latin1(utf8)});
  if (transient) {
    contents.flavors.push_back(
        Flavor{"x-kde-passwordManagerHint", "x-kde-passwordManagerHint", 8, "secret"});
  }
  return contents;
}

std::shared_ptr<SystemClipboard> system_clipboard() {
  std::lock_guard lock(installed_mutex());
  auto& clipboard = installed();
  // Making the object opens no display; the connection starts with the first operation called on
  // it.
  if (!clipboard) clipboard = make_x11_clipboard();
  return clipboard;
}

void install_system_clipboard(std::shared_ptr<SystemClipboard> replacement) {
  std::lock_guard lock(installed_mutex());
  // Callers that already fetched the previous clipboard keep it alive through their own pointers
  // and go on using it.
  installed() = std::move(replacement);
}

}  // namespace parlix::platform::clipboard
