#pragma once

#include <deque>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace parlix::testing {

// Sends every transfer of libcurl in this process through the proxy at `origin` (for instance
// a listener on 127.0.0.1 that must hear nothing) while it lives: the proxy variables libcurl
// reads name it and no host is exempt. What the variables held before is put back.
class ProxyThrough {
 public:
  explicit ProxyThrough(const std::string& origin) {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      variables_.emplace_back(name, origin);
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) variables_.emplace_back(name, std::nullopt);
  }

 private:
  std::deque<ScopedEnv> variables_;
};

}  // namespace parlix::testing
