#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace parlix::voice_model_layout::files {

// Finder's AppleDouble companions ("._model.gguf") and ".DS_Store" files come along when a
// model folder is copied from a Mac; they are never model files.
bool is_hidden_companion(std::string_view file_name);

// The part after the last dot, like Rust's Path::extension: nothing for "model" or ".gguf".
std::optional<std::string_view> extension_of(std::string_view file_name);

// True when the directory holds an entry with the extension exactly "onnx" (companions left
// out); false also when the directory cannot be read.
bool has_onnx_file(const std::filesystem::path& dir);

}  // namespace parlix::voice_model_layout::files
