/*
 * Turns the level and diagnostic frames into JSON objects for the front end, both through one
 * shared helper for the band array.
 */
#include "audio/frames.hpp"

#include <nlohmann/json.hpp>

namespace parlix::audio {

json::OrderedValue spectrum_to_json(const Spectrum& spectrum) {
  json::OrderedValue bands = json::OrderedValue::array();
  // f32_value keeps the short decimal form of a float (0.3F is written as 0.3) and turns NaN into
  // null.
  for (const float band : spectrum) bands.push_back(json::OrderedValue(json::f32_value(band)));
  return bands;
}

json::OrderedValue to_json(const AudioLevelFrame& frame) {
  // The object keeps insertion order, so moving one of these assignments changes the text that is
  // sent.
  json::OrderedValue v = json::OrderedValue::object();
  v["level"] = json::f32_value(frame.level);
  v["spectrum"] = spectrum_to_json(frame.spectrum);
  return v;
}

json::OrderedValue to_json(const MicDiagnosticFrame& frame) {
  json::OrderedValue v = json::OrderedValue::object();
  v["rmsDbfs"] = json::f32_value(frame.rms_dbfs);
  v["peakDbfs"] = json::f32_value(frame.peak_dbfs);
  v["clippedRatio"] = json::f32_value(frame.clipped_ratio);
  v["dcOffset"] = json::f32_value(frame.dc_offset);
  v["spectrum"] = spectrum_to_json(frame.spectrum);
  v["sampleRate"] = frame.sample_rate;
  v["capturedMs"] = frame.captured_ms;
  v["stalled"] = frame.stalled;
  return v;
}

}  // namespace parlix::audio
