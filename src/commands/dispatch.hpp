#pragma once

// The command dispatcher: every call a window makes reaches the program here. A command table
// names each command, says whether it runs inside the dispatch call (sync) or as a task on the
// runtime (async), and lists its parameters in declaration order; the dispatcher reads them,
// stops at the first that cannot be read, calls the handler and answers the call exactly once.
//
//   CommandTable table;
//   table.add_sync("round_window_corners",
//                  [](CallingWindow window, double radius) -> std::expected<void, std::string> {
//                    ...
//                  },
//                  arg::window(), arg::required<double>("radius"));
//   table.add_async("history_entry", history_entry,
//                   arg::state(), arg::required<std::string>("entryId"));
//   table.add_sync("detect_hotkey_conflicts_cmd", detect,
//                  arg::required("scenarios", "list of Scenario", &scenarios::read_scenarios));
//   Dispatcher dispatcher(std::move(table), runtime, &state);
//   ... dispatcher.invoke_handler() is the shell's InvokeHandler ...
//
// Handlers are called as const function objects, on the calling thread (sync) or a runtime
// worker (async); an async body does its blocking work on runtime.spawn_blocking and joins it
// (arg::runtime() hands it the runtime).
//
// A handler returns what it answers: nothing (null), a value, or std::expected<value,
// std::string> whose error is the text the call is rejected with, unchanged. Values:
// json::Value / json::OrderedValue (a record's writer), a type with `to_json(const T&)` found by
// argument lookup returning one of those, bool, integers, float, double, text, std::optional
// (null when empty), std::vector and std::map<std::string, …> of values, and shell::Bytes
// (std::vector<std::uint8_t>) for a raw-bytes answer.
//
// Every parameter reader describes itself (kind, key, type name, optionality), so the table
// knows each command's signature: its form, the parameters the front end sees in declaration
// order and whether it answers JSON or raw bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace parlix::shell {
class App;
class Channel;
struct Invocation;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::commands {

// ---- The shell's own error texts --------------------------------------------------------
// To the front end these are plain error texts. All of them are made here.

// Answered by the shell when dispatch_command returns false.
std::string command_not_found(std::string_view command);
// "invalid argument `key` of command `command`: <message>"
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view message);
// The message of argument_error for a key the call did not send (or sent as null where the
// reader does not take null).
std::string missing_key(std::string_view command, std::string_view key);
// The message of argument_error when the call carried raw bytes instead of an argument object.
std::string bytes_payload(std::string_view command, std::string_view key);
// The message of argument_error when the argument payload is not a JSON object.
std::string not_an_object(std::string_view command, std::string_view key);
// An injected parameter (`state`, `app`) that this dispatcher was not given.
std::string unmanaged_state(std::string_view command, std::string_view parameter);
// A handler that threw instead of returning its error.
std::string command_failed(std::string_view command, std::string_view what);
// An asynchronous call the runtime refused because the program is shutting down.
std::string runtime_unavailable(std::string_view command);
// The answer of a command whose operation has not landed yet: "command `<name>` is not
// available yet".
std::string not_available(std::string_view command);

// ---- Signatures ---------------------------------------------------------------------------

enum class ParamKind {
  // Injected, never sent by the front end.
  App,
  State,
  Window,
  // A key of the argument object.
  Payload,
  // A key of the argument object naming a per-call channel.
  Channel,
};

// One parameter as the front end sees it. `key` is "app", "state" or "window" for the injected
// kinds, which have no type.
struct ParamInfo {
  ParamKind kind = ParamKind::Payload;
  std::string key;
  // "text", "u64", "u32", "i32", "f64", "bool", "list of …", a record or enumeration name, or
  // "channel of <message>".
  std::string type;
  bool optional = false;

  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// "app"; "entryId: text"; "sessionId: u64, opt."; "onFrame: channel of MicDiagnosticFrame".
std::string describe(const ParamInfo& param);

enum class AnswerKind {
  Json,
  // Raw bytes, not JSON.
  Bytes,
};

// ---- One call, as parameter readers see it ----------------------------------------------

// The calling window, injected by arg::window().
struct CallingWindow {
  std::string label;
  // The shell that holds it; null in a call without one.
  shell::App* app = nullptr;
};

// What the parameter readers read from. Lives for one call, on the thread that reads.
class CallArgs {
 public:
  CallArgs(const shell::Invocation& call, app_state::AppState* state, runtime::Runtime& runtime)
      : call_(call), state_(state), runtime_(runtime) {}

