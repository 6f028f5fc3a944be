/*
 * Converts provider records between the settings form, the Keychain form and JSON, and decides
 * which servers may receive an API key. Text passes through the strict parser into readers driven
 * by field tables, while the writers build ordered objects by hand, so a renamed or added key has
 * to change in both places. to_provider reduces the key to a flag; to_provider_configs goes the
 * other way and takes keys back from the stored list by id and origin. The static tables are const
 * and built on first use, so calls share no changing state.
 */
#include "providers/records.hpp"
#include "providers/transport.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "error.hpp"
#include "llm/http.hpp"

namespace parlix::providers {

namespace {

// The position is the ApiKind::Value: "gemini" stands at index 5 and ApiKind::Gemini is 5. A new
// kind needs its text at the matching place, and Unrecognised must stay last, equal to the array's
// size.
constexpr std::array<std::string_view, 7> kKnownKinds = {
    "openaiCompatible", "ollamaLocal", "localEngine", "anthropic",
    "azureOpenai",      "gemini",      "ollama",
};

// Writes an explicit null, so the key stays in the object when the value is unknown.
json::OrderedValue optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

template <class T>
json::Result<T> parse_with(std::string_view text, json::Result<T> (*reader)(const json::Value&)) {
  // The strict parser refuses a repeated key, which the plain json::parse accepts.
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return reader(*value);
}

}  // namespace

// ---- ApiKind ---------------------------------------------------------------------------

ApiKind ApiKind::from_text(std::string_view text) {
  // The match is exact and depends on case, so "Gemini" is not "gemini" and is kept as an
  // unrecognised text.
  for (std::size_t i = 0; i < kKnownKinds.size(); ++i) {
    if (kKnownKinds[i] == text) return ApiKind(static_cast<Value>(i));
  }
  ApiKind kind(Unrecognised);
  kind.other_ = std::string(text);
  return kind;
}

std::string_view ApiKind::text() const {
  // This must come before the lookup: Unrecognised is 7, one past the last index. The view
  // returned here points into this object, so a caller that outlives it has to copy the text.
  if (value_ == Unrecognised) return other_;
  return kKnownKinds[value_];
}

std::string_view json_text(ProviderAuth auth) {
  switch (auth) {
    case ProviderAuth::KeySet:
      return "keySet";
    case ProviderAuth::SsoPending:
      return "ssoPending";
    case ProviderAuth::Missing:
      return "missing";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new enumerator lacks a case.
  return "missing";
}

// ---- Conversions -----------------------------------------------------------------------

Provider ProviderConfig::to_provider() const {
  Provider provider;
  provider.id = id;
  provider.name = name;
  provider.base_url = base_url;
  // Only the presence of the key crosses over, which keeps the secret out of the settings form.
  provider.api_key_set = !api_key.empty();
  provider.default_model = default_model;
  provider.api_kind = api_kind;
  provider.chatgpt = chatgpt;
  // The subscription identity is tested first, so a provider with both an identity and a key gets
  // SsoPending while api_key_set is true.
  provider.auth = chatgpt           ? ProviderAuth::SsoPending
                  : api_key.empty() ? ProviderAuth::Missing
                                    : ProviderAuth::KeySet;
  provider.max_retries = max_retries;
  provider.timeout_secs = timeout_secs;
  return provider;
}

namespace {

// 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16.
bool local_or_private_v4(const std::array<unsigned char, 4>& a) {
  // The bytes are in network order, so a[0] is the first number written. The mask keeps the upper
  // four bits of the second: 172.31 gives 31 & 0xf0 = 16 and passes, 172.32 gives 32 and does not.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

}  // namespace

// The answer comes from the URL's text alone, with no name lookup. HTTPS is allowed to any host;
// over HTTP a host name other than "localhost" fails the address parsing below and is refused,
// even if it would resolve to a private address.
bool key_allowed_over(std::string_view base_url) {
  const auto url = llm::parse_absolute_url(base_url);
  if (!url) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  std::string_view host = url->host;
  if (host == "localhost") return true;
  if (host.starts_with('[') && host.ends_with(']')) {
    // inet_pton takes neither the brackets nor a zone, so both are cut: "[fd00::1%eth0]" becomes
    // "fd00::1". Without a '%', find gives npos and the whole text stays.
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    std::array<unsigned char, 16> v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), v6.data()) != 1) return false;
    constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    // Masking the lowest bit makes 0xfc and 0xfd both match, which is the unique local range
    // fc00::/7. A link-local address starts with 0xfe, stays 0xfe after the mask and is refused.
    if (v6 == loopback || (v6[0] & 0xfe) == 0xfc) return true;
    // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as that address.
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](auto b) { return b == 0; }) &&
                        v6[10] == 0xff && v6[11] == 0xff;
    return mapped && local_or_private_v4({v6[12], v6[13], v6[14], v6[15]});
  }
  std::array<unsigned char, 4> v4{};
  // The IPv4 parser wants all four decimal numbers, so a short form such as 127.1 is refused.
  return ::inet_pton(AF_INET, std::string(host).c_str(), v4.data()) == 1 && local_or_private_v4(v4);
}

