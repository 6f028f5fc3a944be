/*
 * Runs speech recognition on CrispASR sessions: finds the GGUF model in a directory, opens it on
 * GPU or CPU, applies hotword hints and transcribes sample buffers. SttCtx owns the session and
 * remembers path, threads, hotwords and boost, which is what a reopening on CPU needs to restore
 * the same state. A GPU failure during transcription has its own error kind, so a caller can tell
 * when reopen_on_cpu applies. The functions at the end need no session: they check input, turn
 * detector segments into sample ranges, cut long audio into chunks and select doubtful words.
 */
#include "voice-engine/stt.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "json/json.hpp"
#include "model-layout/files.hpp"
#include "model-layout/gguf.hpp"
#include "voice-engine/log.hpp"

namespace parlix::voice_engine::stt {
namespace {

namespace gguf = voice_model_layout::gguf;

// Serves both as the boost of a freshly opened session and as the replacement for a value that
// pass_boost refuses.
constexpr float kDefaultBoost = 4.0f;
constexpr float kLowConfidenceBelow = 0.6f;
constexpr std::size_t kLowConfidenceCap = 20;
constexpr std::uint64_t kVadWindow = 512;
// Detector bounds come in hundredths of a second, and 160 samples for each means 16 kHz audio: a
// bound of 12.5 is sample 2000.
constexpr std::uint64_t kSamplesPerCentisecond = 160;
// How far a segment may end past the samples: the detector's last window and its padding.
constexpr std::uint64_t kVadBoundSlack = 672;

// The 28 languages the nemotron family accepts, passed as given.
constexpr std::array<std::string_view, 28> kNemotronLanguages = {
    "ar", "bg", "cs", "da", "de", "en", "es", "et", "fi", "fr", "hi", "hr", "hu", "it",
    "ja", "ko", "nb", "nl", "pl", "pt", "ro", "ru", "sk", "sv", "tr", "uk", "vi", "zh"};

// The hotword setter takes a C string, which ends at the first zero byte. Without this check the
// rest of the text would be lost unnoticed.
bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against max - b, which cannot wrap, instead of testing a sum that may already have
  // wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::string beam_refusal(bool beam_search, std::int32_t rc) {
  if (beam_search) return "Модель не поддерживает beam search";
  return fmt::format("CrispASR: set_beam_size(1) вернул {}", rc);
}

struct Beam {
  bool search = false;
  std::int32_t size = 1;
};

// Every strategy other than beam search gives size 1, so a caller may pass the size on without
// looking at the flag. The flag still matters for choosing the refusal text.
Beam beam_of(const msg::SttDecodeStrategy& strategy) {
  if (const auto* beam = strategy.get_if<msg::SttDecodeStrategy::BeamSearch>()) {
    return {true, beam->beam_size};
  }
  return {false, 1};
}

// Sets code only when the directory has an ONNX file instead of a GGUF one; in the other cases
// code keeps the caller's value. Dir and Header leave the switch for the general text at the end.
std::string load_message(const gguf::GgufLayoutError& error, const std::string& dir,
                         std::optional<std::string>& code) {
  using Kind = gguf::GgufLayoutError::Kind;
  switch (error.kind()) {
    case Kind::NoGguf:
      if (voice_model_layout::files::has_onnx_file(dir)) {
        code = std::string(kOnnxUnsupportedCode);
        return fmt::format("Модель в формате ONNX не поддерживается, нужна GGUF-модель: {}", dir);
      }
      return fmt::format("В каталоге модели нет файла .gguf: {}", dir);
    case Kind::ManyGguf:
      return fmt::format("В каталоге модели несколько файлов .gguf: {}", dir);
    case Kind::UnsupportedArchitecture:
      return fmt::format("Архитектура модели «{}» не поддерживается: {}", error.architecture(),
                         dir);
    case Kind::Dir:
    case Kind::Header:
      break;
  }
  return fmt::format("Не удалось прочитать GGUF-модель в {}: {}", dir, error.display());
}

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float v) {
  auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative float the mask is 0x7FFFFFFF, which flips all bits but the sign, so larger
  // magnitudes sort lower; for a positive one it is 0. Thus -0 (0x80000000) becomes -1, just below
  // +0 at 0.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------------

std::string ChunkError::into_message() && {
  // A GPU failure has a fixed text and ignores message. The other kind moves its message out,
  // which is why the method is callable only on an expiring error.
  if (kind == Kind::GpuFailure) return "CrispASR: распознавание не удалось (Gpu)";
  return std::move(message);
}

std::string VadError::debug_text() const {
  switch (kind) {
    case Kind::Native:
      return "Native";
    case Kind::TooManySegments:
      return "TooManySegments";
    case Kind::BadBound:
      return fmt::format("BadBound {{ index: {} }}", index);
    case Kind::EmptyInterval:
      return fmt::format("EmptyInterval {{ index: {} }}", index);
    case Kind::Unordered:
      return fmt::format("Unordered {{ index: {} }}", index);
  }
  return "Native";
}

// ---- Opening ------------------------------------------------------------------------------

std::int32_t load_threads(std::uint32_t requested, unsigned processors) {
  // An explicit request is only capped at 16. Zero means automatic: one processor fewer than
  // present, kept within 2..8, so 6 processors give 5 threads and 16 give 8. An unknown count of 0
  // must be handled before the subtraction, where it would wrap and end up as 8.
  if (requested != 0) return static_cast<std::int32_t>(std::min<std::uint32_t>(requested, 16));
  if (processors == 0) return 3;
  return static_cast<std::int32_t>(std::clamp<unsigned>(processors - 1, 2, 8));
}

// Only the exact, lower-case word turns the GPU off; an empty or unfamiliar provider leaves it
// allowed.
bool gpu_allowed(std::string_view provider) { return provider != "cpu"; }

std::expected<SttCtx, SttLoadError> SttCtx::load(std::string_view model_dir,
                                                 const msg::SttTranscribeOptions& options) {
  const std::string dir(model_dir);
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (ec || !std::filesystem::exists(status)) {
    return std::unexpected(SttLoadError{
        fmt::format("Каталог модели не найден: {}. Проверьте путь в настройках (General → "
                    "Transcription → Model Path).",
                    dir),
        std::nullopt});
  }
  auto file = gguf::find_gguf_file(dir);
  if (!file) {
    SttLoadError error;
    error.message = load_message(file.error(), dir, error.code);
    return std::unexpected(std::move(error));
  }
  const std::int32_t threads = load_threads(options.threads, std::thread::hardware_concurrency());
  const Beam beam = beam_of(options.decode_strategy);
  auto ctx = open(file->string(), threads, gpu_allowed(options.provider), beam.search, beam.size);
  if (!ctx) return std::unexpected(SttLoadError{std::move(ctx.error()), std::nullopt});
  return std::move(*ctx);
}

std::expected<SttCtx, std::string> SttCtx::open(std::string path, std::int32_t threads,
                                                bool gpu_allowed, bool beam_search,
                                                std::int32_t beam_size) {
  auto session = crispasr::Session::open(path, std::nullopt, threads, gpu_allowed);
  // The second attempt happens only for a GPU error with the GPU allowed. It overwrites session,
  // so if it fails too, the message below describes the CPU attempt.
  if (!session && gpu_allowed && session.error().is_gpu()) {
    VE_LOG_WARN(LOG_TARGET, "STT: Metal open failed (GPU); opening the model on CPU");
    session = crispasr::Session::open(path, std::nullopt, threads, false);
  }
  if (!session) {
    return std::unexpected(
        fmt::format("Не удалось открыть модель {} ({})", path, session.error().debug_text()));
  }
  const std::int32_t rc =
      crispasr_session_set_beam_size(session->handle(), beam_search ? beam_size : 1);
  if (rc != 0) return std::unexpected(beam_refusal(beam_search, rc));

  std::string backend = session->backend_name();
  // Anything but 1 counts as CPU. The stored device later decides whether try_transcribe may
  // report a GPU failure.
  const msg::SttDevice device =
      crispasr_session_device(session->handle()) == 1 ? msg::SttDevice::Metal : msg::SttDevice::Cpu;
  VE_LOG_INFO(LOG_TARGET, "STT loaded: backend {} device {} threads {}", backend,
              msg::debug_text(device), threads);
  return SttCtx{.model_path = std::move(path),
                .backend = std::move(backend),
                .hotwords = {},
                .session = std::move(*session),
                .threads = threads,
                .boost = kDefaultBoost,
                .device = device};
}

// Takes the context by value and closes its session first, so after a failed reopening the caller
// has no context to fall back on and must load again.
std::expected<SttCtx, std::string> SttCtx::reopen_on_cpu(SttCtx ctx,
                                                         const msg::SttDecodeStrategy& strategy) {
  // The failed GPU session goes first, so two sessions of the model never coexist.
  { auto closed = std::move(ctx.session); }
  VE_LOG_WARN(LOG_TARGET, "STT: GPU failure on Metal; retrying the chunk on CPU until reload");
  const Beam beam = beam_of(strategy);
  auto reopened = open(std::move(ctx.model_path), ctx.threads, false, beam.search, beam.size);
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  // The new session starts without hints, so the text and boost of the current pass are put back
  // before the chunk is tried again.
  reopened->apply_hotwords(std::move(ctx.hotwords), ctx.boost);
  return std::move(*reopened);
}

// ---- Hints --------------------------------------------------------------------------------

void SttCtx::begin_pass(std::string_view hotwords_text, float pass_boost_value) {
  msg::FilteredForms forms = msg::filter_forms(hotwords_text);
  if (forms.refused > 0) {
    VE_LOG_WARN(LOG_TARGET, "STT hotwords: dropped {} form(s) with NUL/CR/','/'^'", forms.refused);
  }
  apply_hotwords(std::move(forms.text), pass_boost_value);
}

void SttCtx::apply_hotwords(std::string text, float new_boost) {
  // Stored before the setter runs, so the new boost stays even when the text is rejected.
  boost = new_boost;
  const std::int32_t rc =
      has_zero_byte(text) ? -1
                          : crispasr_session_set_hotwords(session.handle(), text.c_str(), boost);
  if (rc != 0) {
    VE_LOG_WARN(LOG_TARGET,
                "STT hotwords: setter rejected {} bytes (rc {}); decoding without hints",
                text.size(), rc);
    // Hints of an earlier pass must not stay active after a rejection. The stored text is emptied
    // as well, otherwise a reopening on CPU would submit it again.
    const std::int32_t cleared = crispasr_session_set_hotwords(session.handle(), "", boost);
    if (cleared != 0) VE_LOG_WARN(LOG_TARGET, "STT hotwords: clearing failed (rc {})", cleared);
    hotwords.clear();
    return;
  }
  // Forms are separated by commas, so "a,b,c" has two commas and three forms. Empty text needs its
  // own case, as the formula would give 1. A shortfall is only logged and the text is kept.
  const std::int64_t expected =
      text.empty() ? 0 : static_cast<std::int64_t>(std::ranges::count(text, ',')) + 1;
  const std::int32_t inserted = crispasr_session_hotwords_inserted(session.handle());
  if (inserted < expected) {
    VE_LOG_WARN(LOG_TARGET, "STT hotwords: inserted {} of {}", inserted, expected);
  }
  hotwords = std::move(text);
}

// Gives one answer per form, in the order of forms. Each form is handed to the session as its
// entire hint text while the hotwords field stays as it was, so begin_pass has to run again before
// a transcription that relies on hints.
std::optional<std::vector<bool>> SttCtx::check_term_coverage(std::span<const std::string> forms) {
  std::vector<bool> covered;
  covered.reserve(forms.size());
  for (const std::string& form : forms) {
    const std::int32_t rc =
        has_zero_byte(form) ? -1
                            : crispasr_session_set_hotwords(session.handle(), form.c_str(), 4.0f);
    if (rc == 0) {
      covered.push_back(crispasr_session_hotwords_inserted(session.handle()) == 1);
    } else if (rc == -2) {
      // This code ends the whole check without a result, whereas other errors only mark the single
      // form as not covered.
      return std::nullopt;
    } else {
      VE_LOG_WARN(LOG_TARGET, "STT hotwords: coverage check rejected rc {}", rc);
      covered.push_back(false);
    }
  }
  return covered;
}

// ---- Transcription ---------------------------------------------------------------------

std::expected<Transcript, ChunkError> SttCtx::try_transcribe(
    std::span<const float> samples, const msg::SttTranscribeOptions& options,
    const crispasr::ProgressFn* progress) {
  if (samples.empty()) return std::unexpected(ChunkError::text(std::string(kEmptyBufferMessage)));

  // Stays empty for other backends, so the language option has an effect only with nemotron. There
  // a missing or empty language means "auto", and an unlisted one is refused before the session is
  // touched.
  std::optional<std::string_view> language;
  if (backend == "nemotron") {
    const std::string_view wanted = options.language ? std::string_view(*options.language) : "";
    if (wanted.empty() || wanted == "auto") {
      language = "auto";
    } else if (std::ranges::find(kNemotronLanguages, wanted) != kNemotronLanguages.end()) {
      language = wanted;
    } else {
      return std::unexpected(ChunkError::text(fmt::format(
          "Nemotron 3.5 ASR не поддерживает язык «{}». Выберите другой язык или «Авто».", wanted)));
    }
  }

  const Beam beam = beam_of(options.decode_strategy);
  // Set on every call because the strategy comes with the options and may differ from the one the
  // session was opened with.
  const std::int32_t rc = crispasr_session_set_beam_size(session.handle(), beam.size);
  if (rc != 0) return std::unexpected(ChunkError::text(beam_refusal(beam.search, rc)));

  auto output = session.transcribe_with_progress(samples, language, progress);
  if (!output) {
    // The device check keeps a session already on CPU from reporting a GPU failure, so such an
    // error ends as plain text instead of asking for another reopening.
    if (output.error().is_gpu() && device == msg::SttDevice::Metal) {
      return std::unexpected(ChunkError::gpu_failure());
    }
    return std::unexpected(ChunkError::text(
        fmt::format("CrispASR: распознавание не удалось ({})", output.error().debug_text())));
  }
  return Transcript{.text = join_segments(output->segments),
                    .candidates = low_confidence_words(std::move(output->words))};
}

std::optional<std::vector<crispasr::VadSegment>> VadCtx::segments(
    crispasr::VadContext& context, std::span<const float> samples,
    const msg::SttVadParams& clamped) {
  return context.segments(samples, clamped);
}

// ---- Pure steps -------------------------------------------------------------------------

float pass_boost(float boost) {
  // A value outside the range is replaced, not clamped: 12 becomes 4, not 10. NaN fails both
  // comparisons and takes the same path.
  if (boost >= 1.0f && boost <= 10.0f) return boost;
  VE_LOG_WARN(LOG_TARGET, "STT hotwords boost {} outside [1, 10]; using {}", boost, kDefaultBoost);
  return kDefaultBoost;
}

std::optional<std::string> check_input(std::span<const float> samples, std::uint64_t max) {
  if (samples.empty()) return std::string(kEmptyBufferMessage);
  const std::uint64_t n = samples.size();
  // The limit applies to the length rounded up to whole detector windows: 513 samples count as
  // 1024. Dividing first avoids the overflow that adding 511 could cause.
  const std::uint64_t rounded = (n / kVadWindow + (n % kVadWindow != 0)) * kVadWindow;
  if (rounded > max || std::ranges::any_of(samples, [](float x) { return !std::isfinite(x); })) {
    return std::string(kInvalidBufferMessage);
  }
  return std::nullopt;
}

std::expected<std::vector<SampleRange>, VadError> vad_ranges(
    std::span<const crispasr::VadSegment> segments, std::uint64_t n) {
  // A window can yield at most one segment, so 600 samples, which make two windows, allow no more
  // than two.
  const std::uint64_t windows = n / kVadWindow + (n % kVadWindow != 0);
  if (segments.size() > windows)
    return std::unexpected(VadError{VadError::Kind::TooManySegments, 0});
  const double limit = static_cast<double>(saturating_add(n, kVadBoundSlack));
  std::vector<SampleRange> ranges;
  ranges.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Rounds outwards so that no speech is cut off: a start of 1.003 gives sample 160, an end of
    // 2.001 gives 321. The range check must precede the casts below, since converting NaN or a
    // negative value to an unsigned integer is undefined.
    const double a = std::floor(static_cast<double>(segments[i].start) * kSamplesPerCentisecond);
    const double b = std::ceil(static_cast<double>(segments[i].end) * kSamplesPerCentisecond);
    // Written so that a NaN fails every test.
    if (!(a >= 0.0 && a <= limit) || !(b >= 0.0 && b <= limit)) {
      return std::unexpected(VadError{VadError::Kind::BadBound, i});
    }
    const auto a_samples = static_cast<std::uint64_t>(a);
    const auto b_samples = static_cast<std::uint64_t>(b);
    const std::uint64_t start = std::min(a_samples, n);
    const std::uint64_t end = std::min(b_samples, n);
    // Uses the unclamped start, so a segment lying wholly in the slack is refused too: with n =
    // 1000, a segment 1040..1120 has its end clamped to 1000, and 1040 >= 1000.
    if (a_samples >= end) return std::unexpected(VadError{VadError::Kind::EmptyInterval, i});
    // Touching ranges pass, overlapping ones do not. The result is therefore sorted and free of
    // overlap, as the gap search in chunk_audio_ranges expects.
    if (i > 0 && start < ranges.back().end) {
      return std::unexpected(VadError{VadError::Kind::Unordered, i});
    }
    ranges.push_back({start, end});
  }
  return ranges;
}

