// The application's command table: every command the front end may call, with the parameters
// and answer it expects, through the real dispatcher in a headless application.
#include "commands/command_table.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/testing/doubles.hpp"
#include "commands/testing/recording_call.hpp"
#include "download/registry.hpp"
#include "parlix_test_paths.hpp"
#include "platform/keyboard/scripted_backend.hpp"
#include "platform/shell/headless.hpp"
#include "runtime/runtime.hpp"
#include "settings_route/pending.hpp"
#include "settings_store/settings_store.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "window/visibility.hpp"

namespace parlix::commands {
namespace command_table_test {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;

// The commands as the front end knows them, in the order it lists them. A parameter is "app",
// "state" or "window" (injected), or "key: type" with ", opt." when it may be left out.
struct Row {
  // A row that names no answer kind gets Json, so a bytes-answering command has to say so itself;
  // history_audio is the row that does.
  Row(std::string_view name, Form form, std::vector<std::string_view> params,
      AnswerKind answer = AnswerKind::Json)
      : name(name), form(form), params(std::move(params)), answer(answer) {}

  // A view, not a copy, as are the entries of params. Both must point at string literals or other
  // storage that outlives the table, because the rows stay alive until the program ends.
  std::string_view name;
  Form form;
  std::vector<std::string_view> params;
  AnswerKind answer;
};

constexpr Form S = Form::Sync;
constexpr Form A = Form::Async;

// The rows are built on the first call and shared by reference afterwards. Their order is
// documentation: the test below compares names as sets and looks each signature up by name, so
// moving a row breaks nothing. The order of parameters inside a row does matter, since signatures
// are compared parameter by parameter.
const std::vector<Row>& front_end_commands() {
  static const std::vector<Row> rows{
      {"close_settings", S, {"app", "state"}},
      {"resize_bar_window",
       S,
       {"app", "contentWidth: f64", "contentHeight: f64", "barWindowHeight: f64, opt.",
        "barCenter: f64, opt."}},
      {"get_os_locale", S, {}},
      {"relaunch_after_update", A, {"app"}},
      {"get_update_changelog", A, {"app"}},
      {"install_app_update",
       A,
       {"app", "expectedVersion: text", "onProgress: channel of UpdateInstallProgress"}},
      {"check_for_app_update", A, {"app"}},
      {"get_scenario_usage_stats", S, {}},
      {"get_recording_stats", S, {}},
      {"get_health_snapshot", S, {"state"}},
      {"get_llm_stats", S, {}},
      {"detect_hotkey_conflicts_cmd",
       S,
       {"scenarios: list of Scenario", "settings: Settings, opt."}},
      {"get_stt_status_cmd", S, {"state"}},
      {"get_audio_devices_cmd", A, {}},
      {"provider_delete_api_key", A, {"app", "id: text"}},
      {"reset_all_settings", A, {"app", "state"}},
      {"round_window_corners", S, {"window", "radius: f64"}},
      {"begin_record_bar_drag", S, {"app"}},
      {"is_onboarding_done_cmd", S, {"app"}},
      {"complete_onboarding", S, {"app"}},
      {"open_models_dir_cmd", A, {"app", "kind: ModelsDirKind"}},
      {"get_active_downloads_cmd", S, {"state"}},
      {"cancel_llm_download_cmd", S, {"state", "modelId: text"}},
      {"download_llm_model_cmd", A, {"app", "modelId: text"}},
      {"get_llm_downloaded_models_cmd", A, {"app"}},
      {"get_llm_guard_default_cmd", A, {"app", "providerId: text", "model: text"}},
      {"get_llm_models_cmd", A, {"app"}},
      {"validate_stt_model_path_cmd", S, {"app", "modelPath: text"}},
      {"retry_llm_reasoning_cmd", A, {"app", "providerId: text", "model: text"}},
      {"get_stt_model_replacement_cmd", A, {"app", "modelPath: text"}},
      {"get_stt_model_capabilities_cmd", A, {"app"}},
      {"get_stt_downloaded_models_cmd", A, {"app"}},
      {"get_stt_models_cmd", A, {"app"}},
      {"cancel_stt_download_cmd", S, {"state", "modelId: text"}},
      {"download_stt_model_cmd", A, {"app", "modelId: text"}},
      {"request_input_monitoring_permission", A, {"app"}},
      {"check_input_monitoring_permission", A, {}},
      {"request_microphone_permission", A, {"app"}},
      {"check_microphone_permission", A, {}},
      {"request_accessibility_permission", S, {}},
      {"open_permission_settings", S, {"permission: PermissionKind"}},
      {"get_unmapped_hotkey_keys", A, {"hotkeys: list of text"}},
      {"get_required_permissions", S, {}},
      {"check_accessibility_permission", A, {}},
      {"stop_hotkey_capture", S, {}},
      {"start_hotkey_capture", S, {"app", "allowModifierOnly: bool"}},
      {"reregister_hotkeys", S, {"app", "state"}},
      {"history_apply_as_defaults",
       A,
       {"app", "state", "entryId: text", "recognitionId: text", "expected: list of SettingDiff"}},
      {"history_defaults_diff", A, {"app", "state", "entryId: text", "recognitionId: text"}},
      {"history_retranscribe", A, {"app", "state", "entryId: text", "params: RetranscribeParams"}},
      {"history_cancel_job", A, {"state", "jobId: u64"}},
      {"history_run_scenario",
       A,
       {"app", "state", "entryId: text", "recognitionId: text, opt.", "scenarioId: text",
        "providerId: text, opt.", "model: text, opt."}},
      {"history_scenarios_for",
       A,
       {"app", "state", "entryId: text", "recognitionId: text, opt.", "providerId: text, opt."}},
      {"history_copy", A, {"state", "entryId: text", "target: CopyTarget"}},
      {"history_release_ephemeral", A, {"state", "entryId: text"}},
      {"history_retry_save", A, {"state"}},
      {"history_status", A, {"state"}},
      {"history_retention_preview", A, {"state", "days: u32"}},
      {"history_storage_stats", A, {"state"}},
      {"history_delete_content", A, {"state", "kind: ContentKind"}},
      {"history_clear", A, {"state"}},
      {"history_delete", A, {"state", "entryId: text"}},
      {"history_audio",
       A,
       {"app", "state", "entryId: text", "variant: text, opt."},
       AnswerKind::Bytes},
      {"history_entry", A, {"state", "entryId: text"}},
      {"history_filters", A, {"state"}},
      {"history_list", A, {"state", "query: HistoryQuery"}},
      {"open_update_window", S, {"app"}},
      {"discard_flow_recovery", S, {"app", "state", "sessionId: u64"}},
      {"resume_flow_recovery", S, {"app", "state", "sessionId: u64"}},
      {"copy_error_report", S, {"app", "report: ErrorReport"}},
      {"build_error_report", S, {"app", "report: ErrorReport"}},
      {"take_settings_route", S, {"state"}},
      {"open_settings_with_route",
       S,
       {"app", "state", "target: SettingsRouteTarget", "recoverySessionId: u64, opt."}},
      {"open_settings", S, {"app", "state"}},
      {"insert_transcription_without_processing", A, {"app", "state", "sessionId: u64"}},
      {"retry_flow_scenario", S, {"app", "state", "sessionId: u64, opt."}},
      {"enhance_mic_check_cmd", A, {"app"}},
      {"stop_mic_monitor_cmd", A, {"app"}},
      {"start_mic_diagnostics_cmd", A, {"app", "state", "onFrame: channel of MicDiagnosticFrame"}},
      {"subscribe_audio_level", S, {"state", "onAudioLevel: channel of AudioLevelFrame"}},
      {"sso_revoke", S, {}},
      {"sso_status", S, {}},
      {"sso_cancel_authorize", S, {}},
      {"sso_start_authorize", S, {"app"}},
      {"get_engine_memory_cmd", A, {"app"}},
      {"verify_local_engine_cmd", A, {"app"}},
      {"verify_sso_provider", A, {"app", "providerId: text"}},
      {"verify_model_and_save", A, {"app", "input: VerifyProviderInput", "model: text"}},
      {"verify_and_save_provider", A, {"app", "input: VerifyProviderInput"}},
      {"get_reasoning_levels", A, {"app", "providerId: text", "model: text"}},
      {"get_saved_provider_models", A, {"app", "providerId: text", "cursor: text, opt."}},
      {"save_configuration", A, {"app", "state", "payload: SaveConfigurationPayload"}},
      {"check_stt_term_coverage_cmd", A, {"app"}},
      {"test_stt_model", S, {"app", "settings: Settings"}},
      {"dismiss_flow_notice", S, {"app", "state"}},
      {"cancel_flow_session", S, {"app", "state", "sessionId: u64, opt."}},
      {"advance_flow_hotkey", S, {"app", "state", "sessionId: u64, opt.", "source: text"}},
      {"confirm_flow_scenario",
       S,
       {"app", "state", "rosterRevision: u64", "scenarioId: text, opt.", "sessionId: u64, opt."}},
      {"browse_flow_scenario",
       S,
       {"app", "state", "direction: i32", "scenarioKind: ScenarioKind, opt.",
        "sessionId: u64, opt."}},
      {"get_flow_view", S, {"state"}},
      {"open_logs_folder", S, {"app"}},
      {"get_configuration_snapshot", S, {"app"}},
  };
  return rows;
}

// Run as tasks although the front end treats them as synchronous: each may wait (for the
// keyboard tap, or for a model validation in the worker), and no window may freeze meanwhile.
const std::set<std::string_view> kRunAsTasks{"start_hotkey_capture", "reregister_hotkeys",
                                             "test_stt_model", "validate_stt_model_path_cmd"};

// The rows whose operation has landed; every other row answers not_available.
const std::set<std::string_view> kWired{
    "get_health_snapshot",
    "get_os_locale",
    "get_required_permissions",
    "get_stt_status_cmd",
    "reregister_hotkeys",
    "detect_hotkey_conflicts_cmd",
    "start_hotkey_capture",
    "stop_hotkey_capture",
    "subscribe_audio_level",
    "get_configuration_snapshot",
    "is_onboarding_done_cmd",
    "take_settings_route",
    "get_stt_downloaded_models_cmd",
    "verify_sso_provider",
    "verify_local_engine_cmd",
    "download_llm_model_cmd",
    "download_stt_model_cmd",
    "open_models_dir_cmd",
    "test_stt_model",
    "validate_stt_model_path_cmd",
    "cancel_stt_download_cmd",
    "cancel_llm_download_cmd",
    "get_active_downloads_cmd",
    "get_llm_downloaded_models_cmd",
    "get_stt_models_cmd",
    "get_llm_models_cmd",
    "get_stt_model_capabilities_cmd",
    "get_stt_model_replacement_cmd",
    "get_engine_memory_cmd",
    "get_recording_stats",
    "get_llm_stats",
    "get_scenario_usage_stats",
    "close_settings",
    "resize_bar_window",
    "round_window_corners",
    "begin_record_bar_drag",
    "save_configuration",
    "retry_llm_reasoning_cmd",
    "verify_and_save_provider",
    "verify_model_and_save",
    "get_saved_provider_models",
    "get_reasoning_levels",
    "get_llm_guard_default_cmd",
    "provider_delete_api_key",
    "insert_transcription_without_processing",
    "check_stt_term_coverage_cmd",
    "history_list",
    "history_filters",
    "history_entry",
    "history_audio",
    "history_copy",
    "history_delete",
    "history_delete_content",
    "history_clear",
    "history_status",
    "history_retry_save",
    "history_retention_preview",
    "history_storage_stats",
    "history_release_ephemeral",
    "history_cancel_job",
    "history_retranscribe",
    "history_run_scenario",
    "history_scenarios_for",
    "history_defaults_diff",
    "get_flow_view",
    "advance_flow_hotkey",
    "confirm_flow_scenario",
    "browse_flow_scenario",
    "cancel_flow_session",
    "dismiss_flow_notice",
    "retry_flow_scenario",
    "open_settings",
    "build_error_report",
    "copy_error_report",
    "open_logs_folder",
    "reset_all_settings",
    "open_permission_settings",
    "get_unmapped_hotkey_keys",
    "sso_status",
    "sso_start_authorize",
    "sso_cancel_authorize",
    "sso_revoke",
    "complete_onboarding",
    "open_settings_with_route",
    "open_update_window",
    "resume_flow_recovery",
    "discard_flow_recovery",
    "history_apply_as_defaults",
    "get_audio_devices_cmd",
    "start_mic_diagnostics_cmd",
    "stop_mic_monitor_cmd",
    "enhance_mic_check_cmd",
    "check_for_app_update",
    "get_update_changelog",
    "install_app_update",
    "relaunch_after_update",
    "check_microphone_permission",
    "request_microphone_permission",
    "check_accessibility_permission",
    "request_accessibility_permission",
    "check_input_monitoring_permission",
    "request_input_monitoring_permission",
};
// Wired rows that act on the user's desktop (the secret store, the account service, the file
// manager): their own tests run them against private peers.
// The update rows ask the feed's host and relaunch the program.
const std::set<std::string_view> kNotRunHere{
    "open_logs_folder", "reset_all_settings",   "sso_status",           "sso_start_authorize",
    "sso_revoke",       "check_for_app_update", "get_update_changelog", "relaunch_after_update"};
// Wired rows that read the machine as it is at the call (memory in use).
const std::set<std::string_view> kLiveAnswers{"get_engine_memory_cmd"};
// The prefix stops after the code, so the rest of the JSON error may change its wording without
// breaking the rows that share it.
constexpr std::string_view kHistoryIo = R"(error {"code":"history.io")";
// Wired rows whose operation refuses a bare application (nothing configured, no record bar)
// with an error of its own, and how that answer begins.
const std::map<std::string_view, std::string_view> kRefuseWithoutConfiguration{
    {"verify_local_engine_cmd", "error {\"code\":"},
    {"begin_record_bar_drag", "error main window drag owner is unavailable"},
    // No history owner runs here.
    {"history_filters", kHistoryIo},
    {"history_status", kHistoryIo},
    {"history_storage_stats", kHistoryIo},
    {"history_clear", kHistoryIo},
    {"history_retry_save", kHistoryIo},
    {"dismiss_flow_notice", "error hide_main_window_for_output: no record-bar window is installed"},
    {"retry_flow_scenario", "error Flow session ID is required for retry"},
    {"enhance_mic_check_cmd", "error нет клипа проверки микрофона"}};

// Turns one parameter text of a row into the form the command table uses. The three injected words
// are matched whole and come back without a type; everything else must have the shape "key: type".
// For example "barCenter: f64, opt." becomes a Payload with key barCenter, type f64 and optional
// set.
ParamInfo parse_param(std::string_view text) {
  if (text == "app") return {ParamKind::App, "app", "", false};
  if (text == "state") return {ParamKind::State, "state", "", false};
  if (text == "window") return {ParamKind::Window, "window", "", false};
  // The split is at the first colon followed by a space, and the text must contain one. Without it
  // find gives npos, and adding 2 wraps round to 1, so the key would be the whole text and the
  // type the same text less its first character.
  const auto colon = text.find(": ");
  ParamInfo info{ParamKind::Payload, std::string(text.substr(0, colon)),
                 std::string(text.substr(colon + 2)), false};
  // The suffix has to come off before the type is stored for comparison, because the registered
  // signature keeps optionality in its own flag and the type without it.
  if (info.type.ends_with(", opt.")) {
    info.optional = true;
    // Six is the length of ", opt.", so "text, opt." shrinks from ten characters to "text".
    info.type.resize(info.type.size() - 6);
  }
  // A channel differs from a payload in its kind alone; the type keeps the full wording, such as
  // "channel of AudioLevelFrame", and is compared in that form.
  if (info.type.starts_with("channel of ")) info.kind = ParamKind::Channel;
  return info;
}

// Builds what the table should hold for a row: parameters in the row's order, the row's answer
// kind, and the row's form unless the name is in kRunAsTasks. So start_hotkey_capture, written as
// Sync above, is expected as Async.
Signature expected_signature(const Row& row) {
  Signature signature{kRunAsTasks.contains(row.name) ? Form::Async : row.form, {}, row.answer};
  for (const auto param : row.params) signature.params.push_back(parse_param(param));
  return signature;
}

// Works in two stages: first the rows are counted against fixed totals, so a slip in the
// transcription shows up as such, then the registered table is compared with the rows. Adding or
// removing a command means changing the rows, the totals here and the registration together.
TEST(CommandTable, HoldsExactlyTheFrontEndsCommandsWithTheirSignatures) {
  const auto& rows = front_end_commands();
  // The transcription itself: 101 commands, 46 of them synchronous, three with a channel and one
  // answering bytes; and ours, the keyboard map's answer for the hotkeys the user is shown.
  ASSERT_EQ(rows.size(), 102u);
  // Each comparison below adds 0 or 1 to its counter, while channels are counted per parameter
  // rather than per command.
  std::size_t sync = 0, channels = 0, bytes = 0;
  std::set<std::string_view> names;
  for (const auto& row : rows) {
    names.insert(row.name);
    sync += row.form == Form::Sync;
    bytes += row.answer == AnswerKind::Bytes;
    for (const auto param : row.params) channels += param.find("channel of") != param.npos;
  }
  // Equal to the number of rows only when no name is listed twice; a duplicate would collapse in
  // the set.
  EXPECT_EQ(names.size(), 102u);
  EXPECT_EQ(sync, 46u);
  EXPECT_EQ(channels, 3u);
  EXPECT_EQ(bytes, 1u);

  const CommandTable table = build_command_table();
  const auto registered = table.names();
  // Comparing sets makes a failure show which names are missing or extra, whatever order they were
  // registered in.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()),
            std::set<std::string>(names.begin(), names.end()));
  // The sets above hide a name that names() gives twice, so the length of the raw list is checked
  // as well.
  EXPECT_EQ(registered.size(), 102u);
  std::size_t registered_sync = 0;
  for (const auto& row : rows) {
    // A missing signature has to end the test here, because the lines below dereference it.
    const auto signature = table.signature(row.name);
    ASSERT_TRUE(signature) << row.name;
    // The described text makes a mismatch readable in the test output; the comparison of the
    // structures after it is the full check and does not depend on what the text includes.
    EXPECT_EQ(describe(*signature), describe(expected_signature(row))) << row.name;
    EXPECT_EQ(*signature, expected_signature(row)) << row.name;
    registered_sync += signature->form == Form::Sync;
  }
  // Holds because the names in kRunAsTasks are all Sync rows, so each takes exactly one from the
  // front end's count: 46 - 4 = 42. Listing an Async row there would make this subtraction wrong.
  EXPECT_EQ(registered_sync, 46u - kRunAsTasks.size());
}

// A value each parameter type reads, so that a call gets past every argument check.
Value good_value(const ParamInfo& param) {
  // Answered from the kind before the map is consulted, so the "channel of ..." types need no
  // entry of their own.
  if (param.kind == ParamKind::Channel) return "__CHANNEL__:1";
  // Keyed by the type's exact wording in a signature, with any optional mark already removed. A
  // new payload type needs an entry here that its reader accepts.
  static const std::map<std::string, Value, std::less<>> values{
      {"text", "x"},
      {"u64", 7},
      {"u32", 30},
      {"i32", -1},
      {"f64", 12.5},
      {"bool", false},
      {"Settings", Value::object()},
      {"list of Scenario", Value::array()},
      {"SaveConfigurationPayload", {{"settings", Value::object()}, {"scenarios", Value::array()}}},
      {"SettingsRouteTarget", {{"kind", "permissions"}}},
      {"HistoryQuery", {{"limit", 20}}},
      {"ContentKind", "audio"},
      {"ScenarioKind", "voice"},
      {"PermissionKind", "microphone"},
      {"ModelsDirKind", "stt"},
      {"ErrorReport", Value::object()},
      {"VerifyProviderInput", Value::object()},
      {"CopyTarget", {{"kind", "recognition"}, {"id", "r1"}}},
      {"RetranscribeParams",
       {{"modelId", "m"},
        {"language", "ru"},
        {"decodeSpeed", 2},
        {"hints", false},
        {"enhancement", false},
        {"vad", true},
        {"postprocess", true},
        {"chunking", false}}},
      {"list of SettingDiff", Value::array()},
  };
  const auto it = values.find(param.type);
  // A failed expectation does not leave the function, and the fatal ASSERT form cannot be used in
  // one that returns a value, so the next line falls back to null instead of dereferencing the end
  // iterator.
  EXPECT_NE(it, values.end()) << "no value for " << param.type;
  return it == values.end() ? Value(nullptr) : it->second;
}

// True as soon as the caller may pass something, optional keys included. That is wider than having
// a required key: cancel_flow_session can be called with no arguments, yet it counts here because
// it reads sessionId when given.
bool has_payload(const Signature& signature) {
  for (const auto& param : signature.params) {
    if (param.kind == ParamKind::Payload || param.kind == ParamKind::Channel) return true;
  }
  return false;
}

using testing::IdleSettingsActivities;

// Each test gets its own temporary data directory, state, runtime and dispatcher, so what one test
// stores in them cannot reach the next. The environment and the installed backends belong to the
// whole process instead, and a test that changes those has to set what it relies on itself.
class CommandsInAHeadlessApp : public ::testing::Test {
 protected:
  // The members are initialised in the order they are declared, not in the order written here:
  // context_ needs assets_, and app_ needs both context_ and state_, so those declarations must
  // keep their places. The body runs after all members exist, which means XDG_DATA_HOME changes
  // before the first command but after the context is built.
  CommandsInAHeadlessApp()
      : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    // Only the path is worked out here; the directory is not created, so a test that puts files
    // into it has to create it first.
    data_ = tmp_.path() / "com.parlix";
    window::install_settings_activities(std::make_shared<IdleSettingsActivities>());
  }
  // Takes the idle double out again, because the installed activities are process-wide and would
  // otherwise outlast the test that put them in.
  ~CommandsInAHeadlessApp() override { window::install_settings_activities(nullptr); }

