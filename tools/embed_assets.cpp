// parlix-embed-assets <folder> <out.cpp> <out.hpp> <accessor>
//
// Compresses every file below <folder> with brotli into a C++ table (parlix::assets::
// EmbeddedAssets) returned by the function <accessor> ("parlix::assets::frontend_assets"),
// together with the CSP hashes of the script files and of each page's inline scripts. Outputs
// are rewritten only when their text changes, so an unchanged folder rebuilds nothing.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Asset {
  std::string key;
  Bytes compressed;
  std::optional<std::string> script_hash;
  std::optional<std::vector<std::string>> inline_hashes;
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return lower(key.substr(dot));
}

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// "'sha256-<base64>'", the source form of a CSP hash.
std::optional<std::string> csp_hash(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::nullopt;
  }
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                      static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

BrotliEncoderMode mode_for(std::string_view extension) {
  if (extension == ".woff" || extension == ".woff2" || extension == ".ttf" || extension == ".otf") {
    return BROTLI_MODE_FONT;
  }
  if (extension == ".html" || extension == ".js" || extension == ".mjs" || extension == ".css" ||
      extension == ".json" || extension == ".svg" || extension == ".txt" || extension == ".map") {
    return BROTLI_MODE_TEXT;
  }
  return BROTLI_MODE_GENERIC;
}

std::optional<Bytes> compress(const Bytes& input, BrotliEncoderMode mode) {
  Bytes out(BrotliEncoderMaxCompressedSize(input.size()));
  if (out.empty()) return std::nullopt;
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, input.size(),
                             input.data(), &size, out.data())) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The table must decode to the very bytes of the folder; checked once here rather than hoped.
bool round_trips(const Bytes& compressed, const Bytes& original) {
  Bytes decoded(original.size() + 1);
  std::size_t size = decoded.size();
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &size, decoded.data()) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return false;
  }
  return size == original.size() && std::equal(original.begin(), original.end(), decoded.begin());
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ':';
}

// The text of every <script> element without a src attribute, as the browser hashes it.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  const std::string folded = lower(html);
  std::size_t pos = 0;
  while ((pos = folded.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < folded.size() && is_name_char(folded[after])) {
      pos = after;
      continue;
    }
    const std::size_t tag_end = folded.find('>', after);
    if (tag_end == std::string::npos) break;
    bool has_src = false;
    std::string_view attributes = std::string_view(folded).substr(after, tag_end - after);
    for (std::size_t i = 0; i < attributes.size();) {
      if (!is_name_char(attributes[i])) {
        if (attributes[i] == '"' || attributes[i] == '\'') {
          const auto close = attributes.find(attributes[i], i + 1);
          i = close == std::string_view::npos ? attributes.size() : close + 1;
        } else {
          ++i;
        }
        continue;
      }
      std::size_t j = i;
      while (j < attributes.size() && is_name_char(attributes[j])) ++j;
      if (attributes.substr(i, j - i) == "src") has_src = true;
      i = j;
    }
    const std::size_t close = folded.find("</script", tag_end + 1);
    const std::size_t body_end = close == std::string::npos ? folded.size() : close;
    if (!has_src) scripts.emplace_back(html.substr(tag_end + 1, body_end - tag_end - 1));
    pos = body_end;
  }
  return scripts;
}

// A C++ string literal of any bytes, in lines of modest length. Octal escapes always take
// three digits, so a following digit can never join them.
void write_literal(std::ostream& out, const Bytes& bytes) {
  static constexpr std::size_t kLine = 96;
  if (bytes.empty()) {
    out << "\"\"";
    return;
  }
  std::size_t column = 0;
  out << '"';
  for (std::uint8_t b : bytes) {
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\' && b != '?') {
      out << static_cast<char>(b);
      ++column;
    } else {
      const char escape[5] = {'\\', static_cast<char>('0' + (b >> 6)),
                              static_cast<char>('0' + ((b >> 3) & 7)),
                              static_cast<char>('0' + (b & 7)), '\0'};
      out << escape;
      column += 4;
    }
  }
  out << '"';
}

void write_text_literal(std::ostream& out, std::string_view text) {
  write_literal(out, Bytes(text.begin(), text.end()));
}

struct Accessor {
  std::string space;
  std::string function;
};

std::optional<Accessor> parse_accessor(std::string_view name) {
  const auto split = name.rfind("::");
  Accessor accessor;
  accessor.function = std::string(split == std::string_view::npos ? name : name.substr(split + 2));
  if (split != std::string_view::npos) accessor.space = std::string(name.substr(0, split));
  auto identifier = [](std::string_view part) {
    if (part.empty() || std::isdigit(static_cast<unsigned char>(part[0]))) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  };
  if (!identifier(accessor.function)) return std::nullopt;
  std::string_view rest = accessor.space;
  while (!rest.empty()) {
    const auto next = rest.find("::");
    if (!identifier(rest.substr(0, next))) return std::nullopt;
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
  }
  return accessor;
}

