/*
 * Checks the file-name rules as tables of cases: extension_of on plain strings, and has_onnx_file
 * on directories filled with small files. The name printed with a failed check tells which case
 * broke.
 */
#include "model-layout/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace parlix::voice_model_layout::files {
namespace files_test {

using testing::TempDir;
using testing::write_file;

TEST(ModelFiles, ExtensionIsThePartAfterTheLastDotOfANamedFile) {
  struct Case {
    std::string name;
    std::optional<std::string_view> expected;
  };
  // "model." expects an empty extension while "model" expects none; the optional keeps these two
  // apart.
  for (const auto& [name, expected] : {
           Case{"model.gguf", "gguf"},
           Case{"a.b.onnx", "onnx"},
           Case{"model", std::nullopt},
           Case{".gguf", std::nullopt},
           Case{"..gguf", "gguf"},
           Case{"model.", ""},
           Case{"..", std::nullopt},
       }) {
    EXPECT_EQ(extension_of(name), expected) << name;
  }
}

TEST(ModelFiles, OnnxFileIsFoundUnlessItIsACompanion) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"onnx model", {"model.onnx", "vocab.txt"}, true},
      {"companion only", {"._model.onnx"}, false},
      {"capital extension", {"MODEL.ONNX"}, false},
      {"gguf model", {"model.gguf"}, false},
      {"name that is only the extension", {".onnx"}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so the files of one cannot satisfy the next.
    TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "x");
    EXPECT_EQ(has_onnx_file(dir.path()), c.expected) << c.name;
  }
  // A missing directory must give false, not an exception.
  TempDir dir;
  EXPECT_FALSE(has_onnx_file(dir / "absent"));
}

}  // namespace files_test
}  // namespace parlix::voice_model_layout::files
