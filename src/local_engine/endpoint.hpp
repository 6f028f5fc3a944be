#pragma once

#include <string>

namespace parlix::local_engine {

// Where the running local model server answers, and the bearer token its requests carry.
struct Endpoint {
  std::string base_url;
  std::string token;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

}  // namespace parlix::local_engine
