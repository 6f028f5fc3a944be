/*
 * Runs commands that arrive by name with a JSON or raw-byte payload and sends their answers back.
 * Dispatcher looks the name up in its CommandTable, runs a synchronous command at once or spawns
 * an asynchronous one as a task, and passes the resulting detail::Reply to the call's responder.
 * On the way in, the readers in arg take values out of CallArgs and report failures as error
 * texts, not exceptions. On the way out, JSON replies already hold serialized text, which arrays
 * and objects join. Copies of a Dispatcher and its queued tasks share one const core.
 */
#include "commands/dispatch.hpp"

#include <charconv>
#include <exception>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "platform/shell/invoke.hpp"
#include "runtime/runtime.hpp"

namespace parlix::commands {

namespace {

constexpr std::string_view kTarget = "parlix_lib::commands::dispatch";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kChannelExpected = "a channel reference \"__CHANNEL__:<id>\"";

// Names in these texts may come straight from the page; the answer must stay valid JSON.
std::string safe(std::string_view text) { return json::utf8_lossy(text); }

// The whole text has to match: "__CHANNEL__:7" gives 7, while "__CHANNEL__:" has no digits,
// "__CHANNEL__:7x" leaves an unread character and "__CHANNEL__:4294967296" does not fit 32 bits,
// so these answer nullopt. A minus sign is refused as well, since from_chars does not accept one
// for an unsigned type.
std::optional<std::uint32_t> channel_id(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty()) return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

shell::Answer to_answer(detail::Reply reply) {
  switch (reply.kind) {
    case detail::Reply::Kind::Json:
      return shell::AnswerJson{std::move(reply.text)};
    case detail::Reply::Kind::Bytes:
      return shell::AnswerBytes{std::move(reply.bytes)};
    case detail::Reply::Kind::Error:
      break;
  }
  return shell::AnswerError{json::Value(std::move(reply.text))};
}

// An exception from the responder ends here with a log line. Passed on, it would leave
// dispatch_command after a synchronous command, or the task of an asynchronous one.
void respond(const std::shared_ptr<shell::Responder>& responder, detail::Reply reply) {
  if (!responder) return;
  try {
    responder->respond(to_answer(std::move(reply)));
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kTarget, "answering a call failed: {}", e.what());
  } catch (...) {
    PARLIX_LOG_ERROR(kTarget, "answering a call failed");
  }
}

// Whatever a command throws becomes an error reply, so the caller still gets an answer. The second
// handler is for thrown values that do not derive from std::exception and have no what() to quote.
detail::Reply run_guarded(std::string_view name, const detail::Run& run, const CallArgs& args) {
  try {
    return run(args);
  } catch (const std::exception& e) {
    PARLIX_LOG_ERROR(kTarget, "command `{}` threw: {}", name, e.what());
    return detail::reply_error(command_failed(name, e.what()));
  } catch (...) {
    PARLIX_LOG_ERROR(kTarget, "command `{}` threw", name);
    return detail::reply_error(command_failed(name, "unknown exception"));
  }
}

template <class V>
detail::Reply dump(const V& value) {
  // A value the writer cannot serialize turns into an error reply with the writer's message.
  auto text = json::dump_compact(value);
  if (!text) return detail::reply_error(std::move(text.error().message));
  return {detail::Reply::Kind::Json, std::move(*text), {}};
}

}  // namespace

// ---- Error texts ------------------------------------------------------------------------

std::string command_not_found(std::string_view command) {
  return fmt::format("command `{}` not found", safe(command));
}

std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view message) {
  return fmt::format("invalid argument `{}` of command `{}`: {}", safe(key), safe(command),
                     safe(message));
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command `{}` is missing the required key `{}`", safe(command), safe(key));
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command `{}` expected a JSON value for key `{}`, but the call sent raw bytes",
                     safe(command), safe(key));
}

std::string not_an_object(std::string_view command, std::string_view key) {
  return fmt::format(
      "command `{}` expected its arguments as a JSON object holding key `{}`, but got another "
      "value",
      safe(command), safe(key));
}

std::string unmanaged_state(std::string_view command, std::string_view parameter) {
  return fmt::format("command `{}` takes `{}`, which the application does not provide",
                     safe(command), safe(parameter));
}

