#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/types.hpp"

// Bringing stored settings into their allowed shape. Nothing here rejects a record: numbers are
// pulled to the nearest allowed value, unknown texts become their default, bad term entries are
// dropped with a message each, and side-specific modifiers in hotkeys become generic.
//
// The record's own steps are members of Settings (settings.hpp):
// - clamp_runtime_ranges: time-outs, channel and thread caps, retention snapping, decode
//   speeds, languages, voice-activity profiles, blank penalty, tail paddings, the term
//   dictionary (one warning "term dictionary: dropped N invalid form(s)" on
//   "parlix_lib::settings" when anything was dropped) and the enumerated texts.
// - normalize_hotkeys: normalize_side_specific_combo on the seven hotkeys.
// - sync_active_model_profile: the active model gets a profile of each kind, and its model
//   profile wins over the flat language and decode speed.
namespace parlix::settings {

struct TermNormalization {
  // In order of first appearance of each display; entries that kept no form are gone.
  std::vector<SttTermEntry> entries;
  // Russian texts in the order found, naming entries and forms by their input index.
  std::vector<std::string> issues;
};

// Trims displays and forms, merges entries with the same display into the first, drops forms
// that are empty, hold a line feed, have no letter or digit, or already belong (case-folded)
// to another entry.
TermNormalization normalize_term_entries(std::span<const SttTermEntry> entries);
// The older plain term list: each term is its own display and heard form; issues dropped.
std::vector<SttTermEntry> migrate_legacy_terms(std::span<const std::string> terms);
// "RightCommand+Space" -> "Cmd+Space", " LeftAlt + K" -> "Option+K"; a text without "+" is
// returned unchanged.
std::string normalize_side_specific_combo(std::string_view combo);

// Lower case for A to Z, А to Я and Ё; every other byte unchanged.
std::string fold_case(std::string_view text);

// The defaults the reader puts in for these keys when they are missing.
std::string default_appearance();
std::string default_theme_style();
std::string default_accent_color();
std::string default_stt_provider();
std::string default_audio_backend();
std::string default_speech_enhancement();
std::string default_prev_scenario_hotkey();
std::string default_next_scenario_hotkey();
std::string default_voice_prev_scenario_hotkey();
std::string default_voice_next_scenario_hotkey();

}  // namespace parlix::settings
