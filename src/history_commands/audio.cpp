#include <utility>

#include "error.hpp"
#include "history_commands/commands.hpp"
#include "history_commands/jobs.hpp"
#include "history_commands/owner_call.hpp"
#include "mic_preview/mic_preview.hpp"

namespace parlix::history_commands {

namespace {
// Only this exact text asks for the reprocessed clip; anything else gets the stored file.
constexpr std::string_view kReplayVariant = "replay";
}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> history_audio(
    shell::App&, app_state::AppState& state, const std::string& entry_id,
    const std::optional<std::string>& variant) {
  auto id = parse_entry_id(entry_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The audio first: an entry without a recording fails on that, whatever its policy.
  auto stored =
      call(state, [id = *id](const history::HistoryHandle& owner) { return owner.audio(id); });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (variant != kReplayVariant) return std::move(*stored);

  auto view =
      call(state, [id = *id](const history::HistoryHandle& owner) { return owner.entry(id); });
  if (!view) return std::unexpected(std::move(view.error()));
  const auto& policy = view->entry.capture.policy;
  // Recorded before policies were kept: the stage its clip was taken at cannot be told.
  if (!policy) {
    return std::unexpected(error::err_structured(
        "history.stage_unknown", "The processing stage of this recording is not recorded"));
  }
  auto samples = mic_preview::decode_wav_i16(*stored);
  if (!samples) {
    return std::unexpected(to_ipc(history::HistoryError::AudioFormat()));
  }
  auto processed = replay_clip(state, std::move(*samples), policy->inputGain, policy->enhancement);
  if (!processed) return std::unexpected(std::move(processed.error()));
  return mic_preview::encode_wav_i16(*processed, mic_preview::kWavSampleRate);
}

}  // namespace parlix::history_commands