VadOutcome vad_outcome(std::vector<float> samples,
                       std::optional<std::vector<crispasr::VadSegment>> segments,
                       std::uint32_t edge_padding_ms) {
  const std::uint64_t n = samples.size();
  // 16 samples per millisecond; widening before the multiplication keeps a large padding from
  // wrapping in 32 bits.
  const std::uint64_t pad = static_cast<std::uint64_t>(edge_padding_ms) * 16;
  // A missing list means the detector failed, and the samples go back to the caller for use
  // without it. An empty list is a valid answer and means no speech.
  if (!segments) {
    return {VadOutcome::Fallback{VadError{VadError::Kind::Native, 0}, std::move(samples)}};
  }
  auto ranges = vad_ranges(*segments, n);
  if (!ranges) return {VadOutcome::Fallback{ranges.error(), std::move(samples)}};
  const auto no_speech = [n] {
    VE_LOG_DEBUG(LOG_TARGET, "VAD detected no speech in {} samples; skipping transcription", n);
    return VadOutcome{VadOutcome::NoSpeech{}};
  };
  if (ranges->empty()) return no_speech();
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  for (const SampleRange& r : *ranges) {
    first = std::min(first, r.start);
    last = std::max(last, r.end);
  }
  const std::uint64_t first_in = std::min(first, n);
  // Compares before subtracting because the values are unsigned. With n = 16000, 30 ms of padding
  // (480) and speech at 3200..6400, the kept part is 2720..6880; speech starting at 300 gives 0.
  const std::uint64_t lo = first_in > pad ? first_in - pad : 0;
  const std::uint64_t hi = std::min(saturating_add(std::min(last, n), pad), n);
  if (lo >= hi) return no_speech();
  VE_LOG_DEBUG(LOG_TARGET, "VAD retained samples {}..{} of {}", lo, hi, n);
  // The samples are handed on uncut, so the ranges and the kept part both count from the start of
  // the full buffer.
  return {VadOutcome::Speech{std::move(samples), std::move(*ranges), SampleRange{lo, hi}}};
}

