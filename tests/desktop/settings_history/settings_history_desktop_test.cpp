// The history and statistics tabs over three real dictations. The program itself records them:
// the hotkey opens the bar and starts each recording, flite speech plays into a private
// PulseAudio source, the real speech worker transcribes it and the history keeps the entry.
// Then the settings window of the real GTK shell with the application's command table opens the
// same history folder, statistics and settings, with a real worker for the re-transcription, and
// is driven with the pointer and page scripts; or, in the program's own window, the pointer
// clicks where this process's page over the same folder has the rows, popovers and dialogs, and
// the program's files, the sound server and the screen show what it did.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/settings_on_x.hpp"
#include "history/test_owner.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "scenario_usage_stats/scenario_usage_stats.hpp"
#include "settings_store/provider_store.hpp"
#include "supervisor/supervisor.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/speech_audio.hpp"
#include "support/text_fixture.hpp"

namespace parlix::shell {
namespace settings_history_desktop_test {

using namespace std::chrono_literals;
using settings_on_x::kPatience;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kPhrases{"please call the bank tomorrow morning",
                                                   "the weather is sunny today",
                                                   "send the report before friday"};
constexpr std::string_view kCaptureStarted = "ensure_capture_started: capture started";

class HistoryOnX : public settings_on_x::ProgramSettingsOnX {
 protected:
  fs::path program_data() const { return settings_file().parent_path(); }
  fs::path entries() const { return program_data() / "history" / "entries"; }

  std::vector<fs::path> entry_dirs() const {
    std::vector<fs::path> out;
    if (!fs::exists(entries())) return out;
    for (const auto& item : fs::directory_iterator(entries())) {
      if (item.is_directory()) out.push_back(item.path());
    }
    return out;
  }

