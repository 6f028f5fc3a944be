/*
 * Answers the speech library's C API from scripted data, with no model behind it. A test fills the
 * queues and switches of the shared FakeCrispasr, the code under test calls the C functions, and
 * the test then reads the record they left. Open, transcribe and the VAD segment calls turn an
 * answer into a heap handle with its own copy of the data; the getters read mainly from that
 * handle. The matching close or free call deletes it and lowers its live counter.
 */
#include "voice-engine/testing/fake_crispasr.hpp"

#include <algorithm>
#include <cstring>

namespace parlix::voice_engine::testing {
namespace {

FakeCrispasr g_fake;
// Per thread, so a failure is visible only to the thread that made the failing call. Successful
// calls do not clear it.
thread_local std::int32_t g_last_category = 0;

}  // namespace

FakeCrispasr& fake_crispasr() { return g_fake; }

// The assignment replaces the whole object, so the hooks are carried over it by hand. The live
// counters return to 0 too: a handle still open here would take its counter to -1 when freed
// later, so free handles first. The error category is cleared for the calling thread alone.
void reset_fake_crispasr() {
  const auto ggml = g_fake.ggml_hook;
  const auto whisper = g_fake.whisper_hook;
  g_fake = FakeCrispasr{};
  g_fake.ggml_hook = ggml;
  g_fake.whisper_hook = whisper;
  g_last_category = 0;
}

// Passes a null user pointer, as ggml_log_set drops the one it is given. Without a hook the
// message is lost.
void fake_log(std::int32_t level, const char* text) {
  if (g_fake.ggml_hook) g_fake.ggml_hook(level, text, nullptr);
}

}  // namespace parlix::voice_engine::testing

using parlix::voice_engine::testing::fake_crispasr;
using parlix::voice_engine::testing::FakeOpen;
using parlix::voice_engine::testing::FakeSegment;
using parlix::voice_engine::testing::FakeTranscribe;

struct crispasr_session {
  FakeOpen opened;
  crispasr_progress_callback progress = nullptr;
  void* progress_user = nullptr;
  // Form count of the last hotword text accepted with answer 0; a refused text leaves it as it
  // was.
  std::int32_t inserted = 0;
};

// Owns the texts that the result getters point into, so those pointers end with
// crispasr_session_result_free.
struct crispasr_result {
  std::vector<FakeSegment> segments;
};

struct whisper_vad_context {
  std::vector<float> probs;
};

struct whisper_vad_segments {
  std::vector<std::pair<float, float>> segments;
  // Kept apart from segments.size(), so that vad_segment_count can make the two disagree.
  std::int32_t count = 0;
};

