/*
 * Turns the JSON of the endpoints' replies into the records of the header. Each object has a small
 * reader holding a static table that maps keys to members, and larger readers name smaller ones as
 * the reader of a field, so an error deep inside fails the outer read. Two places are more
 * lenient: message content may take either of two forms, and model entries without a string id are
 * passed over. The `parse_` functions put a strict parse of the text in front of the same readers.
 */
#include "llm/replies.hpp"

#include <algorithm>
#include <utility>

namespace parlix::llm {

namespace {

// Accepts any value unchanged. It exists to give `json::optional_of` a reader for the reasoning
// fields, whose shape is not fixed.
json::Result<json::Value> raw_value(const json::Value& v) { return v; }

json::Result<Usage> read_usage(const json::Value& v) {
  // Built on the first call and shared by later ones, as in the other readers; initialization of a
  // function-local static is thread-safe. Keys wrapped in `json::required` must be present, plain
  // ones may be missing.
  static const json::Fields<Usage> fields{
      "struct Usage",
      {
          {json::required("prompt_tokens"), &Usage::prompt_tokens},
          {json::required("completion_tokens"), &Usage::completion_tokens},
      }};
  return fields.read(v);
}

json::Result<ContentPart> read_content_part(const json::Value& v) {
  static const json::Fields<ContentPart> fields{"struct ContentPart",
                                                {
                                                    {"type", &ContentPart::type},
                                                    {"text", &ContentPart::text},
                                                }};
  return fields.read(v);
}

// Untagged: the string form first, then the list form; neither error is reported.
json::Result<ContentField> read_content_field(const json::Value& v) {
  // A value such as 5 fails both attempts and ends in the general message below. So does a list
  // with one bad part, [{"type":1}], since the list is read as a whole.
  if (auto text = json::read<std::string>(v)) return ContentField{std::move(*text)};
  if (auto parts = json::vector_of(read_content_part)(v)) return ContentField{std::move(*parts)};
  return std::unexpected(
      json::Error{"data did not match any variant of untagged enum ContentField"});
}

// `json::optional_of` lets null stand for an absent field here. No key is required, so the message
// {} reads, with all four fields empty.
json::Result<MessageContent> read_message_content(const json::Value& v) {
  static const json::Fields<MessageContent> fields{
      "struct MessageContent",
      {
          {"content", &MessageContent::content, json::optional_of(read_content_field)},
          {"reasoning_content", &MessageContent::reasoning_content, json::optional_of(raw_value)},
          {"reasoning", &MessageContent::reasoning, json::optional_of(raw_value)},
          {"reasoning_details", &MessageContent::reasoning_details, json::optional_of(raw_value)},
      }};
  return fields.read(v);
}

// The message object must be there, though it may be empty; `finish_reason` may be missing or
// null.
json::Result<Choice> read_choice(const json::Value& v) {
  static const json::Fields<Choice> fields{
      "struct Choice",
      {
          {json::required("message"), &Choice::message, read_message_content},
          {"finish_reason", &Choice::finish_reason},
      }};
  return fields.read(v);
}

// Only entries whose `id` is a string count; the rest are skipped, so one odd entry of a
// gateway's list does not cost the user the whole list.
json::Result<std::vector<ModelEntry>> read_model_entries(const json::Value& v) {
  // Leniency stops at the entries: a `data` that is not an array fails the whole read rather than
  // passing for an empty list.
  if (!v.is_array()) {
    return std::unexpected(json::Error{"invalid type: expected a sequence"});
  }
  std::vector<ModelEntry> entries;
  for (const auto& entry : v) {
    if (!entry.is_object()) continue;
    const auto id = entry.find("id");
    // The end test comes first, because `id` may be dereferenced only when the key was found. From
    // [{"id":"a"},5,{"id":7},{"id":"b"}] this leaves a and b, in that order.
    if (id == entry.end() || !id->is_string()) continue;
    entries.push_back(ModelEntry{id->get<std::string>()});
  }
  return entries;
}

// Only the text is taken; other keys of the error object, such as "code", are skipped.
json::Result<OpenAiErrorMessage> read_openai_error_message(const json::Value& v) {
  static const json::Fields<OpenAiErrorMessage> fields{
      "struct OpenAiErrorMessage",
      {
          {json::required("message"), &OpenAiErrorMessage::message},
      }};
  return fields.read(v);
}

json::Result<ResponsesContentItem> read_responses_content_item(const json::Value& v) {
  static const json::Fields<ResponsesContentItem> fields{"struct ResponsesContentItem",
                                                         {
                                                             {"text", &ResponsesContentItem::text},
                                                         }};
  return fields.read(v);
}

// `content` is read by `json::vector_of` without `json::optional_of`: a missing key leaves the
// list empty, but null is an error.
json::Result<ResponsesOutputItem> read_responses_output_item(const json::Value& v) {
  static const json::Fields<ResponsesOutputItem> fields{
      "struct ResponsesOutputItem",
      {
          {"type", &ResponsesOutputItem::type},
          {"content", &ResponsesOutputItem::content, json::vector_of(read_responses_content_item)},
      }};
  return fields.read(v);
}

// Once a usage object is present both counts are required, so half a count is never returned with
// the other left at zero.
json::Result<ResponsesUsage> read_responses_usage(const json::Value& v) {
  static const json::Fields<ResponsesUsage> fields{
      "struct ResponsesUsage",
      {
          {json::required("input_tokens"), &ResponsesUsage::input_tokens},
          {json::required("output_tokens"), &ResponsesUsage::output_tokens},
      }};
  return fields.read(v);
}

// The reader is a plain function pointer, so T follows from the function passed. A parse error is
// handed on as it is and the reader is not called.
template <class T>
json::Result<T> parse_with(std::string_view body, json::Result<T> (*reader)(const json::Value&)) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return reader(*value);
}

}  // namespace

