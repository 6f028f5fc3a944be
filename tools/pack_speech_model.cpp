// Packs a pocketsphinx model (acoustic model folder, dictionary, language model) into one GGUF
// speech model file for the speech library stand-in, and writes the stand-in's VAD model file.
//
//   parlix-pack-speech-model speech <model dir> <hmm folder> <dict file> <lm file> <out.gguf>
//     (the three names are relative to <model dir>)
//   parlix-pack-speech-model vad <out file>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model-layout/gguf.hpp"
#include "model_store.hpp"
#include "vad.hpp"

namespace {

namespace fs = std::filesystem;
namespace gguf = parlix::voice_model_layout::gguf;
namespace speech = parlix::speech_lib;

// Binary mode keeps newline translation from changing the bytes that are later hashed and packed.
// An empty file succeeds with an empty string; a file that cannot be opened gives false.
bool read_whole(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// An empty result is the failure signal. It cannot be mistaken for a digest, because even empty
// input hashes to 32 bytes, or 64 hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: the byte 0xA7 becomes 'a' and then '7'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "parlix-pack-speech-model: %s\n", message.c_str());
  return 1;
}

// Every input is read and hashed before the writer touches `out`, so a missing or unreadable input
// leaves an existing output file as it was.
int pack_speech(const fs::path& dir, const std::string& hmm, const std::string& dict,
                const std::string& lm, const fs::path& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir / hmm, ec)) {
    // Subfolders are not entered. The relative name built here serves as the path to read, the
    // checksum label and the tensor name, so all three must stay the same string.
    if (entry.is_regular_file()) names.push_back(hmm + "/" + entry.path().filename().string());
  }
  // A folder that cannot be opened yields an empty range, so the loop above is skipped and the
  // error is noticed only here.
  if (ec) return fail("cannot list " + (dir / hmm).string() + ": " + ec.message());
  // Directory order is unspecified; sorting gives the same tensor order and checksum text for the
  // same set of files.
  std::sort(names.begin(), names.end());
  if (std::find(names.begin(), names.end(), hmm + "/mdef") == names.end()) {
    return fail((dir / hmm).string() + " holds no mdef: not a pocketsphinx acoustic model");
  }
  // Added after the sort, so the dictionary and the language model are the last two entries, in
  // that order.
  names.push_back(dict);
  names.push_back(lm);

  gguf::GgufWriter writer;
  writer.add_string(speech::kArchitectureKey, speech::kArchitecture);
  writer.add_string("general.name", "pocketsphinx " + dir.filename().string());
  writer.add_string(speech::kEngineKey, speech::kEngine);
  writer.add_u32(speech::kFormatKey, speech::kFormat);
  writer.add_string(speech::kHmmKey, hmm);
  writer.add_string(speech::kDictKey, dict);
  writer.add_string(speech::kLmKey, lm);
  std::string checksums;
  // Shares its index with `names`. All files stay in memory together until they are handed to the
  // writer.
  std::vector<std::string> contents(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (!read_whole(dir / names[i], contents[i]))
      return fail("cannot read " + (dir / names[i]).string());
    const std::string sum = sha256_hex(contents[i]);
    if (sum.empty()) return fail("SHA-256 is not available");
    checksums += sum + " " + names[i] + "\n";
  }
  writer.add_string(speech::kChecksumsKey, checksums);
  // Moving empties the buffers, so this has to come after the hashing loop.
  for (size_t i = 0; i < names.size(); ++i) writer.add_tensor(names[i], std::move(contents[i]));
  // The error code is not consulted: a bare file name has an empty parent path, and the write
  // below reports its own failure.
  fs::create_directories(out.parent_path(), ec);
  if (auto written = writer.write(out); !written) return fail(written.error());
  return 0;
}

int pack_vad(const fs::path& out) {
  gguf::GgufWriter writer;
  writer.add_string(speech::kArchitectureKey, speech::kVadArchitecture);
  writer.add_string("general.name", "parlix energy and flatness VAD");
  writer.add_u32(std::string(speech::vad::kPrefix) + "window", 512);
  writer.add_u32(std::string(speech::vad::kPrefix) + "sample_rate", 16000);
  for (const auto& constant : speech::vad::kDefaults) {
    char text[32];
    // %g keeps at most six significant digits and drops trailing zeros, so 0.5 is stored as "0.5";
    // 32 bytes is ample for that form.
    std::snprintf(text, sizeof text, "%g", static_cast<double>(constant.value));
    writer.add_string(std::string(speech::vad::kPrefix) + std::string(constant.name), text);
  }
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (auto written = writer.write(out); !written) return fail(written.error());
  return 0;
}

}  // namespace

// The function-level try turns exceptions, such as one thrown while advancing through a folder,
// into a message and exit code 1.
int main(int argc, char** argv) try {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "speech") {
    return pack_speech(args[1], args[2], args[3], args[4], args[5]);
  }
  if (args.size() == 2 && args[0] == "vad") return pack_vad(args[1]);
  return fail(
      "usage: parlix-pack-speech-model speech <model dir> <hmm folder> <dict> <lm> <out.gguf>\n"
      "       parlix-pack-speech-model vad <out file>");
} catch (const std::exception& e) {
  return fail(e.what());
}