  std::string_view command() const;
  const std::string& window() const;
  shell::App* app() const;
  app_state::AppState* state() const { return state_; }
  runtime::Runtime& runtime() const { return runtime_; }

  // The value under `key`, nullptr when the key is missing. Fails with the whole argument
  // error when the payload is raw bytes or not an object; a null payload has no keys.
  std::expected<const json::Value*, std::string> value(std::string_view key) const;
  // Opens the channel the value under `key` names ("__CHANNEL__:<id>").
  std::expected<std::shared_ptr<shell::Channel>, std::string> channel(std::string_view key) const;

 private:
  const shell::Invocation& call_;
  app_state::AppState* state_;
  runtime::Runtime& runtime_;
};

// ---- Parameter readers ------------------------------------------------------------------

namespace detail {

template <class E>
std::string reader_message(const E& error) {
  if constexpr (requires { error.message; }) {
    return std::string(error.message);
  } else {
    return std::string(error);
  }
}

template <class F>
using reader_value_t =
    typename std::remove_cvref_t<std::invoke_result_t<const F&, const json::Value&>>::value_type;

// The name a signature gives a type the default reader reads.
template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (json::detail::is_integer_v<T>) {
    return std::string(json::detail::integer_name<T>());
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (json::detail::is_optional<T>::value) {
    return "optional " + type_name<typename T::value_type>();
  } else if constexpr (json::detail::is_vector<T>::value) {
    return "list of " + type_name<typename T::value_type>();
  } else if constexpr (json::detail::is_string_map<T>::value) {
    return "map of " + type_name<typename T::mapped_type>();
  } else {
    static_assert(json::detail::always_false<T>, "name the type of a record reader");
  }
}

}  // namespace detail

namespace arg {

// The application handle (`app`): shell::App&.
struct AppParam {
  std::expected<std::reference_wrapper<shell::App>, std::string> read(const CallArgs& call) const;
  std::optional<ParamInfo> describe() const { return ParamInfo{ParamKind::App, "app", "", false}; }
};

// The one AppState (`state`): app_state::AppState&.
struct StateParam {
  std::expected<std::reference_wrapper<app_state::AppState>, std::string> read(
      const CallArgs& call) const;
  std::optional<ParamInfo> describe() const {
    return ParamInfo{ParamKind::State, "state", "", false};
  }
};

// The calling window (`window`): CallingWindow.
struct WindowParam {
  std::expected<CallingWindow, std::string> read(const CallArgs& call) const;
  std::optional<ParamInfo> describe() const {
    return ParamInfo{ParamKind::Window, "window", "", false};
  }
};

// The runtime the dispatcher runs on: runtime::Runtime&, for the blocking pool of async bodies.
// Our own plumbing: no part of the signature.
struct RuntimeParam {
  std::expected<std::reference_wrapper<runtime::Runtime>, std::string> read(
      const CallArgs& call) const;
  std::optional<ParamInfo> describe() const { return std::nullopt; }
};

// A per-call channel: std::shared_ptr<shell::Channel>, never null. `message` names the record
// the command sends on it.
struct ChannelParam {
  std::string key;
  std::string message;
  std::expected<std::shared_ptr<shell::Channel>, std::string> read(const CallArgs& call) const;
  std::optional<ParamInfo> describe() const {
    return ParamInfo{ParamKind::Channel, key, "channel of " + message, false};
  }
};

// A payload argument that must be present: T, read by `reader` (const json::Value& ->
// std::expected<T, json::Error>). A null value is given to the reader, which refuses it with
// its own message unless T takes null. `type` names T in the signature.
template <class Reader>
struct RequiredParam {
  using value_type = detail::reader_value_t<Reader>;

  std::string key;
  std::string type;
  Reader reader;

  std::expected<value_type, std::string> read(const CallArgs& call) const {
    auto found = call.value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr) {
      return std::unexpected(argument_error(call.command(), key, missing_key(call.command(), key)));
    }
    auto value = reader(**found);
    if (!value) {
      return std::unexpected(
          argument_error(call.command(), key, detail::reader_message(value.error())));
    }
    return std::move(*value);
  }
  std::optional<ParamInfo> describe() const {
    return ParamInfo{ParamKind::Payload, key, type, false};
  }
};

// A payload argument that may be left out: std::optional<T>, empty when the key is missing or
// its value is null; a present value of the wrong type is an error.
template <class Reader>
struct OptionalParam {
  using value_type = std::optional<detail::reader_value_t<Reader>>;

