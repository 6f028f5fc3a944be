#pragma once

// One command call from a window, as the shell hands it to the command dispatcher.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// The full header: an invocation carries its argument object and failure value by value.
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace parlix::shell {

class App;

// A per-call channel: messages reach the page's handler in the order they were sent.
// Safe to use from any thread, also after the call was answered.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // False once the page or its window is gone.
  virtual bool send(const json::Value& message) = 0;
  // The same with the message's keys in their insertion order, for records whose key order is
  // part of what the page receives. A channel that cannot keep the order sends it sorted.
  virtual bool send_ordered(const json::OrderedValue& message) {
    return send(json::Value(message));
  }
};

using Bytes = std::vector<std::uint8_t>;

// Exactly one of: a JSON text, raw bytes, or a failure value (a JSON string for every
// failure the program makes).
struct AnswerJson {
  std::string text;
};
struct AnswerBytes {
  Bytes bytes;
};
struct AnswerError {
  json::Value value;
};
using Answer = std::variant<AnswerJson, AnswerBytes, AnswerError>;

// The one-shot answer of a call. The first respond wins; later ones are ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void respond(Answer answer) = 0;
};

struct Invocation {
  std::string command;
  // The argument object, or raw bytes (which no command of this program accepts).
  std::variant<json::Value, Bytes> payload;
  // Label of the calling window ("main", "settings", "update").
  std::string window;
  // The application handle; outlives every invocation.
  App* app = nullptr;
  std::shared_ptr<Responder> responder;
  // Opens the channel that the page passed as "__CHANNEL__:<id>".
  std::function<std::shared_ptr<Channel>(std::uint32_t id)> open_channel;
};

// Returns whether the dispatcher took the call; when false the shell answers with its
// command-not-found error and the invocation is untouched.
using InvokeHandler = std::function<bool(Invocation&)>;

}  // namespace parlix::shell
