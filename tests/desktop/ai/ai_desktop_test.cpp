// The AI tab in the real GTK shell under Xvfb and openbox, over the application's command table
// with a Secret Service on a private session bus: a provider typed into the page and verified
// against a loopback OpenAI-compatible peer ends up in the keyring with its key, no file of the
// data folder holds the key, and a completion through the stored provider reaches the peer with
// it; the local engine card, with the test server installed only as llama.cpp's `llama-server`
// on PATH, starts it, shows the memory panel, and the engine stops once idle. The real parlix
// then does the same through its own window, and a dictation of flite speech runs a scenario
// through the provider it stored into the front window.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "local_engine/local_engine.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/keyring/secret_service.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"
#include "scenario_runner/test_support.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"
#include "settings/views.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"
#include "settings_store/store.hpp"
#include "support/llm_peer.hpp"
#include "support/pulse_session.hpp"
#include "support/secret_service_session.hpp"
#include "support/text_fixture.hpp"

// Last: Xlib's macros would break the headers above.
#include "desktop/frontend/settings_on_x.hpp"

namespace parlix::shell {
namespace ai_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using namespace settings_on_x;
using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;

constexpr std::string_view kKey = "sk-desktop-0a1b2c3d4e5f";

PeerReply json_reply(std::string body) {
  PeerReply r;
  r.body = std::move(body);
  return r;
}

// Every regular file under `root` whose bytes contain `needle`.
std::vector<fs::path> files_holding(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos) out.push_back(entry.path());
  }
  return out;
}

class AiTabOnX : public SettingsWindowOnX {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys_.ok()) << keys_.error();
    // llama.cpp's server on PATH, and nothing named parlix-llama-server anywhere the lookup goes.
    fs::create_directories(bin_);
    fs::create_symlink(PARLIX_LLAMA_SERVER_BIN, bin_ / local_engine::kLlamaCppServerName);
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", fmt::format("{}:{}", bin_.string(), old_path_).c_str(), 1);
    ::setenv("PARLIX_LLAMA_TEST_REPORT", report_.c_str(), 1);
    SettingsWindowOnX::SetUp();
    if (HasFatalFailure()) return;
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::SecretServiceKeyring>(), state_);
    state_.local_engine = state_.local_engine_owner;
    state_.local_engine_owner->attach(*shell_);
  }
  void TearDown() override {
    state_.local_engine_owner->shutdown();
    SettingsWindowOnX::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("PARLIX_LLAMA_TEST_REPORT");
  }

  fs::path data_dir() const { return dir_ / "data" / "com.parlix"; }

  void store(const settings::Settings& settings) {
    ASSERT_TRUE(settings_store::save_settings_to_store_uncached(*shell_, settings));
    store::invalidate_settings_cache(*shell_);
  }
  settings::Settings stored_settings() {
    store::invalidate_settings_cache(*shell_);
    return settings_store::load_settings_impl(*shell_);
  }

  std::optional<providers::Provider> saved_named(std::string_view name) {
    for (const auto& p : stored_settings().providers) {
      if (p.name == name) return p;
    }
    return std::nullopt;
  }

  // The centre of the first element `selector` matches, in window coordinates.
  void click_selector(const std::string& selector) {
    auto at = page_eval("settings",
                        fmt::format("(() => {{ const e = document.querySelector({});"
                                    " if (!e) return ''; e.scrollIntoView({{block: 'center'}});"
                                    " const r = e.getBoundingClientRect();"
                                    " return Math.round(r.x + r.width / 2) + ' ' +"
                                    " Math.round(r.y + r.height / 2); }})()",
                                    json::Value(selector).dump()));
    ASSERT_TRUE(at && !at->empty()) << selector;
    const auto space = at->find(' ');
    const auto id = shell_->native_window_id("settings");
    ASSERT_TRUE(id);
    click_at(*id, std::stoi(at->substr(0, space)), std::stoi(at->substr(space + 1)));
  }
  // Brings the element into view for a picture, into the middle of the pane unless told.
  void scroll_to(const std::string& selector, std::string_view block = "center") {
    page_eval("settings", fmt::format("(() => {{ document.querySelector({})?.scrollIntoView("
                                      "{{block: '{}'}}); return ''; }})()",
                                      json::Value(selector).dump(), block));
  }
  void click_id(std::string_view testid) {
    click_selector(fmt::format("[data-testid=\"{}\"]", testid));
  }
  // Clicks a field and types into it with the keyboard, replacing what it held. The web
  // process takes input events in its own time: each step waits until the page shows it.
  void type_into(std::string_view testid, std::string_view text) {
    click_id(testid);
    ASSERT_TRUE(page_until(fmt::format("document.activeElement && document.activeElement.dataset"
                                       ".testid === '{}' ? 'y' : ''",
                                       testid),
                           "y"))
        << testid;
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "15", std::string(text)});
    ASSERT_TRUE(
        page_until(fmt::format("document.querySelector('[data-testid=\"{}\"]').value", testid),
                   std::string(text)))
        << testid << ": " << value_of(testid);
  }
  std::string value_of(std::string_view testid) {
    auto v = page_eval("settings",
                       fmt::format("document.querySelector('[data-testid=\"{}\"]').value", testid));
    return v ? *v : std::string();
  }
  bool shows(const std::string& selector, std::chrono::milliseconds limit = kPatience) {
    return page_until(
        fmt::format("document.querySelector({}) ? 'y' : ''", json::Value(selector).dump()), "y",
        limit);
  }

  // A new provider typed into the page: the add menu's empty API-key entry, then its name, base
  // URL and key.
  void type_new_provider(std::string_view name, const std::string& base_url) {
    click_id("ai-add-provider");
    ASSERT_TRUE(shows("[data-testid=\"ai-add-menu\"]"));
    click_id("ai-preset-api-key");
    ASSERT_TRUE(shows("[data-testid=\"ai-field-name\"]"));
    ASSERT_NO_FATAL_FAILURE(type_into("ai-field-name", name));
    ASSERT_NO_FATAL_FAILURE(type_into("ai-field-baseUrl", base_url));
    ASSERT_NO_FATAL_FAILURE(type_into("ai-field-apiKey", kKey));
  }
  // Picks the model from the open card's list; the settings are read once the window's save
  // reports "saved", never while the save runs (it waits for this thread, which would wait for
  // its locks).
  void pick_model(std::string_view model) {
    click_selector("[data-testid=\"ai-model-picker\"] button[aria-haspopup=\"listbox\"]");
    const std::string option = fmt::format(".kt-picker-option[data-key=\"{}\"]", model);
    ASSERT_TRUE(shows(option));
    click_selector(option);
    ASSERT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                           "saved", 20s));
  }

  void open_ai_tab() {
    open();
    if (HasFatalFailure()) return;
    activate();
    click_id("settings-tab-ai");
    ASSERT_TRUE(shows("[data-testid=\"ai-tab\"]"));
  }

  std::string log_tail() const {
    std::lock_guard lock(records_mutex_);
    std::string out;
    const auto from = records_.size() > 30 ? records_.size() - 30 : 0;
    for (auto i = from; i < records_.size(); ++i) out += records_[i] + "\n";
    return out;
  }

  std::size_t report_count(std::string_view part) const {
    if (!fs::exists(report_)) return 0;
    return count_of(parlix::testing::read_file(report_), part);
  }

  parlix::testing::SecretServiceSession keys_;
  parlix::testing::TempDir tools_;
  const fs::path bin_ = tools_.path() / "bin";
  const fs::path report_ = tools_.path() / "server-report";
  std::string old_path_;
};

