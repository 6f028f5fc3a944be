/*
 * Decides what a speech model can do by asking several sources in a fixed order and taking the
 * first that answers. For each capability, resolve_one tries the report of the running backend,
 * then for term hints the model's files, then the catalog, and last the model kind. An empty
 * optional means a source has no opinion, whereas Unverified is an answer and ends the search.
 * resolve collects the states into a map, which term_hints_apply later reads to decide whether
 * hints are used.
 */
#include "model_capabilities/model_capabilities.hpp"

#include <array>
#include <vector>

#include "logging.hpp"
#include "model-layout/gguf.hpp"

namespace parlix::model_capabilities {

namespace gguf = voice_model_layout::gguf;

namespace {

constexpr CapabilityState kSupported = CapabilityState::Supported;
constexpr CapabilityState kUnsupported = CapabilityState::Unsupported;
constexpr CapabilityState kUnverified = CapabilityState::Unverified;

// Without a directory, or when its backend can't be determined, the result is empty, and
// resolve_one skips both the runtime and the file step.
std::optional<gguf::SttBackend> family_of(const std::optional<std::filesystem::path>& model_dir) {
  if (!model_dir) return std::nullopt;
  auto backend = gguf::stt_backend(*model_dir);
  if (!backend) return std::nullopt;
  return *backend;
}

// The first report whose name matches the family decides; reports of other families are passed
// over.
std::optional<CapabilityState> runtime_state(std::string_view capability, gguf::SttBackend family,
                                             std::span<const msg::BackendCaps> backends) {
  const auto family_name = gguf::name(family);
  for (const auto& caps : backends) {
    if (caps.backend != family_name) continue;
    if (capability == "long_audio_chunking") {
      // Either verb makes chunking Unsupported. Having neither doesn't prove Supported, so the
      // question goes on to the next source.
      if (caps.has_verb("internal-chunking") || caps.has_verb("unbounded-input")) {
        return kUnsupported;
      }
      return std::nullopt;
    }
    if (capability == "decode_speed") {
      // Here a missing verb is an answer too: once the family has reported, catalog and kind are
      // not asked.
      return caps.has_verb("beam-search") ? kSupported : kUnsupported;
    }
    // A library that decodes this family without biasing by hints says so; without the word
    // the model's files decide, as before any report.
    if (capability == "term_hints" && caps.has_verb("no-term-hints")) return kUnsupported;
    return std::nullopt;
  }
  return std::nullopt;
}

CapabilityState gigaam_term_hints(const std::filesystem::path& model_dir) {
  auto file = gguf::find_gguf_file(model_dir);
  if (!file) return kUnsupported;
  auto values = gguf::gguf_string_kvs(*file, {"gigaam.head_type", "gigaam.tokenizer_type"});
  // The size check guards the two index accesses below.
  if (!values || values->size() != 2) return kUnsupported;
  // Missing keys count as rnnt and spm, so a file with neither is Supported, while any other head
  // or tokenizer is Unsupported.
  const std::string head = (*values)[0].value_or("rnnt");
  const std::string tokenizer = (*values)[1].value_or("spm");
  return head == "rnnt" && tokenizer == "spm" ? kSupported : kUnsupported;
}

CapabilityState kind_state(std::string_view capability, const std::optional<std::string>& kind) {
  if (!kind) return kUnverified;
  const bool transducer = *kind == "nemo_transducer";
  const bool whisper = *kind == "whisper";
  const bool ctc = *kind == "nemo_ctc";
  const bool known = transducer || whisper || ctc;
  // An unrecognised kind is Unsupported here, but Unverified for decode_speed and term_hints
  // below.
  if (capability == "speech_language") return whisper ? kSupported : kUnsupported;
  if (capability == "decode_speed" || capability == "term_hints") {
    if (transducer) return kSupported;
    return known ? kUnsupported : kUnverified;
  }
  return kUnverified;
}

void log_state(std::string_view capability, const Resolved& resolved) {
  PARLIX_LOG_DEBUG(LOG_TARGET, "[capabilities] capability={} state={} source={}", capability,
                   name(resolved.state), resolved.source);
}

}  // namespace

std::string_view name(CapabilityState state) {
  switch (state) {
    case CapabilityState::Supported:
      return "supported";
    case CapabilityState::Unsupported:
      return "unsupported";
    case CapabilityState::Unverified:
      return "unverified";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unverified";
}

std::optional<CapabilityState> catalog_state(std::string_view capability,
                                             const std::optional<CatalogCapabilities>& catalog) {
  if (!catalog) return std::nullopt;
  const auto it = catalog->find(capability);
  if (it == catalog->end()) return std::nullopt;
  if (it->second == "supported") return kSupported;
  if (it->second == "unsupported") return kUnsupported;
  // Unrecognised text still counts as an entry, so it gives Unverified and the kind is not
  // consulted.
  return kUnverified;
}

Resolved resolve_one(std::string_view capability, const std::optional<std::string>& kind,
                     const std::optional<std::filesystem::path>& model_dir,
                     const std::optional<CatalogCapabilities>& catalog,
                     std::span<const msg::BackendCaps> backends) {
  if (const auto family = family_of(model_dir)) {
    if (auto state = runtime_state(capability, *family, backends)) return {*state, "runtime"};
  }
  // This comes before the catalog, so for a known family a catalog entry can't override what the
  // files say.
  if (capability == "term_hints") {
    if (const auto family = family_of(model_dir)) {
      switch (*family) {
        case gguf::SttBackend::Parakeet:
        case gguf::SttBackend::Nemotron:
          return {kSupported, "files"};
        case gguf::SttBackend::Qwen3:
          return {kUnsupported, "files"};
        case gguf::SttBackend::GigaAm:
          return {gigaam_term_hints(*model_dir), "files"};
      }
    }
  }
  if (auto state = catalog_state(capability, catalog)) return {*state, "catalog"};
  return {kind_state(capability, kind), "kind"};
}

CapabilityMap resolve(const std::optional<std::string>& kind,
                      const std::optional<std::filesystem::path>& model_dir,
                      const std::optional<CatalogCapabilities>& catalog,
                      std::span<const msg::BackendCaps> backends) {
  CapabilityMap map;
  for (std::string_view capability : {"speech_language", "decode_speed", "term_hints",
                                      "digit_normalization", "long_audio_chunking"}) {
    const auto resolved = resolve_one(capability, kind, model_dir, catalog, backends);
    log_state(capability, resolved);
    map.emplace(std::string(capability), resolved.state);
  }
  Resolved greedy;
  if (auto state = catalog_state("term_hints_greedy", catalog)) {
    greedy = {*state, "catalog"};
  } else {
    // Must follow the loop, since at() throws when term_hints is not in the map yet. With no
    // catalog entry, a Supported term_hints makes the greedy state Supported too.
    greedy = {map.at("term_hints"), "inherited"};
  }
  log_state("term_hints_greedy", greedy);
  map.emplace("term_hints_greedy", greedy.state);
  // Unlike the greedy state, this isn't inherited from speech_language; without a catalog entry it
  // ends as Unverified.
  const auto auto_language =
      resolve_one("speech_language_auto", kind, model_dir, catalog, backends);
  log_state("speech_language_auto", auto_language);
  map.emplace("speech_language_auto", auto_language.state);
  return map;
}

bool term_hints_apply(const CapabilityMap& map, bool beam_search) {
  // Only an explicit Unsupported blocks; a missing key or Unverified lets hints through.
  const auto is_unsupported = [&](std::string_view capability) {
    const auto it = map.find(capability);
    return it != map.end() && it->second == kUnsupported;
  };
  if (is_unsupported("term_hints")) return false;
  // Beam search counts only if decode_speed allows it. If that is Unsupported, the greedy state
  // decides even when beam_search is true.
  if (beam_search && !is_unsupported("decode_speed")) return true;
  return !is_unsupported("term_hints_greedy");
}

}  // namespace parlix::model_capabilities