  // The entries whose live recognition has finished with text.
  std::size_t settled() const {
    std::size_t n = 0;
    for (const auto& dir : entry_dirs()) {
      const auto meta = dir / "meta.json";
      if (!fs::exists(meta)) continue;
      auto parsed = json::parse(parlix::testing::read_file(meta));
      if (!parsed || !parsed->contains("recognitions")) continue;
      for (const auto& r : (*parsed)["recognitions"]) {
        if (r.value("status", "") == "ok" && !r.value("text", "").empty()) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  // Three dictations through the program: the hotkey opens the bar and starts the recording,
  // the phrase plays into the microphone, the hotkey stops it.
  void dictate_three_times() {
    for (const auto* sub : {"home", "cache", "runtime"}) fs::create_directories(home() / sub);
    // The program keeps its data where this process's shell reads it; its log is read there too.
    fs::create_directories(program_data());
    fs::create_directory_symlink(settings_file().parent_path().parent_path(), home() / "data");
    ::chmod((home() / "runtime").c_str(), 0700);
    ::setenv("HOME", (home() / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home() / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home() / "runtime").c_str(), 1);
    fs::create_directories(program_data());
    parlix::testing::write_file(program_data() / "onboarding.json", "true");
    json::Value settings = json::Value::object();
    settings["recordingHotkey"] = "Ctrl+Alt+R";
    settings["sttModelPath"] = std::string(PARLIX_DEFAULT_STT_MODEL_DIR);
    settings["audioBackend"] = "raw";
    settings["selectedAudioDevice"] = "Parlix Test Microphone";
    settings["sttThreads"] = 2;
    settings["historyEnabled"] = true;
    settings["historyMode"] = "text_and_voice";
    settings["autoUpdateCheckEnabled"] = false;
    parlix::testing::write_file(settings_file(), settings.dump(2));

    // The front application the dictations go into, so that each one is delivered.
    ASSERT_TRUE(fixture_.start({}));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(wait([&] { return settings_on_x::count_of(log(), "[init] attachConsole") >= 3; },
                     kPatience))
        << log();
    for (std::size_t i = 0; i < kPhrases.size(); ++i) {
      const auto shown = settings_on_x::count_of(log(), "main overlay: shown");
      xdotool({"key", "ctrl+alt+r"});
      ASSERT_TRUE(
          wait([&] { return settings_on_x::count_of(log(), "main overlay: shown") > shown; }, 30s))
          << log();
      const auto captures = settings_on_x::count_of(log(), kCaptureStarted);
      xdotool({"key", "ctrl+alt+r"});
      // The phrase plays once the microphone records, not after a pause that a loaded machine
      // outlasts.
      ASSERT_TRUE(
          wait([&] { return settings_on_x::count_of(log(), kCaptureStarted) > captures; }, 60s))
          << log();
      auto frames = parlix::testing::spoken_frames(kPhrases[i]);
      ASSERT_TRUE(frames.has_value()) << frames.error();
      pulse_.feed("parlix_mic", std::move(*frames));
      ASSERT_TRUE(pulse_.wait_fed(60s));
      wait([] { return false; }, 600ms);
      xdotool({"key", "ctrl+alt+r"});
      ASSERT_TRUE(wait([&] { return settled() == i + 1; }, 180s)) << i << "\n" << log();
      // The entries of a second differ: the diary orders by start.
      wait([] { return false; }, 1200ms);
    }
    ASSERT_NO_FATAL_FAILURE(stop());
  }

  // The application's history, statistics and speech worker over the program's folder, as its
  // start-up gives them.
  void take_over_the_data() {
    history::OwnerOptions options = history_.options([] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    });
    const history::HistoryPolicy on{
        .enabled = true, .mode = settings::HistoryMode::TextAndVoice, .retention_days = 30};
    history_.handle.start(
        program_data() / "history", on.word(),
        [this](const std::optional<history::EntryId>& id) {
          json::Value payload = json::Value::object();
          payload["entryId"] = id ? json::Value(id->text()) : json::Value(nullptr);
          (void)shell_->emit_json("history-changed", payload);
        },
        std::move(options));
    state_.history = history_.handle;
    // A save writes the providers too; they live in the keyring, here one in memory.
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    EXPECT_EQ(scenario_usage_stats::init(program_data()), std::nullopt);
    supervisor::SupervisorOptions worker;
    worker.reply_timeout = 120s;
    worker.worker_executable = PARLIX_VOICE_WORKER_BIN;
    state_.supervisor = supervisor::VoiceWorkerSupervisor::create(std::move(worker));
    state_.supervisor->set_app_handle(supervisor::AppHandle{nullptr, std::nullopt, std::nullopt});
  }

  void TearDown() override {
    runtime_.shutdown();
    if (state_.supervisor) state_.supervisor->kill_process();
    state_.history = history::HistoryHandle();
    history_.stop();
    ProgramSettingsOnX::TearDown();
  }

  std::string eval(const std::string& script) {
    auto value = page_eval("settings", script);
    EXPECT_TRUE(value) << script;
    return value ? *value : std::string();
  }
  std::string texts(std::string_view selector) {
    return eval(
        fmt::format("[...document.querySelectorAll('{}')].map((e) => e.innerText)"
                    ".join('\\n')",
                    selector));
  }
  std::string count(std::string_view selector) {
    return eval(fmt::format("String(document.querySelectorAll('{}').length)", selector));
  }
  // The clip is read and the player takes a press: the clock also reads "0:00 / 0:00" while
  // the clip is still loading and the button is disabled, which a loaded machine stretched
  // past the case's click.
  bool clip_loaded() {
    return page_until(
        "(() => { const play = document.querySelector('[data-testid=history-play]');"
        " const clock = document.querySelector('[data-testid=history-clock]')?.textContent ?? '';"
        " return play && !play.disabled && /\\/ \\d+:\\d\\d$/.test(clock)"
        " && !clock.endsWith('/ 0:00') ? 'y' : ''; })()",
        "y");
  }
  void type_into(std::string_view testid, std::string_view text) {
    ASSERT_NO_FATAL_FAILURE(activate());
    click(testid);
    // The field takes the keyboard a moment after the click.
    until([] { return false; }, 300ms);
    xdotool({"type", "--delay", "40", std::string(text)});
  }
  // A word of the first phrase that the speech model heard as spoken and that only its entry
  // holds, of the diary's texts shown newest first; empty when there is none.
  std::string searched_word(const std::string& diary) {
    const std::string oldest = eval(
        "[...document.querySelectorAll('[data-testid=history-row] .kt-hist-text')].at(-1)"
        ".innerText");
    for (const std::string_view candidate : {"tomorrow", "morning", "please", "call"}) {
      if (oldest.find(candidate) != std::string::npos &&
          diary.find(candidate) == diary.rfind(candidate)) {
        return std::string(candidate);
      }
    }
    return {};
  }

  parlix::testing::PulseSession pulse_;
  parlix::testing::SecretServiceSession secrets_;
  history::testing::RunningOwner history_;
  parlix::testing::TextFixture fixture_;
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
};

TEST_F(HistoryOnX, ThreeRealDictationsAreFoundPlayedTranscribedAgainDeletedAndCounted) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  ASSERT_TRUE(secrets_.ok()) << secrets_.error();
  ASSERT_NO_FATAL_FAILURE(dictate_three_times());
  ASSERT_EQ(entry_dirs().size(), 3u);
  ASSERT_NO_FATAL_FAILURE(take_over_the_data());

  ASSERT_NO_FATAL_FAILURE(open());
  click("settings-tab-history");
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "3"))
      << texts("[data-testid=history-diary]");
  const std::string diary = texts("[data-testid=history-row] .kt-hist-text");
  // Newest first: the last phrase spoken is the first row.
  const auto at = [&](std::string_view word) { return diary.find(word); };
  ASSERT_NE(at("friday"), std::string::npos) << diary;
  ASSERT_NE(at("weather"), std::string::npos) << diary;
  ASSERT_NE(at("tomorrow"), std::string::npos) << diary;
  EXPECT_LT(at("friday"), at("weather")) << diary;
  EXPECT_LT(at("weather"), at("tomorrow")) << diary;
  // Only the text preview is cut, and it keeps at least the app column's width: the other
  // columns once took WebKit's wide characters and left it eight.
  const auto widths = page_eval("settings", R"js((() => {
      const row = document.querySelector('[data-testid=history-row]');
      const width = (selector) => Math.round(row.querySelector(selector).getBoundingClientRect().width);
      return width('.kt-hist-text') + ' ' + width('td:nth-child(2)'); })())js");
  ASSERT_TRUE(widths);
  int text_width = 0, app_width = 0;
  std::sscanf(widths->c_str(), "%d %d", &text_width, &app_width);
  EXPECT_GE(text_width, app_width) << *widths;
  shoot("history-en-diary");

  const std::string word = searched_word(diary);
  ASSERT_FALSE(word.empty()) << diary;
  ASSERT_NO_FATAL_FAILURE(type_into("history-search", word));
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "1"))
      << eval("document.querySelector('[data-testid=history-search]').value") << "\n"
      << diary;
  EXPECT_NE(texts("[data-testid=history-row]").find(word), std::string::npos);
  const std::string id = eval("document.querySelector('[data-testid=history-row]').dataset.id");
  ASSERT_TRUE(fs::exists(entries() / id)) << id;

  click("history-row");
  ASSERT_TRUE(clip_loaded()) << texts("[data-testid=history-entry]");
  const auto before = pulse_.playing_sink_inputs();
  click("history-play");
  EXPECT_TRUE(wait([&] { return pulse_.plays_a_stream_besides(before); }, 20s))
      << "no stream reached the sound server";
  shoot("history-en-entry");

  click("history-retranscribe");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-retx-run]')?.disabled"
                 " === false ? 'y' : ''",
                 "y"))
      << texts("[data-testid=history-retx]");
  click("history-retx-run");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-recognition]')"
                 "?.options.length === 2 && document.querySelector('[data-testid="
                 "history-recognition]').options[1].text.startsWith('B') &&"
                 " !document.querySelector('[data-testid=history-retx-running]') ?"
                 " 'y' : ''",
                 "y", 180s))
      << texts("[data-testid=history-entry]");
  eval(
      "(() => { const s = document.querySelector('[data-testid=history-recognition]');"
      " s.value = s.options[1].value; s.dispatchEvent(new Event('change', { bubbles: true }));"
      " return ''; })()");
  EXPECT_NE(texts("[data-testid=history-text]").find(word), std::string::npos)
      << texts("[data-testid=history-entry]");
  shoot("history-en-entry-retranscribed");

  click("history-more");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-menu-delete]') ? 'y' : ''", "y"));
  click("history-menu-delete");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-delete-dialog-confirm]')"
                 " ? 'y' : ''",
                 "y"));
  click("history-delete-dialog-confirm");
  EXPECT_TRUE(wait([&] { return !fs::exists(entries() / id); }, 20s));
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-diary]') &&"
                 " !document.querySelector('[data-testid=history-entry]') ? 'y' : ''",
                 "y"));

  // The search emptied again shows the two entries left.
  ASSERT_NO_FATAL_FAILURE(activate());
  click("history-search");
  xdotool({"key", "ctrl+a", "BackSpace"});
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "2"));

  // The statistics count the three dictations, the deleted one too: they are usage, not
  // history.
  click("settings-tab-statistics");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=statistics-successes]')"
                 "?.textContent ?? ''",
                 "3"))
      << texts("[data-testid=statistics-tab]");
  shoot("statistics-en-7d");

  ASSERT_NO_FATAL_FAILURE(choose_language("ru"));
  click("settings-tab-history");
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "2"));
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-diary] th')?.textContent", "Время"));
  shoot("history-ru-diary");
  click("settings-tab-statistics");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=statistics-successes]')"
                 "?.textContent ?? ''",
                 "3"));
  shoot("statistics-ru-7d");
}

