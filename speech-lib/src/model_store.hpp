// Speech model files: one GGUF file whose tensors carry the pocketsphinx files, unpacked once
// into a private cache directory keyed by the file's SHA-256.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace parlix::speech_lib {

// Metadata keys and values of our speech model files (shared with the packer).
inline constexpr const char* kArchitectureKey = "general.architecture";
inline constexpr const char* kArchitecture = "parakeet";
inline constexpr const char* kEngineKey = "crispasr.engine";
inline constexpr const char* kEngine = "pocketsphinx";
inline constexpr const char* kFormatKey = "crispasr.pocketsphinx.format";
inline constexpr uint32_t kFormat = 1;
inline constexpr const char* kHmmKey = "crispasr.pocketsphinx.hmm";    // folder prefix
inline constexpr const char* kDictKey = "crispasr.pocketsphinx.dict";  // tensor name
inline constexpr const char* kLmKey = "crispasr.pocketsphinx.lm";      // tensor name
// "<sha256 hex> <tensor name>\n" per tensor, so a damaged tensor is found before pocketsphinx
// reads it (its loaders end the process on some malformed files).
inline constexpr const char* kChecksumsKey = "crispasr.pocketsphinx.sha256";

// VAD model file.
inline constexpr const char* kVadArchitecture = "parlix-vad";

struct ModelFiles {
  std::filesystem::path hmm;
  std::filesystem::path dict;
  std::filesystem::path lm;
};

// Checks the model file and returns the unpacked files; the error text says why the file
// cannot be run.
std::expected<ModelFiles, std::string> prepare_model(const std::filesystem::path& model);

// Where unpacked models live: $XDG_CACHE_HOME/parlix/speech-models (default ~/.cache/...).
std::filesystem::path model_cache_root();

}  // namespace parlix::speech_lib