std::string header_text(const Accessor& accessor) {
  std::ostringstream out;
  out << "// Generated by parlix-embed-assets; do not edit.\n#pragma once\n\n"
      << "#include \"assets/serve.hpp\"\n\n";
  if (!accessor.space.empty()) out << "namespace " << accessor.space << " {\n\n";
  out << "const ::parlix::assets::EmbeddedAssets& " << accessor.function << "();\n";
  if (!accessor.space.empty()) out << "\n}  // namespace " << accessor.space << "\n";
  return out.str();
}

std::string source_text(const Accessor& accessor, const std::string& header_name,
                        const std::vector<Asset>& assets) {
  std::ostringstream out;
  out << "// Generated by parlix-embed-assets; do not edit.\n"
      << "#include \"" << header_name << "\"\n\n"
      << "#include <cstddef>\n#include <cstdint>\n#include <span>\n#include <string>\n"
      << "#include <vector>\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "// ";
    for (char c : assets[i].key) out << (c == '\n' || c == '\r' ? '?' : c);
    out << "\nconstexpr char kFile" << i << "[] =\n    ";
    write_literal(out, assets[i].compressed);
    out << ";\n\n";
  }
  out << "[[maybe_unused]] std::span<const std::uint8_t> bytes(const char* data, std::size_t "
         "size) {\n"
      << "  return {reinterpret_cast<const std::uint8_t*>(data), size};\n}\n\n"
      << "}  // namespace\n\n";
  if (!accessor.space.empty()) out << "namespace " << accessor.space << " {\n\n";
  out << "const ::parlix::assets::EmbeddedAssets& " << accessor.function << "() {\n"
      << "  static const ::parlix::assets::EmbeddedAssets table = [] {\n"
      << "    ::parlix::assets::EmbeddedAssets t;\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    t.files.emplace(";
    write_text_literal(out, assets[i].key);
    out << ", bytes(kFile" << i << ", sizeof kFile" << i << " - 1));\n";
  }
  for (const auto& asset : assets) {
    if (!asset.script_hash) continue;
    out << "    t.global_script_hashes.push_back(";
    write_text_literal(out, *asset.script_hash);
    out << ");\n";
  }
  for (const auto& asset : assets) {
    if (!asset.inline_hashes) continue;
    out << "    t.inline_script_hashes.emplace(";
    write_text_literal(out, asset.key);
    out << ", std::vector<std::string>{";
    for (std::size_t i = 0; i < asset.inline_hashes->size(); ++i) {
      if (i > 0) out << ", ";
      write_text_literal(out, (*asset.inline_hashes)[i]);
    }
    out << "});\n";
  }
  out << "    return t;\n  }();\n  return table;\n}\n";
  if (!accessor.space.empty()) out << "\n}  // namespace " << accessor.space << "\n";
  return out.str();
}

bool write_if_changed(const fs::path& path, const std::string& text) {
  if (auto existing = read_file(path);
      existing &&
      std::string_view(reinterpret_cast<const char*>(existing->data()), existing->size()) == text) {
    return true;
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  fs::rename(temporary, path, ec);
  return !ec;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "parlix-embed-assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    return fail("usage: parlix-embed-assets <folder> <out.cpp> <out.hpp> <accessor>");
  }
  const fs::path folder = argv[1];
  const fs::path source_path = argv[2];
  const fs::path header_path = argv[3];
  const auto accessor = parse_accessor(argv[4]);
  if (!accessor) return fail(std::string("not a C++ function name: ") + argv[4]);

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());

  std::vector<Asset> assets;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    Asset asset;
    asset.key = "/" + relative;
    const auto data = read_file(it->path());
    if (!data) return fail("cannot read " + it->path().string());
    const std::string extension = extension_of(asset.key);
    auto compressed = compress(*data, mode_for(extension));
    if (!compressed || !round_trips(*compressed, *data)) {
      return fail("brotli could not compress " + it->path().string());
    }
    asset.compressed = std::move(*compressed);
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    if (extension == ".js" || extension == ".mjs") {
      asset.script_hash = csp_hash(text);
      if (!asset.script_hash) return fail("SHA-256 failed for " + it->path().string());
    }
    if (extension == ".html") {
      asset.inline_hashes.emplace();
      for (const auto& script : inline_scripts(text)) {
        auto hash = csp_hash(script);
        if (!hash) return fail("SHA-256 failed for " + it->path().string());
        asset.inline_hashes->push_back(std::move(*hash));
      }
    }
    assets.push_back(std::move(asset));
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });

  const std::string header_name = header_path.filename().string();
  if (!write_if_changed(header_path, header_text(*accessor)) ||
      !write_if_changed(source_path, source_text(*accessor, header_name, assets))) {
    return fail("cannot write the generated files");
  }
  return 0;
}
