#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The reasoning fields are kept as raw JSON values, so the full header is needed here.
#include <nlohmann/json.hpp>

#include "json/json.hpp"

// The replies of the two endpoint kinds as they are read: the chat-completions reply and model
// list, an OpenAI error body, and the final result of the responses API. Keys match exactly,
// unknown keys are skipped, a repeated key or a missing required one fails the whole reply,
// and null stands for an absent value only where a field admits it. Nothing here logs.
namespace parlix::llm {

// Token counts of a chat-completions reply.
struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ContentPart {
  // Empty when absent.
  std::string type;
  std::optional<std::string> text;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// "content": the answer text itself, or a list of typed parts.
struct ContentField {
  std::variant<std::string, std::vector<ContentPart>> value;

  friend bool operator==(const ContentField&, const ContentField&) = default;
};

// The text of a message and whether reasoning came with it.
struct MessageAnswer {
  std::string text;
  bool reasoning_seen = false;

  friend bool operator==(const MessageAnswer&, const MessageAnswer&) = default;
};

// The assistant message of a choice.
struct MessageContent {
  std::optional<ContentField> content;
  // Any JSON shape, not interpreted while reading; null reads as absent.
  std::optional<json::Value> reasoning_content;
  std::optional<json::Value> reasoning;
  std::optional<json::Value> reasoning_details;

  // The text ("content" as a string, or the "text" of every part of type "text", joined
  // with nothing between) and whether reasoning was seen: a reasoning field that is not
  // empty (absent, null, a blank string or an empty list), or a part of another type.
  MessageAnswer into_answer() const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct Choice {
  MessageContent message;
  std::optional<std::string> finish_reason;

  friend bool operator==(const Choice&, const Choice&) = default;
};

struct ChatResponse {
  std::vector<Choice> choices;
  std::optional<Usage> usage;

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

struct ModelEntry {
  std::string id;

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

// `data` must be an array; of its entries only those with a string `id` are kept, in order.
struct ModelsResponse {
  std::vector<ModelEntry> data;

  // The ids sorted byte for byte, each once.
  std::vector<std::string> sorted_ids() const;

  friend bool operator==(const ModelsResponse&, const ModelsResponse&) = default;
};

struct OpenAiErrorMessage {
  std::string message;

  friend bool operator==(const OpenAiErrorMessage&, const OpenAiErrorMessage&) = default;
};

struct OpenAiErrorBody {
  OpenAiErrorMessage error;

  friend bool operator==(const OpenAiErrorBody&, const OpenAiErrorBody&) = default;
};

struct ResponsesContentItem {
  std::optional<std::string> text;

  friend bool operator==(const ResponsesContentItem&, const ResponsesContentItem&) = default;
};

struct ResponsesOutputItem {
  // Empty when absent; "reasoning" marks a reasoning item.
  std::string type;
  std::vector<ResponsesContentItem> content;

  friend bool operator==(const ResponsesOutputItem&, const ResponsesOutputItem&) = default;
};

struct ResponsesUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;

  friend bool operator==(const ResponsesUsage&, const ResponsesUsage&) = default;
};

struct ResponsesResponseBody {
  std::vector<ResponsesOutputItem> output;
  std::optional<ResponsesUsage> usage;

  friend bool operator==(const ResponsesResponseBody&, const ResponsesResponseBody&) = default;
};

// Readers of a JSON value.
json::Result<ChatResponse> read_chat_response(const json::Value& v);
json::Result<ModelsResponse> read_models_response(const json::Value& v);
json::Result<OpenAiErrorBody> read_openai_error_body(const json::Value& v);
json::Result<ResponsesResponseBody> read_responses_response_body(const json::Value& v);

// Readers of a whole body: exactly one JSON value, only white space after it, valid UTF-8.
json::Result<ChatResponse> parse_chat_response(std::string_view body);
json::Result<ModelsResponse> parse_models_response(std::string_view body);

}  // namespace parlix::llm
