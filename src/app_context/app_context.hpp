#pragma once

// The immutable application context the shell starts from: identity, the configured windows,
// the security policy, the grants of shell operations per window, the updater configuration,
// the default window icon and the embedded front end. Built once at start-up, read-only after.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/grants.hpp"

namespace parlix::assets {
struct EmbeddedAssets;
}  // namespace parlix::assets

namespace parlix::app_context {

inline constexpr std::string_view kProductName = "Parlix";
inline constexpr std::string_view kVersion = "1.55.0";
inline constexpr std::string_view kIdentifier = "com.parlix";

// The pages' own origin: the custom URI scheme the shell serves the embedded files under.
inline constexpr std::string_view kAppScheme = "parlix";
inline constexpr std::string_view kAppHost = "localhost";
// "parlix://localhost"
std::string app_origin();
// The address of a window route ("settings" -> "parlix://localhost/settings").
std::string app_url(std::string_view route);

// The configured policy. Our pages reach the program through the web view's script message
// handler, which is no network connection, so connect-src names no endpoint at all.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; media-src 'self' blob:; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'none'";

// The stable channel's feed on the object-storage endpoint that also serves the models.
inline constexpr std::string_view kObjectStorageEndpoint = "https://objectstore.parlix.test";
inline constexpr std::string_view kUpdateFeedBase =
    "https://objectstore.parlix.test/parlix-updates";
inline constexpr std::string_view kUpdaterEndpoint =
    "https://objectstore.parlix.test/parlix-updates/stable/latest.json";
// Base64 of the minisign public-key file that verifies every downloaded update.
inline constexpr std::string_view kUpdaterPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTgzRkQwNTM3RkZFMzA4QgpSV1NMTVA1L1U5QS9x"
    "SUprR1NycjdjRy9CV1lNZFllM0ZPeU5TRXgxWUZ1VVpJRG9xRm9ObjRtMgo=";

// Merged into the desktop entry's metadata; every usage text needs a live call site.
inline constexpr std::string_view kMicrophoneUsageDescription =
    "Parlix использует микрофон для голосовой диктовки и голосовых инструкций.";

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" ("beta.2"); empty for a release.
  std::vector<std::string> pre_release;
  // Dot-separated identifiers after "+"; no part of the precedence.
  std::vector<std::string> build;

  // Exact equality, build metadata included; `precedence` orders versions.
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "1.55.0" -> {1, 55, 0}; "1.56.0-beta.2+b7" with its pre-release and build identifiers. Numbers
// and numeric pre-release identifiers without leading zeros; identifiers of [0-9A-Za-z-], none
// empty.
std::expected<SemVer, std::string> parse_semver(std::string_view text);
// Every part, so parsing the text gives the same version back.
std::string to_string(const SemVer& version);
// Semantic-version precedence: numbers first, a pre-release below its release, pre-release
// identifiers compared in turn (numeric ones as numbers and below alphanumeric ones, a shorter
// list below a longer one it starts); build metadata ignored.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  friend bool operator==(const Url&, const Url&) = default;
};
// An absolute http(s) URL "scheme://host[:port][/path]"; the path is "/" when absent.
std::expected<Url, std::string> parse_url(std::string_view text);

enum class Theme { System, Light, Dark };
enum class TitleBarStyle { Visible };

// One window of the configuration. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  // Route inside the application origin.
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  bool create = true;
  bool visible = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  // WebKit composites the page's layers with OpenGL (always, from the first frame) instead of
  // painting it on the CPU. The CPU path paints a change over the window's last picture, so a
  // page that draws translucent pixels (a transparent window's shadows and glass) keeps
  // showing the states before under them; off is only for opaque pages.
  bool hardware_acceleration = true;
  // A window created hidden draws its page once, unseen, soon after it loads: a composited
  // page's first frame compiles the GL shaders, which software GL takes seconds over on an
  // empty shader cache, and that first frame is then not the user's first show.
  bool warm_up = false;
  bool decorations = true;
  bool shadow = true;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  Theme theme = Theme::System;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
};

// No isolation frame, no isolation key.
enum class SecurityPattern { Plain };

struct SecurityConfig {
  std::string csp;
  // Identifiers of the capability sets, in order.
  std::vector<std::string> capabilities;
  SecurityPattern pattern = SecurityPattern::Plain;
  // The web view draws no background of its own, so transparent windows show through.
  bool transparent_windows = true;
  // No shell API object is injected beyond the bridge the pages call commands through.
  bool with_global_api = false;
};

struct BuildConfig {
  // Relative to the configuration.
  std::string frontend_dist;
  Url dev_url;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

// Kept as the settings-like constants the update checks read; the check replaces the
// endpoint by the chosen channel's, never the key.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // Every channel's folder lies below it.
  std::string feed_base;
  // Certificates trusted instead of the system's; none in the shipped configuration.
  std::optional<std::filesystem::path> ca_file;
  // A feed or changelog request: connecting, and the whole exchange.
  std::chrono::seconds connect_timeout{20};
  std::chrono::seconds request_timeout{30};
  // The package download fails after this long without a byte.
  std::chrono::seconds stall_timeout{30};
  // A larger package is refused before its body is read.
  std::uint64_t max_package_bytes = std::uint64_t{512} * 1024 * 1024;
  // The installed program an update replaces; none: the running one.
  std::optional<std::filesystem::path> program;
  // The folders a system package manager installs into: a program folder below one of them
  // belongs to that package manager, which alone replaces its files. /usr/local is the
  // administrator's own and not among them.
  std::vector<std::filesystem::path> package_manager_prefixes{"/usr/bin", "/usr/lib",
                                                              "/usr/libexec", "/usr/share"};
};

struct AppConfig {
  std::string product_name;
  // As configured; the package information keeps the parsed form.
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  UpdaterConfig updater;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

// 32 x 32 pixels of RGBA, rows top to bottom.
struct Icon {
  static constexpr std::uint32_t kWidth = 32;
  static constexpr std::uint32_t kHeight = 32;
  std::array<std::uint8_t, kWidth * kHeight * 4> rgba{};
};

struct AppContext {
  AppConfig config;
  // The constant table generated at build time.
  const assets::EmbeddedAssets* assets = nullptr;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> app_icon;
  std::optional<Icon> tray_icon;
  PackageInfo package_info;
  SecurityPattern pattern = SecurityPattern::Plain;
  GrantTable authority;
};

// The shipped configuration, before anything is parsed.
AppConfig shipped_config();

// Assembles the context from the build's constants and `assets`; fails only when a constant
// does not parse.
std::expected<AppContext, std::string> build_app_context(const assets::EmbeddedAssets& assets);

// The configuration of a window by label; nullptr when the configuration has none.
const WindowConfig* find_window(const AppConfig& config, std::string_view label);

inline constexpr std::size_t kContextStackBytes = 8388608;

struct ThreadFailure {
  enum class Kind {
    // "unable to create thread with 8MiB stack: <system error>"
    Spawn,
    // An exception escaped the body (memory exhaustion); the message is its text.
    Panicked,
  };
  Kind kind;
  std::string message;
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it to end.
std::expected<void, ThreadFailure> run_on_thread_with_stack(std::size_t stack_bytes,
                                                            const std::function<void()>& body);

}  // namespace parlix::app_context
