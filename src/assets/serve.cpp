/*
 * Answers a request path with a file from an embedded table of brotli-compressed assets. The path
 * is normalised to a key, the key and its fallbacks are looked up in turn, and the first hit is
 * decompressed and given a content type from its leading bytes or its extension. HTML pages also
 * get a Content-Security-Policy header made of the caller's policy and the script hashes kept for
 * the page. A failure is returned as NotFound or Corrupt, and nothing is remembered between calls.
 */
#include "assets/serve.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include <brotli/decode.h>

#include "json/json.hpp"
#include "logging.hpp"

namespace parlix::assets {

namespace {

constexpr std::string_view kTarget = "parlix_lib::assets";
constexpr std::string_view kIndex = "/index.html";
// Far above the largest file of the front end (about 1 MiB decoded); a table that decodes
// past it is broken, and the request must not take the memory with it.
constexpr std::size_t kMaxDecodedBytes = 64u << 20;

// Lets the smart pointer free the decoder on every return path of the decompression.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Decodes through a 64 KiB buffer. What a round produced is appended before its result is
// examined, because the final, successful round can deliver output too. The input must be exactly
// one complete stream.
std::expected<std::vector<std::uint8_t>, std::string> decompress(
    std::span<const std::uint8_t> stored) {
  Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::unexpected(std::string("cannot create a brotli decoder"));
  std::vector<std::uint8_t> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (true) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The call advances next_in and lowers available_in, so the following round resumes where this
    // one stopped; only the output window is reset.
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = chunk.size() - available_out;
    // Tested before appending, so the result never grows past the limit; a file of exactly 64 MiB
    // still passes.
    if (out.size() + produced > kMaxDecodedBytes) {
      return std::unexpected(std::string("decoded data exceeds the size limit"));
    }
    out.insert(out.end(), chunk.data(), chunk.data() + produced);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::unexpected(std::string("data after the brotli stream"));
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The whole input was offered from the first round, so a request for more means the data
        // ends early. Empty input ends here as well.
        return std::unexpected(std::string("truncated brotli stream"));
      case BROTLI_DECODER_RESULT_ERROR:
        break;
    }
    return std::unexpected(std::string("brotli: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get())));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, the letter "A", while a
    // final "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits, and the loop steps over the percent sign. Output is not decoded
        // again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string lower_extension(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(key.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return ext;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic,
                 std::size_t offset = 0) {
  // The length is compared first, so short or empty data simply does not match and memcmp stays
  // within bounds.
  return bytes.size() >= offset + magic.size() &&
         std::memcmp(bytes.data() + offset, magic.data(), magic.size()) == 0;
}

std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  // WebP and WAV share the RIFF start and are told apart by the tag at byte 8; the four bytes in
  // between are not compared.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WAVE"sv, 8)) return "audio/wav";
  if (starts_with(bytes, "wOFF"sv) || starts_with(bytes, "wOF2"sv)) return "application/font-woff";
  // The sv suffix keeps the embedded zero bytes. As a plain C string this signature would end at
  // its first byte, and the resulting empty prefix would match every file.
  if (starts_with(bytes, "\x00\x01\x00\x00\x00"sv) || starts_with(bytes, "OTTO"sv)) {
    return "application/font-sfnt";
  }
  if (starts_with(bytes, "%PDF-"sv)) return "application/pdf";
  // Written as two literals because a hex escape takes as many hex digits as follow, so the "a"
  // would be read as part of the number. They are joined into one four-byte signature.
  if (starts_with(bytes,
                  "\x00"
                  "asm"sv)) {
    return "application/wasm";
  }
  return std::nullopt;
}

std::optional<std::string_view> extension_type(std::string_view key) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"wav", "audio/wav"},
      {"woff", "application/font-woff"},
      {"woff2", "application/font-woff"},
      {"ttf", "application/font-sfnt"},
      {"otf", "application/font-sfnt"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
  };
  const std::string ext = lower_extension(key);
  for (const auto& entry : kTypes) {
    if (entry.extension == ext) return entry.type;
  }
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The words are views into the given text, which must outlive them. Runs of whitespace produce no
// empty words.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

// Keeps the existing order and skips a source already listed, so a hash that is both global and
// per page appears once.
void add_source(std::vector<std::string>& sources, std::string_view source) {
  if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
    sources.emplace_back(source);
  }
}

}  // namespace