std::string command_failed(std::string_view command, std::string_view what) {
  return fmt::format("command `{}` failed: {}", safe(command), safe(what));
}

std::string runtime_unavailable(std::string_view command) {
  return fmt::format("command `{}` was not run: the application is shutting down", safe(command));
}

std::string not_available(std::string_view command) {
  return fmt::format("command `{}` is not available yet", safe(command));
}

// ---- Signatures ---------------------------------------------------------------------------

std::string describe(const ParamInfo& param) {
  // App, state and window are shown by name alone, without a type. Payload and Channel go on to
  // the longer form, such as "id: string, opt." for an optional one.
  switch (param.kind) {
    case ParamKind::App:
    case ParamKind::State:
    case ParamKind::Window:
      return param.key;
    case ParamKind::Payload:
    case ParamKind::Channel:
      break;
  }
  return fmt::format("{}: {}{}", param.key, param.type, param.optional ? ", opt." : "");
}

// Builds one line, for example "async (app; id: string, opt.) -> json". The separator is "; "
// because the text of an optional parameter already holds a comma.
std::string describe(const Signature& signature) {
  std::string params;
  for (const auto& param : signature.params) {
    if (!params.empty()) params += "; ";
    params += describe(param);
  }
  return fmt::format("{} ({}) -> {}", signature.form == Form::Sync ? "sync" : "async", params,
                     signature.answer == AnswerKind::Bytes ? "bytes" : "json");
}

// ---- CallArgs -----------------------------------------------------------------------------

std::string_view CallArgs::command() const { return call_.command; }

const std::string& CallArgs::window() const { return call_.window; }

shell::App* CallArgs::app() const { return call_.app; }

// Has three outcomes. An error text means the payload cannot hold keys, a null pointer means the
// key was not sent, and another pointer leads to the value, which may itself be JSON null. Absence
// is no error here, so the caller decides whether the key is required. The pointer goes into the
// call's payload and is valid no longer than that.
std::expected<const json::Value*, std::string> CallArgs::value(std::string_view key) const {
  // Raw bytes are ruled out first, because std::get<json::Value> below would throw on them.
  if (std::holds_alternative<shell::Bytes>(call_.payload)) {
    return std::unexpected(argument_error(command(), key, bytes_payload(command(), key)));
  }
  const json::Value& args = std::get<json::Value>(call_.payload);
  if (args.is_null()) return nullptr;
  if (!args.is_object()) {
    return std::unexpected(argument_error(command(), key, not_an_object(command(), key)));
  }
  const auto it = args.find(std::string(key));
  if (it == args.end()) return nullptr;
  return &*it;
}

std::expected<std::shared_ptr<shell::Channel>, std::string> CallArgs::channel(
    std::string_view key) const {
  auto found = value(key);
  if (!found) return std::unexpected(std::move(found.error()));
  // Unlike in value(), a missing key is an error: this reader treats the channel as required. An
  // explicit null gets past this check and fails the string check.
  if (*found == nullptr) {
    return std::unexpected(argument_error(command(), key, missing_key(command(), key)));
  }
  const json::Value& v = **found;
  if (!v.is_string()) {
    return std::unexpected(argument_error(
        command(), key, json::invalid_type(json::describe(v), kChannelExpected).message));
  }
  const auto id = channel_id(v.get_ref<const std::string&>());
  if (!id) {
    return std::unexpected(argument_error(
        command(), key, json::invalid_value(json::describe(v), kChannelExpected).message));
  }
  std::shared_ptr<shell::Channel> channel;
  // Without an open_channel function the pointer stays null, and the call fails like one whose
  // channel could not be opened.
  if (call_.open_channel) channel = call_.open_channel(*id);
  if (!channel) {
    return std::unexpected(
        argument_error(command(), key, fmt::format("channel {} cannot be opened", *id)));
  }
  return channel;
}

// ---- Parameter readers --------------------------------------------------------------------