// A rectangle of a window as the screen shows it, read from this process's window in a state and
// awaited on the program's window in the same state.
struct Look {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<int> rgb;
};

// The same dictations browsed in the program's own settings window. Where the controls are,
// and how the screen looks once the program has reached each state, is read beforehand from
// this process's window over the same history files; the pointer then clicks the program's
// window, xdotool types, and what the program did is read from its files, from the private
// sound server and from the screen.
class HistoryProgramOnX : public HistoryOnX {
 protected:
  using Point = std::pair<int, int>;

  // The pointer rests at the same place of either window, so that both show the same hover.
  static constexpr Point kRest{4, 4};

  std::uint64_t own_window() {
    const auto id = shell_->native_window_id("settings");
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }

  static std::vector<int> grab(std::uint64_t window, int x, int y, int width, int height) {
    std::vector<int> out;
    GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window);
    if (foreign == nullptr) return out;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(foreign, x, y, width, height);
    g_object_unref(foreign);
    if (shot == nullptr) return out;
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    out.reserve(static_cast<std::size_t>(width * height * 3));
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const guchar* p = pixels + row * stride + col * channels;
        out.insert(out.end(), {p[0], p[1], p[2]});
      }
    }
    g_object_unref(shot);
    return out;
  }

  // The element's box in window coordinates, a few pixels inside its edge so that rounded
  // corners and outlines stay out.
  Look box(std::string_view selector, int index = 0) {
    Look look;
    const auto at = page_eval(
        "settings", fmt::format("(() => {{ const r = document.querySelectorAll(\"{}\")[{}]"
                                ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]"
                                ".map(Math.round).join(' '); }})()",
                                selector, index));
    EXPECT_TRUE(at) << selector;
    if (at) std::sscanf(at->c_str(), "%d %d %d %d", &look.x, &look.y, &look.width, &look.height);
    const int inset = std::min({3, look.width / 4, look.height / 4});
    look.x += inset;
    look.y += inset;
    look.width = std::max(1, look.width - 2 * inset);
    look.height = std::max(1, look.height - 2 * inset);
    return look;
  }
  static Point middle(const Look& look) {
    return {look.x + look.width / 2, look.y + look.height / 2};
  }

  void rest(std::uint64_t window) {
    xdotool({"mousemove", "--sync", "--window", fmt::format("{}", window),
             std::to_string(kRest.first), std::to_string(kRest.second)});
  }

  // What this process's window shows in the box once the page has drawn its state and the
  // screen has kept it a while: a loaded server shows a frame late.
  void see(Look& look) {
    rest(own_window());
    ASSERT_TRUE(page_eval("settings",
                          "(() => { window.drawnForTest = false; requestAnimationFrame(() =>"
                          " requestAnimationFrame(() => { window.drawnForTest = true; }));"
                          " return ''; })()"));
    ASSERT_TRUE(page_until("window.drawnForTest ? 'y' : ''", "y"));
    std::vector<int> last;
    int same = 0;
    ASSERT_TRUE(until(
        [&] {
          auto now = grab(own_window(), look.x, look.y, look.width, look.height);
          same = !now.empty() && now == last ? same + 1 : 0;
          last = std::move(now);
          if (same < 4) shell_->run_until([] { return false; }, 250ms);
          return same >= 4;
        },
        30s))
        << "this window never settled at " << look.x << "," << look.y;
    look.rgb = std::move(last);
  }
  Look seen(std::string_view selector, int index = 0) {
    Look look = box(selector, index);
    see(look);
    return look;
  }

  // The program's window shows the box as this process's did: the same pixels but for a few
  // of antialiasing.
  bool shows(std::uint64_t window, const Look& look) {
    const auto now = grab(window, look.x, look.y, look.width, look.height);
    if (now.size() != look.rgb.size() || now.empty()) return false;
    std::size_t off = 0;
    for (std::size_t i = 0; i < now.size(); ++i) off += std::abs(now[i] - look.rgb[i]) > 40 ? 1 : 0;
    return off * 50 <= now.size();
  }
  void await(std::uint64_t window, const Look& look, std::string_view what,
             std::chrono::milliseconds limit = kPatience) {
    const bool shown = wait([&] { return shows(window, look); }, limit);
    if (!shown) capture(window, "history-program-failed");
    ASSERT_TRUE(shown) << "the program's window never showed " << what << "\n" << log();
  }
  // A tab is clicked again until the program shows it: a click before the page took the pointer
  // is lost, and a second click on a shown tab changes nothing.
  void open_tab(std::uint64_t window, Point tab, const Look& look, std::string_view what) {
    bool shown = false;
    for (int attempt = 0; attempt < 6 && !shown; ++attempt) {
      click_program(window, tab);
      shown = wait([&] { return shows(window, look); }, 30s);
    }
    if (!shown) capture(window, "history-program-failed");
    ASSERT_TRUE(shown) << "the program's window never showed " << what << "\n" << log();
  }

  // The program's whole window stays the same for a while: nothing loads, plays or spins.
  bool settled(std::uint64_t window) {
    int width = 0;
    int height = 0;
    if (GdkWindow* foreign =
            gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), window)) {
      width = gdk_window_get_width(foreign);
      height = gdk_window_get_height(foreign);
      g_object_unref(foreign);
    }
    std::vector<int> last;
    int same = 0;
    return wait(
        [&] {
          auto now = grab(window, 0, 0, width, height);
          same = !now.empty() && now == last ? same + 1 : 0;
          last = std::move(now);
          if (same < 2) shell_->run_until([] { return false; }, 400ms);
          return same >= 2;
        },
        kPatience);
  }

  // The program's window takes the keyboard, as the window manager says.
  void activate_program(std::uint64_t window) {
    xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
    ASSERT_TRUE(wait(
        [&] {
          return parlix::testing::run_program(
                     {"sh", "-c",
                      fmt::format("test \"$(xdotool getactivewindow)\" = {}", window)}) == 0;
        },
        20s));
  }

  // The pointer clicks the program's window, then rests.
  void click_program(std::uint64_t window, Point at) {
    click_at(window, at.first, at.second);
    rest(window);
  }

  // The entry's recognitions as stored, once the record parses.
  json::Value recognitions(const fs::path& dir) {
    const auto meta = dir / "meta.json";
    if (!fs::exists(meta)) return json::Value::array();
    auto parsed = json::parse(parlix::testing::read_file(meta));
    if (!parsed || !parsed->contains("recognitions")) return json::Value::array();
    return (*parsed)["recognitions"];
  }
};