TEST_F(AiTabOnX, AProviderVerifiedThroughThePageKeepsItsKeyInTheKeyringOnly) {
  LlmPeer peer(
      {json_reply(R"({"object":"list","data":[{"id":"peer-model"},{"id":"other-model"}]})"),
       json_reply(
           R"({"choices":[{"index":0,"message":{"role":"assistant","content":"Hello from the peer"}}]})")});
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_NO_FATAL_FAILURE(type_new_provider("Loopback peer", peer.origin() + "/v1"));
  EXPECT_EQ(value_of("ai-field-name"), "Loopback peer");
  EXPECT_EQ(value_of("ai-field-baseUrl"), peer.origin() + "/v1");
  // Nothing reaches the settings before the verification.
  EXPECT_EQ(saved_named("Loopback peer"), std::nullopt);
  shoot("ai-provider-typed");

  click_id("ai-verify");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"success\"]")) << log_tail();
  ASSERT_EQ(peer.request_count(), 1u);
  EXPECT_EQ(peer.requests()[0].path, "/v1/models");
  EXPECT_EQ(peer.requests()[0].header("Authorization"), fmt::format("Bearer {}", kKey));

  // The model comes from the verified list.
  ASSERT_NO_FATAL_FAILURE(pick_model("peer-model"));
  const auto chosen = saved_named("Loopback peer");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->default_model, "peer-model");
  shoot("ai-provider-connected");

  const auto settings = stored_settings();
  const auto saved = *chosen;
  EXPECT_TRUE(saved.api_key_set);

  const keyring::SecretServiceKeyring keyring;
  const auto item = keyring.get_password(providers::kKeychainService, providers::kKeychainAccount);
  ASSERT_TRUE(item) << item.error();
  EXPECT_NE(item->find(kKey), std::string::npos);
  EXPECT_EQ(files_holding(dir_ / "data", kKey), std::vector<fs::path>{});

  // The stored provider carries the key into a completion, as a scenario step resolves it.
  auto resolved = settings.resolve_llm_client(saved.id, "", *state_.provider_store, std::nullopt);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->model, "peer-model");
  auto answer =
      resolved->client.complete_uncancelled("Rewrite.", "hello there", resolved->model, {});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(peer.requests()[1].path, "/v1/chat/completions");
  EXPECT_EQ(peer.requests()[1].header("Authorization"), fmt::format("Bearer {}", kKey));
}

