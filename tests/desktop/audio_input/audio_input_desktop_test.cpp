// The audio tab's input sub-tab in the settings window of the real shell over the built front
// end and the application's command table: the microphone check started with the pointer runs
// the real capture against a private PulseAudio whose default microphone plays flite speech,
// judges it in the page, and plays its clip on that sound server through WebKit's GStreamer;
// the same check in the real parlix, clicked where this process's page has its controls, with
// its verdict read from the screen.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "desktop/frontend/settings_on_x.hpp"
#include "support/pulse_session.hpp"

namespace parlix::shell::settings_on_x {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// Stereo frames of silence.
std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * kRate) * 2, 0);
}

using Point = std::pair<int, int>;
using Colour = std::array<int, 3>;

class AudioInputOnX : public ProgramSettingsOnX {
 protected:
  // The phrase spoken over and over for about `seconds`, its loudest sample at `peak_dbfs`.
  static std::vector<std::int16_t> speech(double seconds, double peak_dbfs) {
    auto once = parlix::testing::speech_s16(
        "today I am checking my microphone for dictation, speaking at a normal volume", kRate, 2);
    EXPECT_TRUE(once.has_value()) << once.error();
    if (!once || once->empty()) return {};
    int loudest = 1;
    for (const std::int16_t s : *once) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
    const double gain = 32767.0 * std::pow(10.0, peak_dbfs / 20.0) / loudest;
    std::vector<std::int16_t> out;
    while (out.size() < static_cast<std::size_t>(seconds * kRate) * 2) {
      for (const std::int16_t s : *once)
        out.push_back(static_cast<std::int16_t>(std::lround(s * gain)));
    }
    return out;
  }

  std::size_t listed(const std::string& what) {
    std::string out;
    if (pulse_.pactl({"list", "short", what}, &out) != 0) return 0;
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  }
  std::size_t source_outputs() { return listed("source-outputs"); }
  // Streams on the speakers that play now.
  std::size_t playing() const { return pulse_.playing_sink_inputs().size(); }

  // The room quiet for `quiet` seconds, then the phrase read for ten, then silence, so that
  // the capture never stalls before the check ends.
  static std::vector<std::int16_t> check_frames(double quiet) {
    std::vector<std::int16_t> frames = silence(quiet);
    const auto voice = speech(10.0, -12.0);
    EXPECT_FALSE(voice.empty());
    frames.insert(frames.end(), voice.begin(), voice.end());
    const auto tail = silence(6.0);
    frames.insert(frames.end(), tail.begin(), tail.end());
    return frames;
  }

  // The first element matching `css` in this process's page: its box as "x y width height"
  // and its computed background colour.
  std::optional<std::pair<std::array<int, 4>, Colour>> drawn(std::string_view css) {
    auto seen =
        page_eval("settings",
                  fmt::format("(() => {{ const e = document.querySelector('{}'); if (!e) return '';"
                              " const r = e.getBoundingClientRect();"
                              " return [r.x, r.y, r.width, r.height].map(Math.round).join(' ')"
                              " + ' ' + getComputedStyle(e).backgroundColor; }})()",
                              css));
    std::array<int, 4> box{};
    Colour rgb{};
    if (!seen || std::sscanf(seen->c_str(), "%d %d %d %d rgb(%d, %d, %d)", &box[0], &box[1],
                             &box[2], &box[3], &rgb[0], &rgb[1], &rgb[2]) != 7) {
      ADD_FAILURE() << css << ": " << (seen ? *seen : seen.error());
      return std::nullopt;
    }
    return std::pair{box, rgb};
  }

  // Every point shows `wanted` on the screen, give or take what blending leaves.
  static bool shows(std::uint64_t window, const std::vector<Point>& points, Colour wanted) {
    for (const auto& [x, y] : points) {
      const auto rgb = pixel(window, x, y);
      if (!rgb) return false;
      for (int c = 0; c < 3; ++c) {
        if (std::abs((*rgb)[c] - wanted[c]) > 24) return false;
      }
    }
    return true;
  }
  static std::string seen_at(std::uint64_t window, const std::vector<Point>& points) {
    std::string out;
    for (const auto& [x, y] : points) {
      const auto rgb = pixel(window, x, y);
      out += rgb ? fmt::format("({},{}): {} {} {}; ", x, y, (*rgb)[0], (*rgb)[1], (*rgb)[2])
                 : std::string("(none); ");
    }
    return out;
  }

