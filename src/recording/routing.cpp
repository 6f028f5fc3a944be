/*
 * Stores a finished transcript in one of two text slots of a flow session and refreshes the usage
 * figures drawn from it. Both functions compare the stored value with the new one before writing,
 * so their result tells the caller whether anything differs.
 */
#include "recording/routing.hpp"

#include <string>

#include "json/json.hpp"
#include "runtime/saturating.hpp"

namespace parlix::recording {

bool route_scenario_transcript(flow::ActiveFlowSession& session, std::string_view transcript) {
  flow::FlowData* data = session.data_mut();
  // An active session is never idle, so it always has data; nothing to route without it.
  if (data == nullptr) return false;
  const bool to_transcript = data->active_scenario && data->active_scenario->pipeline.source ==
                                                          scenarios::PipelineSource::Voice;
  const auto& slot = to_transcript ? data->transcript : data->voice_instruction;
  // An output-claimed session shows itself as running its scenario.
  const bool already_running = session.phase() == flow::FlowPhase::ScenarioRunning;
  // Worked out before the transition and the write, which would make the phase and the text match.
  // The same text still counts as a change while the session is not running yet.
  const bool changed = !slot || *slot != transcript || !already_running;

  session.transition(flow::FlowPhase::ScenarioRunning);
  // The transition may rebuild the state that holds the data, so the earlier pointer and `slot`
  // are not used past it.
  data = session.data_mut();
  if (data == nullptr) return changed;
  (to_transcript ? data->transcript : data->voice_instruction) = std::string(transcript);
  return changed;
}

bool update_scenario_usage_from_transcript(flow::FlowUsage& usage, std::string_view transcript,
                                           std::optional<std::uint64_t> recording_seconds) {
  const std::uint64_t words = json::split_white_space(transcript).size();
  bool changed = usage.voice_word_count != words;
  usage.voice_word_count = words;
  if (recording_seconds) {
    const auto before = usage.voice_recording_seconds;
    usage.voice_recording_seconds =
        before ? runtime::saturating_add(*before, *recording_seconds) : *recording_seconds;
    // Compares optionals, so a first total of 0 over no total is a change, while adding 0 to 12 is
    // not.
    changed = changed || usage.voice_recording_seconds != before;
  }
  return changed;
}

}  // namespace parlix::recording
