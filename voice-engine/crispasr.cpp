/*
 * Wraps the C speech library: sessions turn samples into text and words, VAD contexts turn samples
 * or stored probabilities into speech segments, and free functions cover RNNoise and the
 * capability list. Session::open and VadContext::load run init_once first, so the log hook is in
 * place before a model is loaded. Sizes are checked before they are narrowed to 32 bits, and
 * strings before they are passed as C strings. Results are copied into owned containers while
 * unique_ptr deleters release the raw handles. The log line being assembled is process-wide state,
 * guarded by a mutex.
 */
#include "voice-engine/crispasr.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include "json/json.hpp"
#include "voice-engine/log.hpp"

namespace parlix::voice_engine::crispasr {
namespace {

// The library takes counts as signed 32-bit integers; a longer span would not survive the cast.
constexpr std::size_t kMaxSamples = static_cast<std::size_t>(INT32_MAX);
constexpr std::size_t kVadWindow = 512;
constexpr std::int32_t kCapsFirstSize = 8192;
constexpr std::int32_t kCapsSizeLimit = 1048576;

// A C string ends at its first zero byte, so without this test a path such as "a\0b" would
// silently be opened as "a".
bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string lossy(const char* text) { return text ? json::utf8_lossy(text) : std::string(); }

// The library text before its trailing Unicode white space; "" when only white space is left.
std::string_view trim_end(std::string_view text) {
  // The trimmed view must point into `text`, since the pointer difference measures the leading
  // white space that is to be kept. For "  ab \n" that is 2 + 2 = 4 characters, giving "  ab".
  const std::string_view trimmed = json::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// The library line being assembled from fragments. The library may log from any of its
// threads, so the assembly is serialised; records are written after the lock is released so
// the sink is never called under it.
struct GgmlLine {
  // Level of the message that began the pending text; continuation fragments do not change it.
  log::Level level = log::Level::Debug;
  std::string text;
};

// Guards both fields of GGML_LINE, which have to change together.
std::mutex GGML_LINE_MUTEX;
GgmlLine GGML_LINE;
std::once_flag INIT;

// Owns a copy of a finished line, because the shared buffer is erased or reused before the record
// is written.
struct PendingRecord {
  log::Level level;
  std::string text;
};

// Lines holding only white space produce no record, so bare newlines from the library do not reach
// the log.
void push_line(log::Level level, std::string_view text, std::vector<PendingRecord>& out) {
  const std::string_view line = trim_end(text);
  if (!line.empty()) out.push_back({level, std::string(line)});
}

// Only ggml's error (4) and warning (3) levels keep their rank; its info messages are logged as
// debug.
log::Level level_of(std::int32_t ggml_level) {
  switch (ggml_level) {
    case 4:
      return log::Level::Error;
    case 3:
      return log::Level::Warn;
    default:
      return log::Level::Debug;
  }
}

whisper_vad_params library_vad_params(const msg::SttVadParams& params) {
  whisper_vad_params out{};
  out.threshold = params.threshold;
  out.min_speech_duration_ms =
      static_cast<std::int32_t>(std::min<std::uint32_t>(params.min_speech_ms, INT32_MAX));
  out.min_silence_duration_ms =
      static_cast<std::int32_t>(std::min<std::uint32_t>(params.min_silence_ms, INT32_MAX));
  out.max_speech_duration_s = 20.0f;
  out.speech_pad_ms = 0;
  out.samples_overlap = 0.0f;
  return out;
}

// The segments of a list the library returned, unless its count is impossible: negative or
// above `max_count`.
std::optional<std::vector<VadSegment>> read_segments(whisper_vad_segments* raw,
                                                     std::size_t max_count) {
  if (!raw) return std::nullopt;
  // Ownership is taken before the count is checked, so a rejected list is freed too. A count of
  // zero passes and gives an empty vector, which callers can tell apart from the absent result of
  // a failure.
  const VadSegments list(raw);
  const std::int32_t k = list.count();
  if (k < 0 || static_cast<std::size_t>(k) > max_count) return std::nullopt;
  return list.copy(k);
}

}  // namespace

// ---- Errors ------------------------------------------------------------------------------

ErrorCategory ErrorCategory::from_code(std::int32_t code) {
  switch (code) {
    case 1:
      return gpu();
    case 2:
      return input();
    case 3:
      return model();
    default:
      return other(code);
  }
}

ErrorCategory ErrorCategory::last() { return from_code(crispasr_last_error_category()); }

std::string ErrorCategory::debug_text() const {
  switch (kind) {
    case Kind::Gpu:
      return "Gpu";
    case Kind::Input:
      return "Input";
    case Kind::Model:
      return "Model";
    case Kind::Other:
      break;
  }
  return "Other(" + std::to_string(code) + ")";
}

// ---- Process-wide hooks -----------------------------------------------------------------

void init_once() {
  // If the body throws, the flag stays unset and the next caller runs it again.
  std::call_once(INIT, [] {
    ggml_log_set(ggml_log_callback, nullptr);
    whisper_log_set(ggml_log_callback, nullptr);
    VE_LOG_INFO(LOG_TARGET, "crispasr c_api {}", lossy(crispasr_c_api_version()));
  });
}

void ggml_log_callback(std::int32_t level, const char* text, void* /*user_data*/) noexcept {
  if (!text) return;
  try {
    const std::string message = json::utf8_lossy(text);
    std::vector<PendingRecord> records;
    {
      std::lock_guard lock(GGML_LINE_MUTEX);
      // Level 5 continues the previous message. Any other level starts a new one, so pending text
      // is finished first even if it never got its newline. "load" at level 2 followed by "ing\n"
      // at level 5 gives the single debug line "loading".
      if (level != 5) {
        // The line is queued under the old level, which is why the level is replaced only
        // afterwards. The exchanged string lives until push_line returns, and push_line copies it.
        push_line(GGML_LINE.level, std::exchange(GGML_LINE.text, {}), records);
        GGML_LINE.level = level_of(level);
      }
      GGML_LINE.text += message;
      std::size_t newline;
      // One message may complete several lines; whatever follows the last newline waits in the
      // buffer for the next call.
      while ((newline = GGML_LINE.text.find('\n')) != std::string::npos) {
        push_line(GGML_LINE.level, std::string_view(GGML_LINE.text).substr(0, newline + 1),
                  records);
        GGML_LINE.text.erase(0, newline + 1);
      }
    }
    for (const auto& record : records) log::write(record.level, LOG_TARGET, record.text);
  } catch (...) {
    // The library's thread must not see an exception; the message is lost.
  }
}

void progress_callback(std::int32_t done, std::int32_t total, void* user_data) noexcept {
  // A transcription without a progress function still registers this hook, with null user data.
  if (!user_data) return;
  try {
    (*static_cast<const ProgressFn*>(user_data))(static_cast<std::uint32_t>(std::max(done, 0)),
                                                 static_cast<std::uint32_t>(std::max(total, 0)));
  } catch (...) {
    // An exception must not unwind through the library.
  }
}

// ---- Sessions -----------------------------------------------------------------------------

void Session::Closer::operator()(crispasr_session* session) const {
  crispasr_session_close(session);
}

std::expected<Session, ErrorCategory> Session::open(std::string_view path,
                                                    std::optional<std::string_view> backend,
                                                    std::int32_t threads, bool gpu_allowed) {
  init_once();
  if (has_zero_byte(path) || (backend && has_zero_byte(*backend))) {
    return std::unexpected(ErrorCategory::input());
  }
  // A string_view need not end in a zero byte, so the library gets an owned copy that lives
  // through the open call.
  const std::string path_z(path);
  // Absent and empty stay distinct: no name is passed as a null pointer, an empty name as "".
  const std::optional<std::string> backend_z =
      backend ? std::optional<std::string>(*backend) : std::nullopt;

  crispasr_session_params params;
  // Has to come before the assignments below; it leaves every field not named there at zero.
  std::memset(&params, 0, sizeof params);
  params.version = CRISPASR_SESSION_PARAMS_VERSION;
  params.n_threads = threads;
  params.use_gpu = gpu_allowed ? 1 : 0;
  params.verbosity = 0;
  params.flash_attn = 1;
  params.n_gpu_layers = -1;

  crispasr_session* handle = crispasr_session_open_with_params(
      path_z.c_str(), backend_z ? backend_z->c_str() : nullptr, &params);
  if (!handle) return std::unexpected(ErrorCategory::last());
  return Session(handle);
}

std::string Session::backend_name() const {
  if (!handle_) return {};
  return lossy(crispasr_session_backend(handle_.get()));
}

std::expected<SessionOutput, ErrorCategory> Session::transcribe_with_progress(
    std::span<const float> samples, std::optional<std::string_view> language,
    const ProgressFn* progress) {
  // These checks return before the progress hook is installed, so an early failure has nothing to
  // undo.
  if (samples.size() > kMaxSamples) return std::unexpected(ErrorCategory::input());
  if (language && has_zero_byte(*language)) return std::unexpected(ErrorCategory::input());
  if (!handle_) return std::unexpected(ErrorCategory::input());
  const std::optional<std::string> language_z =
      language ? std::optional<std::string>(*language) : std::nullopt;

  // The const_cast only satisfies the C signature; progress_callback casts back to a const
  // ProgressFn. The function must outlive the transcribe call, during which the library holds its
  // address.
  crispasr_session_set_progress_callback(handle_.get(), progress_callback,
                                         const_cast<ProgressFn*>(progress));
  crispasr_result* raw = crispasr_session_transcribe_chunked_lang(
      handle_.get(), samples.data(), static_cast<std::int32_t>(samples.size()), 0, -1,
      language_z ? language_z->c_str() : nullptr);
  // Before anything else, so the library never keeps a pointer to the caller's callback.
  crispasr_session_set_progress_callback(handle_.get(), nullptr, nullptr);
  if (!raw) return std::unexpected(ErrorCategory::last());

  // Frees the library result on return, and also if copying the texts throws.
  const TranscribeResult result(raw);
  SessionOutput output;
  output.segments = result.segments();
  output.words = result.words();
  return output;
}

void TranscribeResult::Freer::operator()(crispasr_result* result) const {
  crispasr_session_result_free(result);
}

std::vector<std::string> TranscribeResult::segments() const {
  // A negative count becomes 0; cast to size_t unclamped, it would ask reserve for an enormous
  // amount.
  const std::int32_t n = std::max(crispasr_session_result_n_segments(result_.get()), 0);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    // A null text becomes "", so each position still matches the library's segment index.
    texts.push_back(lossy(crispasr_session_result_segment_text(result_.get(), i)));
  }
  return texts;
}

std::vector<Word> TranscribeResult::words() const {
  const std::int32_t n = std::max(crispasr_session_result_n_segments(result_.get()), 0);
  std::vector<Word> words;
  for (std::int32_t i = 0; i < n; ++i) {
    // Needs no clamp: a negative count simply skips the inner loop.
    const std::int32_t count = crispasr_session_result_n_words(result_.get(), i);
    for (std::int32_t j = 0; j < count; ++j) {
      const char* text = crispasr_session_result_word_text(result_.get(), i, j);
      // Unlike a null segment text, a null word is left out altogether. A word of pure white space
      // is kept, with empty text.
      if (!text) continue;
      // Has to be a named string, because the trimmed view taken from it refers to its storage.
      const std::string converted = json::utf8_lossy(text);
      words.push_back({std::string(json::trim_white_space(converted)),
                       crispasr_session_result_word_p(result_.get(), i, j)});
    }
  }
  return words;
}

// ---- Voice activity ---------------------------------------------------------------------

void VadSegments::Freer::operator()(whisper_vad_segments* list) const {
  whisper_vad_free_segments(list);
}

std::int32_t VadSegments::count() const { return whisper_vad_segments_n_segments(list_.get()); }

// `n` is not compared with the list's own count here; the caller has to pass a count it has
// checked, as read_segments does.
std::vector<VadSegment> VadSegments::copy(std::int32_t n) const {
  std::vector<VadSegment> out;
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  for (std::int32_t i = 0; i < n; ++i) {
    out.push_back({whisper_vad_segments_get_segment_t0(list_.get(), i),
                   whisper_vad_segments_get_segment_t1(list_.get(), i)});
  }
  return out;
}

void VadContext::Freer::operator()(whisper_vad_context* context) const {
  whisper_vad_free(context);
}

std::optional<VadContext> VadContext::load(std::string_view path) {
  init_once();
  if (has_zero_byte(path)) return std::nullopt;
  const std::string path_z(path);
  whisper_vad_context_params params{};
  params.n_threads = 1;
  params.use_gpu = false;
  params.gpu_device = 0;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(path_z.c_str(), params);
  if (!context) return std::nullopt;
  return VadContext(context);
}

std::optional<std::vector<VadSegment>> VadContext::segments(std::span<const float> samples,
                                                            const msg::SttVadParams& params) {
  // The null context covers an object that was moved from.
  if (samples.size() > kMaxSamples || !context_) return std::nullopt;
  whisper_vad_segments* list =
      whisper_vad_segments_from_samples(context_.get(), library_vad_params(params), samples.data(),
                                        static_cast<std::int32_t>(samples.size()));
  // Rounds up so that a partial last window counts: 1000 samples allow (1000 + 511) / 512 = 2
  // segments, and no samples allow none.
  return read_segments(list, (samples.size() + kVadWindow - 1) / kVadWindow);
}

std::optional<std::vector<VadSegment>> VadContext::segment_probs(
    std::span<const float> probabilities, const msg::SttVadParams& params) {
  if (probabilities.size() > kMaxSamples || !context_) return std::nullopt;
  // Refused probabilities leave the context's previous ones in place; segments of those
  // would belong to other audio.
  if (!whisper_vad_set_probs(context_.get(), probabilities.data(),
                             static_cast<std::int32_t>(probabilities.size()))) {
    return std::nullopt;
  }
  whisper_vad_segments* list =
      whisper_vad_segments_from_probs(context_.get(), library_vad_params(params));
  // The limit here is one segment per probability, as each stands for one window.
  return read_segments(list, probabilities.size());
}

std::optional<std::vector<float>> VadContext::detect_speech_continue(
    std::span<const float> samples) {
  if (samples.size() > kMaxSamples || !context_) return std::nullopt;
  if (!whisper_vad_detect_speech_continue(context_.get(), samples.data(),
                                          static_cast<std::int32_t>(samples.size()))) {
    return std::nullopt;
  }
  // The count and the pointer are read from the context after detection, and the values are copied
  // out so the caller does not depend on the context's own storage.
  const std::int32_t k = whisper_vad_n_probs(context_.get());
  if (k < 0) return std::nullopt;
  const float* probs = whisper_vad_probs(context_.get());
  // A null pointer is accepted with a count of zero, which gives an empty vector.
  if (k > 0 && !probs) return std::nullopt;
  return std::vector<float>(probs, probs + k);
}

// ---- Audio helpers ------------------------------------------------------------------------

std::int32_t enhance_rnnoise(std::span<const float> input, std::span<float> output) {
  // Checked ahead of the casts below, so -1 can come from here as well as from the library.
  if (input.size() > kMaxSamples || output.size() > kMaxSamples) return -1;
  return crispasr_enhance_audio_rnnoise(input.data(), static_cast<std::int32_t>(input.size()),
                                        output.data(), static_cast<std::int32_t>(output.size()));
}

// Asks with a growing buffer. A result of zero or more is the text length, and a negative one is
// the needed size negated: -20000 on the first try leads to a second call with 20000 bytes.
std::vector<msg::BackendCaps> all_backend_caps() {
  std::int32_t size = kCapsFirstSize;
  std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
  for (;;) {
    const std::int32_t r = crispasr_backend_caps_list_abi(buffer.data(), size);
    if (r >= 0) {
      // A library that claims more than it was given is held to the buffer.
      const std::size_t length = std::min(static_cast<std::size_t>(r), buffer.size());
      return parse_backend_caps(json::utf8_lossy(std::string_view(buffer.data(), length)));
    }
    // Must precede the negation below, since -INT32_MIN overflows a signed 32-bit integer.
    if (r == INT32_MIN) return {};
    const std::int32_t needed = -r;
    // The size must grow every time, so a confused library cannot keep us asking.
    if (needed >= kCapsSizeLimit || needed <= size) return {};
    size = needed;
    buffer.assign(static_cast<std::size_t>(size), '\0');
  }
}

// The line "a\tb,,c\r\n" gives backend "a" with verbs "b" and "c". A line with nothing after its
// tab still yields an entry, with no verbs.
std::vector<msg::BackendCaps> parse_backend_caps(std::string_view text) {
  std::vector<msg::BackendCaps> caps;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    // With no newline left, substr takes the rest of the text, so an unterminated last line is
    // parsed as well.
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    msg::BackendCaps entry;
    entry.backend = std::string(line.substr(0, tab));
    std::string_view verbs = line.substr(tab + 1);
    for (;;) {
      const std::size_t comma = verbs.find(',');
      const std::string_view verb = verbs.substr(0, comma);
      if (!verb.empty()) entry.verbs.emplace_back(verb);
      // Tested after the verb is stored, so the last one, which has no comma behind it, is not
      // lost.
      if (comma == std::string_view::npos) break;
      verbs.remove_prefix(comma + 1);
    }
    caps.push_back(std::move(entry));
  }
  return caps;
}

}  // namespace parlix::voice_engine::crispasr