  std::string key;
  std::string type;
  Reader reader;

  std::expected<value_type, std::string> read(const CallArgs& call) const {
    auto found = call.value(key);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found == nullptr || json::detail::is_null(**found)) return value_type();
    auto value = reader(**found);
    if (!value) {
      return std::unexpected(
          argument_error(call.command(), key, detail::reader_message(value.error())));
    }
    return value_type(std::move(*value));
  }
  std::optional<ParamInfo> describe() const {
    return ParamInfo{ParamKind::Payload, key, type, true};
  }
};

// The stand-in reader of a record or enumeration whose own reader has not landed yet: it checks
// only the JSON kind and hands the value on, so the command keeps its signature until the
// record's reader replaces this one.
struct PendingReader {
  enum class Shape {
    // An object, or the array of a record's positional form ("expected struct <name>").
    Record,
    // A string, or an object of one member, as tagged enumerations are written ("expected
    // string or map").
    Enumeration,
    // An array ("expected a sequence").
    List,
  };
  std::string type;
  Shape shape = Shape::Record;

  json::Result<json::Value> operator()(const json::Value& v) const;
};

inline PendingReader pending_record(std::string type) {
  return {std::move(type), PendingReader::Shape::Record};
}
inline PendingReader pending_enumeration(std::string type) {
  return {std::move(type), PendingReader::Shape::Enumeration};
}
// `item` names the element type: pending_list("SettingDiff") reads a "list of SettingDiff".
inline PendingReader pending_list(std::string_view item) {
  return {"list of " + std::string(item), PendingReader::Shape::List};
}

inline AppParam app() { return {}; }
inline StateParam state() { return {}; }
inline WindowParam window() { return {}; }
inline RuntimeParam runtime() { return {}; }
inline ChannelParam channel(std::string key, std::string message) {
  return {std::move(key), std::move(message)};
}

// By the default reader of T (text, bool, sized integers, float, double, and optionals,
// vectors and maps of them); by a named reader of a record or enumeration; or by a stand-in
// reader, which names its type itself.
template <class T>
auto required(std::string key) {
  return RequiredParam<json::Result<T> (*)(const json::Value&)>{
      std::move(key), detail::type_name<T>(), &json::read<T>};
}
template <class Reader>
auto required(std::string key, std::string type, Reader reader) {
  return RequiredParam<Reader>{std::move(key), std::move(type), std::move(reader)};
}
// A template only so that the parameter is made where JSON values are complete types.
template <std::same_as<PendingReader> Reader>
auto required(std::string key, Reader reader) {
  std::string type = reader.type;
  return RequiredParam<Reader>{std::move(key), std::move(type), std::move(reader)};
}
template <class T>
auto optional(std::string key) {
  return OptionalParam<json::Result<T> (*)(const json::Value&)>{
      std::move(key), detail::type_name<T>(), &json::read<T>};
}
template <class Reader>
auto optional(std::string key, std::string type, Reader reader) {
  return OptionalParam<Reader>{std::move(key), std::move(type), std::move(reader)};
}
// A template only so that the parameter is made where JSON values are complete types.
template <std::same_as<PendingReader> Reader>
auto optional(std::string key, Reader reader) {
  std::string type = reader.type;
  return OptionalParam<Reader>{std::move(key), std::move(type), std::move(reader)};
}

}  // namespace arg

// ---- Answers ------------------------------------------------------------------------------

namespace detail {

// An answer before it reaches the shell: a JSON text, raw bytes, or an error text (always sent
// as a JSON string).
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;
  std::vector<std::uint8_t> bytes;
};

Reply reply_null();
Reply reply_error(std::string text);
Reply reply_bytes(std::vector<std::uint8_t> bytes);
Reply reply_json(const json::Value& value);
Reply reply_json(const json::OrderedValue& value);
Reply reply_bool(bool value);
Reply reply_text(std::string_view value);
Reply reply_signed(std::int64_t value);
Reply reply_unsigned(std::uint64_t value);
Reply reply_f32(float value);
Reply reply_f64(double value);
// Element or member answers, already JSON, joined into an array or object; the first error
// wins.
Reply reply_array(std::vector<Reply> items);
Reply reply_object(std::vector<std::pair<std::string, Reply>> members);

