/*
 * Compares the results of the command-line parser, the validation-request reader and the
 * failure-line writer with literal expected values. The inputs are plain text held in the tests,
 * so no model is loaded and nothing goes to standard error. The first two tests on parsing and
 * reading work through tables or one full sample, and the last one checks exact output bytes.
 */
#include "voice-worker/entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace parlix::voice_worker {
namespace entry_test {

// The named vector gives the braced argument list contiguous storage that converts to the span. It
// lives until the call returns, and the result keeps no view into it because Validate holds its
// own string.
CommandLine parse(std::vector<std::string_view> args) { return parse_command_line(args); }

TEST(WorkerCommandLine, ChoosesValidationFirstThenTheFirstUsableDescriptor) {
  struct Case {
    std::vector<std::string_view> args;
    CommandLine expected;
  };
  // The two largest magnitudes mark the edges of the range: 2147483647 is taken, while 2147483648
  // counts as no number and leaves MissingFd.
  const Case cases[] = {
      {{"--fd", "3"}, modes::Serve{3}},
      {{"--fd", "abc", "--fd", "7"}, modes::Serve{7}},
      {{"--fd", "+12"}, modes::Serve{12}},
      {{"--fd", "-1"}, modes::Serve{-1}},
      {{"--fd", "-2147483648"}, modes::Serve{-2147483648}},
      {{"--fd", "2147483647"}, modes::Serve{2147483647}},
      {{"--fd", "2147483648"}, modes::MissingFd{}},
      {{"--fd", "0x10"}, modes::MissingFd{}},
      {{"--fd", " 3"}, modes::MissingFd{}},
      {{"--fd", "3 "}, modes::MissingFd{}},
      {{"--fd", "+"}, modes::MissingFd{}},
      {{"--fd", ""}, modes::MissingFd{}},
      {{"--fd"}, modes::MissingFd{}},
      {{}, modes::MissingFd{}},
      {{"3"}, modes::MissingFd{}},
      // The validation form wins wherever it stands...
      {{"--fd", "3", "--validate-stt-model", "{}"}, modes::Validate{"{}"}},
      {{"--validate-stt-model", "--fd"}, modes::Validate{"--fd"}},
      // ...but only with an argument after it.
      {{"--fd", "5", "--validate-stt-model"}, modes::Serve{5}},
      {{"--validate-stt-model"}, modes::MissingFd{}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (auto a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(parse(c.args), c.expected) << joined;
  }
}

TEST(WorkerValidationRequest, ReadsTheModelPathAndOptions) {
  // The unknown member "extra" and the blanks and line break after the object must both be
  // accepted.
  const auto request = read_validation_request(
      R"({"model_path":"/models/a","options":{"threads":2,"decode_strategy":"Greedy",)"
      R"("language":"en","whisper_tail_paddings":-1,"blank_penalty":0.0,"provider":"cpu",)"
      R"("hotwords":"","hotwords_boost":4.0,"vad":{"threshold":0.35,"min_speech_ms":80,)"
      R"("min_silence_ms":500,"edge_padding_ms":300}},"extra":1}  )"
      "\n");
  ASSERT_TRUE(request) << request.error().message;
  EXPECT_EQ(request->model_path, "/models/a");
  EXPECT_EQ(request->options.threads, 2u);
  EXPECT_EQ(request->options.language, "en");
}

TEST(WorkerValidationRequest, RefusesWhatIsNotOneValidRequest) {
  struct Case {
    std::string_view text;
    std::string_view message_start;
  };
  // The first text lacks both members, and the expected message names model_path. Comparing only
  // the start leaves the rest of a message free to change.
  const Case cases[] = {
      {R"({"other":{}})", "missing field `model_path`"},
      {R"({"model_path":"/m"})", "missing field `options`"},
      {R"({"model_path":"/m","model_path":"/n","options":{}})", "duplicate field `model_path`"},
      {R"({"model_path":7,"options":{}})", "invalid type: integer `7`, expected a string"},
      {R"({"model_path":"/m","options":{}} x)", "trailing characters"},
      {"", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    const auto request = read_validation_request(c.text);
    // Stops at the first accepted text, because error() below needs a failed result.
    ASSERT_FALSE(request) << c.text;
    EXPECT_TRUE(request.error().message.starts_with(c.message_start))
        << c.text << " -> " << request.error().message;
  }
}

TEST(WorkerValidationLine, IsOneCompactObjectWithCodeThenError) {
  using voice_engine::stt::SttLoadError;
  // The error is built message first, but the line must put the code first. Cyrillic letters stay
  // unescaped.
  EXPECT_EQ(validation_failure_line(SttLoadError{"нет модели", "stt.model_onnx_unsupported"}),
            R"({"code":"stt.model_onnx_unsupported","error":"нет модели"})");
  // The quotes and the line break have to come out escaped, or the output would not be one line.
  EXPECT_EQ(validation_failure_line(SttLoadError{"a \"b\"\nc", std::nullopt}),
            R"({"code":null,"error":"a \"b\"\nc"})");
  // A message that is not UTF-8 still gives a line the application can read.
  EXPECT_EQ(validation_failure_line(SttLoadError{"bad \xff", std::nullopt}),
            R"({"code":null,"error":"bad )"
            "\xEF\xBF\xBD"
            R"("})");
}

}  // namespace entry_test
}  // namespace parlix::voice_worker
