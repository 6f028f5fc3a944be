#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace parlix::settings {
struct LlmRequestOptions;
}  // namespace parlix::settings

// The body of an OpenAI-compatible chat-completions request. The POST itself is
// `LlmClient::post_chat` (client.hpp).
namespace parlix::llm {

// One chat message; JSON {"role", "content"}.
struct Message {
  std::string role;
  std::string content;

  friend bool operator==(const Message&, const Message&) = default;
};

json::OrderedValue write_message(const Message& message);

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
  float temperature = 0.3f;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::string> keep_alive;
  std::optional<bool> think;
  std::optional<std::string> reasoning_effort;

  // A non-zero token cap; the keep-alive trimmed when something is left; thinking disabled as
  // "think" false with effort "none", else a non-empty effort unchanged; the temperature.
  void apply_options(const settings::LlmRequestOptions& options);

  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

// Keys in the order "model", "messages", "temperature", then the optional ones that are set.
json::OrderedValue write_chat_request(const ChatRequest& request);

// The few-shot turns of a request followed by the "user" message with `user_text`. `shots` are
// the example turns in order (a "user" input, then its "assistant" answer, per example).
std::vector<Message> example_turns(std::span<const Message> shots, std::string_view user_text);

}  // namespace parlix::llm
