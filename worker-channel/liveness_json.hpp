#pragma once

// JSON of the liveness notices, for the implementation files of a body codec (this header
// includes the full nlohmann-json).

#include <string>

#include <nlohmann/json.hpp>

#include "json/json.hpp"
#include "worker-channel/liveness.hpp"

namespace parlix::worker_channel {

// A 32-bit float in its shortest form, null when it is not finite.
inline json::OrderedValue f32_json(float v) {
  const json::Value number = json::f32_value(v);
  if (number.is_null()) return nullptr;
  return number.get<double>();
}

// {"sequence":12,"stage":"Idle","units_processed":0,"rtf":0.0}
template <class S>
json::OrderedValue heartbeat_json(const Heartbeat<S>& h) {
  json::OrderedValue out = json::OrderedValue::object();
  out["sequence"] = h.sequence;
  out["stage"] = std::string(StageTraits<S>::name(h.stage));
  out["units_processed"] = h.units_processed;
  out["rtf"] = f32_json(h.rtf);
  return out;
}

// {"sequence":3,"stage":"Decoding"}
template <class S>
json::OrderedValue stage_json(const Stage<S>& s) {
  json::OrderedValue out = json::OrderedValue::object();
  out["sequence"] = s.sequence;
  out["stage"] = std::string(StageTraits<S>::name(s.stage));
  return out;
}

// Every field required; unknown keys skipped.
template <class S>
json::Result<Heartbeat<S>> read_heartbeat(const json::Value& v) {
  static const json::Fields<Heartbeat<S>> fields{
      "struct Heartbeat",
      {
          {json::required("sequence"), &Heartbeat<S>::sequence},
          {json::required("stage"), &Heartbeat<S>::stage, &StageTraits<S>::read},
          {json::required("units_processed"), &Heartbeat<S>::units_processed},
          {json::required("rtf"), &Heartbeat<S>::rtf},
      }};
  return fields.read(v);
}

template <class S>
json::Result<Stage<S>> read_stage(const json::Value& v) {
  static const json::Fields<Stage<S>> fields{
      "struct Stage",
      {
          {json::required("sequence"), &Stage<S>::sequence},
          {json::required("stage"), &Stage<S>::stage, &StageTraits<S>::read},
      }};
  return fields.read(v);
}

}  // namespace parlix::worker_channel
