#pragma once

// Fixtures of the step loop's and the step runner's tests: a data directory of its own with
// real settings sections, providers in an in-memory Keychain behind the program's provider
// store, the call statistics loaded from that directory, a headless shell whose emitter keeps
// every event, scripted chat-completion replies, and a host with the history job's contract.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "llm_stats/llm_stats.hpp"
#include "pipeline/host.hpp"
#include "platform/keyring/memory_keyring.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "providers/records.hpp"
#include "scenarios/scenarios.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "support/llm_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::scenario_runner::testing {

using parlix::testing::LlmPeer;
using parlix::testing::PeerReply;
using parlix::testing::PeerRequest;

// A chat-completion reply with this answer and usage.
inline PeerReply chat_reply(std::string_view answer, std::uint32_t prompt_tokens = 10,
                            std::uint32_t completion_tokens = 2,
                            std::string_view finish_reason = "stop") {
  json::OrderedValue body = {
      {"id", "c1"},
      {"choices",
       json::OrderedValue::array({{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", answer}}},
                                   {"finish_reason", finish_reason}}})},
      {"usage",
       {{"prompt_tokens", prompt_tokens},
        {"completion_tokens", completion_tokens},
        {"total_tokens", prompt_tokens + completion_tokens}}}};
  PeerReply reply;
  reply.body = json::dump_compact(body).value();
  return reply;
}

inline PeerReply failed_reply(int status, std::string body = {},
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// The messages of a chat request as (role, content) pairs.
inline std::vector<std::pair<std::string, std::string>> request_messages(
    const PeerRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto body = json::parse(request.body).value();
  for (const auto& m : body.at("messages")) {
    out.emplace_back(m.at("role").get<std::string>(), m.at("content").get<std::string>());
  }
  return out;
}

// The user text of a chat request (its last message).
inline std::string user_text(const PeerRequest& request) {
  return request_messages(request).back().second;
}

// An OpenAI-compatible provider at the peer's "/v1", with an API key.
inline providers::ProviderConfig peer_provider(std::string id, const LlmPeer& peer,
                                               std::uint8_t max_retries = 0) {
  providers::ProviderConfig config;
  config.name = "Provider " + id;
  config.id = std::move(id);
  config.base_url = peer.origin() + "/v1";
  config.default_model = "default-model";
  config.api_kind = providers::ApiKind::OpenaiCompatible;
  config.api_key = "sk-" + config.id;
  config.max_retries = max_retries;
  return config;
}

inline scenarios::LlmStep llm_step(std::string prompt, std::string provider_id = "cloud",
                                   std::string model = "m1") {
  scenarios::LlmStep step;
  step.id = "s";
  step.promptTemplate = std::move(prompt);
  step.providerId = std::move(provider_id);
  step.model = std::move(model);
  return step;
}

inline scenarios::Scenario scenario_of(
    std::vector<scenarios::LlmStep> steps,
    scenarios::PipelineSource source = scenarios::PipelineSource::Voice) {
  scenarios::Scenario s;
  s.id = "custom";
  s.title = "Свой сценарий";
  s.kind = source == scenarios::PipelineSource::Voice ? scenarios::ScenarioKind::Voice
                                                      : scenarios::ScenarioKind::Selection;
  s.pipeline.source = source;
  s.pipeline.processors = std::move(steps);
  return s;
}

// A host with the history job's contract: its own operation, refused with "operation.cancelled:
// Operation cancelled" once that is cancelled, no retry tag. Every call is noted in order, and
// `refuse` may turn down any check or progress notice.
class RecordingHost final : public pipeline::PipelineHost {
 public:
  RecordingHost() = default;
  explicit RecordingHost(std::optional<std::string> tag) : tag_(std::move(tag)) {}

  std::expected<OperationContext, std::string> operation() override {
    note("operation");
    return context;
  }
  std::expected<void, std::string> ensure_current(std::string_view stage) override {
    note(std::string(stage));
    if (refuse_when_cancelled && context.is_cancelled()) {
      return std::unexpected(std::string(CANCELLED));
    }
    return refused(stage);
  }
  std::expected<void, std::string> on_step(std::uint32_t index, std::uint32_t count) override {
    const auto what = fmt::format("on_step {}/{}", index, count);
    note(what);
    return refused(what);
  }
  void on_call(history::LlmCallInfo call) override {
    std::lock_guard lock(mutex_);
    journal_.push_back(fmt::format("on_call {}", call.step));
    calls_.push_back(std::move(call));
  }
  std::optional<std::string> retry_tag() const override { return tag_; }

  std::vector<std::string> journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::vector<history::LlmCallInfo> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  static constexpr std::string_view CANCELLED = "operation.cancelled: Operation cancelled";

  OperationContext context{OperationId::history_job(7)};
  // Off: a cancelled operation is not refused, so the step's own error comes through.
  bool refuse_when_cancelled = true;
  // Called with a stage label or "on_step i/n"; an error text refuses it. Set before the run.
  std::function<std::optional<std::string>(std::string_view)> refuse;

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    journal_.push_back(std::move(what));
  }
  std::expected<void, std::string> refused(std::string_view what) {
    if (!refuse) return {};
    if (auto error = refuse(what)) return std::unexpected(std::move(*error));
    return {};
  }

  std::optional<std::string> tag_;
  mutable std::mutex mutex_;
  std::vector<std::string> journal_;
  std::vector<history::LlmCallInfo> calls_;
};

// Stores the providers with their keys in the Keychain, loads the settings the program way and
// then saves them with `edit` applied.
inline void configure_program(shell::App& app, keyring::MemoryKeyring& keyring,
                              const std::vector<providers::ProviderConfig>& configs,
                              const std::function<void(settings::Settings&)>& edit) {
  const auto text = json::dump_compact(providers::write_provider_configs(configs)).value();
  ASSERT_TRUE(keyring.set_password(providers::kKeychainService, providers::kKeychainAccount, text));
  store::invalidate_settings_cache(app);
  ASSERT_TRUE(settings_store::init(app));
  if (!edit) return;
  auto settings = settings_store::load_settings_impl(app);
  edit(settings);
  ASSERT_TRUE(settings_store::save_settings_to_store_uncached(app, settings));
  store::cache_saved_settings(app, settings);
}

// A data directory of its own ($XDG_DATA_HOME/com.parlix inside a temporary folder; each test
// case runs in its own process), the application handle over a fresh state with the program's
// provider store on an in-memory Keychain, and the call statistics of that directory.
class StepRunnerTest : public ::testing::Test {
 protected:
  StepRunnerTest() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    std::filesystem::create_directories(dir_);
    state_.provider_store = std::make_shared<settings_store::ProviderStore>(keyring_, state_);
    EXPECT_EQ(llm_stats::init(dir_), std::nullopt);
  }

  // Stores the providers with their keys in the Keychain, loads the settings the program way
  // and then saves them with `edit` applied.
  void configure(std::vector<providers::ProviderConfig> configs,
                 const std::function<void(settings::Settings&)>& edit = {}) {
    configure_program(app_, *keyring_, configs, edit);
  }

  // The settings section as written on disk.
  settings::Settings stored_settings() const {
    return settings_store::read_settings_sections(dir_, nullptr, false).settings;
  }

  std::vector<shell::RecordingEmitter::Emitted> events(std::string_view name) {
    return app_.events().emitted(name);
  }

  parlix::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path() / "com.parlix";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<keyring::MemoryKeyring> keyring_ = std::make_shared<keyring::MemoryKeyring>();
};

}  // namespace parlix::scenario_runner::testing