  std::string check_attribute(const std::string& name) {
    auto value = page_eval("settings", fmt::format("(() => {{ const e = document.querySelector("
                                                   "'[data-testid=audio-input-mic-check]');"
                                                   " return e ? (e.dataset.{} || '') : ''; }})()",
                                                   name));
    return value ? *value : std::string();
  }

  bool reported(std::chrono::milliseconds limit) {
    return page_until(
        "document.querySelector('[data-testid=audio-input-mic-check]')"
        ".dataset.state === 'report' ? 'y' : ''",
        "y", limit);
  }
  std::string check_status() { return check_attribute("state") + " " + check_attribute("error"); }

  void open_input_sub_tab() {
    open();
    if (HasFatalFailure()) return;
    click("settings-tab-audio");
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=audio-subtab-input]') ? 'y' : ''", "y"))
        << "the audio tab never showed its sub-tabs";
    click("audio-subtab-input");
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=audio-input-mic-start]') ? 'y' : ''", "y"))
        << "the input sub-tab never showed";
  }

  parlix::testing::PulseSession pulse_;
};

TEST_F(AudioInputOnX, TheCheckHearsSpeechInTheDictationZoneAndItsClipPlaysOnTheSoundServer) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  open_input_sub_tab();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-device] select')"
                 ".options[0].textContent.includes('Parlix Test Microphone') ? 'y' : ''",
                 "y"))
      << "the private server's microphone is the default device";
  shoot("audio-input-idle");

  pulse_.feed("parlix_mic", check_frames(4.0));
  click("audio-input-mic-start");

  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-mic-check]')"
                 ".dataset.state === 'speech' ? 'y' : ''",
                 "y", 20s))
      << "the check never heard the voice: " << check_attribute("state");
  shoot("audio-input-speech");
  ASSERT_TRUE(reported(30s)) << "the check never reported: " << check_status();
  EXPECT_EQ(check_attribute("recommendation"), "ok");
  EXPECT_EQ(page_eval("settings",
                      "document.querySelector("
                      "'[data-testid=audio-input-mic-stage]') ? 'y' : ''"),
            Result<std::string>("y"))
      << "the preview measured the input";
  shoot("audio-input-report");

  const auto before = pulse_.playing_sink_inputs();
  click("audio-input-mic-play-processed");
  EXPECT_TRUE(until([&] { return pulse_.plays_a_stream_besides(before); }, 15s))
      << "the clip never reached the sound server";
  EXPECT_EQ(page_eval("settings",
                      "document.querySelector("
                      "'[data-testid=audio-input-mic-play-failed]') ? 'failed' : ''"),
            Result<std::string>(""));
  shoot("audio-input-preview");
}