  // Waits for the answer; a sync command has it before the dispatch returns.
  std::string run(const std::string& command, Value args = Value::object(),
                  testing::Call** kept = nullptr) {
    // The call is recorded in calls_, which owns it, so the pointer handed back through kept stays
    // usable after this returns. Tests use it to ask which thread answered.
    return testing::run_command(dispatcher_, app_, calls_, command, std::move(args), kept);
  }

  parlix::testing::TempDir tmp_;
  fs::path data_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // Holding the calls by pointer keeps each one at a fixed address while the vector grows, which
  // both the kept pointers and tasks still running rely on. It is declared before runtime_ and so
  // destroyed after it.
  std::vector<std::unique_ptr<testing::Call>> calls_;
  // Stopped first: no task outlives the state or the call it was given.
  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  // Declared last because it is built from runtime_ and state_, and for the same reason it is the
  // first member to be destroyed.
  Dispatcher dispatcher_{build_command_table(), runtime_, &state_};
};

// Walks the registered names rather than the rows, so a newly registered command is covered
// without a change here, provided it is entered in the sets above that apply to it: kWired,
// kNotRunHere, kLiveAnswers and kRefuseWithoutConfiguration.
TEST_F(CommandsInAHeadlessApp, EveryCommandReadsItsArgumentsAndAnswersOnceFromItsForm) {
  // A re-registration would reach for the X session; paused hotkeys make it a no-op.
  **state_.hotkeys_paused.lock() = true;
  const auto& table = dispatcher_.table();
  for (const auto& name : table.names()) {
    SCOPED_TRACE(name);
    // Skipped before anything is dispatched, since even an empty argument object would run these
    // commands: none of them has a required key to stop at.
    if (kNotRunHere.contains(name)) continue;
    const Signature signature = *table.signature(name);
    // The first key in declaration order that must be present, which is the one an empty object is
    // reported for. For history_run_scenario it is entryId; for retry_flow_scenario there is none,
    // because its sessionId is optional.
    std::optional<std::string> first_required;
    for (const auto& param : signature.params) {
      if ((param.kind == ParamKind::Payload || param.kind == ParamKind::Channel) &&
          !param.optional) {
        first_required = param.key;
        break;
      }
    }
    const bool wired = kWired.contains(name);

    // An empty object: the argument error of the first required key, else the answer.
    testing::Call* empty = nullptr;
    // The expected answer depends on the row, in this order: a required key gives the missing-key
    // error, whether or not the command is wired, so such a command does not reach its operation
    // here. Without one, the command itself runs and must refuse in the listed way or succeed.
    const std::string answer = run(name, Value::object(), &empty);
    if (first_required) {
      EXPECT_EQ(answer, "error " + argument_error(name, *first_required,
                                                  missing_key(name, *first_required)));
    } else if (!wired) {
      EXPECT_EQ(answer, "error " + not_available(name));
    } else if (const auto refused = kRefuseWithoutConfiguration.find(name);
               refused != kRefuseWithoutConfiguration.end()) {
      // Reached only by wired rows without a required key, so an entry in the refusal map for any
      // other command would have no effect.
      EXPECT_THAT(answer, ::testing::StartsWith(std::string(refused->second)));
    } else {
      // Just the prefix is compared, since the payload differs from command to command and is
      // checked in the tests of single commands.
      EXPECT_THAT(answer, ::testing::StartsWith("ok "));
    }

    // Keys that no command reads change nothing for a command that reads none; a live reading
    // may differ between two calls, so only its kind of answer is compared.
    if (!has_payload(signature)) {
      // entryId is a real key of the history commands and is given a number where they want text,
      // so a command that looked at it by mistake would answer with an error. The command runs a
      // second time here, so its answer must also be the same on a repeated call.
      const std::string again = run(name, Value{{"entryId", 5}, {"unexpected", {1, 2}}});
      if (kLiveAnswers.contains(name)) {
        // Three characters are enough to tell "ok " from "err".
        EXPECT_EQ(again.substr(0, 3), answer.substr(0, 3));
      } else {
        EXPECT_EQ(again, answer);
      }
    }

    // Good arguments get an unwired row to its body, which says it is not there yet.
    if (!wired) {
      Value args = Value::object();
      for (const auto& param : signature.params) {
        if (param.kind == ParamKind::Payload || param.kind == ParamKind::Channel) {
          args[param.key] = good_value(param);
        }
      }
      testing::Call* good = nullptr;
      EXPECT_EQ(run(name, args, &good), "error " + not_available(name)) << args.dump();
      if (signature.form == Form::Async) {
        EXPECT_NE(good->responder->thread(), std::this_thread::get_id());
      } else {
        EXPECT_EQ(good->responder->thread(), std::this_thread::get_id());
      }
    }
  }
  // No task answers a second time on its way out.
  runtime_.shutdown();
  for (const auto& call : calls_) {
    // One means answered and answered once; zero would be a call that was dropped. Every call
    // recorded by run is counted, the repeated ones with stray keys included.
    EXPECT_EQ(call->responder->count(), 1u) << call->invocation.command;
  }
}

