/*
 * Assembles the application's context from built-in settings and supplies the helpers this needs:
 * app URLs, semantic versions, http(s) URL parsing, window lookup and running a function on a
 * thread with a chosen stack size. `build_app_context` starts from `shipped_config`, then parses
 * the development URL and the version string, so a malformed constant comes back as an error and
 * not as a half-filled context. The parsers report bad input through `std::expected`, quoting the
 * whole text. Version text is split by `parse_semver`, written back by `to_string` and ordered by
 * `precedence`.
 */
#include "app_context/app_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "runtime/thread_name.hpp"

namespace parlix::app_context {
namespace {

// Goes through `parse_url` in `build_app_context`, which yields host "localhost", port 1420 and
// path "/".
constexpr std::string_view kDevUrl = "http://localhost:1420/";

// Holds what the shipped windows have in common; only label, title, size and drag-and-drop differ.
// Windows are marked for creation but start out invisible.
WindowConfig configured_window(std::string label, std::string title, double width, double height,
                               bool drag_drop) {
  WindowConfig w;
  // Must come before the next line, which moves `label` away; in the other order `url` would be
  // copied from a moved-from string.
  w.url = label;
  w.label = std::move(label);
  w.title = std::move(title);
  w.width = width;
  w.height = height;
  w.create = true;
  w.visible = false;
  w.center = true;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = true;
  // Transparent, with dialogs over a translucent backdrop: composited (see WindowConfig).
  w.hardware_acceleration = true;
  w.decorations = false;
  w.shadow = true;
  w.skip_taskbar = true;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.drag_drop_enabled = drag_drop;
  w.theme = Theme::System;
  return w;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view text,
                                                       std::string_view whole) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // `from_chars` stops at the first character that is not a digit and still reports success, so
  // the end position must be compared too: "1x" fails on that. Empty text and values above 64 bits
  // are refused as well, and so is a leading zero: "01" fails, while "0" passes.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      (text.size() > 1 && text.front() == '0')) {
    return std::unexpected(fmt::format("invalid version \"{}\"", whole));
  }
  return n;
}

// The default window icon: a rounded violet square with a white microphone, drawn once with
// 4 x 4 samples per pixel so its edges are smooth.
Icon draw_default_icon() {
  Icon icon;
  auto inside = [](double x, double y) -> int {
    // 0 outside, 1 background, 2 glyph.
    auto rounded_box = [](double px, double py, double x0, double y0, double x1, double y1,
                          double r) {
      // Clamping finds the nearest point of the box shrunk by `r` on each side; lying within `r`
      // of it rounds the corners. For the box 1 to 31 with radius 7, the point (2, 2) clamps to
      // (8, 8), and 36 + 36 = 72 exceeds 49, so it is outside. The box must be at least 2r wide
      // and high, or `clamp` gets its bounds reversed.
      const double cx = std::clamp(px, x0 + r, x1 - r);
      const double cy = std::clamp(py, y0 + r, y1 - r);
      return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r && px >= x0 && px <= x1 &&
             py >= y0 && py <= y1;
    };
    if (!rounded_box(x, y, 1, 1, 31, 31, 7)) return 0;
    // Capsule of the microphone.
    if (rounded_box(x, y, 12.5, 6, 19.5, 19, 3.5)) return 2;
    // The cradle: a ring segment below the capsule's middle.
    const double dx = x - 16, dy = y - 14;
    // Keeps the lower half of a ring around (16, 14), 1.6 thick. It reaches down to y = 21.8, so
    // the stem, which starts at 21.5, joins it without a gap.
    const double d = std::sqrt(dx * dx + dy * dy);
    if (dy > 0 && d >= 6.2 && d <= 7.8) return 2;
    // Stem and foot.
    if (x >= 15.2 && x <= 16.8 && y >= 21.5 && y <= 25) return 2;
    if (x >= 12 && x <= 20 && y >= 24.5 && y <= 26) return 2;
    return 1;
  };
  for (std::uint32_t py = 0; py < Icon::kHeight; ++py) {
    for (std::uint32_t px = 0; px < Icon::kWidth; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit in the middle of the sixteen sub-squares, at offsets 0.125, 0.375, 0.625
          // and 0.875.
          const double x = px + (sx + 0.5) / 4.0;
          const double y = py + (sy + 0.5) / 4.0;
          const int kind = inside(x, y);
          if (kind == 0) continue;
          a += 1;
          if (kind == 2) {
            r += 255, g += 255, b += 255;
          } else {
            // Runs from 0 at the top left to 1 at the bottom right of a 32 x 32 area, blending
            // (91, 108, 255) into (138, 91, 255) along the diagonal.
            const double t = (x + y) / 64.0;
            r += 91 + (138 - 91) * t;
            g += 108 + (91 - 108) * t;
            b += 255;
          }
        }
      }
      const std::size_t at = (py * Icon::kWidth + px) * 4;
      // Colour is averaged over the covered samples only and coverage goes into alpha, so edge
      // pixels keep their full colour instead of darkening. With 4 of 16 samples covered, alpha is
      // 63.75, rounded to 64. The check also avoids dividing by zero on uncovered pixels.
      if (a > 0) {
        icon.rgba[at] = static_cast<std::uint8_t>(std::lround(r / a));
        icon.rgba[at + 1] = static_cast<std::uint8_t>(std::lround(g / a));
        icon.rgba[at + 2] = static_cast<std::uint8_t>(std::lround(b / a));
      }
      icon.rgba[at + 3] = static_cast<std::uint8_t>(std::lround(a / 16.0 * 255.0));
    }
  }
  return icon;
}