TEST_F(HistoryProgramOnX, TheProgramsOwnWindowFindsPlaysTranscribesAgainDeletesAndCounts) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  ASSERT_TRUE(secrets_.ok()) << secrets_.error();
  ASSERT_NO_FATAL_FAILURE(dictate_three_times());
  ASSERT_EQ(entry_dirs().size(), 3u);
  ASSERT_NO_FATAL_FAILURE(take_over_the_data());

  // Each state in this process's window first: where the program's controls will be and what
  // its screen will show there.
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(activate());
  const Point history_tab = centre("settings-tab-history");
  const Point statistics_tab = centre("settings-tab-statistics");
  press("settings-tab-history");
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "3"));
  const Look third_tile = seen("[data-testid=history-row] .kt-hist-tile", 2);
  Look second_tile = box("[data-testid=history-row] .kt-hist-tile", 1);
  const Point search = centre("history-search");
  const std::string diary = texts("[data-testid=history-row] .kt-hist-text");
  const std::string word = searched_word(diary);
  ASSERT_FALSE(word.empty()) << diary;
  ASSERT_NO_FATAL_FAILURE(type_into("history-search", word));
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "1"));
  // The second row's place is empty once the search has narrowed the diary.
  ASSERT_NO_FATAL_FAILURE(see(second_tile));
  const Look found_tile = seen("[data-testid=history-row] .kt-hist-tile");
  const Point row = centre("history-row");
  const std::string id = eval("document.querySelector('[data-testid=history-row]').dataset.id");
  ASSERT_TRUE(fs::exists(entries() / id)) << id;
  press("history-row");
  wait_for("history-play");
  ASSERT_TRUE(clip_loaded());
  const Look play = box("[data-testid=history-play]");
  // The waveform's bars once the clip has loaded and the player takes the click.
  const Look wave = seen("[data-testid=history-wave]");
  const Point retranscribe = centre("history-retranscribe");
  const Point more = centre("history-more");
  press("history-retranscribe");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-retx-run]')?.disabled"
                 " === false ? 'y' : ''",
                 "y"));
  // The run button as it looks when it can be pressed.
  const Look run = seen("[data-testid=history-retx-run]");
  press("history-retranscribe");
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=history-retx]') ? '' : 'y'", "y"));
  press("history-more");
  wait_for("history-menu-delete");
  const Look menu_delete = seen("[data-testid=history-menu-delete]");
  press("history-menu-delete");
  wait_for("history-delete-dialog-confirm");
  const Look confirm = seen("[data-testid=history-delete-dialog-confirm]");
  press("history-delete-dialog-cancel");
  press("settings-tab-statistics");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=statistics-successes]')"
                 "?.textContent ?? ''",
                 "3"))
      << texts("[data-testid=statistics-tab]");
  const Look successes = seen("[data-testid=statistics-successes]");

  // This process leaves the folder and the screen to the program.
  state_.history = history::HistoryHandle();
  history_.stop();
  ASSERT_TRUE(shell_->hide_window("settings"));
  ASSERT_TRUE(until([&] { return !visible(); }));

  const auto consoles = settings_on_x::count_of(log(), "[init] attachConsole");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::uint64_t window = reopen();
  ASSERT_NE(window, 0u) << log();
  ASSERT_TRUE(
      wait([&] { return settings_on_x::count_of(log(), "[init] attachConsole") >= consoles + 3; },
           kPatience))
      << log();
  ASSERT_TRUE(wait([&] { return mapped(window); }, 20s));
  ASSERT_NO_FATAL_FAILURE(activate_program(window));

  // The diary, newest first as this process showed it, then the search typed into it.
  ASSERT_NO_FATAL_FAILURE(open_tab(window, history_tab, third_tile, "the diary's three rows"));
  capture(window, "history-program-diary");
  click_program(window, search);
  ASSERT_NO_FATAL_FAILURE(activate_program(window));
  // The field takes the keyboard a moment after the click.
  wait([] { return false; }, 300ms);
  xdotool({"type", "--delay", "60", word});
  rest(window);
  ASSERT_NO_FATAL_FAILURE(await(window, second_tile, "the diary narrowed to one row"));
  ASSERT_NO_FATAL_FAILURE(await(window, found_tile, "the row found"));

  // The entry plays its audio on the private sound server.
  click_program(window, row);
  ASSERT_NO_FATAL_FAILURE(await(window, wave, "the entry's loaded clip"));
  // A click the page has not drawn yet is lost; a second one pauses a stream that has played,
  // so any stream that played counts.
  const auto streams = pulse_.playing_sink_inputs();
  const auto a_new_stream = [&] { return pulse_.plays_a_stream_besides(streams); };
  bool played = false;
  for (int attempt = 0; attempt < 4 && !played; ++attempt) {
    click_program(window, middle(play));
    played = wait(a_new_stream, 20s);
  }
  EXPECT_TRUE(played) << "no stream reached the sound server";
  // The clip played to its end under the drawn waveform.
  EXPECT_TRUE(settled(window));
  capture(window, "history-program-entry");

  // A re-transcription as recorded adds the entry's second recognition, B.
  click_program(window, retranscribe);
  ASSERT_NO_FATAL_FAILURE(await(window, run, "the re-transcription's run button"));
  click_program(window, middle(run));
  ASSERT_TRUE(wait(
      [&] {
        const auto list = recognitions(entries() / id);
        return list.size() == 2 && list[1].value("status", "") == "ok";
      },
      240s))
      << recognitions(entries() / id).dump(2) << "\n"
      << log();
  EXPECT_NE(recognitions(entries() / id)[1].value("text", "").find(word), std::string::npos)
      << recognitions(entries() / id).dump(2);
  // The window follows the record: the notice of the running job gives way to B's text.
  EXPECT_TRUE(settled(window));
  capture(window, "history-program-entry-retranscribed");

  // Deleting the entry removes its folder; the other two stay.
  click_program(window, more);
  ASSERT_NO_FATAL_FAILURE(await(window, menu_delete, "the entry's menu"));
  click_program(window, middle(menu_delete));
  ASSERT_NO_FATAL_FAILURE(await(window, confirm, "the delete dialog"));
  click_program(window, middle(confirm));
  EXPECT_TRUE(wait([&] { return !fs::exists(entries() / id); }, 30s)) << log();
  EXPECT_EQ(entry_dirs().size(), 2u);

  // The statistics count the three dictations, the deleted one too.
  ASSERT_NO_FATAL_FAILURE(open_tab(window, statistics_tab, successes, "three successes"));
  capture(window, "statistics-program-7d");
  ASSERT_NO_FATAL_FAILURE(stop());
}

