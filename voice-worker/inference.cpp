// The inference thread: executes the requests one after another on the one engine and queues
// their replies and events for the socket thread.
#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "voice-engine/crispasr.hpp"
#include "voice-engine/log.hpp"
#include "voice-worker/loop.hpp"

namespace parlix::voice_worker::loop_ {

namespace {

using voice_engine::engine::EngineError;
using voice_engine::engine::PassOutput;
using voice_engine::engine::VoiceEngine;

// Batch and SegmentedReplay collect samples until End, while Live hands each piece to the engine
// on arrival. Live is chosen only after live_begin has succeeded, so whoever closes such a session
// must also end the engine's live pass.
enum class SessionMode { Batch, SegmentedReplay, Live };

// Refusals that come from the order or shape of the requests carry a text and no code.
msg::Response::Rejected rejected(std::string_view reason) {
  return {std::string(reason), std::nullopt};
}

// Engine errors keep their own code next to the text, so the receiver can tell them apart without
// parsing the message.
msg::Response::Rejected rejected(const EngineError& error) {
  return {error.display(), error.code()};
}

msg::WorkerEvent::Failed failed(std::string_view error) {
  return {std::string(error), std::nullopt};
}

msg::WorkerEvent::Failed failed(const EngineError& error) {
  return {error.display(), error.code()};
}

// Turns one request at a time into engine calls, replies and events. At most one session is open,
// and the configuration from Preload outlives sessions. The engine, sender and stage cell are held
// by reference and must outlive the object.
class Inference {
 public:
  Inference(VoiceEngine& engine, const OutboundSender& outbound, const StageCell& stage)
      : engine_(engine), outbound_(outbound), stage_(stage) {}

  enum class Next { Continue, Leave };

  // Shutdown is the one request that returns Leave. Cancel is handled without the id because it
  // gets no reply; its outcome, if there is one, is an event.
  Next handle(const msg::RequestEnvelope& request) {
    const std::uint64_t id = request.message_id;
    if (auto* begin = request.body.get_if<msg::Request::Begin>()) {
      on_begin(id, *begin);
    } else if (auto* segment = request.body.get_if<msg::Request::Segment>()) {
      on_segment(id, *segment, request.payload);
    } else if (request.body.is<msg::Request::End>()) {
      on_end(id);
    } else if (request.body.is<msg::Request::Cancel>()) {
      on_cancel();
    } else if (auto* preload = request.body.get_if<msg::Request::Preload>()) {
      on_preload(id, preload->request);
    } else if (auto* coverage = request.body.get_if<msg::Request::CheckTermCoverage>()) {
      on_check_term_coverage(id, coverage->forms);
    } else if (auto* clip = request.body.get_if<msg::Request::EnhanceClip>()) {
      on_enhance_clip(id, *clip);
    } else if (request.body.is<msg::Request::Unload>()) {
      on_unload(id);
    } else if (request.body.is<msg::Request::Shutdown>()) {
      on_shutdown(id);
      return Next::Leave;
    }
    return Next::Continue;
  }

 private:
  // ---- Requests -------------------------------------------------------------------------

  void on_begin(std::uint64_t id, const msg::Request::Begin& begin) {
    // A second Begin is refused before anything changes, so the session already open keeps its
    // mode and its samples.
    if (session_) {
      reply(id, rejected(kSessionAlreadyActive));
      return;
    }
    // An operation other than the two names below, such as "pipeline", runs as Batch.
    SessionMode mode = SessionMode::Batch;
    if (begin.operation == "live_pipeline") {
      mode = live_or_batch();
    } else if (begin.operation == "segmented_replay") {
      mode = SessionMode::SegmentedReplay;
    }
    session_ = mode;
    audio_ = {};
    reply(id, msg::Response::Accepted{});
  }

  // Tries to open the engine's live pass and falls back to Batch if there is no configuration, the
  // call fails, or it succeeds with false because VAD is unavailable. The caller answers Accepted
  // in each case, so the fallback shows only in the debug log.
  SessionMode live_or_batch() {
    if (!preload_) {
      VE_LOG_DEBUG(LOG_TARGET, "live: no preload config; batch fallback");
      return SessionMode::Batch;
    }
    auto begun = engine_.live_begin(*preload_);
    if (!begun) {
      VE_LOG_DEBUG(LOG_TARGET, "live: begin failed ({}); batch fallback", begun.error().display());
      return SessionMode::Batch;
    }
    if (!*begun) {
      VE_LOG_DEBUG(LOG_TARGET, "live: VAD unavailable; batch fallback");
      return SessionMode::Batch;
    }
    // Only the shared cell changes here; no Stage event is sent for a live session. The fallback
    // leaves the stage alone because its decoding starts at End.
    set_stage(msg::VoiceStage::Decoding);
    return SessionMode::Live;
  }