namespace {

using parlix::voice_engine::testing::g_last_category;

// Keeps null and "" apart in the record, and copies the text so that the record outlives the
// caller's buffer.
std::optional<std::string> copy_text(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// With {5, 7} queued and fallback 0, successive calls give 5, 7, 0, 0: an exhausted script falls
// back to the default and is no error.
template <class T>
T take_front(std::deque<T>& queue, T fallback) {
  if (queue.empty()) return fallback;
  T value = std::move(queue.front());
  queue.pop_front();
  return value;
}

const FakeSegment* segment_at(const crispasr_result* r, std::int32_t i) {
  if (!r || i < 0 || static_cast<std::size_t>(i) >= r->segments.size()) return nullptr;
  return &r->segments[static_cast<std::size_t>(i)];
}

// Both segment calls end here. The pairs are copied, so later changes to the script do not reach a
// list already handed out; the counter rises only when a list is really made.
whisper_vad_segments* make_segments() {
  auto& f = fake_crispasr();
  if (!f.vad_segments) return nullptr;
  auto* list =
      new whisper_vad_segments{*f.vad_segments, static_cast<std::int32_t>(f.vad_segments->size())};
  if (f.vad_segment_count) list->count = *f.vad_segment_count;
  ++f.live_vad_segment_lists;
  return list;
}

// Commas plus one: "a,b,c" gives 3, while null or "" gives 0 rather than 1.
std::int32_t count_forms(const char* text) {
  if (!text || !*text) return 0;
  return static_cast<std::int32_t>(std::count(text, text + std::strlen(text), ',')) + 1;
}

}  // namespace

extern "C" {

const char* crispasr_c_api_version(void) {
  fake_crispasr().calls.push_back("c_api_version");
  return fake_crispasr().version.c_str();
}

void ggml_log_set(crispasr_log_callback callback, void* /*user_data*/) {
  fake_crispasr().calls.push_back("ggml_log_set");
  fake_crispasr().ggml_hook = callback;
}

void whisper_log_set(crispasr_log_callback callback, void* /*user_data*/) {
  fake_crispasr().calls.push_back("whisper_log_set");
  fake_crispasr().whisper_hook = callback;
}

int32_t crispasr_last_error_category(void) { return g_last_category; }

// Records before looking at the answer, so failed opens show up as well. Null params are logged as
// use_gpu=-1 and add nothing to open_params, whose indexes then no longer line up with open_paths.
crispasr_session* crispasr_session_open_with_params(const char* path, const char* backend,
                                                    const crispasr_session_params* params) {
  auto& f = fake_crispasr();
  f.calls.push_back("open(use_gpu=" + std::to_string(params ? params->use_gpu : -1) + ")");
  f.open_paths.emplace_back(path ? path : "");
  f.open_backends.push_back(copy_text(backend));
  if (params) f.open_params.push_back(*params);
  FakeOpen answer = take_front(f.opens, FakeOpen{});
  if (!answer.ok) {
    g_last_category = answer.category;
    return nullptr;
  }
  ++f.live_sessions;
  return new crispasr_session{std::move(answer)};
}

void crispasr_session_close(crispasr_session* session) {
  // Null is ignored and not recorded, as in the other free functions.
  if (!session) return;
  fake_crispasr().calls.push_back("close");
  --fake_crispasr().live_sessions;
  delete session;
}

const char* crispasr_session_backend(const crispasr_session* session) {
  if (!session || !session->opened.backend) return nullptr;
  return session->opened.backend->c_str();
}

int32_t crispasr_session_device(const crispasr_session* session) {
  return session ? session->opened.device : 0;
}

int32_t crispasr_session_set_beam_size(crispasr_session* /*session*/, int32_t beam_size) {
  auto& f = fake_crispasr();
  f.calls.push_back("set_beam_size(" + std::to_string(beam_size) + ")");
  return take_front(f.beam_answers, 0);
}

int32_t crispasr_session_set_hotwords(crispasr_session* session, const char* hotwords,
                                      float boost) {
  auto& f = fake_crispasr();
  f.calls.push_back("set_hotwords");
  f.hotwords_set.emplace_back(hotwords ? hotwords : "", boost);
  const std::int32_t rc = take_front(f.hotword_answers, 0);
  // Only an accepted text counts: "foo,bar" with answer 0 sets 2.
  if (rc == 0 && session) session->inserted = count_forms(hotwords);
  return rc;
}

// A queued answer wins over the session's own count, even for a null session.
int32_t crispasr_session_hotwords_inserted(const crispasr_session* session) {
  auto& f = fake_crispasr();
  return take_front(f.inserted_answers, session ? session->inserted : 0);
}

void crispasr_session_set_progress_callback(crispasr_session* session,
                                            crispasr_progress_callback callback, void* user_data) {
  fake_crispasr().calls.push_back(callback ? "set_progress_callback" : "clear_progress_callback");
  if (!session) return;
  session->progress = callback;
  session->progress_user = user_data;
}

crispasr_result* crispasr_session_transcribe_chunked_lang(crispasr_session* session,
                                                          const float* /*samples*/,
                                                          int32_t n_samples, int32_t chunk_ms,
                                                          int32_t overlap_ms,
                                                          const char* language) {
  auto& f = fake_crispasr();
  f.calls.push_back("transcribe(" + std::to_string(n_samples) + "," + std::to_string(chunk_ms) +
                    "," + std::to_string(overlap_ms) + ")");
  f.languages.push_back(copy_text(language));
  // Read before the callback runs, so it tells whether one was installed at the moment of the
  // call.
  f.progress_installed.push_back(session && session->progress);
  FakeTranscribe answer = take_front(f.transcribes, FakeTranscribe{});
  // Progress runs synchronously on the calling thread and before the ok check, so a scripted
  // failure can report progress first.
  if (session && session->progress) {
    for (auto [done, total] : answer.progress)
      session->progress(done, total, session->progress_user);
  }
  if (!answer.ok) {
    g_last_category = answer.category;
    return nullptr;
  }
  ++f.live_results;
  return new crispasr_result{std::move(answer.segments)};
}

int32_t crispasr_session_result_n_segments(const crispasr_result* result) {
  return result ? static_cast<int32_t>(result->segments.size()) : 0;
}

const char* crispasr_session_result_segment_text(const crispasr_result* result, int32_t segment) {
  const FakeSegment* s = segment_at(result, segment);
  return s && s->text ? s->text->c_str() : nullptr;
}

int32_t crispasr_session_result_n_words(const crispasr_result* result, int32_t segment) {
  const FakeSegment* s = segment_at(result, segment);
  return s ? static_cast<int32_t>(s->words.size()) : 0;
}

const char* crispasr_session_result_word_text(const crispasr_result* result, int32_t segment,
                                              int32_t word) {
  const FakeSegment* s = segment_at(result, segment);
  if (!s || word < 0 || static_cast<std::size_t>(word) >= s->words.size()) return nullptr;
  const auto& text = s->words[static_cast<std::size_t>(word)].text;
  return text ? text->c_str() : nullptr;
}

float crispasr_session_result_word_p(const crispasr_result* result, int32_t segment, int32_t word) {
  const FakeSegment* s = segment_at(result, segment);
  if (!s || word < 0 || static_cast<std::size_t>(word) >= s->words.size()) return 0.0f;
  return s->words[static_cast<std::size_t>(word)].p;
}

void crispasr_session_result_free(crispasr_result* result) {
  if (!result) return;
  fake_crispasr().calls.push_back("result_free");
  --fake_crispasr().live_results;
  delete result;
}

int32_t crispasr_enhance_audio_rnnoise(const float* in, int32_t n_in, float* out, int32_t n_out) {
  auto& f = fake_crispasr();
  f.calls.push_back("rnnoise(" + std::to_string(n_in) + "," + std::to_string(n_out) + ")");
  if (f.rnnoise) return f.rnnoise(in, n_in, out, n_out);
  if (n_in != n_out) return -1;
  std::copy(in, in + n_in, out);
  return 0;
}

// Logs the size in caps_sizes, not in `calls`. For a caps_text of 12 bytes, a size of 8 returns
// -12 and writes nothing, while a size of 12 writes the bytes and returns 12. No terminator is
// added, so the caller must go by the returned length.
int32_t crispasr_backend_caps_list_abi(char* buffer, int32_t size) {
  auto& f = fake_crispasr();
  f.caps_sizes.push_back(size);
  if (!f.caps_answers.empty()) {
    const std::int32_t answer = f.caps_answers.front();
    f.caps_answers.pop_front();
    // A queued answer of 0 or more is used up without effect, which lets a script place a negative
    // answer on a later call: {0, -1} answers normally first, then -1.
    if (answer < 0) return answer;
  }
  const auto needed = static_cast<std::int32_t>(f.caps_text.size());
  if (needed > size) return -needed;
  std::memcpy(buffer, f.caps_text.data(), f.caps_text.size());
  return needed;
}

int32_t crispasr_metal_pipeline_cache_flush(void) {
  fake_crispasr().calls.push_back("metal_pipeline_cache_flush");
  return fake_crispasr().metal_flush_answer;
}

whisper_vad_context* whisper_vad_init_from_file_with_params(const char* /*path*/,
                                                            whisper_vad_context_params params) {
  auto& f = fake_crispasr();
  f.calls.push_back("vad_init");
  f.vad_context_params.push_back(params);
  if (!f.vad_load_ok) return nullptr;
  ++f.live_vad_contexts;
  return new whisper_vad_context{};
}

void whisper_vad_free(whisper_vad_context* context) {
  if (!context) return;
  fake_crispasr().calls.push_back("vad_free");
  --fake_crispasr().live_vad_contexts;
  delete context;
}

bool whisper_vad_detect_speech_continue(whisper_vad_context* context, const float* /*samples*/,
                                        int32_t n_samples) {
  auto& f = fake_crispasr();
  f.calls.push_back("vad_detect(" + std::to_string(n_samples) + ")");
  // A failed detect takes nothing from vad_probs and leaves the context's earlier probabilities in
  // place.
  if (!f.vad_detect_ok || !context) return false;
  // One zero for each full 512 samples: 1600 samples give 3, and the last 64 give none. The max
  // keeps a negative count from becoming a huge size.
  context->probs =
      take_front(f.vad_probs,
                 std::vector<float>(static_cast<std::size_t>(std::max(n_samples, 0) / 512), 0.0f));
  return true;
}

int32_t whisper_vad_n_probs(const whisper_vad_context* context) {
  // The override applies before the context is looked at, so it can differ from the length of the
  // array behind whisper_vad_probs.
  if (fake_crispasr().vad_prob_count) return *fake_crispasr().vad_prob_count;
  return context ? static_cast<int32_t>(context->probs.size()) : 0;
}

// Valid until the next detect or set_probs on this context, or until it is freed.
const float* whisper_vad_probs(const whisper_vad_context* context) {
  return context ? context->probs.data() : nullptr;
}

whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* /*context*/,
                                                        whisper_vad_params params,
                                                        const float* /*samples*/,
                                                        int32_t n_samples) {
  auto& f = fake_crispasr();
  f.calls.push_back("vad_segments_from_samples(" + std::to_string(n_samples) + ")");
  f.vad_params.push_back(params);
  return make_segments();
}

bool whisper_vad_set_probs(whisper_vad_context* context, const float* probs, int32_t n_probs) {
  auto& f = fake_crispasr();
  f.calls.push_back("vad_set_probs(" + std::to_string(n_probs) + ")");
  if (!f.vad_set_probs_ok) return false;
  f.vad_probs_given.assign(probs, probs + std::max(n_probs, 0));
  if (context) context->probs = f.vad_probs_given;
  return true;
}

whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* /*context*/,
                                                      whisper_vad_params params) {
  auto& f = fake_crispasr();
  f.calls.push_back("vad_segments_from_probs");
  f.vad_params.push_back(params);
  return make_segments();
}

int32_t whisper_vad_segments_n_segments(const whisper_vad_segments* segments) {
  return segments ? segments->count : 0;
}

// Bounded by the real list, not by `count`: with vad_segment_count 5 and two pairs, index 3 gives
// 0.0.
float whisper_vad_segments_get_segment_t0(const whisper_vad_segments* segments, int32_t i) {
  if (!segments || i < 0 || static_cast<std::size_t>(i) >= segments->segments.size()) return 0.0f;
  return segments->segments[static_cast<std::size_t>(i)].first;
}

float whisper_vad_segments_get_segment_t1(const whisper_vad_segments* segments, int32_t i) {
  if (!segments || i < 0 || static_cast<std::size_t>(i) >= segments->segments.size()) return 0.0f;
  return segments->segments[static_cast<std::size_t>(i)].second;
}

void whisper_vad_free_segments(whisper_vad_segments* segments) {
  if (!segments) return;
  fake_crispasr().calls.push_back("vad_free_segments");
  --fake_crispasr().live_vad_segment_lists;
  delete segments;
}

}  // extern "C"