// A provider verified before a model is chosen says in its card that a model is still needed,
// and a scenario step that goes to it names the model it runs on, in both languages.
TEST_F(AiTabOnX, AVerifiedProviderAsksForItsModelAndAStepNamesTheModelItRunsOn) {
  const auto models = R"({"object":"list","data":[{"id":"peer-model"},{"id":"other-model"}]})";
  LlmPeer peer({json_reply(models), json_reply(models), json_reply(models), json_reply(models)});
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());
  const auto read = [&](const std::string& script) {
    return page_eval("settings", script).value_or(std::string());
  };
  const std::string status = "document.querySelector('[data-testid=ai-check-status]').textContent";
  // Each language gets a provider of its own, the Russian one in the dark appearance.
  const auto verify_without_model = [&](std::string_view language, std::string_view name,
                                        const std::string& message, const std::string& connected) {
    ASSERT_NO_FATAL_FAILURE(type_new_provider(name, peer.origin() + "/v1"));
    click_id("ai-verify");
    ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"success\"]")) << log_tail();
    ASSERT_TRUE(page_until(status, message)) << read(status);
    // A provider still without its model is no failed save: longer than the window's save
    // delay, the title bar stays calm.
    shell_->run_until([] { return false; }, 2500ms);
    const std::string bar =
        "document.querySelector('[data-testid=settings-status]').dataset.status";
    EXPECT_NE(read(bar), "failed") << read(
        "document.querySelector('[data-testid=settings-status]')"
        ".textContent");
    // The open card from its head down to its message.
    scroll_to("[data-testid^=ai-card-head-][aria-expanded=true]", "start");
    shoot(fmt::format("ai-{}-provider-needs-model", language));
    ASSERT_NO_FATAL_FAILURE(pick_model("peer-model"));
    EXPECT_TRUE(saved_named(name));
    EXPECT_TRUE(page_until(status, connected)) << read(status);
    scroll_to("[data-testid=ai-verify]");
    shoot(fmt::format("ai-{}-provider-model-picked", language));
  };
  ASSERT_NO_FATAL_FAILURE(
      verify_without_model("en", "Loopback peer",
                           "Connected — pick a default model to save this provider", "Connected"));
  // The first provider goes, so that the second card is pictured where the first was.
  const auto first = saved_named("Loopback peer");
  ASSERT_TRUE(first);
  click_id(fmt::format("ai-remove-{}", first->id));
  ASSERT_TRUE(page_until(
      fmt::format("document.querySelector('[data-testid=ai-remove-{}]') ? '' : 'y'", first->id),
      "y"));
  ASSERT_NO_FATAL_FAILURE(choose_language("ru"));
  ASSERT_NO_FATAL_FAILURE(choose_appearance("dark", "dark"));
  click_id("settings-tab-ai");
  ASSERT_TRUE(shows("[data-testid=\"ai-tab\"]"));
  ASSERT_NO_FATAL_FAILURE(verify_without_model(
      "ru", "Second peer", "Подключено — выберите модель по умолчанию, чтобы сохранить провайдера",
      "Подключено"));
  // The scenarios' pictures below in the appearance they always had.
  ASSERT_NO_FATAL_FAILURE(choose_appearance("system", "light"));
  click_id("settings-tab-ai");
  ASSERT_TRUE(shows("[data-testid=\"ai-tab\"]"));
  // The second provider becomes the default one, which the step goes to.
  const auto second = saved_named("Second peer");
  ASSERT_TRUE(second);
  const auto mark = fmt::format("[data-testid=\"ai-card-head-{}\"] ~ .kt-ai-default", second->id);
  click_selector(mark + " button");
  ASSERT_TRUE(shows(mark + " .kt-ai-default-mark"));

  // A scenario made from a template has a step that goes to the default provider, whose model
  // its header names.
  const std::string summary =
      "document.querySelector('[data-block-kind=step] .kt-muted')?.textContent ?? ''";
  for (const std::string_view language : {"ru", "en"}) {
    SCOPED_TRACE(language);
    if (language == "en") {
      ASSERT_NO_FATAL_FAILURE(choose_language("en"));
    }
    click_id("settings-tab-scenarios");
    ASSERT_TRUE(shows("[data-testid=\"scenarios-tab\"]"));
    const auto made = read(
        "[...document.querySelectorAll('[data-testid^=scenario-card-]')].map((e) =>"
        " e.dataset.testid).find((t) => t !== 'scenario-card-voice-assistant') ?? ''");
    if (made.empty()) {
      click_id("scenarios-new");
      ASSERT_TRUE(shows("[data-testid=\"scenarios-template-dictation-cleanup\"]"));
      click_id("scenarios-template-dictation-cleanup");
      click_id("scenarios-create");
    } else {
      click_id(made);
    }
    ASSERT_TRUE(shows("[data-block-kind=\"step\"]"));
    ASSERT_TRUE(page_until(fmt::format("{}.includes('peer-model') ? 'y' : ''", summary), "y"))
        << read(summary);
    scroll_to("[data-block-kind=step]");
    shoot(fmt::format("scenarios-{}-step-header", language));
    click_id("editor-back");
    ASSERT_TRUE(shows("[data-testid=\"scenarios-tab\"]"));
  }
}