  void on_segment(std::uint64_t id, const msg::Request::Segment& segment,
                  const worker_channel::frame::Bytes& payload) {
    if (!session_) {
      reply(id, rejected(kNoActiveSession));
      return;
    }
    // The payload must match the announced length and hold whole four-byte samples. Six bytes
    // announced as one sample (4 bytes) fail, and so do 4 bytes announced as two samples (8
    // bytes). The refusal leaves the session and its earlier samples as they were.
    if (payload.size() != segment.audio.byte_len || payload.size() % 4 != 0) {
      reply(id, rejected(kInvalidSegmentPayload));
      return;
    }
    // Buffered sessions drop the segment's high-band level: run_batch later passes none.
    if (*session_ != SessionMode::Live) {
      msg::append_f32le_samples(payload, audio_);
      VE_LOG_DEBUG(LOG_TARGET, "voice-worker: segment {} appended {} samples (total {})",
                   segment.index, payload.size() / 4, audio_.size());
      reply(id, msg::Response::SegmentAccepted{});
      return;
    }

    engine_.offer_live_high_band_db(segment.high_band_db);
    const std::vector<float> samples = msg::f32le_samples(payload).value_or(std::vector<float>{});
    // Texts the sink receives during this call are queued as events before the reply to the
    // segment.
    auto fed = engine_.live_feed(samples, segment_sink());
    if (fed) {
      reply(id, msg::Response::SegmentAccepted{});
      return;
    }
    // A failed piece ends the whole session, so a following End is refused with "no active
    // session". The cancel flag is lowered here so that it does not stop the next pass too.
    end_session();
    engine_.abort_live();
    engine_.reset_cancel();
    // The application waits for an answer to every Segment, a cancelled one included.
    reply(id, rejected(fed.error()));
    if (fed.error().is_cancelled()) {
      event(msg::WorkerEvent::Cancelled{});
    } else {
      event(failed(fed.error()));
    }
    set_stage(msg::VoiceStage::Idle);
  }

  // Runs the pass for what the session collected. A refusal is sent as a reply, but a pass that
  // starts gets no reply to End: its outcome arrives as events.
  void on_end(std::uint64_t id) {
    if (!session_) {
      reply(id, rejected(kNoActiveSession));
      return;
    }
    const SessionMode mode = *session_;
    // The session is closed and its samples are taken out before the pass starts, so a new Begin
    // is possible afterwards however the pass ends.
    session_.reset();
    std::vector<float> audio = std::exchange(audio_, {});

    if (!preload_) {
      if (mode == SessionMode::Live) engine_.abort_live();
      // Without a configuration the refusal goes out twice, as the answer to End and as the Failed
      // event that reports the end of a pass.
      reply(id, rejected(kNoPreloadConfig));
      event(failed(kNoPreloadConfig));
      set_stage(msg::VoiceStage::Idle);
      return;
    }
    const msg::PreloadRequest config = *preload_;

    if (mode == SessionMode::SegmentedReplay) {
      auto begun = engine_.live_begin(config);
      // The engine may fail to begin or report that VAD is unavailable. The samples are still
      // untouched then, so the same audio goes through run_batch below.
      if (begun && *begun) {
        set_stage(msg::VoiceStage::Decoding);
        // On false, replay has already sent the closing event and reset the engine, so finish_live
        // must not follow.
        if (!replay(audio)) return;
        finish_live();
        return;
      }
      run_batch(config, std::move(audio));
      return;
    }
    if (mode == SessionMode::Live) {
      finish_live();
      return;
    }
    run_batch(config, std::move(audio));
  }

  // Feeds the buffered audio to the live session piece by piece; false when a piece failed
  // and the pass has been ended.
  bool replay(std::span<const float> audio) {
    const auto sink = segment_sink();
    // The last piece is whatever remains: with pieces of 4000 samples, 9000 samples are fed as
    // 4000, 4000 and 1000. An empty buffer feeds nothing and returns true, leaving the outcome to
    // live_end.
    for (std::size_t at = 0; at < audio.size(); at += kReplayPieceSamples) {
      const std::size_t n = std::min(kReplayPieceSamples, audio.size() - at);
      auto fed = engine_.live_feed(audio.subspan(at, n), sink);
      if (fed) continue;
      if (fed.error().is_cancelled()) {
        event(msg::WorkerEvent::Cancelled{});
      } else {
        event(failed(fed.error()));
      }
      engine_.abort_live();
      engine_.reset_cancel();
      set_stage(msg::VoiceStage::Idle);
      return false;
    }
    return true;
  }

