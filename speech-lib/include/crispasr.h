/* The speech library's C interface, as the worker's binding calls it.
 *
 * Our stand-in implements every function here over pocketsphinx (recognition) and speexdsp
 * (denoising), with a voice-activity detector of its own. Handles are opaque; every handle a
 * function returns is released by exactly one matching free/close call. Texts returned by the
 * library stay valid until the handle they came from is released (or, for the version and
 * backend texts, for the life of the process or session).
 *
 * The fault-injection variables (CRISPASR_SIMULATE_*, CRISPASR_VAD_SIMULATE_*) and the test
 * switch PARLIX_SPEECH_LIB_FAKE_GPU are described in speech-lib/README.md. */
#ifndef CRISPASR_H
#define CRISPASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version, logging, errors ---------------------------------------------------------- */

/* Library version text, e.g. "ca-0.8.49.1 (pocketsphinx 5prealpha)". Static storage. */
const char* crispasr_c_api_version(void);

/* Log levels follow ggml: 0 none, 1 debug, 2 info, 3 warn, 4 error, 5 continuation of the
 * previous message. A message may be a fragment of a line; lines end with '\n'. */
typedef void (*crispasr_log_callback)(int32_t level, const char* text, void* user_data);

/* Both functions set the one hook that receives the library's messages; with no hook
 * installed the library is silent. The last hook installed wins; passing NULL removes it.
 * pocketsphinx's own output arrives at debug level, pieces that carry on a line at level 5. */
void ggml_log_set(crispasr_log_callback callback, void* user_data);
void whisper_log_set(crispasr_log_callback callback, void* user_data);

/* Failure category of the calling thread's last failed call: 0 none, 1 GPU, 2 input,
 * 3 model, other values for other failures. Successful calls leave it as it was. */
enum {
  CRISPASR_ERROR_NONE = 0,
  CRISPASR_ERROR_GPU = 1,
  CRISPASR_ERROR_INPUT = 2,
  CRISPASR_ERROR_MODEL = 3,
  CRISPASR_ERROR_INTERNAL = 4
};
int32_t crispasr_last_error_category(void);

/* ---- Sessions ---------------------------------------------------------------------------- */

typedef struct crispasr_session crispasr_session;
typedef struct crispasr_result crispasr_result;

/* Version 2 of the parameter record: 48 bytes, every member a signed 32-bit integer. */
#define CRISPASR_SESSION_PARAMS_VERSION 2
typedef struct crispasr_session_params {
  int32_t version;      /* CRISPASR_SESSION_PARAMS_VERSION */
  int32_t n_threads;    /* decoding threads, >= 1 */
  int32_t use_gpu;      /* 1: try the GPU */
  int32_t verbosity;    /* 0: quiet */
  int32_t flash_attn;   /* 1: allowed */
  int32_t n_gpu_layers; /* -1: all */
  int32_t reserved[6];  /* zero */
} crispasr_session_params;

/* Opens the model file at `path` (one GGUF file). `backend` names the model family to use;
 * NULL lets the library choose it from the file. Returns NULL on failure (see
 * crispasr_last_error_category; a file the library cannot run fails with the model
 * category and an error-level log message saying why). `params` NULL means CPU defaults;
 * another record version fails with the input category. The first open of a file unpacks it
 * into the private cache; later opens reuse the unpacked files. */
crispasr_session* crispasr_session_open_with_params(const char* path, const char* backend,
                                                    const crispasr_session_params* params);
void crispasr_session_close(crispasr_session* session);

/* Model family of the session ("parakeet", ...), or NULL. */
const char* crispasr_session_backend(const crispasr_session* session);

/* 1 when the session runs on the GPU, 0 on the CPU. */
int32_t crispasr_session_device(const crispasr_session* session);

/* 0 when taken (1 ... 16; larger sizes widen the search beams, from the next transcription
 * on); 1 for any other size; -1 for a NULL session. Beam size 1 means greedy decoding. */
int32_t crispasr_session_set_beam_size(crispasr_session* session, int32_t beam_size);

/* Term hints: forms joined by ','; "" clears them. Returns 0 when taken, -2 when the model
 * takes no hints (never, here), -1 for NULL arguments, -3 for a malformed text (control
 * characters, invalid UTF-8, more than 64 KiB). A form counts as inserted when the
 * dictionary knows every one of its words (compared in lower case). */
int32_t crispasr_session_set_hotwords(crispasr_session* session, const char* hotwords, float boost);
/* How many forms of the last taken hint text the model could use. */
int32_t crispasr_session_hotwords_inserted(const crispasr_session* session);

/* Called during a transcription with (samples done, total samples): after each decoded
 * block with done < total, and once with done = total at the end. */
typedef void (*crispasr_progress_callback)(int32_t done, int32_t total, void* user_data);
void crispasr_session_set_progress_callback(crispasr_session* session,
                                            crispasr_progress_callback callback, void* user_data);

