/*
 * Tests the pactl helpers and the choice OsSystemVolume makes between its backends. The pactl
 * tests call the real functions, on fixed text or with real programs. The fallback tests put the
 * Backends struct below in place of all four ways in, so they need no sound server, and compare
 * results, recorded calls and log lines.
 */
#include "platform/system_volume/os_volume.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace parlix::platform::system_volume {
namespace os_volume_test {

using namespace std::chrono_literals;
using parlix::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SystemVolumePactl, TakesTheLoudestChannelOfTheVolumeLine) {
  // The expected side is a percentage or an error text, and either is compared in full.
  struct Case {
    std::string output;
    std::expected<std::uint8_t, std::string> volume;
  };
  // With 40% and 80% the louder 80 must win although it comes second. 300 is more than a uint8_t
  // can hold and must be an error, not wrap round to 44. The blank output is quoted trimmed, as
  // "".
  for (const auto& c : {
           Case{"Volume: front-left: 52429 /  80% / -5.81 dB,   front-right: 52429 /  80% / "
                "-5.81 dB\n        balance 0.00\n",
                80},
           Case{"Volume: front-left: 26214 /  40% / -23.88 dB,   front-right: 52429 /  80% / "
                "-5.81 dB\n        balance 0.50\n",
                80},
           Case{"Volume: mono: 98304 / 150% / 10.57 dB\n", 150},
           Case{"Volume: mono: 0 /   0% / -inf dB\n", 0},
           Case{"Volume: mono: 196608 / 300% / 28.63 dB\n",
                std::unexpected("number too large to fit in target type")},
           Case{"  \n", std::unexpected("no volume in \"\"")},
           Case{"Volume: unknown", std::unexpected("no volume in \"Volume: unknown\"")},
       }) {
    EXPECT_EQ(pactl::parse_volume(c.output), c.volume) << c.output;
  }
}

TEST(SystemVolumePactl, RunsAProgramWithItsOutputsCapturedAndKillsOneThatHangs) {
  // Different text on each stream and a status other than 0 make a swapped or dropped result show.
  auto run = pactl::run_captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, 10s);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status, 3);
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");

  // The program would run for 30 s, so only the limit can end it in time; the error names the
  // program and the limit.
  auto hung = pactl::run_captured({"/bin/sleep", "30"}, 200ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error(), "/bin/sleep did not end within 200 ms and was killed");

  // A program that cannot be found is an error of the call itself, not a ProgramOutput with a
  // status.
  auto missing = pactl::run_captured({"parlix-no-such-program"}, 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(SystemVolumePactl, AServerThatIsNotThereIsAReadErrorWithPactlsOwnText) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/parlix/pulse/native", 1);
  // The pactl process inherits PULSE_SERVER, which points to a socket that does not exist. The
  // "Connection" text below is pactl's own, so pactl must be installed for this test.
  auto volume = pactl::default_output_volume();
  ASSERT_FALSE(volume.has_value());
  EXPECT_THAT(volume.error(), HasSubstr("failed to read system output volume: "));
  EXPECT_THAT(volume.error(), HasSubstr("Connection"));
  auto set = pactl::set_default_output_volume(20);
  ASSERT_FALSE(set.has_value());
  EXPECT_THAT(set.error(), HasSubstr("failed to set system output volume: "));
}

// The libpulse side played by the test; records what reaches each way.
struct Backends {
  explicit Backends(std::expected<std::vector<OutputVolume>, std::string> listed,
                    std::expected<std::uint8_t, std::string> pactl = 55)
      : list(std::move(listed)), fallback(std::move(pactl)) {}

  std::expected<std::vector<OutputVolume>, std::string> list;
  std::expected<std::uint8_t, std::string> fallback;
  std::vector<std::string> calls;

  // The functions capture `this`, so this object must outlive the OsSystemVolume it returns.
  // Device writes are refused and default writes succeed, so the result alone already shows which
  // way was taken.
  OsSystemVolume volume() {
    OsSystemVolume::Backends b;
    b.list = [this] { return list; };
    b.set = [this](std::uint32_t id, std::uint8_t v) -> std::expected<void, std::string> {
      // to_string turns the uint8_t into a number, so 20 is recorded as "20" and not as a
      // character.
      calls.push_back("set " + std::to_string(id) + " " + std::to_string(v));
      return std::unexpected("set output volume failed: No such entity");
    };
    b.read_default = [this] { return fallback; };
    b.set_default = [this](std::uint8_t v) -> std::expected<void, std::string> {
      calls.push_back("default " + std::to_string(v));
      return {};
    };
    return OsSystemVolume(std::move(b));
  }
};

TEST(SystemVolumeFallback, PactlIsReadAsOneOutputWhenTheDeviceListFailsOrIsEmpty) {
  LogCapture logs("parlix_lib::system_audio");
  Backends failing{std::unexpected("read audio device list failed: Connection refused")};
  // The caller sees a normal result with the constructor's default of 55; the list error shows
  // only in the warning.
  EXPECT_EQ(failing.volume().output_volumes(),
            (std::vector<OutputVolume>{{kSystemOutputDevice, 55, std::nullopt}}));
  EXPECT_THAT(logs.warnings(),
              ElementsAre("system audio duck: PulseAudio unavailable, falling back to pactl: read "
                          "audio device list failed: Connection refused"));

  logs.clear();
  Backends empty{std::vector<OutputVolume>{}};
  // An empty list is no failure, so the same fallback must leave no log line.
  EXPECT_EQ(empty.volume().output_volumes(),
            (std::vector<OutputVolume>{{kSystemOutputDevice, 55, std::nullopt}}));
  EXPECT_TRUE(logs.messages().empty());

  // With both ways failing, the error returned must be the one from pactl.
  Backends both{std::unexpected("read audio device list failed: Connection refused"),
                std::unexpected("failed to read system output volume: Connection refused")};
  EXPECT_EQ(both.volume().output_volumes(),
            std::unexpected("failed to read system output volume: Connection refused"));

  // A list with entries is returned as it is, and the fallback's 55 must not appear.
  Backends listed{std::vector<OutputVolume>{{0, 70, "speakers"}}};
  EXPECT_EQ(listed.volume().output_volumes(), (std::vector<OutputVolume>{{0, 70, "speakers"}}));
}

TEST(SystemVolumeFallback, OnlyTheFallbackOutputIsWrittenThroughPactl) {
  LogCapture logs("parlix_lib::system_audio");
  Backends backends{std::vector<OutputVolume>{}};
  auto volume = backends.volume();
  EXPECT_TRUE(volume.set_output_volume(kSystemOutputDevice, 20).has_value());
  // Server index 0 is a sink like any other.
  EXPECT_EQ(volume.set_output_volume(0, 20),
            std::unexpected("set output volume failed: No such entity"));
  // ElementsAre allows no further calls, so this also shows that the refused write to device 0 was
  // not tried again as "default 20".
  EXPECT_THAT(backends.calls, ElementsAre("default 20", "set 0 20"));
  EXPECT_THAT(logs.warnings(), ElementsAre("system audio duck: PulseAudio set failed for device 0: "
                                           "set output volume failed: No such entity"));
}

}  // namespace os_volume_test
}  // namespace parlix::platform::system_volume