std::string insecure_transport_error() {
  return error::err_structured(
      "provider.insecure_transport",
      "An API key goes over plain HTTP only to this computer or a private network");
}

bool same_origin(std::string_view a, std::string_view b) {
  const auto origin_a = llm::url_origin(json::trim_white_space(a));
  // origin_a is tested first because two empty optionals compare equal; without the test, two
  // texts that are no URLs would count as one server and a key could be carried over.
  return origin_a && origin_a == llm::url_origin(json::trim_white_space(b));
}

std::vector<ProviderConfig> to_provider_configs(std::span<const Provider> providers,
                                                std::span<const ProviderConfig> stored) {
  std::vector<ProviderConfig> out;
  out.reserve(providers.size());
  for (const auto& provider : providers) {
    ProviderConfig config;
    config.id = provider.id;
    config.name = provider.name;
    config.base_url = provider.base_url;
    config.default_model = provider.default_model;
    config.api_kind = provider.api_kind;
    for (const auto& old : stored) {
      if (old.id == provider.id) {
        if (same_origin(old.base_url, provider.base_url)) config.api_key = old.api_key;
        break;
      }
    }
    config.chatgpt = provider.chatgpt;
    config.max_retries = provider.max_retries;
    config.timeout_secs = provider.timeout_secs;
    out.push_back(std::move(config));
  }
  return out;
}

// ---- Catalogue ---------------------------------------------------------------------------

std::vector<std::string> effort_levels(const json::Value& model) {
  std::vector<std::string> levels;
  // Each level is checked for its type before use, so an unexpected shape gives fewer levels, not
  // an exception.
  if (!model.is_object()) return levels;
  const auto options = model.find("reasoning_options");
  if (options == model.end() || !options->is_array()) return levels;
  for (const auto& option : *options) {
    // A bad element is passed over and the ones after it still count.
    if (!option.is_object()) continue;
    const auto type = option.find("type");
    const auto values = option.find("values");
    // The comparisons with end() must come before the iterators are dereferenced. A "type" that is
    // not a string is simply unequal to "effort".
    if (type == option.end() || *type != "effort" || values == option.end() ||
        !values->is_array()) {
      continue;
    }
    for (const auto& value : *values) {
      // ["low", 3, "high"] gives "low" and "high".
      if (value.is_string()) levels.push_back(value.get<std::string>());
    }
  }
  return levels;
}

// ---- Reading ---------------------------------------------------------------------------