/* Transcribes 16 kHz mono samples. `chunk_ms` 0 lets the library cut long audio itself (at
 * silences; any length is taken); a positive value also ends an utterance after that long.
 * `overlap_ms` is not needed and ignored. `language` NULL, "", "auto" or English ("en",
 * "en-…") is taken; another language fails with the input category. One segment per
 * utterance; fillers and silences are left out of the words. Returns NULL on failure. */
crispasr_result* crispasr_session_transcribe_chunked_lang(crispasr_session* session,
                                                          const float* samples, int32_t n_samples,
                                                          int32_t chunk_ms, int32_t overlap_ms,
                                                          const char* language);

int32_t crispasr_session_result_n_segments(const crispasr_result* result);
const char* crispasr_session_result_segment_text(const crispasr_result* result, int32_t segment);
int32_t crispasr_session_result_n_words(const crispasr_result* result, int32_t segment);
const char* crispasr_session_result_word_text(const crispasr_result* result, int32_t segment,
                                              int32_t word);
/* Probability of the word, 0 .. 1. */
float crispasr_session_result_word_p(const crispasr_result* result, int32_t segment, int32_t word);
void crispasr_session_result_free(crispasr_result* result);

/* ---- Audio helpers ---------------------------------------------------------------------- */

/* Denoises `n_in` samples into `out` (`n_out` must equal `n_in`; `out` may be `in`). 0 on
 * success; -1 for a NULL buffer, -2 for a negative count, -3 when the counts differ, -4 when
 * the denoiser cannot start. */
int32_t crispasr_enhance_audio_rnnoise(const float* in, int32_t n_in, float* out, int32_t n_out);

/* Writes the capability list, one line per backend: "<backend>\t<verb>,<verb>...\n", into
 * `buffer` without a terminating zero. Returns the number of bytes written, or minus the
 * buffer size needed when `size` is too small. */
int32_t crispasr_backend_caps_list_abi(char* buffer, int32_t size);

/* Drops compiled GPU pipelines kept on disk. 0 on success (always, without a GPU). */
int32_t crispasr_metal_pipeline_cache_flush(void);

/* ---- Voice activity ----------------------------------------------------------------------- */

typedef struct whisper_vad_context whisper_vad_context;
typedef struct whisper_vad_segments whisper_vad_segments;

typedef struct whisper_vad_context_params {
  int32_t n_threads;
  bool use_gpu;
  int32_t gpu_device;
} whisper_vad_context_params;

typedef struct whisper_vad_params {
  float threshold; /* speech probability threshold, 0 .. 1 */
  int32_t min_speech_duration_ms;
  int32_t min_silence_duration_ms;
  float max_speech_duration_s;
  int32_t speech_pad_ms;
  float samples_overlap; /* seconds */
} whisper_vad_params;

/* The detector works on windows of 512 samples (32 ms at 16 kHz). Only the library's own
 * VAD model file ("parlix-vad") is taken; any other or damaged file gives NULL. */
whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path,
                                                            whisper_vad_context_params params);
void whisper_vad_free(whisper_vad_context* context);

/* One speech probability per complete 512-sample window of `samples`, continuing the
 * detector's state from the previous call (a partial last window is kept and completed by
 * the next call's samples); read them with whisper_vad_n_probs and whisper_vad_probs. False
 * on failure, which leaves the state unchanged. */
bool whisper_vad_detect_speech_continue(whisper_vad_context* context, const float* samples,
                                        int32_t n_samples);
int32_t whisper_vad_n_probs(const whisper_vad_context* context);
const float* whisper_vad_probs(const whisper_vad_context* context);

/* Speech segments of `samples` (probabilities computed afresh, a partial last window padded
 * with silence; they replace the context's probabilities), or NULL on failure. */
whisper_vad_segments* whisper_vad_segments_from_samples(whisper_vad_context* context,
                                                        whisper_vad_params params,
                                                        const float* samples, int32_t n_samples);
/* Replaces the context's probabilities with `probs` (one per 512-sample window). */
bool whisper_vad_set_probs(whisper_vad_context* context, const float* probs, int32_t n_probs);
/* Speech segments of the context's current probabilities, or NULL on failure. */
whisper_vad_segments* whisper_vad_segments_from_probs(whisper_vad_context* context,
                                                      whisper_vad_params params);

int32_t whisper_vad_segments_n_segments(const whisper_vad_segments* segments);
/* Segment bounds in centiseconds. */
float whisper_vad_segments_get_segment_t0(const whisper_vad_segments* segments, int32_t i);
float whisper_vad_segments_get_segment_t1(const whisper_vad_segments* segments, int32_t i);
void whisper_vad_free_segments(whisper_vad_segments* segments);

#ifdef __cplusplus
}
#endif

#endif /* CRISPASR_H */
