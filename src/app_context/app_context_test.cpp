/*
 * Pins the shipped constants of the application context and the behaviour of the helpers around
 * them: version and URL parsing, version precedence, window addresses and the thread runner. The
 * configuration tests either read shipped_config() directly or build the whole context over an
 * empty asset table, and compare the result with values written out here a second time, so a
 * changed constant has to be changed in both places. The parser tests run tables of texts in which
 * an empty optional stands for a refusal. Each test makes its own data, so they share no state and
 * can run in any order.
 */
#include "app_context/app_context.hpp"

#include <pthread.h>

#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "assets/serve.hpp"

namespace parlix::app_context {
namespace app_context_test {

// Shifts six bits per character into an accumulator and takes a byte off whenever eight or more
// are waiting. "QQ==" gives 16 and 16, so the accumulator holds 16 * 64 + 16 = 1040 with 12 bits
// waiting; 1040 >> 4 = 65 is "A", and the 4 bits left over are padding and dropped. A character
// outside the alphabet, a line break included, gives the text "<invalid>", which makes the
// caller's comparison fail visibly.
std::string decode_base64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return "<invalid>";
    // Old bits are never cleared: they shift out at the top, which is well defined for unsigned,
    // and the mask below keeps them out of the byte.
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

TEST(ShippedConfig, CarriesTheProductIdentityAndPackageInformation) {
  const assets::EmbeddedAssets table;
  auto context = build_app_context(table);
  // Stops the test on a failed build, because the lines below dereference the context.
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->config.product_name, "Parlix");
  EXPECT_EQ(context->config.version, "1.55.0");
  EXPECT_EQ(context->config.identifier, "com.parlix");
  EXPECT_EQ(context->package_info.name, "Parlix");
  EXPECT_EQ(to_string(context->package_info.version), "1.55.0");
  EXPECT_EQ(context->package_info.authors, "Orvane");
  EXPECT_EQ(context->package_info.description, "Parlix — desktop AI assistant");
  EXPECT_EQ(context->package_info.program_name, "parlix");
  // The context keeps the address of the table and no copy, so the table has to outlive every
  // context built over it.
  EXPECT_EQ(context->assets, &table);
  EXPECT_EQ(context->pattern, SecurityPattern::Plain);
  EXPECT_FALSE(context->app_icon);
  EXPECT_FALSE(context->tray_icon);
  EXPECT_EQ(context->config.build.frontend_dist, "../dist");
  EXPECT_EQ(context->config.build.dev_url, (Url{"http", "localhost", 1420, "/"}));
  EXPECT_EQ(
      context->config.bundle.icons,
      (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(
      context->config.bundle.external_bin,
      (std::vector<std::string>{"binaries/parlix-voice-worker", "binaries/parlix-llama-server"}));
  EXPECT_EQ(context->config.security.capabilities,
            (std::vector<std::string>{"default", "settings", "update"}));
  // Counts one grant per operation and window: the rows open to all three windows name 96
  // operations and give 288, and the narrower rows add 28.
  EXPECT_EQ(context->authority.grant_count(), 316u);
}

TEST(ShippedConfig, DefinesTheSettingsAndUpdateWindowsHiddenAndCentred) {
  const AppConfig config = shipped_config();
  ASSERT_EQ(config.windows.size(), 2u);
  struct Expected {
    std::string_view label, title;
    double width, height;
    bool drops;
  };
  // Holds only what differs between the two windows; the loop checks the settings they share. The
  // order matters, as entry i is compared with window i.
  const Expected expected[] = {{"settings", "Parlix", 880, 800, false},
                               {"update", "Parlix Update", 560, 520, true}};
  for (std::size_t i = 0; i < 2; ++i) {
    const WindowConfig& w = config.windows[i];
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.label, expected[i].label);
    // The label doubles as the route, so the "settings" window loads the "settings" address.
    EXPECT_EQ(w.url, expected[i].label);
    EXPECT_EQ(w.title, expected[i].title);
    EXPECT_EQ(w.width, expected[i].width);
    EXPECT_EQ(w.height, expected[i].height);
    EXPECT_EQ(w.drag_drop_enabled, expected[i].drops);
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
    EXPECT_FALSE(w.resizable);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.fullscreen || w.maximized);
    EXPECT_TRUE(w.focus && w.focusable);
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.shadow);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_FALSE(w.always_on_top || w.always_on_bottom || w.visible_on_all_workspaces ||
                 w.content_protected);
    EXPECT_FALSE(w.hidden_title || w.accept_first_mouse);
    EXPECT_EQ(w.theme, Theme::System);
    EXPECT_FALSE(w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled);
  }
  // "main" has a capability set and grants but no entry in the configured windows, so a lookup by
  // that label has to cope with nullptr.
  EXPECT_EQ(find_window(config, "main"), nullptr);
  // Compares addresses: the result points into the vector of the configuration passed in, so it
  // lasts no longer than that configuration.
  EXPECT_EQ(find_window(config, "update"), &config.windows[1]);
}

