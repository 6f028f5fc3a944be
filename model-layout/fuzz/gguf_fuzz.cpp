// libFuzzer target for the GGUF readers: the key/value pass and the tensor directory as the
// speech worker reads a model, and the shape of a language model as the application reads it
// for its memory estimate. The input is the file; any file must end in a value or an error,
// never a crash, a hang or an allocation past what its bytes back.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "gguf/model_shape.hpp"
#include "model-layout/gguf.hpp"

namespace {

namespace layout = parlix::voice_model_layout::gguf;

// One in-memory file for the whole run, rewritten for every input; the readers open it by path
// as they open a model.
const std::string& model_path(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("model.gguf", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  return path;
}

void check_layout(const layout::FileLayout& file, std::size_t size) {
  const std::uint32_t alignment = file.alignment;
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) std::abort();
  // The directory was read from the file, so its end lies within it.
  if (file.data_offset % alignment != 0 || file.data_offset >= size + alignment) std::abort();
  std::unordered_set<std::string> names;
  for (const auto& tensor : file.tensors) {
    if (tensor.dims.size() > layout::kMaxTensorDims) std::abort();
    if (tensor.offset % alignment != 0) std::abort();
    if (!names.insert(tensor.name).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = model_path(data, size);
  const auto keep_all = [](std::string_view) { return true; };
  if (auto kvs = layout::read_kvs(path, keep_all)) {
    for (const auto& [key, value] : *kvs) {
      if (key.size() > layout::kMaxStringLen) std::abort();
      if (const auto* text = value.as_str(); text && text->size() > layout::kMaxStringLen) {
        std::abort();
      }
    }
  }
  if (auto file = layout::read_file_layout(path, keep_all)) check_layout(*file, size);
  (void)layout::read_file_layout(path, [](std::string_view key) { return key.size() % 2 == 0; });
  (void)layout::stt_backend_of_file(path);
  (void)parlix::gguf::read_model_shape(path);
  return 0;
}