// `choices` must be present but may be empty, so callers have to check it before taking the first
// one.
json::Result<ChatResponse> read_chat_response(const json::Value& v) {
  static const json::Fields<ChatResponse> fields{
      "struct ChatResponse",
      {
          {json::required("choices"), &ChatResponse::choices, json::vector_of(read_choice)},
          {"usage", &ChatResponse::usage, json::optional_of(read_usage)},
      }};
  return fields.read(v);
}

// `read_model_entries` takes the whole array instead of being wrapped in `json::vector_of`, which
// would fail on the first odd entry.
json::Result<ModelsResponse> read_models_response(const json::Value& v) {
  static const json::Fields<ModelsResponse> fields{
      "struct ModelsResponse",
      {
          {json::required("data"), &ModelsResponse::data, read_model_entries},
      }};
  return fields.read(v);
}

json::Result<OpenAiErrorBody> read_openai_error_body(const json::Value& v) {
  static const json::Fields<OpenAiErrorBody> fields{
      "struct OpenAiErrorBody",
      {
          {json::required("error"), &OpenAiErrorBody::error, read_openai_error_message},
      }};
  return fields.read(v);
}

// Neither key is required: {} gives no output items and no usage.
json::Result<ResponsesResponseBody> read_responses_response_body(const json::Value& v) {
  static const json::Fields<ResponsesResponseBody> fields{
      "struct ResponsesResponseBody",
      {
          {"output", &ResponsesResponseBody::output, json::vector_of(read_responses_output_item)},
          {"usage", &ResponsesResponseBody::usage, json::optional_of(read_responses_usage)},
      }};
  return fields.read(v);
}

json::Result<ChatResponse> parse_chat_response(std::string_view body) {
  return parse_with(body, read_chat_response);
}

// Works on a copy, so `data` keeps the order received. `std::unique` drops only neighbouring
// equals and therefore needs the sort first: b, a, b becomes a, b, b and then a, b.
std::vector<std::string> ModelsResponse::sorted_ids() const {
  std::vector<std::string> ids;
  ids.reserve(data.size());
  for (const auto& entry : data) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

json::Result<ModelsResponse> parse_models_response(std::string_view body) {
  return parse_with(body, read_models_response);
}

}  // namespace parlix::llm