TEST(ShippedConfig, PolicyKeepsEverythingOnTheOwnOriginAndAllowsNoConnections) {
  const AppConfig config = shipped_config();
  EXPECT_EQ(config.security.csp,
            "default-src 'self'; media-src 'self' blob:; img-src 'self' asset: data:; "
            "style-src 'self' 'unsafe-inline'; connect-src 'none'");
  // Parsing splits the policy into directives with their source lists, so a misplaced semicolon
  // shows up here as a missing or merged directive.
  const auto policy = assets::parse_csp(config.security.csp);
  EXPECT_EQ(policy.at("default-src"), (std::vector<std::string>{"'self'"}));
  EXPECT_EQ(policy.at("media-src"), (std::vector<std::string>{"'self'", "blob:"}));
  EXPECT_EQ(policy.at("img-src"), (std::vector<std::string>{"'self'", "asset:", "data:"}));
  EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(policy.at("connect-src"), (std::vector<std::string>{"'none'"}));
  // With no script-src, browsers fall back to default-src, so scripts load from the own origin
  // only and inline scripts stay blocked. Adding the directive would replace that fallback.
  EXPECT_FALSE(policy.contains("script-src"));
  EXPECT_FALSE(config.security.with_global_api);
  EXPECT_TRUE(config.security.transparent_windows);
}

