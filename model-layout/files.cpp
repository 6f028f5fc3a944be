/*
 * Judges directory entries by their names alone, so a folder can be recognised as holding ONNX
 * files without opening one.
 */
#include "model-layout/files.hpp"

#include <system_error>

namespace parlix::voice_model_layout::files {

bool is_hidden_companion(std::string_view file_name) {
  return file_name.starts_with("._") || file_name == ".DS_Store";
}

std::optional<std::string_view> extension_of(std::string_view file_name) {
  // The last dot of ".." is at index 1, so without this test it would get an empty extension.
  if (file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

bool has_onnx_file(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    // Must come first: the extension of "._model.onnx" is "onnx" too.
    if (is_hidden_companion(name)) continue;
    if (extension_of(name) == "onnx") return true;
  }
  return false;
}

}  // namespace parlix::voice_model_layout::files