  // The last segment texts come through the sink while live_end runs, so they precede the Done
  // stage and the Completed event. The clean-up after it is the same for success, failure and
  // cancellation.
  void finish_live() {
    finish_pass(engine_.live_end(segment_sink()));
    engine_.abort_live();
    engine_.reset_cancel();
    set_stage(msg::VoiceStage::Idle);
  }

  void run_batch(const msg::PreloadRequest& config, std::vector<float> audio) {
    set_stage(msg::VoiceStage::Decoding);
    // Unlike a live or replayed pass, a batch pass also announces Decoding as an event.
    event(stage_event(msg::VoiceStage::Decoding));
    voice_engine::engine::BatchJob job;
    job.model_path = config.model_path;
    job.options = config.options;
    job.samples = std::move(audio);
    job.vad_path = config.vad_path;
    job.high_band_db = std::nullopt;
    job.auto_level = false;
    job.post_platform = false;
    job.chunk_long_audio = config.chunk_long_audio;
    job.enhancement = config.enhancement;
    // The sink captures this object and is a local that outlives the call using it.
    const voice_engine::engine::ProgressSink progress = [this](std::uint64_t processed,
                                                               std::uint64_t total) {
      event(msg::TranscribeProgress{processed, total});
    };
    finish_pass(engine_.process_with_progress(std::move(job), progress));
    // Lowers a flag raised during the pass. The Cancel request still waiting in the queue then
    // finds no session and sends nothing.
    engine_.reset_cancel();
    set_stage(msg::VoiceStage::Idle);
  }

  // Closes a pass with exactly one of Cancelled, Failed or Completed. Done is sent only directly
  // before Completed, so a receiver that sees Done can expect the text next.
  void finish_pass(std::expected<PassOutput, EngineError> result) {
    if (!result) {
      if (result.error().is_cancelled()) {
        event(msg::WorkerEvent::Cancelled{});
      } else {
        event(failed(result.error()));
      }
      return;
    }
    auto runtime = engine_.status().runtime;
    // A result without a loaded runtime is reported as Failed, because Completed has to name the
    // runtime.
    if (!runtime) {
      event(failed(voice_engine::engine::kModelNotLoaded));
      return;
    }
    event(stage_event(msg::VoiceStage::Done));
    msg::WorkerEvent::Completed completed;
    completed.text = std::move(result->text);
    completed.runtime = std::move(*runtime);
    completed.low_confidence = std::move(result->low_confidence);
    event(std::move(completed));
  }

  // Requests are handled in order, so this runs after a pass has finished and cannot interrupt
  // one; a running pass is stopped through the engine's cancel flag. Here an open session is
  // dropped with a Cancelled event, and without one only the flag is lowered.
  void on_cancel() {
    if (session_) {
      end_session();
      engine_.abort_live();
      set_stage(msg::VoiceStage::Idle);
      event(msg::WorkerEvent::Cancelled{});
    }
    engine_.reset_cancel();
  }

  void on_preload(std::uint64_t id, const msg::PreloadRequest& request) {
    set_stage(msg::VoiceStage::Preloading);
    event(stage_event(msg::VoiceStage::Preloading));
    auto status = engine_.preload(request);
    if (!status) {
      reply(id, rejected(status.error()));
    } else if (!status->runtime) {
      reply(id, rejected(voice_engine::engine::kModelNotLoaded));
    } else {
      // Stored only once a runtime is reported, so a refused Preload leaves the previous
      // configuration in use.
      preload_ = request;
      msg::Response::PreloadCompleted completed;
      completed.runtime = std::move(*status->runtime);
      completed.caps = voice_engine::crispasr::all_backend_caps();
      reply(id, std::move(completed));
    }
    set_stage(msg::VoiceStage::Idle);
  }

  void on_check_term_coverage(std::uint64_t id, const std::vector<std::string>& forms) {
    auto coverage = engine_.check_term_coverage(forms);
    if (!coverage) {
      reply(id, rejected(coverage.error()));
    } else if (!*coverage) {
      // An empty optional inside a successful result becomes "not supported" with one false per
      // form, so three forms still get three answers.
      reply(id, msg::Response::TermCoverageChecked{false, std::vector<bool>(forms.size(), false)});
    } else {
      reply(id, msg::Response::TermCoverageChecked{true, std::move(**coverage)});
    }
  }

