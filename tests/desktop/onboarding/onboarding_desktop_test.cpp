// A fresh install's onboarding in the real parlix: the settings window opens on the welcome
// step, the model step activates the packed model and the real worker checks it, a trial
// dictation of flite speech through the default source lands in the trial field, finishing
// records the onboarding, and the next start shows none. Where the bottom row's primary button
// is comes from this process's page at the same size; what happens is read from the program's
// log, its files and the screen.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frontend/settings_on_x.hpp"
#include "support/fresh_home.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"

namespace parlix::shell::settings_on_x {
namespace onboarding_desktop_test {

constexpr std::string_view kPhrase = "the weather is nice today";

using parlix::testing::command_output;

class ProgramOnboardingOnX : public ProgramSettingsOnX {
 protected:
  bool logged_once_more(std::string_view line, std::size_t before,
                        std::chrono::milliseconds limit = kPatience) {
    return wait([&] { return count_of(log(), line) > before; }, limit);
  }
  // The strip of the window where a step draws its title (the welcome step its logo) as the
  // screen shows it, or empty while it is not drawn.
  static std::string title_strip(std::uint64_t window) {
    constexpr int kLeft = 80, kTop = 95, kWidth = 480, kHeight = 40;
    GdkPixbuf* shot = grab(window);
    if (shot == nullptr) return {};
    std::string pixels;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    if (gdk_pixbuf_get_width(shot) >= kLeft + kWidth &&
        gdk_pixbuf_get_height(shot) >= kTop + kHeight) {
      const auto* data = gdk_pixbuf_read_pixels(shot);
      const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(shot));
      for (int row = kTop; row < kTop + kHeight; ++row) {
        pixels.append(reinterpret_cast<const char*>(data) + static_cast<std::size_t>(row) * stride +
                          static_cast<std::size_t>(kLeft * channels),
                      static_cast<std::size_t>(kWidth * channels));
      }
    }
    g_object_unref(shot);
    return drawn(pixels, channels) ? pixels : std::string();
  }
  // Clicks the primary button and waits for the step it leads to, in the log and on the
  // screen: on a loaded machine the screen lags behind the page, and a blinking caret made the
  // old step's picture pass for a new one.
  void next(std::uint64_t window, std::string_view step) {
    const std::string line = fmt::format("onboarding step: {}", step);
    const auto before = count_of(log(), line);
    const std::string shown = title_strip(window);
    click_at(window, primary_.first, primary_.second);
    ASSERT_TRUE(logged_once_more(line, before)) << step << "\n" << log();
    ASSERT_TRUE(wait(
        [&] {
          const std::string now = title_strip(window);
          return !now.empty() && now != shown;
        },
        kPatience))
        << "the screen never showed the step " << step;
  }
  // What the trial field holds: selected and copied with the keyboard, as a user would.
  std::string trial_text(std::uint64_t window) {
    xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
    xdotool({"key", "ctrl+a", "ctrl+c"});
    wait([] { return false; }, 300ms);
    return command_output("xclip -o -selection clipboard 2>/dev/null");
  }

