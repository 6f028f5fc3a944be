// The history and statistics tabs over three real dictations. The program itself records them:
// the hotkey opens the bar and starts each recording, flite speech plays into a private
// PulseAudio source, the real speech worker transcribes it and the history keeps the entry. The
// program's own page cannot be driven beyond clicks at fixed places (rows, popovers and dialogs
// move with the data), so the settings window of the real GTK shell with the application's
// command table then opens the same history folder, statistics and settings, with a real
// worker for the re-transcription, and is driven with the pointer and page scripts.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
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
      xdotool({"key", "ctrl+alt+r"});
      wait([] { return false; }, 1500ms);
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
  void type_into(std::string_view testid, std::string_view text) {
    ASSERT_NO_FATAL_FAILURE(activate());
    click(testid);
    // The field takes the keyboard a moment after the click.
    until([] { return false; }, 300ms);
    xdotool({"type", "--delay", "40", std::string(text)});
  }
  std::size_t sink_inputs() {
    std::string out;
    pulse_.pactl({"list", "short", "sink-inputs"}, &out);
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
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
  shoot("history-en-diary");

  // A word of the first phrase that the speech model heard as spoken and that only its entry
  // holds.
  const std::string oldest = eval(
      "[...document.querySelectorAll('[data-testid=history-row] .kt-hist-text')].at(-1).innerText");
  std::string word;
  for (const std::string_view candidate : {"tomorrow", "morning", "please", "call"}) {
    if (oldest.find(candidate) != std::string::npos &&
        diary.find(candidate) == diary.rfind(candidate)) {
      word = candidate;
      break;
    }
  }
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
  ASSERT_TRUE(
      page_until("/ 0:0\\d$/.test(document.querySelector('[data-testid=history-clock]')"
                 "?.textContent ?? '') ? 'y' : ''",
                 "y"))
      << texts("[data-testid=history-entry]");
  const auto before = sink_inputs();
  click("history-play");
  EXPECT_TRUE(wait([&] { return sink_inputs() > before; }, 20s))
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

  // In Russian, chosen on the general tab as the user does.
  click("settings-tab-general");
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=general-tab]') ? 'y' : ''", "y"));
  eval(
      "(() => { const s = [...document.querySelectorAll('select')].find((e) =>"
      " [...e.options].some((o) => o.value === 'ru')); s.value = 'ru';"
      " s.dispatchEvent(new Event('change', { bubbles: true })); return ''; })()");
  // The choice is saved like any other setting.
  EXPECT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                         "saved", 20s));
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

}  // namespace settings_history_desktop_test
}  // namespace parlix::shell