// A provider whose server stopped after it was saved: its Test fails, and its model list, asked
// of the real client against the closed port, names the failure in the window's language, in a
// list that stays within the provider's card; in both languages and both appearances.
TEST_F(AiTabOnX, AProviderWhoseServerStoppedSaysSoInItsModelListWithinItsCard) {
  std::optional<LlmPeer> peer;
  peer.emplace(std::vector<PeerReply>{
      json_reply(R"({"object":"list","data":[{"id":"peer-model"},{"id":"other-model"}]})")});
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(type_new_provider("Loopback peer", peer->origin() + "/v1"));
  click_id("ai-verify");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"success\"]")) << log_tail();
  ASSERT_NO_FATAL_FAILURE(pick_model("peer-model"));
  const auto saved = saved_named("Loopback peer");
  ASSERT_TRUE(saved);
  const std::string card = fmt::format("ai-card-head-{}", saved->id);

  // The server goes away (its port refuses from now on), and the window is opened again with a
  // page of its own, as after a restart: no model list of the verification is left in it.
  peer.reset();
  store::invalidate_settings_cache(*shell_);
  ASSERT_TRUE(shell_->navigate("settings", app_context::app_url("settings")));
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());
  const auto open_card = [&] {
    const std::string body = fmt::format("[data-testid=\"ai-card-body-{}\"]", saved->id);
    // A click on a page still coming up may miss; a second one only once the first showed nothing.
    for (int i = 0; i < 3 && !shows(body, i == 0 ? 100ms : 5s); ++i) click_id(card);
    ASSERT_TRUE(shows(body));
  };
  ASSERT_NO_FATAL_FAILURE(open_card());
  click_id("ai-verify");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"error\"]")) << log_tail();

  const std::string failed =
      "(() => { const f = document.querySelector('[data-testid=picker-load-failed]');"
      " return f ? f.textContent : ''; })()";
  // Where the open list stands against the card's body: "inside" when within its sides.
  const std::string within = fmt::format(
      "(() => {{ const l = document.querySelector('[data-testid=picker-load-failed]')"
      "?.closest('.kt-layer'); const c = document.querySelector('[data-testid=ai-card-body-{}]');"
      " if (!l || !c) return 'missing'; const a = l.getBoundingClientRect(),"
      " b = c.getBoundingClientRect(); return a.left >= b.left - 0.5 && a.right <= b.right + 0.5"
      " ? 'inside' : `${{a.left}}..${{a.right}} in ${{b.left}}..${{b.right}}`; }})()",
      saved->id);
  const std::map<std::string_view, std::string_view> messages{
      {"en",
       "Could not load: Could not connect to the LLM. Check the endpoint address and your network "
       "connection."},
      {"ru",
       "Не удалось загрузить: Не удалось подключиться к LLM. Проверьте адрес endpoint и "
       "подключение к сети."},
  };
  std::string_view language;
  for (const Look& look : kLooks) {
    SCOPED_TRACE(fmt::format("{} {}", look.language, look.appearance));
    if (look.language != language) {
      ASSERT_NO_FATAL_FAILURE(choose_language(look.language));
      language = look.language;
    }
    ASSERT_NO_FATAL_FAILURE(choose_appearance(look.appearance, look.appearance));
    ASSERT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                           "saved", 20s));
    click_id("settings-tab-ai");
    ASSERT_TRUE(shows("[data-testid=\"ai-tab\"]"));
    ASSERT_NO_FATAL_FAILURE(open_card());
    ASSERT_TRUE(shows("[data-testid=\"ai-model-picker\"] button[aria-haspopup=\"listbox\"]"))
        << page_eval("settings", "document.querySelector('[data-testid=ai-tab]').innerText")
               .value_or("");
    click_selector("[data-testid=\"ai-model-picker\"] button[aria-haspopup=\"listbox\"]");
    ASSERT_TRUE(shows("[data-testid=\"picker-load-failed\"]")) << log_tail();
    const auto text = page_eval("settings", failed).value_or(std::string());
    EXPECT_NE(text.find(messages.at(look.language)), std::string::npos) << text;
    EXPECT_EQ(text.find('{'), std::string::npos) << text;
    EXPECT_EQ(page_eval("settings", within), Result<std::string>("inside"));
    shoot(fmt::format("ai-{}-{}-model-list-failed", look.language, look.appearance));
    // The picker's button closes the list before the next look (a click from the page: the
    // pointer is already where it would go).
    ASSERT_TRUE(page_eval("settings",
                          "(() => { document.querySelector('[data-testid=ai-model-picker]"
                          " button[aria-haspopup=listbox]').click(); return 'y'; })()"));
    ASSERT_TRUE(
        page_until("document.querySelector('[data-testid=picker-load-failed]') ? '' : 'y'", "y"));
  }
}

TEST_F(AiTabOnX, TheLocalEngineCardRunsLlamaCppsServerFromPathAndItStopsWhenIdle) {
  // A model file the test server accepts, chosen for the engine, unloaded a second after use.
  fs::create_directories(data_dir() / "llm");
  parlix::testing::write_file(data_dir() / "llm" / "tiny.gguf", "GGUF test model");
  settings::Settings settings;
  providers::Provider local;
  local.id = "local-engine";
  local.name = "Local engine";
  local.api_kind = providers::ApiKind(providers::ApiKind::LocalEngine);
  local.default_model = "tiny";
  settings.providers.push_back(local);
  settings.llm_idle_unload_secs = 1;
  store(settings);
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());

  click_id("ai-card-head-local-engine");
  ASSERT_TRUE(shows("[data-testid=\"ai-memory-panel\"]"));
  ASSERT_TRUE(shows("[data-testid=\"ai-engine-program\"][data-source=\"llamaCpp\"]"));
  EXPECT_TRUE(
      page_until("document.querySelector('[data-testid=\"ai-engine-program\"]').textContent"
                 ".includes('" +
                     (bin_ / local_engine::kLlamaCppServerName).string() + "') ? 'y' : ''",
                 "y"));
  // The engine's state and its check show as the card opens, inside the window.
  const auto status_bottom =
      page_eval("settings",
                "String(Math.round(document.querySelector('[data-testid=\"ai-verify\"]')"
                ".getBoundingClientRect().bottom) <= window.innerHeight)");
  EXPECT_EQ(status_bottom, Result<std::string>("true"));
  shoot("ai-local-engine-stopped");

  click_id("ai-verify");
  ASSERT_TRUE(until([&] { return report_count("start pid=") == 1; }, kPatience)) << log_tail();
  // The card follows the running engine through its snapshot.
  ASSERT_TRUE(
      page_until("(() => { const s = document.querySelector('[data-testid=\"ai-check-status\"]');"
                 " return s && s.textContent.includes('tiny') ? 'y' : ''; })()",
                 "y"));
  shoot("ai-local-engine-running");

  ASSERT_TRUE(until([&] { return report_count("sigterm") >= 1; }, 30s)) << log_tail();
  ASSERT_TRUE(until(
      [&] { return state_.local_engine_owner->status() == local_engine::EngineStatus::Stopped; },
      10s));
  EXPECT_EQ(state_.local_engine_owner->running(), std::nullopt);
  // And the card says so at its next snapshot.
  EXPECT_TRUE(
      page_until("(() => { const s = document.querySelector('[data-testid=\"ai-check-status\"]');"
                 " return s && s.dataset.status === 'engine' && !s.textContent.includes('tiny') ? "
                 "'y' : ''; })()",
                 "y", 20s));
  shoot("ai-local-engine-unloaded");
}