namespace arg {

std::expected<std::reference_wrapper<shell::App>, std::string> AppParam::read(
    const CallArgs& call) const {
  // A missing app is reported as an error text, so no reference is made from a null pointer;
  // StateParam does the same for the state.
  if (call.app() == nullptr) return std::unexpected(unmanaged_state(call.command(), "app"));
  return std::ref(*call.app());
}

std::expected<std::reference_wrapper<app_state::AppState>, std::string> StateParam::read(
    const CallArgs& call) const {
  if (call.state() == nullptr) return std::unexpected(unmanaged_state(call.command(), "state"));
  return std::ref(*call.state());
}

std::expected<CallingWindow, std::string> WindowParam::read(const CallArgs& call) const {
  // Does not check the app pointer, so the CallingWindow may hold a null one.
  return CallingWindow{call.window(), call.app()};
}

std::expected<std::reference_wrapper<runtime::Runtime>, std::string> RuntimeParam::read(
    const CallArgs& call) const {
  return std::ref(call.runtime());
}

std::expected<std::shared_ptr<shell::Channel>, std::string> ChannelParam::read(
    const CallArgs& call) const {
  return call.channel(key);
}

// Checks the outer shape and returns the value unchanged; fields and elements are not looked at. A
// Record may come as an object or an array, an Enumeration as a bare string or an object, so {}
// passes for both, while a number is refused by all three shapes.
json::Result<json::Value> PendingReader::operator()(const json::Value& v) const {
  switch (shape) {
    case Shape::Record:
      if (v.is_object() || v.is_array()) return v;
      return std::unexpected(json::invalid_type(json::describe(v), "struct " + type));
    case Shape::Enumeration:
      if (v.is_string() || v.is_object()) return v;
      return std::unexpected(json::invalid_type(json::describe(v), "string or map"));
    case Shape::List:
      if (v.is_array()) return v;
      return std::unexpected(json::invalid_type(json::describe(v), "a sequence"));
  }
  return v;
}

}  // namespace arg

// ---- Answers ------------------------------------------------------------------------------

namespace detail {

Reply reply_null() { return {Reply::Kind::Json, "null", {}}; }

Reply reply_error(std::string text) {
  return {Reply::Kind::Error, json::is_utf8(text) ? std::move(text) : json::utf8_lossy(text), {}};
}

Reply reply_bytes(std::vector<std::uint8_t> bytes) {
  return {Reply::Kind::Bytes, {}, std::move(bytes)};
}

Reply reply_json(const json::Value& value) { return dump(value); }
Reply reply_json(const json::OrderedValue& value) { return dump(value); }
Reply reply_bool(bool value) { return {Reply::Kind::Json, value ? "true" : "false", {}}; }
Reply reply_text(std::string_view value) { return dump(json::Value(std::string(value))); }
// The digits are JSON text already, so no writer is needed and the full 64-bit range is kept
// exactly.
Reply reply_signed(std::int64_t value) { return {Reply::Kind::Json, std::to_string(value), {}}; }
Reply reply_unsigned(std::uint64_t value) { return {Reply::Kind::Json, std::to_string(value), {}}; }
Reply reply_f32(float value) { return dump(json::f32_value(value)); }
Reply reply_f64(double value) { return dump(json::f64_value(value)); }

// Joins texts that are JSON already: "1" and "null" become "[1,null]", and no items give "[]". The
// first error item becomes the whole answer, so the caller does not receive half a list. A bytes
// item is refused because it has no JSON text to join.
Reply reply_array(std::vector<Reply> items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == Reply::Kind::Error) return std::move(items[i]);
    if (items[i].kind == Reply::Kind::Bytes) {
      return reply_error("raw bytes cannot be part of a JSON answer");
    }
    if (i > 0) text += ',';
    text += items[i].text;
  }
  text += ']';
  return {Reply::Kind::Json, std::move(text), {}};
}

Reply reply_object(std::vector<std::pair<std::string, Reply>> members) {
  std::string text = "{";
  bool first = true;
  for (auto& [key, value] : members) {
    if (value.kind == Reply::Kind::Error) return std::move(value);
    if (value.kind == Reply::Kind::Bytes) {
      return reply_error("raw bytes cannot be part of a JSON answer");
    }
    // The key goes through the JSON writer so that quotes and control characters in it are
    // escaped. Keys are not compared with each other: one that occurs twice is written twice.
    Reply quoted = reply_text(key);
    if (quoted.kind == Reply::Kind::Error) return quoted;
    if (!first) text += ',';
    first = false;
    text += quoted.text;
    text += ':';
    text += value.text;
  }
  text += '}';
  return {Reply::Kind::Json, std::move(text), {}};
}

}  // namespace detail

