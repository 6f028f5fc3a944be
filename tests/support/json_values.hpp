#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.hpp"

namespace parlix::testing {

// A JSON text the test wrote itself; a typo fails the test instead of reading as null.
inline json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

inline std::string compact(const json::OrderedValue& v) { return json::dump_compact(v).value(); }

// The reader's error text, or "(read)" when it read.
template <class T>
std::string error_of(const json::Result<T>& r) {
  return r ? std::string("(read)") : r.error().message;
}

}  // namespace parlix::testing
