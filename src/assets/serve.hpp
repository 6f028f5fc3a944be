#pragma once

// The front end compiled into the program: a table of brotli-compressed files made at build
// time (tools/embed_assets.cpp, CMake function parlix_embed_assets), and the pure function
// that answers the web view's requests from it.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlix::assets {

// Every member refers to constant data: the generated tables live for the whole process.
// Tests that build a table of their own keep the compressed bytes alive beside it.
struct EmbeddedAssets {
  // Key: the file's path below the build folder with a leading "/" ("/assets/main-x.js");
  // value: the file's bytes compressed with brotli.
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files;
  // "'sha256-<base64>'" of the decoded bytes of every script file of the table.
  std::vector<std::string> global_script_hashes;
  // HTML key to the hashes of that page's inline scripts, in the same form.
  std::map<std::string, std::vector<std::string>, std::less<>> inline_script_hashes;
};

// A content security policy as directives, each with its sources in order
// ("script-src" -> {"'self'", "'sha256-…'"}). The order of directives carries no meaning.
using CspPolicy = std::map<std::string, std::vector<std::string>, std::less<>>;

// "default-src 'self'; img-src 'self' data:" -> directives. Empty directives are skipped; a
// directive named twice keeps its first sources, as browsers do.
CspPolicy parse_csp(std::string_view text);
// Directives joined with "; ", sources with " ".
std::string csp_to_string(const CspPolicy& policy);

struct AssetResponse {
  // Always 200: every failure is an AssetError.
  int status = 200;
  std::string content_type;
  // Headers beyond Content-Type, in order; HTML answers carry "Content-Security-Policy".
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

struct AssetError {
  enum class Kind {
    // Neither the key, nor its fallbacks, nor "/index.html" is in the table (a 404).
    NotFound,
    // The stored bytes do not decode (a 500): a broken table, never the request's fault.
    Corrupt,
  };
  Kind kind;
  std::string message;
};

// Answers one request of the web view for `path` of the application origin (the URL's path,
// percent-encoded as it came; a query or fragment is not part of it). Any text is safe to pass:
// keys are only ever looked up in the table, never used as file names. Nothing is cached: the
// file is decompressed on every call. Thread-safe.
//
// Lookup: one trailing "/" dropped, percent-decoded (invalid UTF-8 replaced), leading "/"
// dropped ("" means "index.html"); then the key, key + ".html", key + "/index.html", and
// "/index.html". HTML answers get `policy` with 'self' and the table's script hashes added to
// "script-src" as their Content-Security-Policy header.
std::expected<AssetResponse, AssetError> serve_asset(const EmbeddedAssets& assets,
                                                     std::string_view path,
                                                     const CspPolicy& policy);

// The key a request path names before any fallback: "/settings/" -> "/settings",
// "/a%20b" -> "/a b", "" and "/" -> "/index.html".
std::string asset_key(std::string_view path);

// Content type of a decoded file: its leading bytes where they identify it, else the key's
// extension; "application/octet-stream" when neither does.
std::string content_type_of(std::string_view key, std::span<const std::uint8_t> bytes);

// The front end's table, generated at build time from PARLIX_FRONTEND_DIST (by default the
// test page in tests/fixtures/frontend-stub). Defined by the library parlix_frontend_assets.
const EmbeddedAssets& frontend_assets();

}  // namespace parlix::assets