// The entry's clip on the private sound server, as a user plays it: a stream plays on every
// play, pause stops it there and keeps the position, a seek moves it, the clip plays again after
// its end, and the entry's stream is gone once the entry is closed.
TEST_F(HistoryOnX, AnEntrysClipPausesResumesReplaysAndIsReleasedOnClose) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  fs::create_directories(program_data());
  parlix::testing::write_file(settings_file(), R"({"historyEnabled": true,)"
                                               R"( "historyMode": "text_and_voice",)"
                                               R"( "autoUpdateCheckEnabled": false})");
  ASSERT_NO_FATAL_FAILURE(take_over_the_data());
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Long enough that a pause comes before the end however late it lands: on a loaded machine
  // the page's clock answers seconds late, and a pause meant for one second in came at twelve.
  auto clip = parlix::testing::speech("please call the bank tomorrow morning");
  const auto tail = parlix::testing::silence(30.0);
  clip.insert(clip.end(), tail.begin(), tail.end());
  ASSERT_GT(clip.size(), 16000u * 30);
  const auto id = history::EntryId::generate(now - 60'000);
  ASSERT_TRUE(history_.handle.send(history::HistoryCommand::Create{history::testing::entry_snapshot(
      id, now - 60'000, std::make_shared<const std::vector<float>>(std::move(clip)))}));
  ASSERT_TRUE(history_.handle.flush(10s));

  ASSERT_NO_FATAL_FAILURE(open());
  click("settings-tab-history");
  ASSERT_TRUE(
      page_until("String(document.querySelectorAll('[data-testid=history-row]').length)", "1"))
      << texts("[data-testid=history-diary]");
  const auto before = pulse_.playing_sink_inputs();
  std::string streams_before;
  pulse_.pactl({"list", "short", "sink-inputs"}, &streams_before);
  click("history-row");
  ASSERT_TRUE(clip_loaded()) << texts("[data-testid=history-entry]");
  // The clock's position in whole seconds.
  const auto at = [&] {
    const auto clock = eval("document.querySelector('[data-testid=history-clock]').textContent");
    const auto colon = clock.find(':');
    if (colon == std::string::npos) return -1;
    return std::stoi(clock.substr(0, colon)) * 60 + std::stoi(clock.substr(colon + 1, 2));
  };
  const auto label = [&] {
    return eval("document.querySelector('[data-testid=history-play]').getAttribute('aria-label')");
  };
  const auto plays = [&] { return pulse_.plays_a_stream_besides(before); };
  const auto silent = [&] { return !pulse_.plays_a_stream_besides(before); };

  // Play and pause, twice: a stream plays each time, and a pause stops it where the clip was.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int from = at();
    click("history-play");
    ASSERT_TRUE(wait(plays, 20s)) << "no stream reached the sound server; " << label() << " at "
                                  << at();
    ASSERT_TRUE(wait([&] { return at() >= from + 1; }, 20s)) << at();
    EXPECT_EQ(label(), "Pause");
    click("history-play");
    EXPECT_TRUE(wait(silent, 10s)) << "the clip went on playing after Pause";
    EXPECT_EQ(label(), "Play");
    const int paused = at();
    EXPECT_GE(paused, from + 1);
    wait([] { return false; }, 1200ms);
    EXPECT_EQ(at(), paused) << "the position moved while paused";
    if (round == 0) shoot("history-en-entry-paused");
  }

  // A seek by the keyboard moves the position back by its step (5 s, not before the start),
  // and play goes on from there.
  eval("document.querySelector('[data-testid=history-wave]').focus(), ''");
  ASSERT_NO_FATAL_FAILURE(activate());
  const int back = std::max(0, at() - 5);
  xdotool({"key", "Left"});
  ASSERT_TRUE(wait([&] { return at() == back; }, 10s)) << at() << " instead of " << back;
  click("history-play");
  ASSERT_TRUE(wait(plays, 20s)) << "no stream after the seek; " << label() << " at " << at();
  ASSERT_TRUE(wait([&] { return at() >= back + 1; }, 20s)) << at();
  // The clip plays to its end, and Play plays it again from the start.
  ASSERT_TRUE(wait([&] { return label() == "Play"; }, 90s)) << at();
  EXPECT_TRUE(wait(silent, 10s));
  shoot("history-en-entry-played");
  click("history-play");
  EXPECT_TRUE(wait(plays, 20s)) << "no stream on the replay; " << label() << " at " << at();
  EXPECT_TRUE(wait([&] { return at() >= 1 && label() == "Pause"; }, 20s)) << at();

  // Closed while it plays, the entry leaves no stream behind.
  click("history-back");
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=history-entry]') ? '' : 'y'", "y"));
  std::string streams_after;
  EXPECT_TRUE(wait(
      [&] {
        pulse_.pactl({"list", "short", "sink-inputs"}, &streams_after);
        return streams_after == streams_before;
      },
      10s))
      << streams_after;

  // Reopened under the Russian interface, the entry plays again and pauses where it was, and
  // plays to its end.
  ASSERT_NO_FATAL_FAILURE(choose_language("ru"));
  click("settings-tab-history");
  ASSERT_TRUE(
      page_until("document.querySelector('[data-testid=history-diary] th')?.textContent", "Время"));
  click("history-row");
  ASSERT_TRUE(clip_loaded()) << texts("[data-testid=history-entry]");
  EXPECT_EQ(label(), "Слушать");
  click("history-play");
  ASSERT_TRUE(wait(plays, 20s)) << "no stream after the entry was opened again; " << label()
                                << " at " << at();
  ASSERT_TRUE(wait([&] { return at() >= 1; }, 20s)) << at();
  EXPECT_EQ(label(), "Пауза");
  click("history-play");
  EXPECT_TRUE(wait(silent, 10s)) << "the clip went on playing after Pause";
  EXPECT_EQ(label(), "Слушать");
  shoot("history-ru-entry-paused");
  click("history-play");
  ASSERT_TRUE(wait(plays, 20s)) << label() << " at " << at();
  ASSERT_TRUE(wait([&] { return label() == "Слушать"; }, 90s)) << at();
  EXPECT_TRUE(wait(silent, 10s));
  shoot("history-ru-entry-played");
}

// A history of the dark mode, as the owner keeps it: entries made from clips of the given
// lengths (a quiet tone), the first from an app whose name is longer than its column.
class DarkHistoryOnX : public HistoryOnX {
 protected:
  static constexpr std::string_view kLongName = "Outsidereceiver Studio";

  void SetUp() override {
    HistoryOnX::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(program_data());
    parlix::testing::write_file(settings_file(), R"({"historyEnabled": true,)"
                                                 R"( "historyMode": "text_and_voice",)"
                                                 R"( "appearance": "dark",)"
                                                 R"( "autoUpdateCheckEnabled": false})");
    ASSERT_NO_FATAL_FAILURE(take_over_the_data());
  }

  // Entries newest first, one a minute, each as long as its clip.
  void seed(const std::vector<std::vector<float>>& clips) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const std::int64_t started = now - 60'000 * static_cast<std::int64_t>(i + 1);
      auto snapshot =
          history::testing::entry_snapshot(history::EntryId::generate(started), started,
                                           std::make_shared<const std::vector<float>>(clips[i]));
      if (i == 0) {
        snapshot.app = history::SourceApp{.name = std::string(kLongName),
                                          .bundleId = "com.example.outsidereceiver"};
      }
      ASSERT_TRUE(history_.handle.send(history::HistoryCommand::Create{std::move(snapshot)}));
    }
    ASSERT_TRUE(history_.handle.flush(10s));
  }

  static std::vector<float> tone(double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = 0.2f * std::sin(static_cast<float>(i) / 9.0f) *
               std::abs(std::sin(static_cast<float>(i) / 4000.0f));
    }
    return out;
  }

  // The diary in the dark mode with its rows.
  void open_diary(std::size_t rows) {
    click("settings-tab-history");
    ASSERT_TRUE(page_until("String(document.querySelectorAll('[data-testid=history-row]').length)",
                           std::to_string(rows)))
        << texts("[data-testid=history-diary]");
    ASSERT_EQ(eval("document.documentElement.dataset.themeMode"), "dark");
  }
};

