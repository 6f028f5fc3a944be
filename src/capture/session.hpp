#pragma once

// One microphone capture: a back end feeding the transport ring, the pipeline thread turning
// its samples into 16 kHz mono in the shared recording state, and the order in which they
// start and stop. Every dictation and every microphone check goes through `start_session`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/pipeline.hpp"
#include "capture/recording_state.hpp"
#include "capture/transport.hpp"
#include "json/json.hpp"

namespace parlix::capture {

// The voice-processing state read back from the unit after start; each field is absent when
// its read failed.
struct PlatformProcessing {
  std::optional<bool> agc;
  std::optional<bool> bypass;
  std::optional<std::uint8_t> ducking_level;

  friend bool operator==(const PlatformProcessing&, const PlatformProcessing&) = default;
};

// {"agc": …, "bypass": …, "duckingLevel": …}, in that order; an absent value is null.
json::OrderedValue to_json(const PlatformProcessing& processing);

// Keeps system output lowered or muted while it lives; destroying it restores the audio. The
// session holds one and lets it go only after the microphone has stopped.
class DuckGuard {
 public:
  virtual ~DuckGuard() = default;
};

// A running device feeding the ring. Destroying it stops the device and drops the ring's
// writer, which marks the health record closed.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual std::shared_ptr<const CaptureHealth> health() const = 0;
  // What the voice-processing unit reports; none for a raw device.
  virtual std::optional<PlatformProcessing> processing() const { return std::nullopt; }
};

// What a back end needs to start.
struct BackendRequest {
  // The display name of the device; empty selects the default input.
  std::string_view device_name;
  // 0: the mean of all channels; k: channel k, counted from 1.
  std::uint32_t input_channel = 0;
  SharedRecordingState recording;
};

// A back end whose device runs, with the pipeline thread it feeds.
struct StartedBackend {
  std::unique_ptr<CaptureBackend> backend;
  PipelineHandle pipeline;
};

struct FinishedCapture {
  // 16 kHz mono.
  std::vector<float> samples;
  PipelineResult pipeline;
  // Only for the voice-processing back end.
  std::optional<PlatformProcessing> processing;
};

struct StoppedCapture {
  std::vector<float> samples;
  // All zero when the capture was interrupted.
  PipelineOutcome outcome;
  std::optional<PlatformProcessing> processing;
  bool interrupted = false;
  bool voice_backend = false;
};

// One running capture, owned by whoever started it (the recording session keeps it in the
// application state). Not shared between threads; `finish` and `stop_keeping_partial` consume
// it. Dropping it without finishing stops the device, joins the pipeline thread (discarding
// its result), then lets go of the recording state and the duck guard, in that order.
class CaptureSession {
 public:
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) noexcept;
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;
  ~CaptureSession();

  // Drops the guard already held (restoring system audio) before keeping the new one.
  void set_duck_guard(std::unique_ptr<DuckGuard> guard);

  // A view of the back end's health for the failure watch; none once the back end is gone.
  std::optional<CaptureProbe> probe() const;
  bool voice_backend() const { return voice_backend_; }

  // Stops the device, joins the pipeline and moves the samples out of the recording state;
  // a device that failed mid-way still finishes, with its failure in `pipeline`. Fails only
  // when the recording state cannot be locked (the samples are then lost).
  std::expected<FinishedCapture, CaptureError> finish() &&;

  // As finish, and keeps what was recorded before a stream or render failure (interrupted);
  // any other pipeline error, or such a failure with no audio, is the error.
  std::expected<StoppedCapture, CaptureError> stop_keeping_partial() &&;

 private:
  friend std::expected<CaptureSession, CaptureError> start_session(bool, std::string_view,
                                                                   std::uint32_t,
                                                                   SharedRecordingState);
  CaptureSession(StartedBackend started, SharedRecordingState recording, bool voice_backend);

  // Declared in the reverse of their drop order: the back end goes first, the guard last.
  std::unique_ptr<DuckGuard> duck_guard_;
  SharedRecordingState recording_;
  PipelineHandle pipeline_;
  std::unique_ptr<CaptureBackend> backend_;
  bool voice_backend_ = false;
};

// Opens one capture: the raw device stream when `raw_stream` is true, else the
// voice-processing unit. `device_name` empty selects the default input; `input_channel` is
// the setting "inputChannel". Resets the recording state first; a failed start leaves it
// inactive with no samples. Blocks while the device opens.
std::expected<CaptureSession, CaptureError> start_session(bool raw_stream,
                                                          std::string_view device_name,
                                                          std::uint32_t input_channel,
                                                          SharedRecordingState recording);

}  // namespace parlix::capture
