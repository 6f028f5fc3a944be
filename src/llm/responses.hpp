#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"
#include "llm/answer.hpp"
#include "llm/chat.hpp"

namespace parlix::settings {
struct LlmRequestOptions;
}  // namespace parlix::settings

// The ChatGPT backend's responses API as the subscription client speaks it: the request body
// and the reading of its reply, a stream of server-sent events. The POST itself is
// `LlmClient::post_responses` (client.hpp).
namespace parlix::llm {

struct ReasoningOptions {
  std::string effort;

  friend bool operator==(const ReasoningOptions&, const ReasoningOptions&) = default;
};

// One turn of "input": {"role", "content"}, as a chat message.
using ResponsesInputItem = Message;

struct ResponsesRequest {
  std::string model;
  // The system text; not written when empty.
  std::string instructions;
  std::vector<ResponsesInputItem> input;
  std::optional<ReasoningOptions> reasoning;

  friend bool operator==(const ResponsesRequest&, const ResponsesRequest&) = default;
};

// Keys "model", "instructions" (when set), "input", "stream" true, "store" false, "reasoning"
// (when set).
json::OrderedValue write_responses_request(const ResponsesRequest& request);

// The example turns then the user text as "input", the system text as "instructions"; the
// effort "none" when thinking is disabled, else the options' effort when set.
ResponsesRequest chat_to_responses(std::string_view system, std::string_view user,
                                   std::string_view model,
                                   const settings::LlmRequestOptions& options);

// The answer a stream of events carries: the final result of "response.completed" or
// "response.incomplete" (truncated), else the text of the deltas; an "error" or
// "response.failed" event is the structured "llm.request_error" with its message.
std::expected<RawAnswer, std::string> collect_sse_response(std::string_view body);

// The text of every output item but reasoning ones, and the token counts.
RawAnswer parse_responses(const ResponsesResponseBody& body);

// 16 random bytes as lowercase hexadecimal in groups 8-4-4-4-12.
std::string generate_session_id();

}  // namespace parlix::llm