// The first occurrence of a directive wins and later ones are dropped, as the CSP standard
// prescribes. For "img-src a; ; img-src b" the result is img-src with "a" alone, the empty segment
// being skipped.
CspPolicy parse_csp(std::string_view text) {
  CspPolicy policy;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another semicolon, find returns npos and the minimum turns it into the text length.
    // The start then becomes length + 1, which ends the loop.
    const std::size_t end = std::min(text.find(';', start), text.size());
    const auto words = split_words(text.substr(start, end - start));
    if (!words.empty() && !policy.contains(words.front())) {
      policy.emplace(std::string(words.front()),
                     std::vector<std::string>(words.begin() + 1, words.end()));
    }
    start = end + 1;
  }
  return policy;
}

// Directives come out in the iteration order of the policy; one without sources is written as its
// bare name.
std::string csp_to_string(const CspPolicy& policy) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    for (const auto& source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

// Trims one trailing slash, decodes, then ensures a leading slash: "/docs/" becomes "/docs",
// "a%20b" becomes "/a b", and "/" or an empty path becomes the index page. Trimming comes before
// decoding, so a trailing "%2F" survives as a slash.
std::string asset_key(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = json::utf8_lossy(percent_decode(path));
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty()) return std::string(kIndex);
  std::string key;
  key.reserve(rest.size() + 1);
  key += '/';
  key += rest;
  return key;
}

std::string content_type_of(std::string_view key, std::span<const std::uint8_t> bytes) {
  // Content beats name: PNG data stored under a .jpg key is served as image/png.
  if (auto type = sniffed_type(bytes)) return std::string(*type);
  if (auto type = extension_type(key)) return std::string(*type);
  return "application/octet-stream";
}

std::expected<AssetResponse, AssetError> serve_asset(const EmbeddedAssets& assets,
                                                     std::string_view path,
                                                     const CspPolicy& policy) {
  const std::string key = asset_key(path);
  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". An
  // unknown path therefore gets the index page as a successful response, and NotFound occurs only
  // when the table lacks that page too.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", std::string(kIndex)};

  const std::string* served = nullptr;
  std::span<const std::uint8_t> stored;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto it = assets.files.find(candidates[i]); it != assets.files.end()) {
      served = &candidates[i];
      stored = it->second;
      break;
    }
    if (i + 1 < std::size(candidates)) {
      PARLIX_LOG_DEBUG(kTarget, "asset {} not found; trying {}", json::debug_quoted(candidates[i]),
                       json::debug_quoted(candidates[i + 1]));
    }
  }
  if (served == nullptr) {
    PARLIX_LOG_WARN(kTarget, "asset {} not found, nor any fallback", json::debug_quoted(key));
    return std::unexpected(
        AssetError{AssetError::Kind::NotFound, "asset not found: " + json::debug_quoted(key)});
  }

  // A file that is found but does not decode ends the request; the remaining candidates are not
  // tried.
  auto body = decompress(stored);
  if (!body) {
    PARLIX_LOG_ERROR(kTarget, "asset {} does not decode: {}", json::debug_quoted(*served),
                     body.error());
    return std::unexpected(
        AssetError{AssetError::Kind::Corrupt,
                   "asset " + json::debug_quoted(*served) + " does not decode: " + body.error()});
  }

  AssetResponse response;
  // Uses the key that was actually served: when "/missing.js" falls back to the index page, its
  // type is text/html.
  response.content_type = content_type_of(*served, *body);
  if (served->ends_with(".html")) {
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    if (!json::is_utf8(text)) {
      // The repaired text is a separate string, needed because the view points into the body that
      // is overwritten next.
      const std::string repaired = json::utf8_lossy(text);
      body->assign(repaired.begin(), repaired.end());
    }
    // Works on a copy, so the hashes of one page do not leak into the policy of another.
    CspPolicy page_policy = policy;
    // Creates the directive when the policy has none. Browsers then apply it to scripts in place
    // of default-src, so sources listed only there no longer cover scripts.
    auto& scripts = page_policy["script-src"];
    add_source(scripts, "'self'");
    for (const auto& hash : assets.global_script_hashes) add_source(scripts, hash);
    // Looked up by the served key, so a fallback page gets its own hashes. A page without an entry
    // adds none.
    if (auto it = assets.inline_script_hashes.find(*served);
        it != assets.inline_script_hashes.end()) {
      for (const auto& hash : it->second) add_source(scripts, hash);
    }
    response.headers.emplace_back("Content-Security-Policy", csp_to_string(page_policy));
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace parlix::assets