  void on_enhance_clip(std::uint64_t id, const msg::Request::EnhanceClip& clip) {
    // Works from the file paths in the request and needs neither a session nor a loaded model.
    auto written = enhance_clip_files(clip);
    if (written) {
      reply(id, msg::Response::Enhanced{*written});
    } else {
      reply(id, rejected(written.error()));
    }
  }

  void flush_pipeline_cache() {
    // A failed flush is only logged, so Unload and Shutdown still get their positive answers.
    if (auto flushed = engine_.flush_metal_pipeline_cache(); !flushed) {
      VE_LOG_WARN(LOG_TARGET, "metal pipeline cache flush failed: code {}", flushed.error());
    }
  }

  void on_unload(std::uint64_t id) {
    // The stored configuration is kept, so a later End is not refused for lack of one.
    engine_.unload();
    flush_pipeline_cache();
    reply(id, msg::Response::UnloadCompleted{});
  }

  void on_shutdown(std::uint64_t id) {
    flush_pipeline_cache();
    reply(id, msg::Response::ShutdownAccepted{});
  }

  // ---- Helpers --------------------------------------------------------------------------

  void end_session() {
    session_.reset();
    audio_ = {};
  }

  voice_engine::engine::SegmentSink segment_sink() {
    // The text arrives as a view and is copied, since the event is read later on another thread.
    return [this](std::uint32_t index, std::string_view text) {
      event(msg::WorkerEvent::SegmentText{index, std::string(text)});
    };
  }

  static msg::WorkerEvent stage_event(msg::VoiceStage stage) {
    // The 0 is a placeholder that send_event replaces with the event's number.
    return msg::WorkerEvent::Stage{0, stage};
  }

  // Writes the cell shared with other threads and queues nothing, so it can differ from the last
  // Stage event sent.
  void set_stage(msg::VoiceStage stage) {
    stage_->store(static_cast<std::uint32_t>(stage), std::memory_order_release);
  }

  // Replies are numbered by the request they answer and do not advance the event counter.
  void reply(std::uint64_t id, msg::Response response) {
    outbound_.send(reply_envelope(id, std::move(response)));
  }

  void event(msg::WorkerEvent e) { send_event(outbound_, events_, std::move(e)); }

  VoiceEngine& engine_;
  const OutboundSender& outbound_;
  const StageCell& stage_;
  std::optional<SessionMode> session_;
  // Batch and replay sessions: every sample since Begin.
  std::vector<float> audio_;
  // The request of the last Preload that loaded a model; every pass uses it.
  std::optional<msg::PreloadRequest> preload_;
  std::uint64_t events_ = 0;
};

}  // namespace

void send_event(const OutboundSender& outbound, std::uint64_t& event_counter,
                msg::WorkerEvent event) {
  // Counting before use makes the first event number 1. A Stage gets the same number as its
  // sequence, which has to be written before the event is moved into the envelope.
  ++event_counter;
  if (auto* stage = event.get_if<msg::WorkerEvent::Stage>()) stage->sequence = event_counter;
  msg::OutboundEnvelope out;
  out.message_id = event_counter;
  out.body = msg::Outbound(std::move(event));
  outbound.send(std::move(out));
}

void inference_loop(std::unique_ptr<VoiceEngine> engine, RequestReceiver requests,
                    OutboundSender outbound, StageCell stage, ShutdownFlag shutdown) {
  try {
    // Lives inside the try block, so its reference to the engine is gone before the engine is
    // destroyed below.
    Inference inference(*engine, outbound, stage);
    for (;;) {
      auto request = requests.recv();
      // An empty result means that the senders are gone and no request is left.
      if (!request) break;
      if (inference.handle(*request) == Inference::Next::Leave) {
        // Only after ShutdownAccepted is queued, so the socket thread's last flush writes it.
        shutdown->store(true, std::memory_order_release);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here. Leaving closes the request channel, so the socket
    // thread ends the process when it next has a request to hand over.
    VE_LOG_ERROR(LOG_TARGET, "voice-worker: inference thread failed: {}", e.what());
  }
  // Destroys the engine on this thread while the outbound sender still exists, so the receiver
  // sees the channel close only after the engine is gone.
  engine.reset();
}

}  // namespace parlix::voice_worker::loop_
