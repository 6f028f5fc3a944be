/*
 * Follows a request from its raw path to the finished answer: key derivation, fallback lookup,
 * decoding, content type and the script hashes merged into the content security policy. Tables
 * come from the generated headers and frontend_assets(), except for the hand-built one in the
 * corruption test. Tests that expect an answer go through serve_ok, which turns an AssetError into
 * a test failure; tests about errors call serve_asset directly. Expected hashes are recomputed
 * with OpenSSL from served bytes or literal script text, so the generated hash lists are checked
 * against an independent source.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "assets/embedded/parlix_assets_large.hpp"
#include "assets/embedded/parlix_assets_stub.hpp"
#include "assets/embedded/parlix_assets_testdata.hpp"
#include "logging.hpp"
#include "support/temp_dir.hpp"

namespace parlix::assets {
namespace serve_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The application's policy text, with the shell's IPC origin in its place.
constexpr std::string_view kPolicy =
    "default-src 'self'; media-src 'self' blob:; img-src 'self' asset: data:; style-src 'self' "
    "'unsafe-inline'; connect-src ipc: http://ipc.localhost";

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Builds a script source in the form EmbeddedAssets stores, quotes included, so results compare
// directly with the table and with parsed policies.
std::string sha256_source(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the extra byte. For a 32-byte digest that is 4 * 11 + 1 = 45 bytes;
  // the returned length, 44, leaves the NUL out and resize cuts it off.
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length))));
  return "'sha256-" + base64 + "'";
}

// The name is matched exactly, including case, and the first match wins. The pointer refers into
// `response`: calling this on a temporary works only while the result is used up within the same
// full expression, as the nested parse_csp(*header(serve_ok(...))) calls do.
const std::string* header(const AssetResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

AssetResponse serve_ok(const EmbeddedAssets& table, std::string_view path,
                       std::string_view policy = kPolicy) {
  // `policy` is policy text, parsed afresh on each call. EXPECT is used because ASSERT cannot
  // leave a function that returns a value; after a failure the caller gets an empty AssetResponse,
  // whose status still reads 200, so the status alone proves nothing.
  auto response = serve_asset(table, path, parse_csp(policy));
  EXPECT_TRUE(response.has_value()) << path << ": " << (response ? "" : response.error().message);
  return response ? std::move(*response) : AssetResponse{};
}

// Finds a file whose name has a variable part between a known start and extension, so the tests
// need not spell that part out. Returns the first match in key order. Without a match it records a
// failure and returns an empty key.
std::string stub_key(std::string_view prefix, std::string_view extension) {
  for (const auto& [key, bytes] : embedded::parlix_assets_stub().files) {
    if (key.starts_with(prefix) && key.ends_with(extension)) return key;
  }
  ADD_FAILURE() << "no " << prefix << "*" << extension << " in the stub";
  return {};
}

TEST(AssetKey, DecodesTheRequestPath) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // The cases pin the order of the steps. One trailing slash goes before decoding, so
  // "/showcase//" keeps one slash and the encoded one in "/a%2F" survives as "/a/". The leading
  // slash goes after decoding, so "%2Fassets%2Fx.js" does not end up with two. Malformed escapes
  // such as "/%4" stay as written, while "/%FF" decodes to a byte that is invalid UTF-8 and
  // becomes U+FFFD. The key for "/%00" needs an explicit length, since a plain literal would end
  // at the NUL.
  for (auto [path, key] : {
           Case{"", "/index.html"},
           Case{"/", "/index.html"},
           Case{"//", "/index.html"},
           Case{"/settings", "/settings"},
           Case{"/settings/", "/settings"},
           Case{"/showcase//", "/showcase/"},
           Case{"settings", "/settings"},
           Case{"/read%20me.txt", "/read me.txt"},
           Case{"%2Fassets%2Fx.js", "/assets/x.js"},
           Case{"/caf%C3%A9.txt", "/café.txt"},
           Case{"/caf%c3%a9.txt", "/café.txt"},
           Case{"/%FF", "/\xEF\xBF\xBD"},
           Case{"/%", "/%"},
           Case{"/%4", "/%4"},
           Case{"/%zz", "/%zz"},
           Case{"/%2", "/%2"},
           Case{"/a%2F", "/a/"},
           Case{"/%00", std::string_view("/\0", 2)},
       }) {
    EXPECT_EQ(asset_key(path), key) << path;
  }
}

// "/settings", "/update" and every path that names no file get the front-end page, which
// chooses its screen by the path.
TEST(ServeAsset, WindowRoutesAndUnknownPathsGetTheIndexPage) {
  const auto& table = embedded::parlix_assets_stub();
  const AssetResponse index = serve_ok(table, "/index.html");
  ASSERT_THAT(text_of(index.body), HasSubstr("<div id=\"root\"></div>"));
  // The paths arrive by different routes: "/" names the page directly, "/index" reaches it by the
  // \".html\" fallback, and "/settings" only after its other candidates miss. Dot segments are not
  // resolved, encoded or not; such a path is just a key that the table lacks.
  for (std::string_view path :
       {"", "/", "/settings", "/settings/", "/update", "settings", "/no/such/page",
        "/../../../etc/passwd", "/..%2F..%2Fetc%2Fpasswd", "/assets/", "/%FF%FE", "/index"}) {
    const AssetResponse response = serve_ok(table, path);
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, "text/html") << path;
    EXPECT_EQ(response.body, index.body) << path;
    EXPECT_NE(header(response, "Content-Security-Policy"), nullptr) << path;
  }
}

TEST(ServeAsset, ShowcaseIsReachedWithOrWithoutItsTrailingSlash) {
  const auto& table = embedded::parlix_assets_stub();
  // The first two paths both become the key "/showcase", which is found as key + "/index.html";
  // the third is a direct hit. If that fallback broke, the front page would be served with status
  // 200, so the title is what tells the two pages apart.
  for (std::string_view path : {"/showcase", "/showcase/", "/showcase/index.html"}) {
    const AssetResponse response = serve_ok(table, path);
    EXPECT_THAT(text_of(response.body), HasSubstr("<title>Parlix — Visual Showcase</title>"))
        << path;
    EXPECT_EQ(response.content_type, "text/html");
  }
}

TEST(ServeAsset, EachFallbackIsTriedInOrder) {
  const auto& table = embedded::parlix_assets_testdata();
  // key + ".html"
  EXPECT_THAT(text_of(serve_ok(table, "/page").body), HasSubstr("window.first"));
  // key + "/index.html"
  EXPECT_THAT(text_of(serve_ok(table, "/docs").body), HasSubstr("<title>docs</title>"));
  // The trailing slash is dropped before the lookup, so this takes the same steps as "/docs".
  EXPECT_THAT(text_of(serve_ok(table, "/docs/").body), HasSubstr("<title>docs</title>"));
  // Nothing at all, and no "/index.html" either.
  const auto missing = serve_asset(table, "/nothing", parse_csp(kPolicy));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, AssetError::Kind::NotFound);
  // The message has to name the key that was asked for, not just the last fallback tried.
  EXPECT_THAT(missing.error().message, HasSubstr("/nothing"));
}

TEST(ServeAsset, PercentEncodedPathsFindTheSameFile) {
  const auto& stub = embedded::parlix_assets_stub();
  const std::string script = stub_key("/assets/main-", ".js");
  // Encodes every byte, slashes and letters included, so '/' (0x2F) becomes "%2F". The whole path,
  // its leading slash too, must therefore survive decoding to hit the same key.
  std::string encoded;
  for (char c : script) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // char may be signed, and a negative value shifted right would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 15];
  }
  EXPECT_EQ(serve_ok(stub, encoded).body, serve_ok(stub, script).body);

  const auto& table = embedded::parlix_assets_testdata();
  EXPECT_EQ(text_of(serve_ok(table, "/read%20me.txt").body), "read me\n");
  EXPECT_EQ(text_of(serve_ok(table, "/caf%C3%A9.txt").body), "café\n");
}

TEST(ServeAsset, ScriptsComeBackDecodedWithTheScriptTypeAndNoPolicy) {
  const auto& stub = embedded::parlix_assets_stub();
  const AssetResponse shared = serve_ok(stub, stub_key("/assets/themes-", ".js"));
  EXPECT_EQ(shared.content_type, "text/javascript");
  EXPECT_THAT(text_of(shared.body), HasSubstr("export function render("));
  // The policy header belongs to HTML answers; a script carries no extra headers at all.
  EXPECT_TRUE(shared.headers.empty());

  EXPECT_EQ(serve_ok(stub, stub_key("/assets/themes-", ".css")).content_type, "text/css");
  EXPECT_EQ(serve_ok(stub, stub_key("/assets/ParlixStub-", ".ttf")).content_type,
            "application/font-sfnt");
}

TEST(ServeAsset, AFileThatDecodesInManyStepsComesBackWhole) {
  const AssetResponse response = serve_ok(embedded::parlix_assets_large(), "/large.txt");
  // The expected text is the 16-byte pattern repeated 16384 times, 262144 bytes in all. Checking
  // the size first catches a cut-off result, and the loop then catches blocks that are lost,
  // repeated or out of order in a result of the right length.
  ASSERT_EQ(response.body.size(), 16u * 16384u);
  const std::string text = text_of(response.body);
  for (std::size_t i = 0; i < text.size(); i += 16) {
    // ASSERT stops at the first bad block, which keeps a broken decode from printing up to 16384
    // failures.
    ASSERT_EQ(text.compare(i, 16, "0123456789abcdef"), 0) << "at " << i;
  }
}

// The policy names exactly the scripts of the table, so the pages' module scripts run and
// nothing else does.
TEST(ServeAsset, HtmlAnswersCarryThePolicyWithSelfAndTheScriptHashes) {
  const auto& stub = embedded::parlix_assets_stub();
  // Each hash is taken over the decoded body as served, since the browser hashes what it receives
  // and not the compressed bytes. Three scripts plus 'self' make the four expected sources.
  std::vector<std::string> expected{"'self'"};
  for (const auto& [key, bytes] : stub.files) {
    if (key.ends_with(".js")) expected.push_back(sha256_source(text_of(serve_ok(stub, key).body)));
  }
  ASSERT_EQ(expected.size(), 4u);

  for (std::string_view path : {"/", "/showcase/"}) {
    const AssetResponse page = serve_ok(stub, path);
    const std::string* policy_text = header(page, "Content-Security-Policy");
    ASSERT_NE(policy_text, nullptr);
    const CspPolicy policy = parse_csp(*policy_text);
    ASSERT_TRUE(policy.contains("script-src"));
    EXPECT_EQ(policy.at("script-src").front(), "'self'");
    // The hashes may come in any order; only 'self' is required to be first, by the check above.
    EXPECT_THAT(policy.at("script-src"), UnorderedElementsAreArray(expected));
    // Everything else stays as configured.
    CspPolicy others = policy;
    // kPolicy has no "script-src", so serving must create the directive. With it removed, the
    // remainder must equal the configured policy, which shows that no other directive was added,
    // dropped or altered.
    others.erase("script-src");
    EXPECT_EQ(others, parse_csp(kPolicy));
  }
}

TEST(ServeAsset, AConfiguredScriptSourceKeepsItsSourcesWithoutRepeatingSelf) {
  const auto& stub = embedded::parlix_assets_stub();
  const AssetResponse page = serve_ok(stub, "/", "script-src 'self' https://cdn.example");
  const CspPolicy policy = parse_csp(*header(page, "Content-Security-Policy"));
  const auto& sources = policy.at("script-src");
  EXPECT_EQ(sources[0], "'self'");
  EXPECT_EQ(sources[1], "https://cdn.example");
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "'self'"), 1);
  // Two configured sources and the stub's three script hashes. A second 'self' would make six.
  EXPECT_EQ(sources.size(), 5u);
}

TEST(ServeAsset, InlineScriptHashesApplyOnlyToTheirPage) {
  const auto& table = embedded::parlix_assets_testdata();
  // An inline script is hashed over its exact text. These literals end without a newline, while
  // the script file's text below includes its final one; a single differing byte gives a different
  // hash and the browser would refuse the script.
  const std::vector<std::string> inline_hashes{sha256_source("window.first = 1;"),
                                               sha256_source("console.log(\"second\");"),
                                               sha256_source("window.third = 3;")};
  EXPECT_EQ(table.inline_script_hashes.at("/page.html"), inline_hashes);
  EXPECT_THAT(table.global_script_hashes, ElementsAre(sha256_source("export const app = 1;\n")));

  const auto page = parse_csp(*header(serve_ok(table, "/page.html"), "Content-Security-Policy"));
  // Here the full order is fixed: 'self', then the hashes shared by all pages, then the page's own
  // in the order of its scripts.
  EXPECT_EQ(page.at("script-src"),
            (std::vector<std::string>{"'self'", table.global_script_hashes[0], inline_hashes[0],
                                      inline_hashes[1], inline_hashes[2]}));
  // The key looked up in inline_script_hashes must be the file finally found, "/docs/index.html",
  // and that page adds nothing to the shared hash.
  const auto docs = parse_csp(*header(serve_ok(table, "/docs/"), "Content-Security-Policy"));
  EXPECT_EQ(docs.at("script-src"),
            (std::vector<std::string>{"'self'", table.global_script_hashes[0]}));
}

TEST(ServeAsset, ContentTypeComesFromLeadingBytesThenTheExtension) {
  const auto& table = embedded::parlix_assets_testdata();
  EXPECT_EQ(serve_ok(table, "/picture.bin").content_type, "image/png");
  EXPECT_EQ(serve_ok(table, "/font.woff2").content_type, "application/font-woff");
  EXPECT_EQ(serve_ok(table, "/data.xyz").content_type, "application/octet-stream");
  EXPECT_EQ(serve_ok(table, "/read%20me.txt").content_type, "text/plain");

  struct Case {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  // Signatures outrank the extension: JPEG bytes under "/a.txt" give image/jpeg, whereas "not a
  // png" matches no signature and falls back to ".png". Extensions are compared without regard to
  // case, and a dot in a folder name, as in "/dir.d/file", does not start one. The sv suffix keeps
  // the embedded NULs; without it the bytes would end at the first one, leaving the "\0\1\0\0"
  // signature empty.
  for (auto [key, bytes, type] : {
           Case{"/a.woff2", "wOF2\0\1\0\0"sv, "application/font-woff"},
           Case{"/a.bin", "wOFF\0\1\0\0"sv, "application/font-woff"},
           Case{"/a.ttf", "\0\1\0\0\0\x0a"sv, "application/font-sfnt"},
           Case{"/a", "OTTO\0\x0a"sv, "application/font-sfnt"},
           Case{"/a.JS", "let a;"sv, "text/javascript"},
           Case{"/a.mjs", ""sv, "text/javascript"},
           Case{"/a.Html", "<p>"sv, "text/html"},
           Case{"/a.svg", "<svg/>"sv, "image/svg+xml"},
           Case{"/a.png", "not a png"sv, "image/png"},
           Case{"/a.txt", "\xff\xd8\xff\xe0"sv, "image/jpeg"},
           Case{"/dir.d/file", "x"sv, "application/octet-stream"},
           Case{"/", ""sv, "application/octet-stream"},
       }) {
    const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    EXPECT_EQ(content_type_of(key, data), type) << key;
  }
}

// Paths come from the web view: none may crash the serving or reach past the table.
TEST(ServeAsset, AnyPathIsAnsweredFromTheTable) {
  const auto& stub = embedded::parlix_assets_stub();
  const auto index = serve_ok(stub, "/").body;
  std::vector<std::string> paths{"%",
                                 "%%",
                                 "%%%",
                                 "%%41",
                                 "%0",
                                 "/%00",
                                 "\0\xff/",
                                 "/\xc3",
                                 "/./",
                                 "/.html",
                                 "?",
                                 "/?a=1#b",
                                 "/assets/..",
                                 "\\",
                                 std::string(200000, '/'),
                                 std::string(100000, '%')};
  // Puts one valid escape, "%41", at the end of a long run of bare percent signs, so the decoder
  // has to pass over all the malformed ones first.
  paths.back() += "41";
  for (const auto& path : paths) {
    const auto response = serve_asset(stub, path, parse_csp(kPolicy));
    // Only the first 20 characters are printed, as some of these paths are 100000 characters or
    // longer.
    ASSERT_TRUE(response.has_value()) << path.substr(0, 20);
    EXPECT_EQ(response->body, index);
  }
}

TEST(ServeAsset, StoredBytesThatDoNotDecodeAreAnErrorNotACrash) {
  const auto& stub = embedded::parlix_assets_stub();
  const auto stored = stub.files.at("/index.html");
  const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0x00, 0x13, 0x37};
  // A copy of valid data with one extra byte: input left over after the stream ends counts as
  // corrupt too. Like `garbage`, it is declared outside the loop because the table holds only
  // spans and the bytes must outlive every serve_asset call.
  std::vector<std::uint8_t> trailing(stored.begin(), stored.end());
  trailing.push_back(0);
  // Four ways to be broken: not a brotli stream, cut in half, empty, and followed by an extra
  // byte. The key is found each time, so the answer must be Corrupt and not NotFound.
  for (const std::span<const std::uint8_t> bytes :
       {std::span<const std::uint8_t>(garbage), stored.first(stored.size() / 2),
        std::span<const std::uint8_t>(), std::span<const std::uint8_t>(trailing)}) {
    EmbeddedAssets broken;
    broken.files.emplace("/index.html", bytes);
    const auto response = serve_asset(broken, "/", parse_csp(kPolicy));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, AssetError::Kind::Corrupt);
  }
}

TEST(ServeAsset, EveryMissIsLoggedAtDebugWithTheNextCandidate) {
  parlix::testing::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> lines;
  logging::Config config;
  config.log_dir = dir.path();
  config.console = false;
  // The observer holds references to `mutex` and `lines`, so logging has to be shut down before
  // they go out of scope. It filters by target and level because other log lines may pass through
  // it as well.
  config.observer = [&](logging::Level level, std::string_view target, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == logging::Level::Debug && target == "parlix_lib::assets") lines.emplace_back(line);
  };
  ASSERT_TRUE(logging::init(config).has_value());
  logging::set_level(logging::Level::Debug);

  serve_ok(embedded::parlix_assets_stub(), "/settings");
  logging::shutdown();
  // The level is process-wide; Info is set again so that later tests do not run with debug
  // logging.
  logging::set_level(logging::Level::Info);

  std::lock_guard lock(mutex);
  // One line per miss: "/settings" fails three times, and the fourth candidate, "/index.html", is
  // found and logs nothing at this level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("\"/settings\" not found; trying \"/settings.html\""));
  EXPECT_THAT(lines[1], HasSubstr("\"/settings.html\" not found; trying \"/settings/index.html\""));
  EXPECT_THAT(lines[2], HasSubstr("\"/settings/index.html\" not found; trying \"/index.html\""));
}

TEST(CspPolicy, ParsesDirectivesAndWritesThemBack) {
  const CspPolicy policy = parse_csp(kPolicy);
  EXPECT_EQ(policy.size(), 5u);
  EXPECT_THAT(policy.at("img-src"), ElementsAre("'self'", "asset:", "data:"));
  EXPECT_THAT(policy.at("connect-src"), ElementsAre("ipc:", "http://ipc.localhost"));
  // The round trip compares parsed policies and not text, because the map writes directives in key
  // order and not in the order of kPolicy.
  EXPECT_EQ(parse_csp(csp_to_string(policy)), policy);

  const CspPolicy odd =
      parse_csp(" ;; default-src  'self'\t; default-src *; upgrade-insecure-requests;");
  EXPECT_EQ(odd.size(), 2u);
  EXPECT_THAT(odd.at("default-src"), ElementsAre("'self'"));
  EXPECT_TRUE(odd.at("upgrade-insecure-requests").empty());
  EXPECT_EQ(csp_to_string(odd), "default-src 'self'; upgrade-insecure-requests");
}

// Whatever front end is embedded, its page is served with a policy naming all its scripts.
TEST(FrontendAssets, ServeTheirPageWithEveryScriptHash) {
  const auto& table = frontend_assets();
  ASSERT_TRUE(table.files.contains("/index.html"));
  const AssetResponse page = serve_ok(table, "/settings");
  const CspPolicy policy = parse_csp(*header(page, "Content-Security-Policy"));
  for (const auto& hash : table.global_script_hashes) {
    EXPECT_THAT(policy.at("script-src"), ::testing::Contains(hash));
  }
  std::size_t scripts = 0;
  for (const auto& [key, bytes] : table.files) {
    // The answer's content does not matter here, so an empty policy will do; the call proves that
    // each stored file decodes.
    ASSERT_TRUE(serve_asset(table, key, {}).has_value()) << key;
    scripts += key.ends_with(".js") ? 1 : 0;
  }
  // One hash for each ".js" file: a missing one would leave a script blocked by the policy on
  // every page.
  EXPECT_EQ(table.global_script_hashes.size(), scripts);
}

// The built front end: two pages without inline scripts, an entry script each and one shared
// script, and the fonts as files of their own.
TEST(FrontendAssets, HoldTheTwoPagesTheirThreeScriptsAndFontFiles) {
  const auto& table = frontend_assets();
  ASSERT_TRUE(table.files.contains("/index.html"));
  ASSERT_TRUE(table.files.contains("/showcase/index.html"));
  std::size_t fonts = 0;
  std::vector<std::string> scripts;
  for (const auto& [key, bytes] : table.files) {
    // Cuts the key at its first '-', so "/assets/main-x.js" counts as "/assets/main" and the test
    // does not depend on the variable part of the name.
    if (key.ends_with(".js")) scripts.push_back(key.substr(0, key.find('-')));
    fonts += key.ends_with(".woff2") || key.ends_with(".ttf") ? 1 : 0;
  }
  // The checks below demand at least 20 font files, so a table with fewer than 20 files in total
  // cannot be the built front end. The two page keys asserted above are required of any embedded
  // front end.
  if (table.files.size() < 20) GTEST_SKIP() << "a front end other than the built one is embedded";
  EXPECT_THAT(scripts, ::testing::UnorderedElementsAre("/assets/main", "/assets/themes",
                                                       "/assets/showcase"));
  EXPECT_GE(fonts, 20u);
  for (const auto& [page, hashes] : table.inline_script_hashes) {
    EXPECT_TRUE(hashes.empty()) << page;
  }
  const AssetResponse page = serve_ok(table, "/update");
  const std::string html(page.body.begin(), page.body.end());
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(serve_ok(table, "/showcase").body, serve_ok(table, "/showcase/index.html").body);
}

}  // namespace serve_test
}  // namespace parlix::assets
