#pragma once

#include <string>
#include <string_view>

namespace parlix::llm {

struct LlmClient;

// `text` without the client's API key, `token` (a subscription's access token) or any bearer
// token: every failure text of the client passes here before it is logged or returned, since a
// server may echo the request in its error body.
std::string redact(const LlmClient& client, std::string_view text, std::string_view token = {});

}  // namespace parlix::llm