template <class T>
inline constexpr bool is_expected_v = false;
template <class T, class E>
inline constexpr bool is_expected_v<std::expected<T, E>> = true;

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_string_map_v = false;
template <class T, class C, class A>
inline constexpr bool is_string_map_v<std::map<std::string, T, C, A>> = true;

template <class T>
concept HasToJson = requires(const T& value) {
  {to_json(value)};
};

template <class T>
Reply to_reply(T&& result) {
  using R = std::remove_cvref_t<T>;
  if constexpr (is_expected_v<R>) {
    if (!result) return reply_error(std::string(std::move(result.error())));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return reply_null();
    } else {
      return to_reply(std::move(*result));
    }
  } else if constexpr (std::is_same_v<R, std::nullopt_t>) {
    return reply_null();
  } else if constexpr (is_optional_v<R>) {
    if (!result) return reply_null();
    return to_reply(std::move(*result));
  } else if constexpr (std::is_same_v<R, json::Value> || std::is_same_v<R, json::OrderedValue>) {
    return reply_json(result);
  } else if constexpr (std::is_same_v<R, bool>) {
    return reply_bool(result);
  } else if constexpr (std::is_convertible_v<const R&, std::string_view>) {
    return reply_text(std::string_view(result));
  } else if constexpr (std::is_same_v<R, std::vector<std::uint8_t>>) {
    return reply_bytes(std::forward<T>(result));
  } else if constexpr (std::is_integral_v<R> && std::is_signed_v<R>) {
    return reply_signed(result);
  } else if constexpr (std::is_integral_v<R>) {
    return reply_unsigned(result);
  } else if constexpr (std::is_same_v<R, float>) {
    return reply_f32(result);
  } else if constexpr (std::is_same_v<R, double>) {
    return reply_f64(result);
  } else if constexpr (is_vector_v<R>) {
    std::vector<Reply> items;
    items.reserve(result.size());
    for (auto& item : result) items.push_back(to_reply(std::move(item)));
    return reply_array(std::move(items));
  } else if constexpr (is_string_map_v<R>) {
    std::vector<std::pair<std::string, Reply>> members;
    for (auto& [key, value] : result) members.emplace_back(key, to_reply(std::move(value)));
    return reply_object(std::move(members));
  } else if constexpr (HasToJson<R>) {
    return reply_json(to_json(std::as_const(result)));
  } else {
    static_assert(json::detail::always_false<R>, "a command cannot answer with this type");
  }
}

using Run = std::function<Reply(const CallArgs&)>;

template <class P>
using param_value_t = typename std::remove_cvref_t<decltype(std::declval<const P&>().read(
    std::declval<const CallArgs&>()))>::value_type;

// What the front end receives from a handler that returns R.
template <class R>
constexpr AnswerKind answer_kind() {
  if constexpr (is_expected_v<R>) {
    if constexpr (std::is_void_v<typename R::value_type>) {
      return AnswerKind::Json;
    } else {
      return answer_kind<typename R::value_type>();
    }
  } else if constexpr (is_optional_v<R>) {
    return answer_kind<typename R::value_type>();
  } else if constexpr (std::is_same_v<R, std::vector<std::uint8_t>>) {
    return AnswerKind::Bytes;
  } else {
    return AnswerKind::Json;
  }
}

template <class F, class... Params>
constexpr AnswerKind answer_kind_of() {
  return answer_kind<
      std::remove_cvref_t<std::invoke_result_t<const F&, param_value_t<Params>&&...>>>();
}

template <class... Params>
std::vector<ParamInfo> describe_params(const Params&... params) {
  std::vector<ParamInfo> out;
  (
      [&] {
        if (auto info = params.describe()) out.push_back(std::move(*info));
      }(),
      ...);
  return out;
}