std::vector<crispasr::Word> low_confidence_words(std::vector<crispasr::Word> words) {
  std::erase_if(words, [](const crispasr::Word& w) {
    // The negated range test also drops NaN. A probability of exactly 0.6 is not low.
    return w.text.empty() || !(w.probability >= 0.0f && w.probability < kLowConfidenceBelow);
  });
  return words;
}

std::vector<std::string> cap_low_confidence(std::span<const crispasr::Word> candidates) {
  std::vector<std::size_t> positions(candidates.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  // Puts the least probable words first, with equal ones in spoken order, so the cap keeps the 20
  // most doubtful. The integer key matters because comparing NaN with < would break the ordering
  // the sort requires.
  std::ranges::stable_sort(positions, [&](std::size_t a, std::size_t b) {
    return total_order_key(candidates[a].probability) < total_order_key(candidates[b].probability);
  });
  if (positions.size() > kLowConfidenceCap) positions.resize(kLowConfidenceCap);
  // Back to the order of speech after the selection by probability.
  std::ranges::sort(positions);
  std::vector<std::string> words;
  words.reserve(positions.size());
  for (std::size_t i : positions) words.push_back(candidates[i].text);
  return words;
}

std::string join_segments(std::span<const std::string> segments) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) text += ' ';
    text += json::trim_white_space(segments[i]);
  }
  return text;
}

