#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

// The identity of one history entry: its directory name under "entries", the "id" of its
// meta.json and the id the front end sends back. Exactly 16 lowercase hexadecimal digits: the
// first 11 are the creation millisecond, the last 5 are random, so comparing two ids as text
// orders them by the millisecond they were made in.
namespace parlix::history {

class EntryId {
 public:
  // The error text of every refused id, whatever was wrong with it.
  static constexpr std::string_view kInvalid = "history.invalid_id";

  // "0000000000000000": only so that records holding an id can be default-constructed.
  EntryId();

  // A new id for the wall-clock time `now_ms` (milliseconds since the Unix epoch; a negative
  // time counts as 0) and 20 bits from the calling thread's cryptographically strong
  // generator. Never fails; no check against existing ids.
  static EntryId generate(std::int64_t now_ms);
  // The id `generate` makes when its generator draws `random`; only the low 20 bits count.
  static EntryId compose(std::int64_t now_ms, std::uint32_t random);
  // Every id from outside (commands, directory names, stored records) comes in here: exactly
  // 16 bytes, each 0-9 or a-f. Nothing is trimmed or case-folded.
  static std::expected<EntryId, std::string> parse(std::string_view text);

  // The 16 characters, for directory names, JSON and log lines.
  const std::string& text() const { return text_; }

  friend bool operator==(const EntryId&, const EntryId&) = default;
  friend std::strong_ordering operator<=>(const EntryId&, const EntryId&) = default;

 private:
  explicit EntryId(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// A JSON string that EntryId::parse accepts; a refused string fails with "history.invalid_id",
// any other JSON type with "invalid type: ..., expected a string".
json::Result<EntryId> read_entry_id(const json::Value& v);

}  // namespace parlix::history

template <>
struct std::hash<parlix::history::EntryId> {
  std::size_t operator()(const parlix::history::EntryId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};

template <>
struct fmt::formatter<parlix::history::EntryId> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const parlix::history::EntryId& id, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.text(), ctx);
  }
};