// Shared between `run_on_thread_with_stack` and `thread_main`. It lives on the starting thread's
// stack, which works because that thread joins before it returns.
struct ThreadBody {
  const std::function<void()>* body;
  std::optional<std::string> failure;
};

void* thread_main(void* arg) {
  auto* state = static_cast<ThreadBody*>(arg);
  runtime::set_current_thread_name("parlix-context");
  // An exception must not leave a thread's start function, as that would end the whole process.
  // Its text is kept in `state` for the starting thread to report.
  try {
    (*state->body)();
  } catch (const std::exception& e) {
    state->failure = e.what();
  } catch (...) {
    state->failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

// Leading slashes are dropped so that exactly one follows the host: "settings" and "//settings"
// give the same URL, and an empty route gives the origin with a slash.
std::string app_url(std::string_view route) {
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  return fmt::format("{}/{}", app_origin(), route);
}

namespace {

bool semver_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool semver_numeric(std::string_view identifier) {
  return !identifier.empty() && std::all_of(identifier.begin(), identifier.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
}

// The dot-separated identifiers of a pre-release or build part; none may be empty.
std::optional<std::vector<std::string>> semver_identifiers(std::string_view text,
                                                           bool numbers_without_zeros) {
  std::vector<std::string> identifiers;
  for (;;) {
    const auto dot = text.find('.');
    // Without a dot, `dot` is `npos` and `substr` takes all that remains. After a trailing dot, as
    // in "rc.", the next round sees empty text and refuses it.
    const std::string_view identifier = text.substr(0, dot);
    if (identifier.empty() ||
        !std::all_of(identifier.begin(), identifier.end(), semver_identifier_char)) {
      return std::nullopt;
    }
    // With the flag set, "01" is refused, but "0" and "0a" pass, the latter because it is not
    // purely numeric. `semver_compare_identifier` relies on this when it compares lengths.
    if (numbers_without_zeros && semver_numeric(identifier) && identifier.size() > 1 &&
        identifier.front() == '0') {
      return std::nullopt;
    }
    identifiers.emplace_back(identifier);
    if (dot == std::string_view::npos) return identifiers;
    text.remove_prefix(dot + 1);
  }
}

std::string semver_joined(const std::vector<std::string>& identifiers) {
  std::string text;
  for (const auto& identifier : identifiers) {
    // Empty text stands for "first piece", which holds because parsed identifiers are never empty.
    if (!text.empty()) text += '.';
    text += identifier;
  }
  return text;
}

// Numeric identifiers of any length compare as numbers without overflowing.
std::strong_ordering semver_compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = semver_numeric(a);
  const bool b_numeric = semver_numeric(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros the longer number is the larger one, so "9" sorts before "10"; at
    // equal length, character order equals numeric order.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto invalid = [&] { return std::unexpected(fmt::format("invalid version \"{}\"", text)); };
  std::string_view core = text;
  std::optional<std::vector<std::string>> build;
  // The build part is cut off first because it may itself contain hyphens. In "1.2.3-rc.1+build-7"
  // this leaves "1.2.3-rc.1", which the first hyphen then splits into "1.2.3" and "rc.1"; later
  // hyphens belong to the pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = semver_identifiers(core.substr(plus + 1), false);
    if (!build) return invalid();
    core = core.substr(0, plus);
  }
  std::optional<std::vector<std::string>> pre_release;
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre_release = semver_identifiers(core.substr(dash + 1), true);
    if (!pre_release) return invalid();
    core = core.substr(0, dash);
  }
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return invalid();
  auto major = parse_number(core.substr(0, first), text);
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(core.substr(first + 1, second - first - 1), text);
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(core.substr(second + 1), text);
  if (!patch) return std::unexpected(patch.error());
  SemVer version;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  if (pre_release) version.pre_release = std::move(*pre_release);
  if (build) version.build = std::move(*build);
  return version;
}

std::string to_string(const SemVer& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  // Appended piece by piece: `"-" + string` inlined at -O3 makes GCC 12 warn (-Wrestrict) on
  // its own string code, a known false positive.
  if (!version.pre_release.empty()) {
    text += '-';
    text += semver_joined(version.pre_release);
  }
  if (!version.build.empty()) {
    text += '+';
    text += semver_joined(version.build);
  }
  return text;
}

// Build identifiers take no part, so 1.0.0+a and 1.0.0+b rank as equal although their fields
// differ.
std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  // The two flags are compared as false < true: 1.0.0 against 1.0.0-rc.1 is true against false,
  // hence greater. Two releases come out equal.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above every pre-release of it.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (const auto c = semver_compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) {
      return c;
    }
  }
  // When all shared identifiers match, the longer list ranks higher: 1.0.0-alpha comes before
  // 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  const auto fail = [&] { return std::unexpected(fmt::format("invalid URL \"{}\"", text)); };
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail();
  Url url;
  url.scheme = std::string(text.substr(0, sep));
  // The comparison is case-sensitive, so only lower-case schemes pass.
  if (url.scheme != "http" && url.scheme != "https") return fail();
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint16_t n = 0;
    // Parsing into 16 bits makes 65536 fail as out of range. A colon with nothing after it, or
    // with other characters after the digits, fails too.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return fail();
    url.port = n;
    authority = authority.substr(0, colon);
  }
  // Checked once the port is gone, so ":1420" is refused for its empty host. User information is
  // refused through "@", and a query that follows the host without a slash through "?".
  if (authority.empty() || authority.find_first_of(" @\\?#") != std::string_view::npos) {
    return fail();
  }
  url.host = std::string(authority);
  return url;
}