// The diary's app column keeps a name longer than itself on one line that ends in an ellipsis,
// with the whole name as its tooltip, instead of breaking it inside a word; and a clip has one
// length in the diary, its entry's header and its player, rounded to the second.
TEST_F(DarkHistoryOnX, ALongAppNameEndsInAnEllipsisAndAClipHasOneLengthEverywhere) {
  // Newest first: what each row's clip lasts, and what the three places show.
  const std::vector<std::pair<double, std::string>> lengths = {
      {3.5, "0:04"}, {3.6, "0:04"}, {59.5, "1:00"}};
  std::vector<std::vector<float>> clips;
  for (const auto& [seconds, shown] : lengths) clips.push_back(tone(seconds));
  ASSERT_NO_FATAL_FAILURE(seed(clips));
  ASSERT_NO_FATAL_FAILURE(open());
  const std::string name_look = R"js((() => {
      const el = document.querySelector('[data-testid=history-row] .kt-hist-app-name');
      const style = getComputedStyle(el);
      const text = document.createRange();
      text.selectNodeContents(el);
      const lines = new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size;
      return [el.textContent, el.title, lines, style.whiteSpace, style.textOverflow,
              el.scrollWidth > el.clientWidth ? 'cut' : 'whole'].join('|'); })())js";
  const std::string expected_look =
      fmt::format("{0}|{0}|1|nowrap|ellipsis|cut", std::string(kLongName));
  for (const std::string language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    if (language != "en") {
      ASSERT_NO_FATAL_FAILURE(choose_language(language));
    }
    ASSERT_NO_FATAL_FAILURE(open_diary(lengths.size()));
    EXPECT_EQ(eval(name_look), expected_look);
    shoot(fmt::format("history-dark-{}-diary-long-app", language));
  }

  for (std::size_t i = 0; i < lengths.size(); ++i) {
    SCOPED_TRACE(lengths[i].first);
    const std::string row =
        fmt::format("document.querySelectorAll('[data-testid=history-row]')[{}]", i);
    const std::string listed = eval(row + ".querySelectorAll('td')[4].innerText");
    eval(row + ".click(), ''");
    ASSERT_TRUE(clip_loaded()) << texts("[data-testid=history-entry]");
    const std::string header = eval(
        "document.querySelector('.kt-hist-entry-title .kt-muted').innerText.split(' · ')"
        ".at(-1)");
    const std::string player =
        eval("document.querySelector('[data-testid=history-clock]').textContent.split(' / ')[1]");
    EXPECT_EQ(listed, lengths[i].second);
    EXPECT_EQ(header, lengths[i].second);
    EXPECT_EQ(player, lengths[i].second);
    click("history-back");
    wait_for("history-diary");
  }
}

