#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Another program's listener on [::1]:`port` alone (0: a port the system picks). Not open when
// the machine has no IPv6 loopback or the port is taken there. Closed when it goes away.
class Ipv6OnlyListener {
 public:
  explicit Ipv6OnlyListener(std::uint16_t port = 0) : fd_(::socket(AF_INET6, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(address.sin6_port);
  }
  ~Ipv6OnlyListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Ipv6OnlyListener(const Ipv6OnlyListener&) = delete;
  Ipv6OnlyListener& operator=(const Ipv6OnlyListener&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline constexpr std::string_view kNoIpv6Loopback =
    "this machine has no IPv6 loopback (::1): nothing can listen there, and browsers reach "
    "127.0.0.1 only";

inline bool has_ipv6_loopback() { return Ipv6OnlyListener().is_open(); }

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
