#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "history/model.hpp"
#include "settings/settings.hpp"
#include "supervisor/supervisor.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

// Stored audio recognised again for the history, with the job's own choices over the user's
// settings, under a background lease that a starting dictation may take away.
namespace parlix::recording {

// The job's recognition choices.
struct RecognizeOverlay {
  std::string language;
  // None: no model configured.
  std::optional<std::string> model_path;
  settings::SttDecodeMode decode_mode = settings::SttDecodeMode::Segmented;
  bool hints = false;
  bool enhancement = false;
  bool vad = false;
  bool postprocess = false;
  bool chunking = false;
  std::uint8_t decode_speed = 0;

  // The settings with the language, model, decode mode, hints, enhancement ("on"/"off") and
  // decode speed replaced; every other setting unchanged.
  settings::Settings apply(settings::Settings settings) const;

  friend bool operator==(const RecognizeOverlay&, const RecognizeOverlay&) = default;
};

// What the history job hands over besides its lease: its cancellation and its progress.
struct RecognitionJobContext {
  std::stop_token cancel;
  std::optional<supervisor::ProgressSender> progress;
};

// "segmented_replay" for the segmented mode, "pipeline" for the full buffer.
std::string_view background_operation(settings::SttDecodeMode mode);

// The background pass: preload, then the pass (cancelled by either token), with one CPU retry
// unless a token fired first. A fired token after the preload ends it as cancelled.
supervisor::PassResult transcribe_background(supervisor::VoiceWorkerSupervisor& supervisor,
                                             const supervisor::BackgroundLease& lease,
                                             const msg::PreloadRequest& request,
                                             std::span<const float> samples,
                                             std::string_view operation, RecognitionJobContext job);

// `base` keeps its id, origin, creation time and attempts; the rest is filled from the pass.
// Never fails: problems end in a failed, cancelled or interrupted recognition.
history::Recognition recognize_background(shell::App& app, app_state::AppState& state,
                                          supervisor::BackgroundLease lease,
                                          std::span<const float> samples,
                                          const RecognizeOverlay& overlay,
                                          history::Recognition base, RecognitionJobContext job);

}  // namespace parlix::recording
