#pragma once

// Helpers shared by the message writers; included by implementation files only.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "worker-channel/liveness_json.hpp"

namespace parlix::msg {

using worker_channel::f32_json;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// {"<name>": fields}
inline json::OrderedValue tagged_json(std::string_view name, json::OrderedValue fields) {
  json::OrderedValue out = json::OrderedValue::object();
  out[std::string(name)] = std::move(fields);
  return out;
}

inline json::OrderedValue optional_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// Building values only throws when memory runs out; that becomes an error value here.
template <class F>
json::Result<std::string> dump_guarded(F&& dump) {
  try {
    return dump();
  } catch (const std::exception& e) {
    return std::unexpected(json::Error{e.what()});
  }
}

}  // namespace parlix::msg