// ---- CommandTable -------------------------------------------------------------------------

bool CommandTable::add(std::string name, Signature signature, detail::Run run) {
  // Has to come before the insertions: emplace would keep the old index entry anyway, but
  // push_back would add a second command that no lookup can reach.
  if (index_.contains(name)) {
    PARLIX_LOG_ERROR(kTarget, "command `{}` registered twice; the first one stays", name);
    return false;
  }
  // The size before push_back is the position the new command gets, so these two steps must stay
  // in this order. The name is copied here because the next statement moves it.
  index_.emplace(name, commands_.size());
  commands_.push_back(Command{std::move(name), std::move(signature),
                              std::make_shared<const detail::Run>(std::move(run))});
  return true;
}

// The pointer goes into commands_ and is not to be kept across a later add(), which appends to
// that container.
const CommandTable::Command* CommandTable::find(std::string_view name) const {
  const auto it = index_.find(name);
  return it == index_.end() ? nullptr : &commands_[it->second];
}

std::optional<Form> CommandTable::form_of(std::string_view name) const {
  const Command* command = find(name);
  if (command == nullptr) return std::nullopt;
  return command->signature.form;
}

std::optional<Signature> CommandTable::signature(std::string_view name) const {
  const Command* command = find(name);
  if (command == nullptr) return std::nullopt;
  return command->signature;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> names;
  names.reserve(commands_.size());
  for (const auto& command : commands_) names.push_back(command.name);
  return names;
}

// ---- Dispatcher ---------------------------------------------------------------------------

struct Dispatcher::Core {
  CommandTable table;
  // Held without ownership, so the runtime and the state have to outlive the dispatcher's copies
  // and the tasks that use them.
  runtime::Runtime& runtime;
  app_state::AppState* state;
};

Dispatcher::Dispatcher(CommandTable table, runtime::Runtime& runtime, app_state::AppState* state)
    : core_(std::make_shared<const Core>(Core{std::move(table), runtime, state})) {}

const CommandTable& Dispatcher::table() const { return core_->table; }

// Answers false for an unknown name and leaves the call untouched, so the caller can still deal
// with it. True means the call was taken over; after an asynchronous command it may not have been
// answered yet.
bool Dispatcher::dispatch_command(shell::Invocation& call) const {
  const CommandTable::Command* command = core_->table.find(call.command);
  if (command == nullptr) return false;

  if (command->signature.form == Form::Sync) {
    const CallArgs args(call, core_->state, core_->runtime);
    respond(call.responder, run_guarded(command->name, *command->run, args));
    return true;
  }

  // The task owns the call from here on; the copy of the responder answers only when the
  // runtime refuses the task, which then never runs.
  std::shared_ptr<shell::Responder> responder = call.responder;
  try {
    auto task = core_->runtime.spawn(
        [core = core_, run = command->run, name = command->name, call = std::move(call)] {
          // The captures carry what the task needs after dispatch_command has returned: the shared
          // core and run function, a copy of the name and the call itself. The call has been moved
          // from, so the code after spawn must not read it; command points into the table and
          // remains usable.
          const CallArgs args(call, core->state, core->runtime);
          respond(call.responder, run_guarded(name, *run, args));
        });
    // A finished task may simply have run already; it has then answered, and a second answer must
    // not follow. Only a join error of kind Cancelled leads to the shutdown text.
    if (task.is_finished()) {
      auto joined = task.join();
      if (!joined && joined.error().kind == runtime::JoinError::Kind::Cancelled) {
        respond(responder, detail::reply_error(runtime_unavailable(command->name)));
      }
    }
  } catch (const std::exception& e) {
    // Only memory exhaustion while queueing the task gets here.
    PARLIX_LOG_ERROR(kTarget, "command `{}` could not be queued: {}", command->name, e.what());
    respond(responder, detail::reply_error(command_failed(command->name, e.what())));
  }
  return true;
}

std::function<bool(shell::Invocation&)> Dispatcher::invoke_handler() const {
  // The handler keeps its own copy of the dispatcher, which shares the core, so it stays usable
  // after the original is gone.
  return [self = *this](shell::Invocation& call) { return self.dispatch_command(call); };
}

}  // namespace parlix::commands