// Covers what the sweep over all commands cannot: which argument is reported when several are
// wrong, and how present but unreadable values are worded.
TEST_F(CommandsInAHeadlessApp, ArgumentsAreReadInDeclarationOrderAndNamesExactly) {
  // Both arguments are unreadable, the first a number and the second a text. The error has to name
  // scenarios because it is declared before settings.
  EXPECT_THAT(run("detect_hotkey_conflicts_cmd", Value{{"scenarios", 3}, {"settings", "x"}}),
              HasSubstr("error invalid argument `scenarios` of command "
                        "`detect_hotkey_conflicts_cmd`: invalid type: integer `3`"));
  // The optional sessionId is present and readable, so reading goes on to source, which is
  // missing.
  EXPECT_EQ(run("advance_flow_hotkey", Value{{"sessionId", 4}}),
            "error " + argument_error("advance_flow_hotkey", "source",
                                      missing_key("advance_flow_hotkey", "source")));
  EXPECT_THAT(run("advance_flow_hotkey", Value{{"source", 1}}),
              HasSubstr("error invalid argument `source` of command `advance_flow_hotkey`: "
                        "invalid type: integer `1`"));
  // The optional sessionId may be left out altogether; with a readable source the command then
  // succeeds even though no flow is running.
  EXPECT_THAT(run("advance_flow_hotkey", Value{{"source", "recording"}}),
              ::testing::StartsWith("ok "));
  // "audio" is a valid ContentKind but not a ScenarioKind, so this also shows that each parameter
  // is read with its own set of variants.
  EXPECT_THAT(run("browse_flow_scenario", Value{{"direction", 1}, {"scenarioKind", "audio"}}),
              HasSubstr("invalid argument `scenarioKind` of command `browse_flow_scenario`: "
                        "unknown variant `audio`"));
  // days is a u32, so a negative number is refused while arguments are read and does not wrap
  // round to a huge number of days.
  EXPECT_THAT(run("history_retention_preview", Value{{"days", -1}}),
              HasSubstr("invalid argument `days` of command `history_retention_preview`"));

  // Near misses of real names: changed case, a trailing space and a mere prefix. None may be
  // matched loosely.
  for (const std::string name : {"Get_Flow_View", "GET_CONFIGURATION_SNAPSHOT", "history_Audio",
                                 "get_configuration_snapshot ", "get_flow"}) {
    // Made directly instead of through run, which waits for an answer: an unknown name gets none
    // from the dispatcher. It returns false and leaves the responder untouched, so that the caller
    // can report the unknown command.
    auto call = testing::make_call(name, Value::object(), "main", &app_);
    EXPECT_FALSE(dispatcher_.dispatch_command(call->invocation)) << name;
    EXPECT_EQ(call->responder->count(), 0u);
  }
}

