#pragma once

#include <span>
#include <string>
#include <string_view>

// Keeping secrets out of texts that leave the code that holds them.
namespace parlix::error {

inline constexpr std::string_view kRedacted = "[redacted]";

namespace detail {

inline bool bearer_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

inline bool starts_with_bearer(std::string_view text) {
  constexpr std::string_view kBearer = "bearer";
  if (text.size() < kBearer.size()) return false;
  for (std::size_t i = 0; i < kBearer.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kBearer[i]) return false;
  }
  return true;
}

}  // namespace detail

// `text` with every occurrence of each of `secrets` (empty ones skipped) and the token after
// every "Bearer " (any case) replaced by `kRedacted`. A server may echo the request it got in
// its error body; every text that can carry a provider's key or a sign-in token goes through
// this before it is logged, stored or shown.
inline std::string redact_secrets(std::string_view text,
                                  std::span<const std::string_view> secrets = {}) {
  std::string out(text);
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kRedacted.size())) {
      out.replace(at, secret.size(), kRedacted);
    }
  }
  std::string result;
  result.reserve(out.size());
  std::size_t i = 0;
  while (i < out.size()) {
    const bool word_start = i == 0 || !detail::bearer_token_char(out[i - 1]);
    if (word_start && detail::starts_with_bearer(std::string_view(out).substr(i))) {
      std::size_t j = i + 6;
      while (j < out.size() && (out[j] == ' ' || out[j] == '\t')) ++j;
      std::size_t end = j;
      while (end < out.size() && detail::bearer_token_char(out[end])) ++end;
      if (j > i + 6 && end > j) {
        result.append(out, i, j - i);
        result.append(kRedacted);
        i = end;
        continue;
      }
    }
    result.push_back(out[i]);
    ++i;
  }
  return result;
}

}  // namespace parlix::error