// The player's button keeps one width for Play and Pause in both languages, so the waveform
// beside it stays put; and an entry that has no recognition yet offers nothing to pick, only
// says so.
TEST_F(DarkHistoryOnX, PlayAndPauseKeepOneWidthAndAnEntryWithoutRecognitionsOffersNoPicker) {
  ASSERT_TRUE(pulse_.ok()) << pulse_.error();
  // Long enough to be still playing however late a loaded machine answers.
  auto clip = parlix::testing::speech("please call the bank tomorrow morning");
  const auto tail = parlix::testing::silence(30.0);
  clip.insert(clip.end(), tail.begin(), tail.end());
  ASSERT_NO_FATAL_FAILURE(seed({clip}));
  ASSERT_NO_FATAL_FAILURE(open());
  // "<button width> <waveform's left>" in pixels.
  const std::string place =
      "(() => { const b = document.querySelector('[data-testid=history-play]')"
      ".getBoundingClientRect(); const w = document.querySelector('[data-testid=history-wave]')"
      ".getBoundingClientRect(); return b.width.toFixed(1) + ' ' + w.left.toFixed(1); })()";
  const auto label = [&] {
    return eval("document.querySelector('[data-testid=history-play]').getAttribute('aria-label')");
  };
  for (const std::string language : {"en", "ru"}) {
    SCOPED_TRACE(language);
    const std::string play = language == "ru" ? "Слушать" : "Play";
    const std::string pause = language == "ru" ? "Пауза" : "Pause";
    if (language != "en") {
      ASSERT_NO_FATAL_FAILURE(choose_language(language));
    }
    ASSERT_NO_FATAL_FAILURE(open_diary(1));
    click("history-row");
    ASSERT_TRUE(clip_loaded()) << texts("[data-testid=history-entry]");
    EXPECT_EQ(count("[data-testid=history-recognition]"), "0");
    EXPECT_EQ(count("[data-testid=history-transcript] select"), "0");
    EXPECT_NE(texts("[data-testid=history-transcript]")
                  .find(language == "ru" ? "Распознаваний нет" : "No recognition"),
              std::string::npos)
        << texts("[data-testid=history-transcript]");
    const std::string still = eval(place);
    click("history-play");
    ASSERT_TRUE(page_until(
        "document.querySelector('[data-testid=history-play]').getAttribute('aria-label')", pause))
        << label();
    EXPECT_EQ(eval(place), still) << "the player moved when Play became Pause";
    // Pictured once the clock has moved on, so that the picture shows the clip playing.
    EXPECT_TRUE(
        page_until("/^0:00 /.test(document.querySelector('[data-testid=history-clock]')"
                   ".textContent) ? '' : 'y'",
                   "y", 20s));
    shoot(fmt::format("history-dark-{}-entry-playing", language));
    click("history-play");
    ASSERT_TRUE(page_until(
        "document.querySelector('[data-testid=history-play]').getAttribute('aria-label')", play))
        << label();
    EXPECT_EQ(eval(place), still);
    shoot(fmt::format("history-dark-{}-entry-paused-without-recognitions", language));
    click("history-back");
    wait_for("history-diary");
  }
}

}  // namespace settings_history_desktop_test
}  // namespace parlix::shell
