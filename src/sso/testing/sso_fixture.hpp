#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/keyring/keyring_like.hpp"
#include "sso/callback_server.hpp"
#include "sso/sso.hpp"

// What the sign-in tests share: a client identifier of the registered shape and a service
// on loopback endpoints.
namespace parlix::sso::testing {

inline constexpr std::string_view kTestClientId = "tst_0123456789abcdefABCDEFgh";

// Two ports that were free a moment ago, for the callback listener.
inline std::array<std::uint16_t, 2> free_port_pair() {
  auto first = LoopbackListener::bind(0);
  auto second = LoopbackListener::bind(0);
  return {first ? first->port() : std::uint16_t{0}, second ? second->port() : std::uint16_t{0}};
}

inline SsoEndpoints loopback_endpoints(std::string issuer,
                                       std::string backend = "http://127.0.0.1:9/codex") {
  SsoEndpoints endpoints;
  endpoints.catalogue_origin = issuer;
  endpoints.issuer = std::move(issuer);
  endpoints.backend_base_url = std::move(backend);
  endpoints.client_id = std::string(kTestClientId);
  endpoints.callback_ports = free_port_pair();
  return endpoints;
}

inline CallbackServerOptions quick_callback_options() {
  CallbackServerOptions options;
  options.time_limit = std::chrono::seconds(60);
  options.read_timeout = std::chrono::seconds(2);
  options.idle_poll = std::chrono::milliseconds(10);
  return options;
}

inline std::shared_ptr<OpenAiSso> make_sso(SsoEndpoints endpoints,
                                           std::shared_ptr<keyring::KeyringLike> keyring,
                                           SsoOptions options = {}) {
  if (options.callback.idle_poll == std::chrono::milliseconds(100)) {
    options.callback = quick_callback_options();
  }
  return std::make_shared<OpenAiSso>(std::move(endpoints), std::move(keyring), std::move(options));
}

}  // namespace parlix::sso::testing
