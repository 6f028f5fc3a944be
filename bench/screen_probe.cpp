// How soon a key press shows on the screen, measured on the screen itself: the probe captures
// the whole root window before the press, presses and releases the key through XTest, and then
// captures the screen as fast as the X server gives it for a while. The last capture is what the
// press led to; the answer is the time from the press to the first capture that already shows it
// (at least 97% of the pixels that the press changed hold their last value), and to the first
// capture that differs from the screen before the press at all.
//
//   parlix_screen_probe <keysym> [<watch ms>]
//
// Prints one line: "drawn_ms=<n> first_change_ms=<n> changed_px=<n> frames=<n>"; drawn_ms is
// -1 when the press changed nothing on the screen. With PARLIX_PROBE_PNG=<prefix> set, the
// screen before the press, at the first capture that shows it and at the end are written as
// <prefix>-before.png, <prefix>-drawn.png and <prefix>-last.png (at half size), to look at, and
// with PARLIX_PROBE_STEPS=1 also every capture that changed, as <prefix>-at-<ms>.png.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Every second pixel of every second row: a bar's panel, text and meter still show, and a
// capture stays small enough to keep a few hundred of them.
constexpr int kStep = 2;

struct Frame {
  double at_ms = 0;
  std::vector<std::uint32_t> pixels;
};

Frame capture(Display* display, Window root, int width, int height, Clock::time_point origin) {
  Frame frame;
  XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
  frame.at_ms = std::chrono::duration<double, std::milli>(Clock::now() - origin).count();
  if (image == nullptr) return frame;
  frame.pixels.reserve(static_cast<std::size_t>(width / kStep) * (height / kStep));
  for (int y = 0; y < height; y += kStep) {
    for (int x = 0; x < width; x += kStep) {
      frame.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return frame;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An RGB PNG of a capture, `width` x `height` capture pixels.
void write_png(const std::string& path, const Frame& frame, int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = frame.pixels[static_cast<std::size_t>(y) * width + x];
      raw.push_back(static_cast<char>((p >> 16) & 0xFF));
      raw.push_back(static_cast<char>((p >> 8) & 0xFF));
      raw.push_back(static_cast<char>(p & 0xFF));
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
            reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 6);
  packed.resize(size);
  std::string header;
  put_be32(header, static_cast<std::uint32_t>(width));
  put_be32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n";
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream(path, std::ios::binary) << png;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <keysym> [<watch ms>]\n", argv[0]);
    return 2;
  }
  const KeySym keysym = XStringToKeysym(argv[1]);
  const double watch_ms = argc > 2 ? std::atof(argv[2]) : 1500;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr || keysym == NoSymbol) {
    std::fprintf(stderr, "no X display, or an unknown keysym\n");
    return 2;
  }
  const KeyCode code = XKeysymToKeycode(display, keysym);
  const Window root = DefaultRootWindow(display);
  const int width = DisplayWidth(display, DefaultScreen(display));
  const int height = DisplayHeight(display, DefaultScreen(display));

  const Frame before = capture(display, root, width, height, Clock::now());
  const auto origin = Clock::now();
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  XSync(display, False);
  std::vector<Frame> frames;
  while (frames.empty() || frames.back().at_ms < watch_ms) {
    frames.push_back(capture(display, root, width, height, origin));
  }
  XCloseDisplay(display);

  const Frame& last = frames.back();
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < last.pixels.size() && i < before.pixels.size(); ++i) {
    if (last.pixels[i] != before.pixels[i]) changed.push_back(i);
  }
  double drawn = -1;
  double first_change = -1;
  const Frame* drawn_frame = &last;
  for (const Frame& frame : frames) {
    if (frame.pixels.size() != last.pixels.size()) continue;
    if (first_change < 0 && frame.pixels != before.pixels) first_change = frame.at_ms;
    if (changed.empty()) break;
    std::size_t same = 0;
    for (std::size_t i : changed) same += frame.pixels[i] == last.pixels[i] ? 1 : 0;
    if (same * 100 >= changed.size() * 97) {
      drawn = frame.at_ms;
      drawn_frame = &frame;
      break;
    }
  }
  if (const char* prefix = std::getenv("PARLIX_PROBE_PNG")) {
    const int w = (width + kStep - 1) / kStep;
    const int h = (height + kStep - 1) / kStep;
    if (before.pixels.size() == static_cast<std::size_t>(w) * h) {
      write_png(std::string(prefix) + "-before.png", before, w, h);
      write_png(std::string(prefix) + "-drawn.png", *drawn_frame, w, h);
      write_png(std::string(prefix) + "-last.png", last, w, h);
      // PARLIX_PROBE_STEPS=1: every capture that differs from the one before, named by its time,
      // to see what a slow draw goes through.
      if (const char* steps = std::getenv("PARLIX_PROBE_STEPS"); steps && *steps == '1') {
        const Frame* previous = &before;
        for (const Frame& frame : frames) {
          if (frame.pixels.size() != before.pixels.size() || frame.pixels == previous->pixels)
            continue;
          char name[32];
          std::snprintf(name, sizeof name, "-at-%04.0f.png", frame.at_ms);
          write_png(std::string(prefix) + name, frame, w, h);
          previous = &frame;
        }
      }
    }
  }
  std::printf("drawn_ms=%.0f first_change_ms=%.0f changed_px=%zu frames=%zu\n", drawn, first_change,
              changed.size() * kStep * kStep, frames.size());
  return 0;
}
