/*
 * Starts a capture and takes it down in a fixed order. start_session resets the shared recording
 * state, lets the raw or the voice-processing back end open its device, and wraps the result in a
 * CaptureSession. finish stops the back end, joins the pipeline and only then takes the samples;
 * stop_keeping_partial builds on it and decides whether a failed pipeline still yields a
 * recording. The state is locked for short steps only, not while a device opens or the thread is
 * joined, because the pipeline thread locks it too.
 */
#include "capture/session.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "app_state.hpp"
#include "capture/raw.hpp"
#include "capture/vpio.hpp"
#include "logging.hpp"

namespace parlix::capture {
namespace {

constexpr std::string_view kSessionLog = "parlix_lib::capture";

}  // namespace

json::OrderedValue to_json(const PlatformProcessing& processing) {
  json::OrderedValue out = json::OrderedValue::object();
  // A failed read becomes an explicit null, so it stays distinct from a value of false or 0.
  out["agc"] = processing.agc ? json::OrderedValue(*processing.agc) : json::OrderedValue(nullptr);
  out["bypass"] =
      processing.bypass ? json::OrderedValue(*processing.bypass) : json::OrderedValue(nullptr);
  out["duckingLevel"] = processing.ducking_level ? json::OrderedValue(*processing.ducking_level)
                                                 : json::OrderedValue(nullptr);
  return out;
}

CaptureSession::CaptureSession(StartedBackend started, SharedRecordingState recording,
                               bool voice_backend)
    : recording_(std::move(recording)),
      pipeline_(std::move(started.pipeline)),
      backend_(std::move(started.backend)),
      voice_backend_(voice_backend) {}

CaptureSession& CaptureSession::operator=(CaptureSession&& other) noexcept {
  // Assigning a session to itself must skip the teardown, or it would end its own capture and then
  // move from empty members.
  if (this != &other) {
    // The capture held so far ends in the defined order before the other one moves in.
    backend_.reset();
    // Must follow the reset of the back end: the pipeline thread ends once the ring's writer is
    // gone, so joining it earlier could wait without end.
    pipeline_ = PipelineHandle{};
    recording_.reset();
    duck_guard_.reset();
    duck_guard_ = std::move(other.duck_guard_);
    recording_ = std::move(other.recording_);
    pipeline_ = std::move(other.pipeline_);
    backend_ = std::move(other.backend_);
    voice_backend_ = other.voice_backend_;
  }
  return *this;
}

CaptureSession::~CaptureSession() = default;

void CaptureSession::set_duck_guard(std::unique_ptr<DuckGuard> guard) {
  duck_guard_.reset();
  duck_guard_ = std::move(guard);
}

std::optional<CaptureProbe> CaptureSession::probe() const {
  // A session that was moved from, for example by finish, has no back end.
  if (!backend_) return std::nullopt;
  return CaptureProbe(backend_->health());
}

std::expected<FinishedCapture, CaptureError> CaptureSession::finish() && {
  // Moved out first, so that whatever happens below the duck guard is dropped last, after the
  // microphone has stopped.
  CaptureSession session = std::move(*this);
  std::optional<PlatformProcessing> processing;
  // Read while the back end still exists, as the reset below destroys it.
  if (session.backend_) processing = session.backend_->processing();
  // Stopping the device drops the ring's writer: the pipeline drains the ring and ends.
  session.backend_.reset();
  // A pipeline error does not return early: it travels in the result, so the samples are still
  // taken out.
  PipelineResult pipeline = std::move(session.pipeline_).join();

  // start_session refuses a null state, so this is the case of a session already moved from: it
  // finishes with no samples.
  if (!session.recording_) {
    return FinishedCapture{{}, std::move(pipeline), std::move(processing)};
  }
  // Locked after the join, so that what the pipeline drained last is among the samples.
  auto state = app_state::lock_state(*session.recording_, kStopLock);
  if (!state) return std::unexpected(CaptureError::ProcessingFailed(state.error().display()));
  std::vector<float> samples = (*state)->end_capture();
  return FinishedCapture{std::move(samples), std::move(pipeline), std::move(processing)};
}

std::expected<StoppedCapture, CaptureError> CaptureSession::stop_keeping_partial() && {
  // Copied before finish consumes this session.
  const bool voice = voice_backend_;
  auto finished = std::move(*this).finish();
  if (!finished) return std::unexpected(finished.error());
  if (finished->pipeline) {
    return StoppedCapture{std::move(finished->samples), *finished->pipeline,
                          std::move(finished->processing), false, voice};
  }
  const CaptureError& error = finished->pipeline.error();
  // Only these two kinds mean that the audio gathered so far is worth keeping; another error is
  // returned even when there are samples.
  const bool device_failed = error.kind() == CaptureError::Kind::StreamFailed ||
                             error.kind() == CaptureError::Kind::RenderFailed;
  if (device_failed && !finished->samples.empty()) {
    PARLIX_LOG_WARN(kSessionLog,
                    "capture interrupted ({}): keeping {} samples recorded before the failure",
                    error.display(), finished->samples.size());
    return StoppedCapture{std::move(finished->samples), PipelineOutcome{},
                          std::move(finished->processing), true, voice};
  }
  return std::unexpected(error);
}

std::expected<CaptureSession, CaptureError> start_session(bool raw_stream,
                                                          std::string_view device_name,
                                                          std::uint32_t input_channel,
                                                          SharedRecordingState recording) {
  if (!recording) {
    return std::unexpected(CaptureError::ProcessingFailed("no recording state"));
  }
  {
    // The inner scope releases the lock before the back end starts. The state becomes active
    // before the device runs, since deliveries to an inactive state are ignored.
    auto state = app_state::lock_state(*recording, kStartLock);
    if (!state) return std::unexpected(CaptureError::ProcessingFailed(state.error().display()));
    (*state)->begin_capture();
  }

  // Shares the state instead of moving it, because both the failure path and the new session still
  // need it.
  const BackendRequest request{device_name, input_channel, recording};
  auto started = raw_stream ? raw::start(request) : vpio::start(request);
  if (!started) {
    // What was set up is already torn down (device, pipeline, transport); the state must not
    // look like a capture is running.
    if (auto state = app_state::lock_state(*recording, kStartLock)) (*state)->abandon_capture();
    // The caller gets the reason the start failed, even if the state could not be locked above.
    return std::unexpected(started.error());
  }
  return CaptureSession(std::move(*started), std::move(recording), !raw_stream);
}

}  // namespace parlix::capture
