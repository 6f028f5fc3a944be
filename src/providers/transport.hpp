#pragma once

#include <string>
#include <string_view>

// Where a provider's API key may travel.
namespace parlix::providers {

// Whether an API key may be sent to the API root `base_url` (already trimmed): always over
// https; over http only to this machine or a private network ("localhost", 127.0.0.0/8, ::1,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7), since across the internet it would
// travel in clear text. A host name other than "localhost" may resolve anywhere and counts as
// public. Never to a text that is no absolute URL ("api.example.com/v1", from a hand edit or an
// older version) nor to any other scheme: what such an address would reach is a guess.
bool key_allowed_over(std::string_view base_url);

// The structured "provider.insecure_transport" error of a key refused by `key_allowed_over`:
// saving such a provider and running a step with it fail with it alike.
std::string insecure_transport_error();

}  // namespace parlix::providers
