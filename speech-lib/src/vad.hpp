// The voice-activity detector's tuning, as its model file carries it (shared with the packer).
#pragma once

#include <array>
#include <string_view>

namespace parlix::speech_lib::vad {

inline constexpr std::string_view kPrefix = "parlix-vad.";

struct Constant {
  std::string_view name;  // key suffix after "parlix-vad."
  float value;            // the packer's default
};

// Written as decimal texts: the GGUF readers keep integers and strings only.
inline constexpr std::array<Constant, 10> kDefaults{{
    {"initial_floor_db", -60.0f},     // noise floor assumed before any audio
    {"absolute_floor_db", -62.0f},    // quieter windows are never speech
    {"snr_mid_db", 9.0f},             // level above the floor at probability 0.5
    {"snr_width_db", 2.0f},           // softness of that step
    {"floor_rise_noise_db", 1.0f},    // per window, when the window sounds like noise
    {"floor_rise_speech_db", 0.02f},  // per window, when it sounds like speech
    {"flatness_speech", 0.15f},       // spectral flatness of clearly voiced sound
    {"flatness_noise", 0.45f},        // spectral flatness of broadband noise
    {"noise_weight", 0.3f},           // share of the level cue left for noise-like spectra
    {"hangover_decay", 0.85f},        // per window decay of the probability after speech
}};

}  // namespace parlix::speech_lib::vad