TEST(ShippedConfig, UpdaterHasTheStableFeedAndAMinisignPublicKey) {
  const AppConfig config = shipped_config();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  const std::string& endpoint = config.updater.endpoints.front();
  // 8 characters of scheme, 23 of host and 34 of path.
  EXPECT_EQ(endpoint.size(), 65u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/parlix-updates/stable/latest.json"));
  EXPECT_TRUE(endpoint.starts_with(kObjectStorageEndpoint));
  // The endpoint and the feed base are separate literals in the header; this and the next check
  // keep them from drifting apart.
  EXPECT_EQ(endpoint, config.updater.feed_base + "/stable/latest.json");
  EXPECT_EQ(config.updater.feed_base, std::string(kObjectStorageEndpoint) + "/parlix-updates");
  EXPECT_FALSE(config.updater.ca_file);
  EXPECT_FALSE(config.updater.program);

  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  // The configured key is base64 around a small text file whose second line is base64 again, hence
  // the two decoding steps.
  const std::string file = decode_base64(config.updater.pubkey);
  // Matches the whole file: the comment line with a key id of 16 hex digits, then the key line,
  // both ended by a newline. The 56 characters take no padding, since 56 * 6 / 8 is exactly 42
  // bytes.
  const std::regex form(
      "untrusted comment: minisign public key [0-9A-F]{16}\n([A-Za-z0-9+/]{56})\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(file, match, form)) << file;
  const std::string key = decode_base64(match[1].str());
  // A minisign public key is 2 bytes of algorithm, 8 of key id and 32 of Ed25519 key, 42 in all.
  ASSERT_EQ(key.size(), 42u);
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(ShippedConfig, DefaultWindowIconIsThirtyTwoPixelsSquareWithTransparentCorners) {
  const assets::EmbeddedAssets table;
  auto context = build_app_context(table);
  ASSERT_TRUE(context);
  ASSERT_TRUE(context->default_window_icon);
  const auto& rgba = context->default_window_icon->rgba;
  // 32 * 32 pixels of 4 bytes each.
  EXPECT_EQ(rgba.size(), 4096u);
  EXPECT_EQ(rgba[3], 0);                         // top-left corner
  // Alpha is the fourth byte of a pixel, so row 16, column 16 has its alpha at (16 * 32 + 16) * 4
  // + 3 = 2115.
  EXPECT_EQ(rgba[(16 * 32 + 16) * 4 + 3], 255);  // centre
}

TEST(ShippedConfig, RoutesAreAddressesOfTheApplicationOrigin) {
  EXPECT_EQ(app_origin(), "parlix://localhost");
  EXPECT_EQ(app_url("settings"), "parlix://localhost/settings");
  // A route may come with or without its leading slash and the address still has exactly one; an
  // empty route gives the root.
  EXPECT_EQ(app_url("/update"), "parlix://localhost/update");
  EXPECT_EQ(app_url(""), "parlix://localhost/");
}

TEST(SemVerText, ParsesReleasesPreReleasesAndBuildsAndWritesThemBack) {
  const auto version = [](std::uint64_t major, std::uint64_t minor, std::uint64_t patch,
                          std::vector<std::string> pre = {}, std::vector<std::string> build = {}) {
    SemVer v;
    v.major = major;
    v.minor = minor;
    v.patch = patch;
    v.pre_release = std::move(pre);
    v.build = std::move(build);
    return v;
  };
  struct Case {
    std::string_view text;
    std::optional<SemVer> parsed;
  };
  // The near misses mark the borders of the grammar. A leading zero is refused in a number
  // ("01.55.0") and in a numeric pre-release identifier ("-01"), but accepted in "0a", which is
  // not numeric, and in build metadata ("+007"). An empty identifier is refused wherever it
  // stands.
  for (const auto& [text, parsed] : {
           Case{"1.55.0", version(1, 55, 0)},
           Case{"0.0.1", version(0, 0, 1)},
           Case{"10.200.3000", version(10, 200, 3000)},
           Case{"1.55.0-beta", version(1, 55, 0, {"beta"})},
           Case{"1.56.0-rc.1+b7.x-y", version(1, 56, 0, {"rc", "1"}, {"b7", "x-y"})},
           Case{"1.55.0+b7", version(1, 55, 0, {}, {"b7"})},
           Case{"1.55.0+007", version(1, 55, 0, {}, {"007"})},
           Case{"1.0.0-0a.x-1", version(1, 0, 0, {"0a", "x-1"})},
           Case{"1.55", std::nullopt},
           Case{"1.55.0.1", std::nullopt},
           Case{"01.55.0", std::nullopt},
           Case{"1.-5.0", std::nullopt},
           Case{"1.55.0-", std::nullopt},
           Case{"1.55.0-beta..1", std::nullopt},
           Case{"1.55.0-01", std::nullopt},
           Case{"1.55.0+", std::nullopt},
           Case{"1.55.0+b 7", std::nullopt},
           Case{"1.55.0-beta_1", std::nullopt},
           Case{"", std::nullopt},
       }) {
    auto got = parse_semver(text);
    EXPECT_EQ(got.has_value(), parsed.has_value()) << text;
    // Both are tested so that a wrong result is reported by the check above instead of
    // dereferencing an empty value here.
    if (got && parsed) {
      EXPECT_EQ(*got, *parsed) << text;
      EXPECT_EQ(to_string(*got), text);
    }
  }
}

// Each version ranks below the next, as the semantic-versioning rules list them.
TEST(SemVerPrecedence, FollowsTheSemanticVersioningOrder) {
  // Neighbours are chosen to catch comparison as text: "beta.2" before "beta.11" and 1.9.0 before
  // 1.10.0 hold only for numbers. The last major version is the largest 64-bit value, and the
  // pre-release number beside it does not fit into 64 bits, so numeric identifiers have to be
  // compared without converting them to that type.
  const std::vector<std::string_view> ascending = {"1.0.0-alpha",
                                                   "1.0.0-alpha.1",
                                                   "1.0.0-alpha.beta",
                                                   "1.0.0-beta",
                                                   "1.0.0-beta.2",
                                                   "1.0.0-beta.11",
                                                   "1.0.0-rc.1",
                                                   "1.0.0",
                                                   "1.0.1",
                                                   "1.9.0",
                                                   "1.10.0",
                                                   "1.55.0",
                                                   "1.56.0-beta.1",
                                                   "1.56.0",
                                                   "2.0.0",
                                                   "18446744073709551615.0.0-99999999999999999999",
                                                   "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const auto a = parse_semver(ascending[i]);
    ASSERT_TRUE(a) << ascending[i];
    EXPECT_EQ(precedence(*a, *a), std::strong_ordering::equal) << ascending[i];
    // Compares each version with all later ones, 136 pairs for 17 versions, and in both
    // directions, so an order that holds only between neighbours fails.
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      const auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(b) << ascending[j];
      EXPECT_EQ(precedence(*a, *b), std::strong_ordering::less)
          << ascending[i] << " " << ascending[j];
      EXPECT_EQ(precedence(*b, *a), std::strong_ordering::greater) << ascending[j];
    }
  }
  // Build metadata takes no part, though the versions are not equal.
  const auto plain = parse_semver("1.55.0");
  const auto built = parse_semver("1.55.0+b7");
  EXPECT_EQ(precedence(*plain, *built), std::strong_ordering::equal);
  EXPECT_NE(*plain, *built);
}

TEST(UrlText, ParsesHttpAddressesWithPortAndPath) {
  struct Case {
    std::string_view text;
    std::optional<Url> parsed;
  };
  // A missing port stays empty and is not filled in from the scheme, while a missing path becomes
  // "/". Refused are another scheme, an empty host, a port above 65535, user information before
  // the host, and a text without a scheme.
  for (const auto& [text, parsed] : {
           Case{"http://localhost:1420/", Url{"http", "localhost", 1420, "/"}},
           Case{"https://example.test", Url{"https", "example.test", std::nullopt, "/"}},
           Case{"https://a.test/x/y", Url{"https", "a.test", std::nullopt, "/x/y"}},
           Case{"ftp://a.test/", std::nullopt},
           Case{"http://:80/", std::nullopt},
           Case{"http://a.test:99999/", std::nullopt},
           Case{"http://user@a.test/", std::nullopt},
           Case{"localhost:1420", std::nullopt},
       }) {
    auto got = parse_url(text);
    EXPECT_EQ(got.has_value(), parsed.has_value()) << text;
    if (got && parsed) {
      EXPECT_EQ(*got, *parsed) << text;
    }
  }
}

TEST(ContextThread, RunsTheBodyOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  auto ran = run_on_thread_with_stack(kContextStackBytes, [&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves only this lambda, not the test; the stack size then stays 0 and the
    // check after the run fails as well.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Linux limits a thread name to 16 bytes with its terminator; the expected name takes 15 of
    // them.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(ran);
  // At least, not exactly, since the system may give a thread more than was asked for.
  EXPECT_GE(stack, 8388608u);
  EXPECT_EQ(name, "parlix-context");
}

TEST(ContextThread, ReportsAFailingBodyInsteadOfThrowing) {
  // An exception leaving a thread's start function would end the process, so the runner has to
  // catch it on that thread and hand its text back as an error.
  auto ran = run_on_thread_with_stack(kContextStackBytes,
                                      [] { throw std::runtime_error("out of memory"); });
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ThreadFailure::Kind::Panicked);
  EXPECT_EQ(ran.error().message, "out of memory");
}

TEST(ContextThread, ReportsAThreadThatCannotStart) {
  // A stack larger than the address space cannot be had.
  auto ran = run_on_thread_with_stack(std::size_t(1) << 62, [] {});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ThreadFailure::Kind::Spawn);
  // Only the start is compared, because the system's own error text follows it.
  EXPECT_TRUE(ran.error().message.starts_with("unable to create thread with 8MiB stack: "))
      << ran.error().message;
}

}  // namespace app_context_test
}  // namespace parlix::app_context