TEST_F(CommandsInAHeadlessApp, TheConfigurationSnapshotIsTheStoredConfigurationWithTheVersion) {
  fs::create_directories(data_);
  // Only the language is stored. The scenarios checked at the end therefore do not come from this
  // file, and the command must supply them itself.
  parlix::testing::write_file(data_ / "settings.json", R"({"uiLanguage":"ru"})");
  const std::string answer = run("get_configuration_snapshot");
  ASSERT_THAT(answer, ::testing::StartsWith("ok "));
  // Cuts off the three characters of "ok " and parses with a type that keeps the keys in the order
  // of the text, because the check below compares that order too.
  const auto snapshot = json::OrderedValue::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("settings", "scenarios", "appVersion"));
  // Tied to the program's version, so this text has to change along with it.
  EXPECT_EQ(snapshot.at("appVersion"), "1.55.0");
  EXPECT_EQ(snapshot.at("settings").at("uiLanguage"), "ru");
  EXPECT_TRUE(snapshot.at("scenarios").is_array());
  EXPECT_FALSE(snapshot.at("scenarios").empty());
}

TEST_F(CommandsInAHeadlessApp, OnboardingIsDoneAsSoonAsTheFlagIsSet) {
  // The flag is process-wide, so the starting value is set here and not assumed; another test may
  // have changed it already.
  settings_store::ONBOARDING_DONE = false;
  EXPECT_EQ(run("is_onboarding_done_cmd"), "ok false");
  settings_store::ONBOARDING_DONE = true;
  EXPECT_EQ(run("is_onboarding_done_cmd"), "ok true");
}

