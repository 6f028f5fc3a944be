#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "flow/state.hpp"

// Where a dictation's transcript goes in its flow session, and the usage it counts. Both run
// under the flow controller's lock, which the caller holds.
namespace parlix::recording {

// Into the transcript for a voice scenario, else (a selected-text scenario, or none chosen
// yet) into the voice instruction; the session moves on to running its scenario. True when
// the front end's view changed.
bool route_scenario_transcript(flow::ActiveFlowSession& session, std::string_view transcript);

// Sets the word count (runs of non-White_Space characters) and adds `recording_seconds`,
// saturating. True when either stored value changed.
bool update_scenario_usage_from_transcript(flow::FlowUsage& usage, std::string_view transcript,
                                           std::optional<std::uint64_t> recording_seconds);

}  // namespace parlix::recording