// The local engine card as a new user meets it, in each language and mode: no model, its
// check, the installed model chosen, and the engine checked and running. Each text names what
// can be done on the card, and the head's dot is lit only while the engine runs.
class LocalEngineCardOnX
    : public AiTabOnX,
      public ::testing::WithParamInterface<std::tuple<std::string, std::string>> {
 protected:
  std::string read(const std::string& script) {
    return page_eval("settings", script).value_or(std::string("(no answer)"));
  }
  std::string dot() {
    return read(
        "document.querySelector('[data-testid=ai-card-head-local-engine] .kt-dot')?.dataset.status"
        " ?? ''");
  }
};

TEST_P(LocalEngineCardOnX, NamesWhatToDoOnTheCardAndLightsItsDotOnlyWhileTheEngineRuns) {
  const auto& [language, mode] = GetParam();
  const bool ru = language == "ru";
  // A model file the test server accepts but the estimate cannot read, installed and not chosen.
  fs::create_directories(data_dir() / "llm");
  parlix::testing::write_file(data_dir() / "llm" / "tiny.gguf", "GGUF test model");
  settings::Settings settings;
  settings.ui_language = language;
  settings.appearance = mode;
  settings.llm_idle_unload_secs = 300;
  store(settings);
  open_ai_tab();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(page_until("document.documentElement.dataset.themeMode", mode));
  const std::string status = "document.querySelector('[data-testid=ai-check-status]')";
  const std::string shot = fmt::format("ai-local-engine-{}-{}", language, mode);

  EXPECT_TRUE(page_until(
      "document.querySelector('[data-testid=ai-card-head-local-engine] .kt-dot')?.dataset.status",
      "warning"));
  click_id("ai-card-head-local-engine");
  ASSERT_TRUE(shows("[data-testid=\"ai-memory-panel\"]"));
  EXPECT_EQ(read("document.querySelector('[data-testid=ai-engine-picker]').textContent"),
            ru ? "Модель не выбрана — нажмите, чтобы выбрать"
               : "No model selected — click to choose one");
  EXPECT_EQ(read("document.querySelector('[data-testid=ai-memory-verdict]').textContent"),
            ru ? "Оценки нет: модель не выбрана — выберите её в начале карточки"
               : "No estimate: no model is chosen — choose one at the top of the card");
  // Each picture from the tab's title down: the card grows once a model is chosen.
  scroll_to("[data-testid=ai-tab]", "start");
  shoot(shot + "-no-model");

  click_id("ai-verify");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"error\"]")) << log_tail();
  EXPECT_EQ(read(status + ".querySelector('.kt-ai-error-text').textContent"),
            ru ? "Модель ещё не выбрана: нажмите на кнопку модели выше, выберите модель и "
                 "проверьте снова."
               : "No model is chosen yet: click the model button above, pick one, then check "
                 "again.");
  EXPECT_EQ(report_count("start pid="), 0u);
  scroll_to("[data-testid=ai-tab]", "start");
  shoot(shot + "-no-model-checked");

  // The installed model, chosen from the list: saved, and the engine still stopped.
  click_id("ai-engine-picker");
  ASSERT_TRUE(shows("[data-testid=\"ai-engine-model-tiny\"]"));
  click_selector("[data-testid=\"ai-engine-model-tiny\"] .kt-ai-model-main");
  ASSERT_TRUE(shows("[data-testid=\"ai-engine-model-tiny\"][data-chip=\"using\"]"));
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                         "saved", 20s));
  click_id("ai-engine-picker");
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"engine\"]"));
  EXPECT_EQ(dot(), "idle");
  // The estimate follows the saved choice; this file is no model it can read.
  EXPECT_TRUE(page_until("document.querySelector('[data-testid=ai-memory-verdict]').textContent",
                         ru ? "Оценки нет: файл модели tiny не читается как модель"
                            : "No estimate: the file of tiny can't be read as a model",
                         20s))
      << read("document.querySelector('[data-testid=ai-memory-verdict]').textContent");
  scroll_to("[data-testid=ai-tab]", "start");
  shoot(shot + "-model-chosen");

  click_id("ai-verify");
  ASSERT_TRUE(until([&] { return report_count("start pid=") == 1; }, kPatience)) << log_tail();
  EXPECT_TRUE(page_until(
      "(() => { const s = document.querySelector('[data-testid=ai-check-status]');"
      " return s && s.textContent.startsWith('" +
          std::string(ru ? "Движок готов: tiny" : "Engine ready: tiny") + "') ? 'y' : ''; })()",
      "y"))
      << read(status + ".textContent");
  EXPECT_TRUE(page_until(
      "document.querySelector('[data-testid=ai-card-head-local-engine] .kt-dot')?.dataset.status",
      "ok", 20s))
      << dot();
  scroll_to("[data-testid=ai-tab]", "start");
  shoot(shot + "-checked");
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndModes, LocalEngineCardOnX,
                         ::testing::Combine(::testing::Values("en", "ru"),
                                            ::testing::Values("light", "dark")),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param);
                         });