json::Result<ApiKind> read_api_kind(const json::Value& v) {
  // Only a value of the wrong type fails here; from_text accepts every string.
  auto text = json::read<std::string>(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return ApiKind::from_text(*text);
}

json::Result<ProviderAuth> read_provider_auth(const json::Value& v) {
  static const json::Variants<ProviderAuth> variants{
      {"keySet", ProviderAuth::KeySet},
      {"ssoPending", ProviderAuth::SsoPending},
      {"missing", ProviderAuth::Missing},
  };
  return variants.read(v);
}

json::Result<ChatGptAuth> read_chatgpt_auth(const json::Value& v) {
  static const json::Fields<ChatGptAuth> fields{
      "struct ChatGptAuth",
      {
          {json::required("accountId"), &ChatGptAuth::account_id},
          {"planType", &ChatGptAuth::plan_type},
          {"email", &ChatGptAuth::email},
      }};
  return fields.read(v);
}

json::Result<Provider> read_provider(const json::Value& v) {
  // Keys not marked required may be missing from the text. "apiKeySet" and "auth" are taken as
  // given and not checked against each other.
  static const json::Fields<Provider> fields{
      "struct Provider",
      {
          {json::required("id"), &Provider::id},
          {json::required("name"), &Provider::name},
          {json::required("baseUrl"), &Provider::base_url},
          {json::required("apiKeySet"), &Provider::api_key_set},
          {json::required("defaultModel"), &Provider::default_model},
          {"apiKind", &Provider::api_kind, read_api_kind},
          {"chatgpt", &Provider::chatgpt, json::optional_of(read_chatgpt_auth)},
          {"auth", &Provider::auth, read_provider_auth},
          {"maxRetries", &Provider::max_retries},
          {"timeoutSecs", &Provider::timeout_secs},
      }};
  return fields.read(v);
}

json::Result<ProviderConfig> read_provider_config(const json::Value& v) {
  // "apiKey" is required although it may be empty: a provider without a key has to say so with "",
  // and a record that lacks the field is refused.
  static const json::Fields<ProviderConfig> fields{
      "struct ProviderConfig",
      {
          {json::required("id"), &ProviderConfig::id},
          {json::required("name"), &ProviderConfig::name},
          {json::required("baseUrl"), &ProviderConfig::base_url},
          {json::required("defaultModel"), &ProviderConfig::default_model},
          {"apiKind", &ProviderConfig::api_kind, read_api_kind},
          {json::required("apiKey"), &ProviderConfig::api_key},
          {"chatgpt", &ProviderConfig::chatgpt, json::optional_of(read_chatgpt_auth)},
          {"maxRetries", &ProviderConfig::max_retries},
          {"timeoutSecs", &ProviderConfig::timeout_secs},
      }};
  return fields.read(v);
}

json::Result<std::vector<Provider>> read_providers(const json::Value& v) {
  return json::vector_of(read_provider)(v);
}

// Serves both stored forms of the Keychain item: the value under "providers" and the bare array.
json::Result<std::vector<ProviderConfig>> read_provider_configs(const json::Value& v) {
  return json::vector_of(read_provider_config)(v);
}

json::Result<OrgClaim> read_org_claim(const json::Value& v) {
  static const json::Fields<OrgClaim> fields{"struct OrgClaim",
                                             {
                                                 {json::required("id"), &OrgClaim::id},
                                             }};
  return fields.read(v);
}

json::Result<std::vector<OrgClaim>> read_org_claims(const json::Value& v) {
  return json::vector_of(read_org_claim)(v);
}

json::Result<Provider> parse_provider(std::string_view text) {
  return parse_with(text, read_provider);
}

json::Result<ProviderConfig> parse_provider_config(std::string_view text) {
  return parse_with(text, read_provider_config);
}

json::Result<std::vector<ProviderConfig>> parse_provider_configs(std::string_view text) {
  return parse_with(text, read_provider_configs);
}

// ---- Writing ---------------------------------------------------------------------------

json::OrderedValue write_chatgpt_auth(const ChatGptAuth& auth) {
  // The object keeps its keys in the order they are first assigned, so the order of these lines is
  // the order in the JSON text. The same holds for the writers below.
  json::OrderedValue out = json::OrderedValue::object();
  out["accountId"] = auth.account_id;
  out["planType"] = optional_text(auth.plan_type);
  out["email"] = optional_text(auth.email);
  return out;
}

json::OrderedValue write_provider(const Provider& provider) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = provider.id;
  out["name"] = provider.name;
  out["baseUrl"] = provider.base_url;
  out["apiKeySet"] = provider.api_key_set;
  out["defaultModel"] = provider.default_model;
  // text() only returns a view, so it is copied into a string for the JSON value. An unrecognised
  // kind goes out with the text it was read with.
  out["apiKind"] = std::string(provider.api_kind.text());
  // Without an identity the key is left out altogether, unlike the null fields inside it.
  if (provider.chatgpt) out["chatgpt"] = write_chatgpt_auth(*provider.chatgpt);
  out["auth"] = std::string(json_text(provider.auth));
  out["maxRetries"] = provider.max_retries;
  out["timeoutSecs"] = provider.timeout_secs;
  return out;
}

json::OrderedValue write_provider_config(const ProviderConfig& config) {
  json::OrderedValue out = json::OrderedValue::object();
  out["id"] = config.id;
  out["name"] = config.name;
  out["baseUrl"] = config.base_url;
  out["defaultModel"] = config.default_model;
  out["apiKind"] = std::string(config.api_kind.text());
  // The key goes out in plain text, so the result is as secret as the config. It is written even
  // when empty, because read_provider_config refuses a record without it.
  out["apiKey"] = config.api_key;
  if (config.chatgpt) out["chatgpt"] = write_chatgpt_auth(*config.chatgpt);
  out["maxRetries"] = config.max_retries;
  out["timeoutSecs"] = config.timeout_secs;
  return out;
}

json::OrderedValue write_providers(std::span<const Provider> providers) {
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& provider : providers) out.push_back(write_provider(provider));
  return out;
}

json::OrderedValue write_provider_configs(std::span<const ProviderConfig> configs) {
  // Starting from an array makes an empty list come out as []. A default value would be null, and
  // a Keychain item with "providers":null is refused on the next load.
  json::OrderedValue out = json::OrderedValue::array();
  for (const auto& config : configs) out.push_back(write_provider_config(config));
  return out;
}

}  // namespace parlix::providers