// The same reader as the tray's "auto" language, so both agree on the user's language.
TEST_F(CommandsInAHeadlessApp, TheOsLocaleIsTheLanguageOfTheEnvironment) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // A null lang stands for an unset variable. LC_ALL and LC_MESSAGES are cleared above because
  // they take precedence over LANG and would hide the value under test.
  struct Case {
    const char* lang;
    std::string_view answer;
  };
  // An unset variable and the C and POSIX locales, with or without a character set, fall back to
  // English. Otherwise the language part alone is answered: ru_RU.UTF-8 gives ru and de_CH gives
  // de.
  for (const auto& [lang, answer] :
       {Case{nullptr, "ok \"en\""}, Case{"C", "ok \"en\""}, Case{"POSIX", "ok \"en\""},
        Case{"C.UTF-8", "ok \"en\""}, Case{"ru_RU.UTF-8", "ok \"ru\""},
        Case{"de_CH", "ok \"de\""}}) {
    SCOPED_TRACE(lang == nullptr ? "unset" : lang);
    // setenv must not be given a null value, so the unset case takes its own branch.
    if (lang == nullptr) {
      ::unsetenv("LANG");
    } else {
      ::setenv("LANG", lang, 1);
    }
    EXPECT_EQ(run("get_os_locale"), answer);
  }
  ::unsetenv("LANG");
}

