/*
 * Builds two history entries from fixed literals, so a test can compare against exact values. The
 * full one is nested: test_run takes its pipeline from test_pipeline, and full_entry wraps one
 * test_recognition and one test_run. These pieces refer to each other through literals repeated in
 * several functions, so an id or model changed in one must be changed in the others. No state is
 * shared, and each call builds a new value.
 */
#pragma once

#include <string>
#include <string_view>

#include "history/entry_id.hpp"
#include "history/model.hpp"
#include "scenarios/scenarios.hpp"
#include "settings/types.hpp"

// History entries for tests: one with every optional value present and nothing empty, and the
// smallest one the writer can produce.
namespace parlix::history::testing {

// The default id goes to full_entry and bare_entry passes another, so the two can be told apart.
// The text must be one that parse accepts, since value() is taken without a check.
inline EntryId test_id(std::string_view text = "018bcfe568012345") {
  return EntryId::parse(text).value();
}

inline scenarios::ScenarioPipeline test_pipeline() {
  scenarios::ScenarioPipeline pipeline;
  pipeline.source = scenarios::PipelineSource::SelectedText;
  pipeline.voiceInstruction = true;
  pipeline.output = scenarios::PipelineOutput::Clipboard;
  // The only processor, so its index is 0; the call record in test_run repeats that index, the
  // provider and the model.
  pipeline.processors.push_back(scenarios::LlmStep{
      .id = "translate-step-1",
      .promptTemplate = "Translate: {{input}} ({{voice}})",
      .model = "qwen3:8b",
      .providerId = "local",
      .maxTokens = 512,
      .keepAlive = "5m",
      .disableThinking = true,
      .reasoningEffort = "low",
      .temperature = 0.7f,
  });
  return pipeline;
}

inline Recognition test_recognition() {
  // Two words are listed as low confidence and doubtful is 2, so list and count agree. An error
  // code stands beside status Ok: the fields are filled, not a plausible outcome.
  return Recognition{
      .id = "r1",
      .origin = Origin::Live,
      .createdAtMs = 1700000001000,
      .params =
          SttParams{
              .modelId = "custom-ggml-large.bin",
              .modelName = "Large v3",
              .language = "ru",
              .decodeSpeed = 2,
              .decode = "beam_search(beam=5)",
              .decodeMode = settings::SttDecodeMode::FullBuffer,
              .hints = true,
              .hintsCount = 3,
              .enhancement = true,
              .enhancementMode = "auto",
              .vad = true,
              .chunking = true,
              .itnApplied = true,
              .dictionaryApplied = true,
              .provider = "cpu",
              .engine = "parakeet",
              .fallback = SttFallback::FailOpenCpu,
          },
      .status = RecognitionStatus::Ok,
      .errorCode = "stt.retry",
      .rawText = "привет мир двадцать",
      .text = "Привет, мир 20",
      .lowConfidence = {"мир", "20"},
      .metrics = RecognitionMetrics{.sttMs = 812, .postprocessMs = 4, .doubtful = 2},
      .attempts = 2,
  };
}

inline Run test_run() {
  // recognitionId must equal the id set in test_recognition, r1. The single call's 1400 ms fits
  // within the run's 1500 ms.
  return Run{
      .id = "u1",
      .origin = Origin::History,
      .recognitionId = "r1",
      .scenario =
          ScenarioSnapshot{
              .id = "translate",
              .title = "Перевод",
              .kind = scenarios::ScenarioKind::Selection,
              .pipeline = test_pipeline(),
          },
      .startedAtMs = 1700000002000,
      .durationMs = 1500,
      .status = RunStatus::ClipboardFallback,
      .warning = RunWarning::GuardWarned,
      .errorCode = "llm.timeout",
      .errorMessage = "Таймаут",
      .result = "Hello, world 20",
      .llm = {LlmCallInfo{
          .step = 0, .providerId = "local", .model = "qwen3:8b", .durationMs = 1400, .tokens = 42}},
      .attempts = 3,
  };
}

// Every optional value present, every list non-empty.
inline HistoryEntry full_entry() {
  // The times agree: stop minus start is 750 ms, and 12000 samples at 16 kHz also last 750 ms. The
  // selection's 16 chars are characters, not its 31 UTF-8 bytes.
  return HistoryEntry{
      .schemaVersion = kSchemaVersion,
      .id = test_id(),
      .startedAtMs = 1700000000000,
      .stoppedAtMs = 1700000000750,
      .durationMs = 750,
      .appVersion = "0.9.3",
      .app = SourceApp{.name = "Text Editor", .bundleId = "org.gnome.TextEditor"},
      .stored = StoredKinds{.audio = true, .text = true},
      .audio = AudioRef::wav_16k(12000),
      .capture =
          CaptureInfo{
              .interrupted = true,
              .backend = CaptureBackend::Raw,
              .policy = CapturePolicy{.enhancement = true, .inputGain = 0.7f, .stage = "device"},
          },
      .selection = SelectionInput{.text = "Выделенный текст", .chars = 16},
      .live = LiveState{.status = EntryStatus::Fallback, .sealed = true},
      .recognitions = {test_recognition()},
      .runs = {test_run()},
  };
}

// No audio, no selection, no policy, no recognitions, no runs.
inline HistoryEntry bare_entry() {
  // Fields not assigned below keep their defaults, so a changed default in HistoryEntry changes
  // this entry too.
  HistoryEntry entry;
  entry.id = test_id("0000000000000001");
  entry.appVersion = "0.9.3";
  entry.stored = StoredKinds{.audio = false, .text = true};
  return entry;
}

}  // namespace parlix::history::testing