// Reads every parameter in order, stopping at the first that fails, then calls the handler.
template <class F, class... Params>
Run make_run(F handler, Params... params) {
  return [handler = std::move(handler),
          params = std::make_tuple(std::move(params)...)](const CallArgs& call) -> Reply {
    return std::apply(
        [&](const auto&... param) -> Reply {
          std::tuple<std::optional<
              typename std::remove_cvref_t<decltype(param.read(call))>::value_type>...>
              values;
          std::string failure;
          bool ok = true;
          auto read_one = [&](const auto& p, auto& slot) {
            auto value = p.read(call);
            if (!value) {
              failure = std::move(value.error());
              return false;
            }
            slot.emplace(std::move(*value));
            return true;
          };
          std::apply([&](auto&... slot) { ok = (read_one(param, slot) && ...); }, values);
          if (!ok) return reply_error(std::move(failure));
          return std::apply(
              [&](auto&... slot) -> Reply {
                using R = std::invoke_result_t<const F&, decltype(std::move(*slot))...>;
                if constexpr (std::is_void_v<R>) {
                  std::invoke(handler, std::move(*slot)...);
                  return reply_null();
                } else {
                  return to_reply(std::invoke(handler, std::move(*slot)...));
                }
              },
              values);
        },
        params);
  };
}

}  // namespace detail

// The body of a command whose operation has not landed yet: it takes the command's parameters
// and answers not_available(command). `Answer` is what the real body will answer
// (shell::Bytes for raw bytes, else JSON), so that the signature stays when it replaces this.
template <class Answer = json::Value>
auto unavailable(std::string command) {
  return [command = std::move(command)](auto&&...) -> std::expected<Answer, std::string> {
    return std::unexpected(not_available(command));
  };
}

// ---- The table ----------------------------------------------------------------------------

enum class Form {
  // Runs inside the dispatch call, on the thread the shell delivers calls on.
  Sync,
  // Runs as a detached task on the runtime's workers; answers when it ends.
  Async,
};

// What the front end sees of one command.
struct Signature {
  Form form = Form::Sync;
  // In declaration order, without our own runtime injection.
  std::vector<ParamInfo> params;
  AnswerKind answer = AnswerKind::Json;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// "async (app; state; entryId: text; variant: text, opt.) -> bytes", for test output and logs.
std::string describe(const Signature& signature);

// Commands by exact, case-sensitive name, in registration order. Filled before the dispatcher
// is made and not changed afterwards.
class CommandTable {
 public:
  // False (and nothing changes) when `name` is already registered.
  template <class F, class... Params>
  bool add_sync(std::string name, F handler, Params... params) {
    return add_form(Form::Sync, std::move(name), std::move(handler), std::move(params)...);
  }
  template <class F, class... Params>
  bool add_async(std::string name, F handler, Params... params) {
    return add_form(Form::Async, std::move(name), std::move(handler), std::move(params)...);
  }

  std::optional<Form> form_of(std::string_view name) const;
  std::optional<Signature> signature(std::string_view name) const;
  // In registration order.
  std::vector<std::string> names() const;
  std::size_t size() const { return commands_.size(); }

 private:
  friend class Dispatcher;
  struct Command {
    std::string name;
    Signature signature;
    std::shared_ptr<const detail::Run> run;
  };

  template <class F, class... Params>
  bool add_form(Form form, std::string name, F handler, Params... params) {
    Signature signature{form, detail::describe_params(params...),
                        detail::answer_kind_of<F, Params...>()};
    return add(std::move(name), std::move(signature),
               detail::make_run(std::move(handler), std::move(params)...));
  }
  bool add(std::string name, Signature signature, detail::Run run);
  const Command* find(std::string_view name) const;

  std::vector<Command> commands_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// Hands calls to the commands of one table. Holds no state of its own beyond the table; copies
// share it. `runtime` (and `state`, when given) must outlive every call the dispatcher took,
// which the application guarantees by shutting the runtime down last. Without a `state`,
// commands that take arg::state() fail with the unmanaged-state error.
class Dispatcher {
 public:
  Dispatcher(CommandTable table, runtime::Runtime& runtime, app_state::AppState* state);

  // False when no command has the call's name: the call is untouched and the shell answers it
  // with command_not_found. True when the call was taken: a sync command has answered it, an
  // async one will answer from its task; either way exactly once. Never throws.
  bool dispatch_command(shell::Invocation& call) const;

  // dispatch_command as the shell's invoke handler; it keeps the table alive.
  std::function<bool(shell::Invocation&)> invoke_handler() const;

  const CommandTable& table() const;

 private:
  struct Core;
  std::shared_ptr<const Core> core_;
};

}  // namespace parlix::commands
