#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voice-protocol/msg.hpp"

// What one speech model may be asked for (speech language, beam search, term hints, digits,
// long-audio chunking), each answered supported, unsupported or unverified from the worker's
// backend capabilities, the installed model file, the catalog entry and its kind.
namespace parlix::model_capabilities {

inline constexpr std::string_view LOG_TARGET = "parlix_lib::model_capabilities";

enum class CapabilityState : std::uint8_t { Supported, Unsupported, Unverified };

// "supported", "unsupported", "unverified".
std::string_view name(CapabilityState state);

// Capability name → state; always the seven names of resolve(), sorted.
using CapabilityMap = std::map<std::string, CapabilityState, std::less<>>;
// The catalog entry's "capabilities" object: capability name → its text.
using CatalogCapabilities = std::map<std::string, std::string, std::less<>>;

struct Resolved {
  CapabilityState state = CapabilityState::Unverified;
  // "runtime", "files", "catalog", "kind" or "inherited".
  std::string_view source;
};

std::optional<CapabilityState> catalog_state(std::string_view capability,
                                             const std::optional<CatalogCapabilities>& catalog);

Resolved resolve_one(std::string_view capability, const std::optional<std::string>& kind,
                     const std::optional<std::filesystem::path>& model_dir,
                     const std::optional<CatalogCapabilities>& catalog,
                     std::span<const msg::BackendCaps> backends);

CapabilityMap resolve(const std::optional<std::string>& kind,
                      const std::optional<std::filesystem::path>& model_dir,
                      const std::optional<CatalogCapabilities>& catalog,
                      std::span<const msg::BackendCaps> backends);

// Whether term hints go to the recognizer; `beam_search` when the speed level is above 0.
bool term_hints_apply(const CapabilityMap& map, bool beam_search);

}  // namespace parlix::model_capabilities