// Taking the route also clears it: the answer is null before one is stored, the route once, then
// null again. A second settings window asking later would therefore not be sent to the same place.
TEST_F(CommandsInAHeadlessApp, APendingSettingsRouteIsHandedOutOnce) {
  EXPECT_EQ(run("take_settings_route"), "ok null");
  auto route = settings_route::new_route(
      state_, settings_route::SettingsRouteTarget::Provider("p1"), std::uint64_t{12});
  ASSERT_TRUE(settings_route::store_pending_route(state_.pending_settings_route, route));
  const std::string first = run("take_settings_route");
  // The whole answer is compared with the route's own writer, which proves that nothing is added
  // or lost on the way. The two checks after it look for literal fields, so a mistake in the
  // writer itself would still be noticed.
  EXPECT_EQ(first, "ok " + json::dump_compact(settings_route::write_settings_route(route)).value());
  EXPECT_THAT(first, HasSubstr(R"("recoverySessionId":12)"));
  EXPECT_THAT(first, HasSubstr(R"("providerId":"p1")"));
  EXPECT_EQ(run("take_settings_route"), "ok null");
}

TEST_F(CommandsInAHeadlessApp, TheSignInStatusWithoutTokensAndNoPrivacyPane) {
  // sso_status is left out of the sweep over all commands because it reads the secret store; here
  // it gets a session of its own, which must be up before the command runs.
  parlix::testing::SecretServiceSession keyring;
  ASSERT_TRUE(keyring.ok()) << keyring.error();
  // Without tokens the unknown fields are present as null, not left out, so the front end can rely
  // on all four keys.
  EXPECT_EQ(run("sso_status"),
            R"(ok {"connected":false,"accountId":null,"planType":null,"defaultModel":null})");

  // Nothing is started for a permission pane: an opener on PATH would record its call.
  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  for (const char* name : {"xdg-open", "open"}) {
    parlix::testing::write_file(bin / name,
                                "#!/bin/sh\ntouch '" + (tmp_.path() / "started").string() + "'\n");
    // The execute permission matters: without it the scripts could not be started, and a missing
    // marker would prove nothing.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // Copied into a string before PATH is changed, since the pointer from getenv may not survive
  // setenv and the old value is needed to restore it. The fake directory goes in front and the old
  // entries stay, so the scripts can still find touch.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // The command reports success although there is no pane to open; the missing marker below shows
  // that it really started nothing.
  EXPECT_EQ(run("open_permission_settings", {{"permission", "inputMonitoring"}}), "ok null");
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(fs::exists(tmp_.path() / "started"));
}

// The request shows no prompt: it answers what the trust check finds, whichever it is.
TEST_F(CommandsInAHeadlessApp, TheAccessibilityRequestAnswersTheTrustCheck) {
  // The backend is process-wide, so it is replaced for the length of the test and removed at the
  // end. Changing its trust between two calls shows that the answer is taken anew each time and
  // not remembered from the first.
  auto keyboard = std::make_shared<platform::keyboard::ScriptedBackend>();
  platform::keyboard::install_backend(keyboard);
  for (const bool trusted : {false, true}) {
    keyboard->set_trusted(trusted);
    EXPECT_EQ(run("request_accessibility_permission"), trusted ? "ok true" : "ok false");
  }
  platform::keyboard::install_backend(nullptr);
}

TEST_F(CommandsInAHeadlessApp, InstalledSpeechModelsAreListedWithTheirReceipts) {
  // The build tree ships the packed English model, as an installed program does: a fresh data
  // directory still lists it, without a receipt.
  const std::string packed = R"({"id":"pocketsphinx-en-us","path":")" +
                             std::string(PARLIX_DEFAULT_STT_MODEL_DIR) + R"("})";
  // Compared as a whole, so the packed model must be the single entry and must carry no
  // installedSha256 key, rather than one set to null.
  EXPECT_EQ(run("get_stt_downloaded_models_cmd"), "ok [" + packed + "]");
  const fs::path model = data_ / "stt" / "parakeet-ru";
  fs::create_directories(model);
  parlix::testing::write_file(model / "model.gguf", "");
  parlix::testing::write_file(model / ".parlix.sha256", std::string(64, 'a') + "\n");
  // A directory without a model file is not an installed model and must be missing from the list
  // below.
  fs::create_directories(data_ / "stt" / "empty");
  // The downloaded model comes before the packed one, and its receipt is answered without the
  // newline that ends the file.
  EXPECT_EQ(run("get_stt_downloaded_models_cmd"),
            R"(ok [{"id":"parakeet-ru","path":")" + model.string() + R"(","installedSha256":")" +
                std::string(64, 'a') + R"("},)" + packed + "]");
  // A downloaded model of the same id takes the packed one's place.
  const fs::path same = data_ / "stt" / "pocketsphinx-en-us";
  // Models are matched by directory name: this one has the packed model's id, so the packed path
  // must vanish from the list instead of the id appearing twice.
  fs::create_directories(same);
  parlix::testing::write_file(same / "model.gguf", "");
  EXPECT_THAT(run("get_stt_downloaded_models_cmd"),
              ::testing::Not(HasSubstr(PARLIX_DEFAULT_STT_MODEL_DIR)));

  // A data directory that cannot be made is the error's display text.
  parlix::testing::write_file(tmp_.path() / "file", "");
  ::setenv("XDG_DATA_HOME", (tmp_.path() / "file").c_str(), 1);
  // XDG_DATA_HOME now names a regular file, so no directory can be created below it and the
  // command has to pass the failure on instead of answering an empty list.
  EXPECT_THAT(run("get_stt_downloaded_models_cmd"), ::testing::StartsWith("error Internal: "));
}

