#pragma once

// One command call as a test makes it: a responder that keeps every answer (so a second one
// shows) and the thread it came on, and channels that keep what was sent on them.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/dispatch.hpp"
#include "platform/shell/invoke.hpp"

namespace parlix::commands::testing {

inline constexpr auto kLongWait = std::chrono::seconds(20);

class RecordingResponder : public shell::Responder {
 public:
  void respond(shell::Answer answer) override {
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      thread_ = std::this_thread::get_id();
    }
    changed_.notify_all();
  }

  // The first answer, waiting for it when it has not come yet.
  std::optional<shell::Answer> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kLongWait, [&] { return !answers_.empty(); });
    if (answers_.empty()) return std::nullopt;
    return answers_.front();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

  std::thread::id thread() const {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<shell::Answer> answers_;
  std::thread::id thread_;
};

class RecordingChannel : public shell::Channel {
 public:
  explicit RecordingChannel(std::uint32_t id) : id_(id) {}
  std::uint32_t id() const override { return id_; }
  bool send(const json::Value& message) override {
    std::lock_guard lock(mutex_);
    if (gone) return false;
    messages.push_back(message);
    texts.push_back(json::dump_compact(message).value_or(""));
    return true;
  }
  bool send_ordered(const json::OrderedValue& message) override {
    std::lock_guard lock(mutex_);
    if (gone) return false;
    messages.push_back(json::Value(message));
    texts.push_back(json::dump_compact(message).value_or(""));
    return true;
  }
  std::vector<std::string> sent_texts() {
    std::lock_guard lock(mutex_);
    return texts;
  }

  std::mutex mutex_;
  std::vector<json::Value> messages;
  // Each message as the page's text receives it, key order included.
  std::vector<std::string> texts;
  // Set: every send fails, as once the window is gone.
  bool gone = false;

 private:
  std::uint32_t id_;
};

struct Call {
  shell::Invocation invocation;
  std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
  std::map<std::uint32_t, std::shared_ptr<RecordingChannel>> channels;
  std::vector<std::uint32_t> opened;
};

inline std::unique_ptr<Call> make_call(
    std::string command, std::variant<json::Value, shell::Bytes> payload = json::Value::object(),
    std::string window = "main", shell::App* app = nullptr) {
  auto call = std::make_unique<Call>();
  call->invocation.command = std::move(command);
  call->invocation.payload = std::move(payload);
  call->invocation.window = std::move(window);
  call->invocation.app = app;
  call->invocation.responder = call->responder;
  call->invocation.open_channel = [raw = call.get()](std::uint32_t id) {
    raw->opened.push_back(id);
    auto channel = std::make_shared<RecordingChannel>(id);
    raw->channels[id] = channel;
    return channel;
  };
  return call;
}

// What an answer looks like to the front end, in one comparable text.
inline std::string show(const std::optional<shell::Answer>& answer) {
  if (!answer) return "no answer";
  if (const auto* ok = std::get_if<shell::AnswerJson>(&*answer)) return "ok " + ok->text;
  if (const auto* bytes = std::get_if<shell::AnswerBytes>(&*answer)) {
    return "bytes " + std::string(bytes->bytes.begin(), bytes->bytes.end());
  }
  const auto& error = std::get<shell::AnswerError>(*answer).value;
  return error.is_string() ? "error " + error.get<std::string>() : "error (not a string)";
}

// One call from the settings window through `dispatcher`, answered as show() writes it, or "not
// found" for a name the table lacks. The call stays in `calls`, so a task answering late still
// has its responder; `kept`, when given, points at it. A synchronous command must have answered
// before the dispatch returns.
inline std::string run_command(Dispatcher& dispatcher, shell::App& app,
                               std::vector<std::unique_ptr<Call>>& calls,
                               const std::string& command, json::Value args = json::Value::object(),
                               Call** kept = nullptr) {
  calls.push_back(make_call(command, std::move(args), "settings", &app));
  Call& call = *calls.back();
  if (kept != nullptr) *kept = &call;
  if (!dispatcher.dispatch_command(call.invocation)) return "not found";
  if (dispatcher.table().form_of(command) == Form::Sync) {
    EXPECT_EQ(call.responder->count(), 1u) << command;
  }
  return show(call.responder->wait());
}

}  // namespace parlix::commands::testing