// The real program with a home of its own. Where the tab's controls are comes from this
// process's page at the same size, put through the same steps against a peer of its own with a
// keyring in memory; the program's window is then clicked there and typed into with the
// keyboard, and what it did is read from its files, its keyring and the peer.
class ProgramAiTabOnX : public ProgramSettingsOnX {
 protected:
  using Point = std::pair<int, int>;

  void SetUp() override {
    ProgramSettingsOnX::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pulse_.ok()) << pulse_.error();
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(
        std::make_shared<keyring::MemoryKeyring>(), state_);
  }

  // The centre of the first element `selector` matches, which must be in sight without
  // scrolling: the program's window is clicked at the same place.
  Point place(const std::string& selector) {
    auto at = page_eval("settings",
                        fmt::format("(() => {{ const e = document.querySelector({});"
                                    " if (!e) return ''; const r = e.getBoundingClientRect();"
                                    " const x = Math.round(r.x + r.width / 2);"
                                    " const y = Math.round(r.y + r.height / 2);"
                                    " return x > 0 && y > 0 && x < innerWidth && y < innerHeight"
                                    " ? x + ' ' + y : 'out of sight'; }})()",
                                    json::Value(selector).dump()));
    EXPECT_TRUE(at) << selector;
    int x = 0;
    int y = 0;
    if (at && std::sscanf(at->c_str(), "%d %d", &x, &y) != 2)
      ADD_FAILURE() << selector << ": " << *at;
    return {x, y};
  }
  static std::string by_id(std::string_view testid) {
    return fmt::format("[data-testid=\"{}\"]", testid);
  }
  bool shows(const std::string& selector) {
    return page_until(
        fmt::format("document.querySelector({}) ? 'y' : ''", json::Value(selector).dump()), "y");
  }
  // Fills a field the way React sees typing.
  void fill(std::string_view testid, std::string_view text) {
    auto done = page_eval(
        "settings",
        fmt::format("(() => {{ const e = document.querySelector('[data-testid=\"{}\"]');"
                    " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')"
                    ".set.call(e, {}); e.dispatchEvent(new Event('input', {{ bubbles: true }}));"
                    " return 'y'; }})()",
                    testid, json::Value(std::string(text)).dump()));
    ASSERT_TRUE(done) << testid;
  }
  void click_here(const Point& at) {
    const auto id = shell_->native_window_id("settings");
    ASSERT_TRUE(id);
    click_at(*id, at.first, at.second);
  }

  void click_on(std::uint64_t window, const Point& at, std::chrono::milliseconds settle = 1000ms) {
    click_at(window, at.first, at.second);
    wait([] { return false; }, settle);
  }
  // Clicks a field of the program's window and types into it, replacing what it held.
  void type_on(std::uint64_t window, const Point& at, std::string_view text) {
    click_on(window, at, 700ms);
    xdotool({"key", "--clearmodifiers", "ctrl+a"});
    xdotool({"type", "--delay", "30", std::string(text)});
    wait([] { return false; }, 500ms);
  }
  static void key(std::string_view keys) { xdotool({"key", std::string(keys)}); }

  // The provider of that name in the program's keyring item, where the provider list lives.
  static std::optional<providers::ProviderConfig> program_provider(std::string_view name) {
    const auto item = keyring::SecretServiceKeyring().get_password(providers::kKeychainService,
                                                                   providers::kKeychainAccount);
    if (!item) return std::nullopt;
    const auto parsed = json::parse(*item);
    if (!parsed || !parsed->is_object() || !parsed->contains("providers")) return std::nullopt;
    auto configs = providers::read_provider_configs((*parsed)["providers"]);
    if (!configs) return std::nullopt;
    for (auto& config : *configs) {
      if (config.name == name) return std::move(config);
    }
    return std::nullopt;
  }
  // Polls `done` a few times a second with the loop running, for checks that cost a call.
  bool poll(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      wait([] { return false; }, 250ms);
    }
    return done();
  }

  // The program's window of the given size on screen ("880x800"), once there is one; 0 when
  // none came. The record bar shares the settings window's title.
  std::uint64_t program_window_sized(const std::string& size) {
    std::uint64_t found = 0;
    wait(
        [&] {
          const std::string ids = parlix::testing::command_output(
              "xdotool search --onlyvisible --name '^Parlix$' 2>/dev/null");
          std::istringstream lines(ids);
          for (std::string id; std::getline(lines, id);) {
            if (id.empty()) continue;
            const std::string geometry =
                parlix::testing::command_output("xdotool getwindowgeometry " + id);
            if (geometry.find("Geometry: " + size) == std::string::npos) continue;
            found = std::stoull(id);
            return true;
          }
          return false;
        },
        kPatience);
    return found;
  }

  // Starts the program; its three pages (settings, update, bar) have loaded once their
  // consoles are attached.
  void start_loaded() {
    const auto before = count_of(log(), "[init] attachConsole");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(
        wait([&] { return count_of(log(), "[init] attachConsole") >= before + 3; }, kPatience))
        << log();
  }

  parlix::testing::PulseSession pulse_;
};