  parlix::testing::PulseSession pulse_;
  std::pair<int, int> primary_{0, 0};
};

TEST_F(ProgramOnboardingOnX, AFreshInstallGoesThroughItWithTheRealWorkerAndARealDictation) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  // This process's page on the welcome step: the bottom row's primary button, near its right
  // edge, where every step's primary button is.
  settings_store::ONBOARDING_DONE = false;
  window::open_settings_window(*shell_);
  ASSERT_TRUE(until([&] { return visible(); }));
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=onboarding-continue]') ? 'y' : ''", "y"))
      << "the onboarding never showed";
  const auto at = page_eval("settings",
                            "(() => { const r = document.querySelector("
                            "'[data-testid=onboarding-continue]').getBoundingClientRect();"
                            " return Math.round(r.right - 16) + ' ' +"
                            " Math.round(r.y + r.height / 2); })()");
  ASSERT_TRUE(at) << at.error();
  std::sscanf(at->c_str(), "%d %d", &primary_.first, &primary_.second);
  ASSERT_TRUE(shell_->hide_window("settings"));
  ASSERT_TRUE(until([&] { return !visible(); }));

  // A new user: nothing stored, the packed model installed but not configured.
  parlix::testing::use_fresh_home(home());
  parlix::testing::SecretServiceSession secrets;
  ASSERT_TRUE(secrets.ok()) << secrets.error();
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint64_t window = shown_program_window(kPatience);
  ASSERT_NE(window, 0u) << log();
  ASSERT_TRUE(wait([&] { return count_of(log(), "[init] attachConsole") >= 3; }, kPatience))
      << log();
  ASSERT_TRUE(wait([&] { return count_of(log(), "onboarding step: welcome") >= 1; }, kPatience))
      << log();
  ASSERT_TRUE(wait([&] { return !title_strip(window).empty(); }, kPatience))
      << "the screen never showed the welcome step";
  capture(window, "onboarding-program-welcome");

  ASSERT_NO_FATAL_FAILURE(next(window, "permissions"));
  capture(window, "onboarding-program-permissions");
  ASSERT_NO_FATAL_FAILURE(next(window, "model"));
  ASSERT_TRUE(
      wait([&] { return count_of(log(), "onboarding model lists loaded: 1 installed") >= 1; },
           kPatience))
      << log();
  // One click activates the packed model, and the worker loads it.
  const std::string checked =
      fmt::format("onboarding check of {}: ok", std::string(PARLIX_DEFAULT_STT_MODEL_DIR));
  click_at(window, primary_.first, primary_.second);
  ASSERT_TRUE(wait([&] { return count_of(log(), checked) >= 1; }, 180s)) << log();
  const auto stored = json::parse(parlix::testing::read_file(data() / "settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["sttModelPath"],
            (json::Value{{"kind", "configured"}, {"path", PARLIX_DEFAULT_STT_MODEL_DIR}}));
  wait([] { return false; }, 700ms);
  capture(window, "onboarding-program-model");

  ASSERT_NO_FATAL_FAILURE(next(window, "try"));
  capture(window, "onboarding-program-try");
  // The recording hotkey, the right Super key: the first press opens the choice of scenario,
  // the second starts the recording, the third stops it; the text goes where the focus is.
  xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
  const auto shown = count_of(log(), "main overlay: shown");
  xdotool({"key", "Super_R"});
  ASSERT_TRUE(logged_once_more("main overlay: shown", shown)) << log();
  const auto started = count_of(log(), "ensure_capture_started: capture started after");
  xdotool({"key", "Super_R"});
  ASSERT_TRUE(logged_once_more("ensure_capture_started: capture started after", started)) << log();
  auto frames = parlix::testing::spoken_frames(kPhrase);
  ASSERT_TRUE(frames.has_value()) << frames.error();
  pulse_.feed("parlix_mic", std::move(*frames));
  ASSERT_TRUE(pulse_.wait_fed(60s));
  std::this_thread::sleep_for(300ms);
  xdotool({"key", "Super_R"});
  std::string text;
  EXPECT_TRUE(wait(
      [&] {
        text = trial_text(window);
        return text.find(kPhrase) != std::string::npos;
      },
      180s))
      << text << "\n"
      << log();
  capture(window, "onboarding-program-try-text");

  ASSERT_NO_FATAL_FAILURE(next(window, "done"));
  capture(window, "onboarding-program-done");
  click_at(window, primary_.first, primary_.second);
  ASSERT_TRUE(wait([&] { return fs::exists(data() / "onboarding.json"); }, 20s)) << log();
  EXPECT_EQ(
      parlix::testing::read_file(data() / "onboarding.json").find("true") != std::string::npos,
      true);
  EXPECT_TRUE(wait([&] { return !mapped(window); }, 20s)) << log();

  // The next start shows no onboarding: no window opens on its own, and the settings window a
  // second start opens holds the tabs.
  ASSERT_NO_FATAL_FAILURE(stop());
  const auto welcomed = count_of(log(), "onboarding step: welcome");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(wait([&] { return count_of(log(), "[init] attachConsole") >= 6; }, kPatience))
      << log();
  wait([] { return false; }, 2000ms);
  EXPECT_EQ(command_output("xdotool search --onlyvisible --name '^Parlix$'"), "");
  const std::uint64_t again = reopen();
  ASSERT_NE(again, 0u) << log();
  wait([] { return false; }, 1500ms);
  EXPECT_EQ(count_of(log(), "onboarding step: welcome"), welcomed) << log();
  capture(again, "onboarding-program-after-restart");
  ASSERT_NO_FATAL_FAILURE(stop());
}

}  // namespace onboarding_desktop_test
}  // namespace parlix::shell::settings_on_x
