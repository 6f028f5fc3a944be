#include "error.hpp"
#include "llm/client.hpp"
#include "logging.hpp"

namespace parlix::llm {

// The subscription's responses API is not built yet; until it is, a subscription step fails
// plainly instead of being sent to the chat-completions endpoint.
std::expected<RawAnswer, std::string> LlmClient::complete_via_responses(
    std::string_view, std::string_view, std::string_view, const settings::LlmRequestOptions&,
    std::stop_token stop) const {
  if (stop.stop_requested()) return std::unexpected(std::string(kCancelledText));
  PARLIX_LOG_ERROR("parlix_lib::llm", "[llm] chatgpt request error: responses API not available");
  return std::unexpected(error::err_structured(
      "llm.request_error", "Ошибка обращения к LLM: responses API not available"));
}

}  // namespace parlix::llm
