// libFuzzer target for the language-model client's reply readers: chat-completion, model-list
// and error bodies, and the responses API's stream of server-sent events, whole and cut at an
// arbitrary byte (a connection that dropped mid-stream), with the reply's headers (the charset
// the body is decoded from, "Retry-After") taken from the input too.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "llm/answer.hpp"
#include "llm/errors.hpp"
#include "llm/http.hpp"
#include "llm/replies.hpp"
#include "llm/responses.hpp"

namespace {

using namespace parlix;

// Follows a body as far as it parses: a refused body or one without choices ends here, and
// finalize_answer may return an error, but an answer it accepts must hold text.
void read_chat_reply(std::string_view body) {
  auto chat = llm::parse_chat_response(body);
  if (!chat || chat->choices.empty()) return;
  const llm::Choice& first = chat->choices.front();
  llm::MessageAnswer text = first.message.into_answer();
  // The text is moved out here, so only the other fields of `text` may be read from now on.
  const llm::RawAnswer answer{std::move(text.text), chat->usage, text.reasoning_seen,
                              first.finish_reason == "length"};
  auto final_answer = llm::finalize_answer(answer, "source text");
  if (final_answer && final_answer->text.empty()) std::abort();
}

void read_model_list(std::string_view body) {
  auto models = llm::parse_models_response(body);
  if (!models) return;
  const auto ids = models->sorted_ids();
  // Equal ids are neighbours only in a sorted list, so the order is checked first: a, b, a fails
  // there, a, a, b at the search for a pair.
  if (!std::is_sorted(ids.begin(), ids.end()) ||
      std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    std::abort();
  }
}

void read_error_reply(std::uint16_t status, std::string_view retry_after, std::string_view body) {
  // Only this reader needs a body that is JSON; the ones below take the text as it came.
  if (auto value = json::parse(body)) (void)llm::read_openai_error_body(*value);
  (void)llm::extract_detail(body);
  (void)llm::detect_model_not_found(body);
  (void)llm::detect_context_exceeded(body);
  // A fixed clock keeps a Retry-After date's outcome the same on every run, so a crashing input
  // can be replayed.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'760'000'000));
  (void)llm::retry_for_failed_reply(status, body, llm::parse_retry_after(retry_after, now));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const auto status = input.ConsumeIntegralInRange<std::uint16_t>(100, 599);
  // May exceed the body's length, as substr stops at the end: of 10 bytes, a cut of 4 keeps 4 and
  // a cut of 500 keeps all 10.
  const auto cut = input.ConsumeIntegral<std::uint16_t>();
  const std::string content_type = input.ConsumeRandomLengthString(64);
  const std::string retry_after = input.ConsumeRandomLengthString(64);
  llm::HttpReply reply;
  reply.status = status;
  reply.headers.push_back({"Content-Type", content_type});
  reply.headers.push_back({"Retry-After", retry_after});
  // Takes all that is left, so it must come after every other read from `input`.
  reply.body = input.ConsumeRemainingBytesAsString();
  const std::string body = llm::reply_text(reply);
  // Whatever charset the header names, the decoded text must be valid UTF-8.
  if (!json::is_utf8(body)) std::abort();

  read_chat_reply(reply.body);
  read_model_list(reply.body);
  read_error_reply(status, retry_after, body);
  (void)llm::retry_after_of(reply);
  (void)llm::collect_sse_response(reply.body);
  (void)llm::collect_sse_response(std::string_view(reply.body).substr(0, cut));
  return 0;
}