// Splits start..end into adjoining chunks without gaps or overlap, cutting in pauses where
// possible. A chunk is at most max long, except the last, which may be longer by up to tail.
std::vector<SampleRange> chunk_audio_ranges(std::uint64_t start, std::uint64_t end,
                                            std::span<const SampleRange> speech, std::uint64_t max,
                                            std::uint64_t window, std::uint64_t tail) {
  if (max == 0 || start >= end) return {};
  if (end - start <= max) return {{start, end}};
  std::vector<SampleRange> chunks;
  std::uint64_t cur = start;
  for (;;) {
    const std::uint64_t target = saturating_add(cur, max);
    std::uint64_t cut = target;
    if (speech.size() >= 2) {
      // Only pauses beginning in the last window samples before target are considered, so a cut in
      // silence does not make the chunk much shorter. The comparison avoids an unsigned wrap.
      const std::uint64_t earliest = std::max(cur, target > window ? target - window : 0);
      std::optional<std::uint64_t> best;
      for (std::size_t i = 0; i + 1 < speech.size(); ++i) {
        const std::uint64_t p = speech[i].end;
        const std::uint64_t q = speech[i + 1].start;
        if (!(cur < p && p < q && earliest <= p && p <= target)) continue;
        // p < q, so the midpoint is p + (q - p) / 2 without overflow.
        const std::uint64_t gap_cut = std::min(target, p + (q - p) / 2);
        // The latest cut wins. With cur 0, max 1000 and window 300, a pause 800..900 gives 850,
        // but a further pause 980..1100 has its midpoint 1040 capped to 1000, and that is taken.
        if (!best || gap_cut > *best) best = gap_cut;
      }
      if (best) cut = *best;
    }
    // A remainder of at most tail joins the current chunk instead of becoming a tiny one: with
    // tail 200, a cut at 850 and the end at 1030, the 180 left over make the chunk 0..1030.
    if (end - std::min(cut, end) <= tail) {
      chunks.push_back({cur, end});
      return chunks;
    }
    chunks.push_back({cur, cut});
    if (end - cut <= max) {
      chunks.push_back({cut, end});
      return chunks;
    }
    // Reached only when more than max samples remain, so the next target again lies before end.
    // The cut is always past cur, so the loop moves forward.
    cur = cut;
  }
}

}  // namespace parlix::voice_engine::stt