// One answer for every request, whichever the program sends and in what order: a model list
// (for the verification and any model page) that is also a chat completion.
PeerReply models_and_answer(std::string_view answer) {
  json::Value body = json::Value::object();
  body["object"] = "list";
  body["data"] = json::Value::array();
  for (const char* id : {"peer-model", "other-model"}) {
    json::Value model = json::Value::object();
    model["id"] = id;
    body["data"].push_back(model);
  }
  const auto chat = json::parse(scenario_runner::testing::chat_reply(answer).body);
  for (const auto& [name, value] : chat->items()) body[name] = value;
  return json_reply(body.dump());
}

TEST_F(ProgramAiTabOnX, AProviderAddedInTheProgramKeepsItsKeyInTheKeyringAndRunsADictation) {
  constexpr std::string_view kName = "Loopback peer";
  constexpr std::string_view kPhrase = "the weather is nice today";
  constexpr std::string_view kAnswer = "The weather is nice today.";

  // This process's page through the same steps, for the places of the controls.
  LlmPeer here({models_and_answer(kAnswer)});
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(activate());
  const Point tab = place(by_id("settings-tab-ai"));
  press("settings-tab-ai");
  ASSERT_TRUE(shows(by_id("ai-add-provider")));
  const Point add = place(by_id("ai-add-provider"));
  press("ai-add-provider");
  ASSERT_TRUE(shows(by_id("ai-preset-api-key")));
  const Point preset = place(by_id("ai-preset-api-key"));
  press("ai-preset-api-key");
  ASSERT_TRUE(shows(by_id("ai-field-apiKey")));
  // An edit adds a line under the form: each place is read in the state the program's window
  // will be in when it is clicked.
  const Point name = place(by_id("ai-field-name"));
  ASSERT_NO_FATAL_FAILURE(fill("ai-field-name", kName));
  const Point base = place(by_id("ai-field-baseUrl"));
  ASSERT_NO_FATAL_FAILURE(fill("ai-field-baseUrl", here.origin() + "/v1"));
  const Point secret = place(by_id("ai-field-apiKey"));
  ASSERT_NO_FATAL_FAILURE(fill("ai-field-apiKey", kKey));
  const Point verify = place(by_id("ai-verify"));
  ASSERT_NO_FATAL_FAILURE(click_here(verify));
  ASSERT_TRUE(shows("[data-testid=\"ai-check-status\"][data-status=\"success\"]"))
      << here.request_count() << " "
      << page_eval("settings", "document.querySelector('[data-testid=ai-tab]').innerText")
             .value_or("?")
      << page_eval("settings",
                   "(() => { const v = document.querySelector('[data-testid=ai-verify]');"
                   " const r = v.getBoundingClientRect(); return [...document.querySelectorAll("
                   "'input')].map((e) => e.dataset.testid + '=' + e.value).join(',') + ' ' +"
                   " v.disabled + ' ' + r.x + ',' + r.y + ' ' + innerWidth + 'x' + innerHeight;"
                   " })()")
             .value_or("?")
      << " " << verify.first << "," << verify.second;
  const std::string picker_button =
      "[data-testid=\"ai-model-picker\"] button[aria-haspopup=\"listbox\"]";
  const Point picker = place(picker_button);
  ASSERT_NO_FATAL_FAILURE(click_here(picker));
  const std::string option = ".kt-picker-option[data-key=\"other-model\"]";
  ASSERT_TRUE(shows(option));
  const Point model = place(option);
  ASSERT_NO_FATAL_FAILURE(click_here(model));
  ASSERT_TRUE(page_until("document.querySelector('[data-testid=settings-status]').dataset.status",
                         "saved", 30s));
  ASSERT_FALSE(HasFailure()) << "a control was out of sight";
  const auto size = page_eval("settings", "innerWidth + 'x' + innerHeight");
  ASSERT_TRUE(size);

  // The program, a user who finished onboarding, with a keyring of its own on a private bus.
  LlmPeer peer({models_and_answer(kAnswer)});
  ASSERT_NO_FATAL_FAILURE(use_program_home());
  parlix::testing::SecretServiceSession secrets;
  ASSERT_TRUE(secrets.ok()) << secrets.error();
  json::Value settings = json::Value::object();
  settings["recordingHotkey"] = "Ctrl+Alt+R";
  // The picker's chord is required; the others stay off the keyboard.
  settings["scenarioPickerHotkey"] = "Ctrl+Alt+P";
  for (const char* key : {"settingsHotkey", "prevScenarioHotkey", "nextScenarioHotkey",
                          "voicePrevScenarioHotkey", "voiceNextScenarioHotkey"}) {
    settings[key] = "";
  }
  settings["sttModelPath"] = std::string(PARLIX_DEFAULT_STT_MODEL_DIR);
  settings["audioBackend"] = "raw";
  settings["selectedAudioDevice"] = "Parlix Test Microphone";
  settings["sttThreads"] = 2;
  settings["autoUpdateCheckEnabled"] = false;
  parlix::testing::write_file(data() / "settings.json", settings.dump(2));

  ASSERT_NO_FATAL_FAILURE(start_loaded());
  EXPECT_EQ(parlix::testing::run_program({PARLIX_PROGRAM}), 0);
  const std::uint64_t window = program_window_sized(*size);
  ASSERT_NE(window, 0u) << log();
  ASSERT_TRUE(wait([&] { return mapped(window); }, 30s));
  wait([] { return false; }, 1500ms);
  for (const Point& at : {tab, add, preset}) click_on(window, at);
  ASSERT_NO_FATAL_FAILURE(type_on(window, name, kName));
  ASSERT_NO_FATAL_FAILURE(type_on(window, base, peer.origin() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(type_on(window, secret, kKey));
  capture(window, "ai-program-typed");
  click_on(window, verify, 0ms);
  ASSERT_TRUE(peer.wait_for_requests(1, 60s)) << log();
  EXPECT_EQ(peer.requests()[0].path, "/v1/models");
  EXPECT_EQ(peer.requests()[0].header("Authorization"), fmt::format("Bearer {}", kKey));
  // The verified provider is saved with its key before the page shows its models.
  const bool saved_verified = poll([&] { return program_provider(kName).has_value(); }, 60s);
  if (!saved_verified) capture(window, "ai-program-unsaved");
  ASSERT_TRUE(saved_verified) << keyring::SecretServiceKeyring()
                                     .get_password(providers::kKeychainService,
                                                   providers::kKeychainAccount)
                                     .value_or("(no item)")
                              << "\n"
                              << log();
  wait([] { return false; }, 1500ms);
  click_on(window, picker);
  capture(window, "ai-program-picker");
  click_on(window, model, 0ms);
  const auto chosen = [&] {
    const auto p = program_provider(kName);
    return p ? p->default_model : std::string();
  };
  const bool picked = poll([&] { return chosen() == "other-model"; }, 60s);
  if (!picked) capture(window, "ai-program-unpicked");
  ASSERT_TRUE(picked) << chosen() << "\n" << log();
  wait([] { return false; }, 1000ms);
  capture(window, "ai-program-saved");

  const auto stored = *program_provider(kName);
  EXPECT_EQ(stored.base_url, peer.origin() + "/v1");
  EXPECT_EQ(stored.api_key, kKey);
  const std::string provider_id = stored.id;
  ASSERT_FALSE(provider_id.empty());
  EXPECT_EQ(files_holding(home(), kKey), std::vector<fs::path>{});

  xdotool({"windowactivate", "--sync", fmt::format("{}", window)});
  key("ctrl+w");
  ASSERT_TRUE(wait([&] { return !mapped(window); }, 30s)) << log();
  ASSERT_NO_FATAL_FAILURE(stop());

  // The next start has one voice scenario, whose step names the stored provider and leaves the
  // model to it; the front window takes the answer.
  using scenario_runner::testing::llm_step;
  using scenario_runner::testing::scenario_of;
  ASSERT_TRUE(settings_store::save_section(
      data(), settings_store::kScenariosSection,
      std::vector<scenarios::Scenario>{
          scenario_of({llm_step("Fix the punctuation: {{input}}", provider_id, "")})}));
  parlix::testing::TextFixture front;
  ASSERT_TRUE(front.start({}));
  ASSERT_NO_FATAL_FAILURE(start_loaded());
  const auto shown = count_of(log(), "main overlay: shown");
  key("ctrl+alt+r");
  ASSERT_TRUE(wait([&] { return count_of(log(), "main overlay: shown") > shown; }, 60s)) << log();
  const auto captures = count_of(log(), "ensure_capture_started: capture started");
  key("ctrl+alt+r");
  ASSERT_TRUE(wait(
      [&] { return count_of(log(), "ensure_capture_started: capture started") > captures; }, 60s))
      << log();
  auto frames = parlix::testing::spoken_frames(kPhrase);
  ASSERT_TRUE(frames) << frames.error();
  pulse_.feed("parlix_mic", std::move(*frames));
  ASSERT_TRUE(pulse_.wait_fed(60s));
  wait([] { return false; }, 600ms);
  key("ctrl+alt+r");
  EXPECT_TRUE(wait([&] { return front.text() == kAnswer; }, 120s)) << front.text() << "\n" << log();

  std::optional<parlix::testing::PeerRequest> step;
  for (const auto& request : peer.requests()) {
    if (request.path == "/v1/chat/completions") step = request;
  }
  ASSERT_TRUE(step) << "no completion reached the peer";
  EXPECT_EQ(step->header("Authorization"), fmt::format("Bearer {}", kKey));
  const auto body = json::parse(step->body);
  ASSERT_TRUE(body) << step->body;
  EXPECT_EQ(body->value("model", std::string()), "other-model");
  EXPECT_NE(scenario_runner::testing::user_text(*step).find("weather"), std::string::npos)
      << step->body;
  front.stop();
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(files_holding(home(), kKey), std::vector<fs::path>{});
}

}  // namespace ai_desktop_test
}  // namespace parlix::shell
