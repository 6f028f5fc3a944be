#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The worker's liveness notices, generic over its stage enumeration S. Their JSON and debug
// forms (worker-channel/liveness_json.hpp) need StageTraits<S>:
//   static std::string_view name(S);                  // JSON and debug name of a stage
//   static json::Result<S> read(const json::Value&);  // "variant identifier"
namespace parlix::worker_channel {

template <class S>
struct StageTraits;

// Sent about once a second by the worker's socket thread.
template <class S>
struct Heartbeat {
  std::uint64_t sequence = 0;
  S stage{};
  std::uint64_t units_processed = 0;
  // Real-time factor.
  float rtf = 0.0f;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// Sent when the worker enters a stage.
template <class S>
struct Stage {
  std::uint64_t sequence = 0;
  S stage{};

  friend bool operator==(const Stage&, const Stage&) = default;
};

// A 32-bit float as debug texts print it: shortest round-trip digits, always with a fraction
// or an exponent ("0.0", "0.35", "1e-7", "1e16"), "NaN", "inf", "-inf".
std::string debug_f32(float v);

// Heartbeat { sequence: 12, stage: Idle, units_processed: 0, rtf: 0.0 }
template <class S>
std::string heartbeat_debug(const Heartbeat<S>& h) {
  return "Heartbeat { sequence: " + std::to_string(h.sequence) +
         ", stage: " + std::string(StageTraits<S>::name(h.stage)) +
         ", units_processed: " + std::to_string(h.units_processed) + ", rtf: " + debug_f32(h.rtf) +
         " }";
}

// Stage { sequence: 3, stage: Decoding }
template <class S>
std::string stage_debug(const Stage<S>& s) {
  return "Stage { sequence: " + std::to_string(s.sequence) +
         ", stage: " + std::string(StageTraits<S>::name(s.stage)) + " }";
}

}  // namespace parlix::worker_channel