// Leaves `build.dev_url` unset, since that needs parsing that can fail; `build_app_context` fills
// it in.
AppConfig shipped_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(configured_window("settings", "Parlix", 880, 800, false));
  config.windows.push_back(configured_window("update", "Parlix Update", 560, 520, true));
  config.security.csp = std::string(kContentSecurityPolicy);
  // Takes the names from the capability table, so a set added there is listed here without further
  // change.
  for (const auto& set : kCapabilitySets) config.security.capabilities.emplace_back(set.identifier);
  config.security.pattern = SecurityPattern::Plain;
  config.security.transparent_windows = true;
  config.security.with_global_api = false;
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_bin = {"binaries/parlix-voice-worker", "binaries/parlix-llama-server"};
  config.updater.endpoints = {std::string(kUpdaterEndpoint)};
  config.updater.pubkey = std::string(kUpdaterPublicKey);
  config.updater.feed_base = std::string(kUpdateFeedBase);
  return config;
}

std::expected<AppContext, std::string> build_app_context(const assets::EmbeddedAssets& assets) {
  AppContext context;
  context.config = shipped_config();
  auto dev_url = parse_url(kDevUrl);
  if (!dev_url) return std::unexpected(dev_url.error());
  context.config.build.dev_url = std::move(*dev_url);
  auto version = parse_semver(context.config.version);
  if (!version) return std::unexpected(version.error());
  // Only the address is stored, so `assets` must outlive the returned context.
  context.assets = &assets;
  context.default_window_icon = draw_default_icon();
  context.package_info = PackageInfo{
      .name = "Parlix",
      .version = *version,
      .authors = "Orvane",
      .description = "Parlix — desktop AI assistant",
      .program_name = "parlix",
  };
  context.pattern = SecurityPattern::Plain;
  context.authority = shipped_grants();
  return context;
}

// Returns the first match, or null for an unknown label. The pointer refers into `config.windows`
// and is invalid once that vector reallocates or the config is gone.
const WindowConfig* find_window(const AppConfig& config, std::string_view label) {
  for (const auto& window : config.windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

std::expected<void, ThreadFailure> run_on_thread_with_stack(std::size_t stack_bytes,
                                                            const std::function<void()>& body) {
  // The pthread calls return their error code instead of setting `errno`, so the code is passed
  // in.
  const auto spawn_failure = [](int rc) {
    return std::unexpected(ThreadFailure{
        ThreadFailure::Kind::Spawn,
        fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc))});
  };
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return spawn_failure(rc);
  ThreadBody state{&body, std::nullopt};
  pthread_t thread;
  // The thread is created only if the stack size was accepted; a size below the system's minimum
  // is refused here. Either result then reaches the cleanup below before it is examined, so the
  // attributes are released on both paths.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &state);
  pthread_attr_destroy(&attr);
  if (rc != 0) return spawn_failure(rc);
  // Blocks until `body` has finished. This keeps `state` and `body` alive while the thread uses
  // them, and makes its write to `failure` visible before it is read below.
  pthread_join(thread, nullptr);
  if (state.failure) {
    // The separate kind lets callers tell an exception thrown by `body` from a thread that could
    // not be started, in which case `body` did not run.
    return std::unexpected(ThreadFailure{ThreadFailure::Kind::Panicked, *state.failure});
  }
  return {};
}

}  // namespace parlix::app_context