TEST_F(AudioInputOnX,
       TheProgramsCheckHearsSpeechInTheDictationZoneAndItsClipPlaysOnTheSoundServer) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  // Where the controls are and how the verdict looks: this process's page at the same size,
  // through the same check on the same microphone.
  ASSERT_NO_FATAL_FAILURE(open_input_sub_tab());
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=audio-input-device] select')"
                 ".options[0].textContent.includes('Parlix Test Microphone') ? 'y' : ''",
                 "y"));
  const Point tab = centre("settings-tab-audio");
  const Point sub_tab = centre("audio-subtab-input");
  const Point start_at = centre("audio-input-mic-start");
  const auto start_button = drawn("[data-testid=audio-input-mic-start]");
  ASSERT_TRUE(start_button);
  pulse_.feed("parlix_mic", check_frames(4.0));
  click("audio-input-mic-start");
  ASSERT_TRUE(reported(60s)) << "the check never reported: " << check_status();
  ASSERT_NO_FATAL_FAILURE(wait_for("audio-input-mic-play-processed"));
  ASSERT_EQ(check_attribute("recommendation"), "ok");
  const auto icon = drawn("[data-testid=audio-input-mic-check] .kt-mic-icon");
  ASSERT_TRUE(icon);
  const Point play = centre("audio-input-mic-play-processed");
  // That capture has ended; what its check left unread of the microphone is drawn off, so the
  // program's check hears its own frames from the start.
  ASSERT_TRUE(until([&] { return source_outputs() == 0; }, 30s));
  const pid_t drain =
      parlix::testing::start_program({"sh", "-c", "exec parec --device=parlix_mic > /dev/null"});
  ASSERT_GT(drain, 0);
  const bool drained = pulse_.wait_fed(60s);
  parlix::testing::stop_program(drain);
  ASSERT_TRUE(drained);
  ASSERT_TRUE(until([&] { return source_outputs() == 0; }, 30s));

  ASSERT_NO_FATAL_FAILURE(use_program_home());
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint64_t window = reopen();
  ASSERT_NE(window, 0u) << log();
  // The pages have loaded once their consoles are attached.
  ASSERT_TRUE(wait([&] { return count_of(log(), "[init] attachConsole") >= 3; }, kPatience))
      << log();
  ASSERT_TRUE(wait([&] { return mapped(window); }, 20s));
  const auto click_on = [&](Point at) {
    click_at(window, at.first, at.second);
    wait([] { return false; }, 500ms);
  };
  // The start button's ends, clear of its label, in its accent.
  const auto [box, accent] = *start_button;
  const std::vector<Point> button{{box[0] + 4, box[1] + box[3] / 2},
                                  {box[0] + box[2] - 5, box[1] + box[3] / 2}};
  // A window just mapped may miss the first clicks of a loaded machine: they are repeated,
  // they only choose the same tab again.
  bool idle = false;
  for (int round = 0; round < 4 && !idle; ++round) {
    click_on(tab);
    click_on(sub_tab);
    idle = wait([&] { return shows(window, button, accent); }, 15s);
  }
  capture(window, "audio-input-program-idle");
  ASSERT_TRUE(idle) << "the input sub-tab never showed its check: " << seen_at(window, button);

  // The microphone plays silence until the program records from it, then the check's frames:
  // however long the program takes to open the capture, the quiet part reaches its check whole.
  std::size_t queued = pulse_.frames_fed("parlix_mic");
  const auto top_up = [&] {
    if (queued < pulse_.frames_fed("parlix_mic") + kRate / 2) {
      pulse_.feed("parlix_mic", silence(0.5));
      queued += kRate / 2;
    }
  };
  top_up();
  click_on(start_at);
  ASSERT_TRUE(wait(
      [&] {
        top_up();
        return source_outputs() > 0;
      },
      30s))
      << "the program never recorded from the microphone\n"
      << log();
  pulse_.feed("parlix_mic", check_frames(6.0));

  // The report's icon, a disc in the verdict's colour: away from its mark, the colour of a
  // voice in the dictation zone.
  const auto [ring, ok] = *icon;
  const int cx = ring[0] + ring[2] / 2;
  const int cy = ring[1] + ring[3] / 2;
  const std::vector<Point> disc{{cx - 6, cy - 6}, {cx + 6, cy + 6}, {cx, cy - 8}};
  EXPECT_TRUE(wait([&] { return shows(window, disc, ok); }, 60s))
      << "the program's check never reported speech in the dictation zone: "
      << seen_at(window, disc) << "\n"
      << log();
  capture(window, "audio-input-program-report");

  // A stream the page has only opened is corked until its clip plays.
  click_on(play);
  EXPECT_TRUE(wait([&] { return playing() > 0; }, 30s))
      << "the program's clip never played on the sound server\n"
      << log();
  // The screen shows the playing button a frame or two after the sound starts.
  wait([] { return false; }, 1000ms);
  capture(window, "audio-input-program-preview");
  EXPECT_EQ(count_of(log(), "[mic-check] preview playback failed"), 0u) << log();
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace
}  // namespace parlix::shell::settings_on_x