TEST_F(CommandsInAHeadlessApp, DownloadsAreListedByKeyAndCancelledByKindAndId) {
  // The three keys are chosen to be easily confused. "llm:m1" is language model m1, "m1" is a
  // speech model with the same id, and "llmx" is a speech model too, because only the prefix with
  // its colon marks a language model. The guards stay in scope since their contexts are read
  // below.
  auto speech = *download::ActiveDownloadGuard::start(state_, "llmx");
  auto language = *download::ActiveDownloadGuard::start(state_, "llm:m1");
  auto plain = *download::ActiveDownloadGuard::start(state_, "m1");
  const std::string listed = run("get_active_downloads_cmd");
  EXPECT_THAT(listed, HasSubstr(R"({"progress":null,"kind":"llm","modelId":"m1"})"));
  EXPECT_THAT(listed, HasSubstr(R"({"progress":null,"kind":"stt","modelId":"llmx"})"));
  EXPECT_THAT(listed, HasSubstr(R"({"progress":null,"kind":"stt","modelId":"m1"})"));
  // Cancels the speech download m1 and must leave language model m1 running, which shows that kind
  // and id together select the download.
  EXPECT_EQ(run("cancel_stt_download_cmd", Value{{"modelId", "m1"}}), "ok null");
  EXPECT_TRUE(plain.context().is_cancelled());
  EXPECT_FALSE(language.context().is_cancelled());
  // An id with no running download gets the same null answer, so a cancel that arrives after the
  // download has ended is not an error for the front end.
  EXPECT_EQ(run("cancel_llm_download_cmd", Value{{"modelId", "unknown"}}), "ok null");
  EXPECT_EQ(run("cancel_llm_download_cmd", Value{{"modelId", "m1"}}), "ok null");
  EXPECT_TRUE(language.context().is_cancelled());
  // Still running after all three cancels: neither the unknown id nor the llm prefix match on m1
  // may touch it.
  EXPECT_FALSE(speech.context().is_cancelled());
}

