/*
 * Checks that the persist file has an exact, stable text, that reading it back gives the same
 * record, and that a damaged or incomplete file is refused with an error that names the cause.
 */
#include "system_audio/persisted.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace parlix::system_audio::persisted {
namespace persisted_test {

using ::testing::HasSubstr;

TEST(SystemAudioPersistFile, WritesOutputsAndInputInAFixedOrderAndReadsThemBack) {
  // The second output covers the edges: no uid, the largest 32-bit id and the largest volume a
  // byte can hold.
  const Saved saved{{DuckedOutput{{3, 80, "alsa_output.pci"}, 20},
                     DuckedOutput{{kSystemOutputDevice, 255, std::nullopt}, 31}},
                    BoostedInput{"alsa_input.usb", 1, 0.4F}};
  auto text = to_text(saved);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "outputs": [
    {
      "deviceId": 3,
      "uid": "alsa_output.pci",
      "volume": 80,
      "applied": 20
    },
    {
      "deviceId": 4294967295,
      "uid": null,
      "volume": 255,
      "applied": 31
    }
  ],
  "input": {
    "deviceId": 1,
    "uid": "alsa_input.usb",
    "volume": 0.4
  }
})");
  EXPECT_EQ(from_text(*text), saved);
  // An empty list and a null input are valid content and equal a default record.
  EXPECT_EQ(from_text(R"({"outputs": [], "input": null})"), (Saved{}));
}

TEST(SystemAudioPersistFile, RefusesAFileThatIsNotWhollyRight) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 256 and -1 lie just outside a byte and an unsigned 32-bit id; they must fail instead of
  // wrapping to 0 and 4294967295.
  for (const auto& c : {
           Case{"", "EOF"},
           Case{R"({"outputs": [], "outputs": []})", "duplicate field `outputs`"},
           Case{R"({"input": null})", "missing field `outputs`"},
           Case{R"({"outputs": [{"deviceId": 3, "uid": null, "volume": 256, "applied": 0}]})",
                "u8"},
           Case{R"({"outputs": [{"deviceId": -1, "uid": null, "volume": 2, "applied": 0}]})",
                "u32"},
           Case{R"({"outputs": [{"deviceId": 3, "uid": null, "volume": 2}]})",
                "missing field `applied`"},
           Case{R"({"outputs": [], "input": {"deviceId": 1, "uid": 5, "volume": 0.4}})",
                "expected a string"},
           Case{R"({"outputs": {}})", "expected a sequence"},
       }) {
    auto read = from_text(c.text);
    // ASSERT and not EXPECT, because error() may not be read from a result that holds a value.
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_THAT(read.error().message, HasSubstr(c.error)) << c.text;
  }
}

}  // namespace persisted_test
}  // namespace parlix::system_audio::persisted