TEST_F(CommandsInAHeadlessApp, ModelChecksAndTheFolderKindAreReadAndAnsweredOffTheCallersThread) {
  testing::Call* call = nullptr;
  // Empty settings select no speech model, so the refusal comes from the command itself after its
  // arguments were read. The call is kept to see which thread answered.
  EXPECT_EQ(run("test_stt_model", Value{{"settings", Value::object()}}, &call),
            R"(error {"code":"scenario.unavailable","fallback":"Модель распознавания речи не )"
            R"(настроена. Откройте Settings → Models."})");
  // The front end lists this command as synchronous, but it is one of kRunAsTasks, so its answer
  // must come from a worker thread and not from the thread that dispatched it.
  EXPECT_NE(call->responder->thread(), std::this_thread::get_id());
  // No worker beside the test program: the validation's own failure, as the speech error.
  EXPECT_THAT(run("validate_stt_model_path_cmd", Value{{"modelPath", "/nowhere"}}),
              ::testing::StartsWith("error Speech-to-text: "));
  // The kind is refused while arguments are read, before any folder could be opened, and the
  // message lists the accepted variants.
  EXPECT_THAT(run("open_models_dir_cmd", Value{{"kind", "models"}}),
              HasSubstr("error invalid argument `kind` of command `open_models_dir_cmd`: unknown "
                        "variant `models`, expected `stt` or `llm`"));
}

}  // namespace command_table_test
}  // namespace parlix::commands
