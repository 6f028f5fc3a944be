/*
 * Runs the voice capture back end against a scripted audio system, so the outcomes of its module,
 * stream and watch calls can be set and then checked without a sound server. A test sets faults or
 * devices on the system, starts a session, and reads back the module records, streams, journal and
 * log lines. A start succeeds only once frames arrive, so successful ones have a helper thread
 * playing samples into the filter stream meanwhile. The system is installed process-wide and must
 * be in place before a start. The last tests need no fixture and check how module argument texts
 * are written, parsed and matched to a capture.
 */
#include "capture/vpio.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "capture/session_testing.hpp"
#include "platform/audio/scripted.hpp"

namespace parlix::capture {
namespace vpio_test {

namespace pa = platform::audio;
using namespace std::chrono_literals;
using testing::CaptureLogLines;
using ::testing::Contains;
using testing::eventually;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rate the scripted filter runs at unless a test changes it. It differs from the microphone's
// 48000, which shows that the stream follows the filter, and it is twice the 16 kHz of the
// finished samples, so 32000 frames in give 16000 out.
constexpr std::uint32_t kFilterRate = 32000;

// A 440 Hz tone at half of full scale. `rate` has to match the stream the tone is played into, or
// `frames` no longer stands for the intended length: 48000 frames are one second only at 48000.
std::vector<float> sine(std::size_t frames, std::uint32_t rate = kFilterRate) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = 0.5F * static_cast<float>(
                        std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / rate));
  }
  return out;
}

// A process id that no process has: a child that ended and was reaped.
pid_t ended_pid() {
  // The child leaves through `_exit`, which skips exit handlers and the flushing of stdio buffers
  // copied from the test process, so no test output is printed twice.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  // Reaping matters: until the parent waits, the ended child remains as a zombie and its process
  // id still counts as existing. Afterwards the number is free, until the kernel hands it out
  // again.
  waitpid(child, &status, 0);
  return child;
}

// Plays the server's echo canceller: each load makes a mono float filter source with the
// asked name, recording from the asked master (or from `master_override`).
struct EchoCanceller {
  // The rate given to the filter source, which a stream opened on it is expected to take over.
  std::uint32_t rate = kFilterRate;
  // When set, the filter reports this master whatever the arguments asked for, which imitates a
  // server that attached it to another microphone.
  std::optional<std::string> master_override;
  // False lets the load succeed without a source appearing, so the failure shows only when the
  // start looks for the source.
  bool makes_source = true;
  // False makes the canceller's load fail. It is looked at only while `makes_source` is true,
  // because the loader tests that one first.
  bool loads = true;

  // The factories each change one field from the defaults, so a test names just the way its
  // canceller departs from a working one.
  static EchoCanceller at_rate(std::uint32_t rate) {
    EchoCanceller e;
    e.rate = rate;
    return e;
  }
  static EchoCanceller on_master(std::string master) {
    EchoCanceller e;
    e.master_override = std::move(master);
    return e;
  }
  static EchoCanceller without_source() {
    EchoCanceller e;
    e.makes_source = false;
    return e;
  }
  // Refuses the canceller alone: the silent sink loaded before it still succeeds, so a start that
  // fails here has one module to unload.
  static EchoCanceller refused() {
    EchoCanceller e;
    e.loads = false;
    return e;
  }

  // Captures a copy of the canceller, not a pointer to it, because the loader outlives the
  // canceller it is made from, often a temporary.
  pa::ScriptedAudioSystem::ModuleLoader loader() const {
    return [*this](std::uint32_t index, std::string_view name, std::string_view argument)
               -> std::expected<std::vector<pa::DeviceInfo>, pa::AudioError> {
      // Modules other than the canceller load successfully and add no source. This is how the
      // silent sink and the loopback pass through the same loader.
      if (name != vpio::kModuleName || !makes_source) return std::vector<pa::DeviceInfo>{};
      if (!loads) {
        return std::unexpected(
            pa::AudioError{pa::ErrorKind::BackendError, "Module initialization failed"});
      }
      const auto args = vpio::parse_module_arguments(argument);
      // The device id is 100 plus the module index. In a normal start the canceller is the second
      // module loaded, so its source gets id 102, the `reported` id that the route and startup
      // messages expect.
      pa::DeviceInfo source = pa::scripted_device(100 + index, "Parlix voice input", 1, rate);
      source.name = args.at("source_name");
      // The property that ties the filter to its microphone. The start compares it with the
      // selected device, so an override here is what makes the route check fail.
      source.properties["device.master_device"] =
          master_override.value_or(args.at("source_master"));
      return std::vector<pa::DeviceInfo>{source};
    };
  }
};

// Holds the scripted system and the recording state that a start fills. Tests that loop over cases
// install a fresh system for each one, so module indexes, journal and injected faults do not carry
// over.
class VoiceCapture : public ::testing::Test {
 protected:
  void SetUp() override { install(system); }
  void TearDown() override { pa::install_system(nullptr); }

  // Static and given its system, so that it serves both the fixture's own system and those made
  // per case. Installing replaces the process-wide system, so it has to come before the start, and
  // settings a case wants to differ are applied after it.
  static void install(const std::shared_ptr<pa::ScriptedAudioSystem>& s,
                      EchoCanceller canceller = {}) {
    // The monitor is named after the default output set below plus `.monitor`, which is the name
    // the back end looks for when it needs a playback reference. Without this device a start would
    // go on with no loopback.
    pa::DeviceInfo monitor = pa::scripted_device(9, "Monitor of Speakers", 2, 48000);
    monitor.name = "speakers.monitor";
    monitor.monitor = true;
    s->set_devices({pa::scripted_device(1, "Desk Microphone", 2, 48000),
                    pa::scripted_device(2, "USB Microphone", 1, 16000), monitor});
    s->set_default("scripted_input.1");
    s->set_default_output("speakers");
    s->set_module_loader(canceller.loader());
    pa::install_system(s);
  }

  // Starts a voice capture while a fixture thread plays `frames` into the filter stream as
  // soon as it plays (ten times real time), so that the start sees its first frames.
  std::expected<CaptureSession, CaptureError> start_playing(
      std::vector<float> frames, std::string_view name = "Desk Microphone",
      std::uint32_t chunk = kFilterRate / 100) {
    // The thread refers to the `frames` parameter, which is sound because the jthread is a local:
    // it is stopped and joined on return, before parameters are destroyed. With the default chunk,
    // 320 frames or 10 ms of audio go out every 1 ms.
    std::jthread player([this, &frames, chunk](std::stop_token stop) {
      const auto bytes = std::as_bytes(std::span(frames));
      while (!stop.stop_requested()) {
        // A false result means the samples were not taken, as before a stream plays, so the loop
        // tries again. The first true result ends the thread, and the samples are played once.
        if (system->deliver_paced(bytes, chunk, 1ms)) return;
        std::this_thread::sleep_for(1ms);
      }
    });
    // Called on the test's thread while the player runs beside it; the start blocks until first
    // frames come or it gives up. Without the player it would end in the two-second timeout.
    auto session = start_session(false, name, 0, recording);
    if (!session) player.request_stop();
    return session;
  }

  // No module is left loaded, each was unloaded exactly once, every stream and watch is
  // gone, and each stream closed before its module went.
  void expect_all_released(const pa::ScriptedAudioSystem& s) const {
    // Covers the modules the scripted system has a record of, so a load that was refused is not
    // expected to be unloaded.
    for (const auto& m : s.module_records()) {
      EXPECT_FALSE(m.loaded) << m.info.index;
      EXPECT_EQ(m.unload_calls, 1) << m.info.index;
    }
    for (const auto& stream : s.streams()) EXPECT_FALSE(stream.alive);
    EXPECT_EQ(s.watches_alive(), 0u);
    const auto journal = s.journal();
    // Compares the first close with the first unload in the journal. A start that failed before
    // opening a stream has no close entry, and then there is no order to check.
    const auto close =
        std::ranges::find_if(journal, [](auto& l) { return l.starts_with("close"); });
    const auto unload =
        std::ranges::find_if(journal, [](auto& l) { return l.starts_with("unload"); });
    if (close != journal.end()) {
      EXPECT_LT(close, unload) << ::testing::PrintToString(journal);
    }
    // The shared state must be ready for another start: not active, and with no samples left from
    // this one.
    auto state = recording->lock();
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE((*state)->active);
    EXPECT_TRUE((*state)->samples.empty());
  }

  std::shared_ptr<pa::ScriptedAudioSystem> system = std::make_shared<pa::ScriptedAudioSystem>();
  SharedRecordingState recording = make_shared_recording_state("recording state");
};

TEST_F(VoiceCapture, RecordsTheMicrophoneThroughItsEchoCancelFilterAndUnloadsItAfterTheStream) {
  CaptureLogLines log(logging::Level::Debug);
  // One second at the filter's rate, which fixes the counts below: 32000 captured frames and 16000
  // finished samples.
  auto session = start_playing(sine(kFilterRate));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_TRUE(session->voice_backend());

  const auto modules = system->module_records();
  // The order is part of the contract. The canceller names the silent sink as its `sink_master`,
  // and the loopback names the canceller's own sink, so each module needs the one before it.
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].info.name, "module-null-sink");
  EXPECT_EQ(modules[1].info.name, "module-echo-cancel");
  EXPECT_EQ(modules[2].info.name, "module-loopback");
  const auto args = vpio::parse_module_arguments(modules[1].info.argument);
  const std::string source = args.at("source_name");
  // The source name carries this process's id. A later run uses it to tell whether the capture
  // that loaded a module is still living.
  EXPECT_EQ(vpio::owner_pid(source), static_cast<long>(getpid()));
  EXPECT_EQ(args.at("source_master"), "scripted_input.1");
  // The canceller plays into a silent sink of ours; the loopback brings it the speakers'
  // monitor, so no stream of another program is moved.
  const auto sink_args = vpio::parse_module_arguments(modules[0].info.argument);
  EXPECT_EQ(sink_args.at("sink_name"), source + "_playback");
  EXPECT_EQ(args.at("sink_master"), source + "_playback");
  EXPECT_EQ(args.at("sink_name"), source + "_reference");
  const auto loop_args = vpio::parse_module_arguments(modules[2].info.argument);
  EXPECT_EQ(loop_args.at("source"), "speakers.monitor");
  EXPECT_EQ(loop_args.at("sink"), source + "_reference");
  // Both ends are pinned so that the server does not move the loopback to another device, which
  // would take the speakers' sound away from the canceller.
  EXPECT_EQ(loop_args.at("source_dont_move"), "true");
  EXPECT_EQ(loop_args.at("sink_dont_move"), "true");
  // Each of the three argument texts leads back to the same capture name, although the two sinks
  // carry a suffix. The sweep for left modules depends on this.
  for (const auto& m : modules) {
    EXPECT_EQ(vpio::owning_capture(m.info.name, m.info.argument), source) << m.info.name;
  }
  EXPECT_EQ(args.at("format"), "float32");
  EXPECT_EQ(args.at("channels"), "1");
  EXPECT_EQ(args.at("aec_method"), "webrtc");
  EXPECT_THAT(args.at("aec_args"), HasSubstr("noise_suppression=1"));
  EXPECT_THAT(args.at("aec_args"), HasSubstr("digital_gain_control=1"));
  const auto streams = system->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].device.name, source);
  // The stream is opened as mono float at the filter's 32000, not at the microphone's two channels
  // and 48000.
  EXPECT_EQ(streams[0].config, (pa::StreamConfig{1, kFilterRate, pa::SampleFormat::F32}));

  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  // Captured frames are counted at the stream's rate, before conversion to 16 kHz. Finishing
  // earlier could cut off part of the second and make the sample count below vary.
  ASSERT_TRUE(eventually([&] { return probe->health().captured_frames.load() >= kFilterRate; }));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  ASSERT_TRUE(finished->pipeline.has_value()) << finished->pipeline.error().display();
  EXPECT_EQ(finished->samples.size(), 16000u);
  // The same three values appear in the log as `agc=Some(true) bypass=Some(false)
  // ducking_level=None`.
  EXPECT_EQ(finished->processing, (PlatformProcessing{true, false, std::nullopt}));
  // The end mirrors the start: the stream closes first, then modules go from last loaded to first,
  // so none is removed while a later one still uses it.
  EXPECT_EQ(system->journal(),
            (std::vector<std::string>{"load module-null-sink #1", "load module-echo-cancel #2",
                                      "load module-loopback #3", "open " + source,
                                      "close " + source, "unload #3", "unload #2", "unload #1"}));
  expect_all_released(*system);

  EXPECT_TRUE(log.any_starts_with("capture input: backend=voice id=1 name=\"Desk Microphone\""));
  EXPECT_THAT(log.messages(), Contains("VPIO startup: output_strategy=monitor-loopback-reference"));
  // The ids can be followed from the fixture: 1 is the Desk Microphone and 102 is 100 plus the
  // canceller's module index 2. The ring holds one second, hence 32000 frames at a native rate of
  // 32000.
  EXPECT_THAT(log.messages(),
              Contains("VPIO startup verified: selected_id=1 reported_id=102 aggregate_ids=[1] "
                       "asbd=rate=32000 id=0x6c70636d flags=0x9 bytes_packet=4 frames_packet=1 "
                       "bytes_frame=4 channels=1 bits=32 ring_capacity=32000 native_rate=32000 "
                       "target_rate=16000"));
  EXPECT_TRUE(log.any_starts_with("VPIO prepared: device=1 elapsed_ms="));
  EXPECT_TRUE(
      log.any_starts_with("VPIO capture started: device=1, native_sr=32000, "
                          "first_frames_ms="));
  EXPECT_THAT(
      log.messages(),
      Contains(::testing::EndsWith("agc=Some(true) bypass=Some(false) ducking_level=None")));
}

TEST_F(VoiceCapture, TheRouteCheckPassesOnlyAFilterWhoseOneInputIsTheSelectedMicrophone) {
  struct Case {
    std::string name;
    device::DeviceId reported;
    std::expected<std::vector<device::DeviceId>, std::string> subdevices;
    std::expected<bool, std::string> expected;
  };
  // The first case hands back an error from the query, so it passes only if a device that reports
  // itself is accepted without asking for sub-devices. Device 9 is the speaker monitor and is left
  // out of the count, so {9, 1} still has one input, while {1, 2} has two and is refused even
  // though the selected one is among them. Device 77 is not in the scripted list.
  const std::vector<Case> cases = {
      {"the selected device itself", 1, std::unexpected("not asked"), true},
      {"a filter on the selected microphone", 101, std::vector<device::DeviceId>{1}, true},
      {"a speaker monitor beside it does not count", 101, std::vector<device::DeviceId>{9, 1},
       true},
      {"two input sub-devices", 101, std::vector<device::DeviceId>{1, 2}, false},
      {"a filter on another microphone", 101, std::vector<device::DeviceId>{2}, false},
      {"no sub-device", 101, std::vector<device::DeviceId>{}, false},
      {"a device that is gone", 101, std::vector<device::DeviceId>{77}, false},
      {"the query fails", 101, std::unexpected("active aggregate subdevices unavailable: boom"),
       std::unexpected("audio.voice.route_unsupported: active aggregate subdevices unavailable: "
                       "boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the selected microphone, id 1. The query is passed in, so the check
    // can be given any list or an error without loading modules.
    auto routed = vpio::route_uses_selected_input(
        c.reported, 1,
        [&](device::DeviceId id) -> std::expected<std::vector<device::DeviceId>, std::string> {
          EXPECT_EQ(id, c.reported);
          return c.subdevices;
        });
    // A route that does not match is a plain false, while a failed query is an error with its own
    // text. Callers can therefore tell a wrong microphone from an unknown one.
    if (c.expected) {
      ASSERT_TRUE(routed.has_value()) << routed.error().display();
      EXPECT_EQ(*routed, *c.expected);
    } else {
      ASSERT_FALSE(routed.has_value());
      EXPECT_EQ(routed.error().display(), c.expected.error());
    }
  }
}

TEST_F(VoiceCapture, TheDeliveredFormatIsCheckedBeforeTheStreamPlays) {
  struct Case {
    std::string name;
    std::expected<pa::DeliveredFormat, pa::AudioError> delivered;
    std::string display;
  };
  // Each case departs from an acceptable mono float stream in one respect, so the refusal has a
  // single cause. A fragment of 96000 frames at 48000 is two seconds and cannot fit the one-second
  // ring; 7999 and 192001 are refused for the rate alone, and a fragment size of 0 counts as not
  // reported.
  const std::vector<Case> cases = {
      {"a fragment beyond one second",
       pa::DeliveredFormat{{1, 48000, pa::SampleFormat::F32}, 96000},
       "audio.voice.format_unsupported: maximum frames per slice 96000 exceeds one-second ring "
       "capacity 48000"},
      {"signed 16-bit integers", pa::DeliveredFormat{{1, 48000, pa::SampleFormat::I16}, 480},
       "audio.voice.format_unsupported: rate=48000 id=0x6c70636d flags=0xc bytes_packet=2 "
       "frames_packet=1 bytes_frame=2 channels=1 bits=16"},
      {"two channels", pa::DeliveredFormat{{2, 48000, pa::SampleFormat::F32}, 480},
       "audio.voice.format_unsupported: rate=48000 id=0x6c70636d flags=0x9 bytes_packet=8 "
       "frames_packet=1 bytes_frame=8 channels=2 bits=32"},
      {"a rate below the ring", pa::DeliveredFormat{{1, 7999, pa::SampleFormat::F32}, 80},
       "audio.voice.format_unsupported: rate=7999 id=0x6c70636d flags=0x9 bytes_packet=4 "
       "frames_packet=1 bytes_frame=4 channels=1 bits=32"},
      {"a rate above the ring", pa::DeliveredFormat{{1, 192001, pa::SampleFormat::F32}, 1920},
       "audio.voice.format_unsupported: rate=192001 id=0x6c70636d flags=0x9 bytes_packet=4 "
       "frames_packet=1 bytes_frame=4 channels=1 bits=32"},
      {"no fragment size", pa::DeliveredFormat{{1, 48000, pa::SampleFormat::F32}, 0},
       "audio.voice.format_unsupported: maximum frames per slice readback failed: the server "
       "reported no fragment size"},
      {"the read fails",
       std::unexpected(pa::AudioError{pa::ErrorKind::StreamInvalidated, "Bad state"}),
       "audio.voice.format_unsupported: stream format readback failed: Bad state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<pa::ScriptedAudioSystem>();
    install(scripted);
    if (c.delivered) {
      scripted->set_delivered(*c.delivered);
    } else {
      scripted->fail_delivered(c.delivered.error());
    }
    // No player thread is needed, because the format is refused before the stream plays and the
    // wait for first frames is not reached.
    auto session = start_session(false, "Desk Microphone", 0, recording);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().display(), c.display);
    // The stream was opened in order to read its format, so it is in the list, but playing must
    // not have begun.
    for (const auto& stream : scripted->streams()) EXPECT_FALSE(stream.playing);
    expect_all_released(*scripted);
  }
}

TEST_F(VoiceCapture, AFloatMonoStreamWithFourThousandFramesPerSliceStartsAtItsOwnRate) {
  // The server settles on 48000 although the filter source says 32000, and the capture has to
  // follow the delivered format.
  system->set_delivered(pa::DeliveredFormat{{1, 48000, pa::SampleFormat::F32}, 4096});
  CaptureLogLines log;
  // 48000 frames in slices of 4096 make eleven full slices, 45056 frames, and a last one of 2944.
  // The wait for all 48000 shows that the short slice is counted too; a third of them, 16000,
  // remain at 16 kHz.
  auto session = start_playing(sine(48000, 48000), "Desk Microphone", 4096);
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(eventually([&] { return probe->health().captured_frames.load() >= 48000; }));
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->samples.size(), 16000u);
  EXPECT_TRUE(log.any_starts_with("VPIO capture started: device=1, native_sr=48000,"));
}

TEST_F(VoiceCapture, EveryFailedStartUnloadsItsModuleOnceAndLeavesNothingOpen) {
  using Setup = std::function<void(pa::ScriptedAudioSystem&)>;
  // `setup` changes the system after it is installed, while `canceller` shapes the module loader.
  // `display` is a matcher so that most cases can demand the whole text and others just its start,
  // where a generated source name or format details follow.
  struct Case {
    std::string name;
    Setup setup;
    EchoCanceller canceller;
    std::string device;
    ::testing::Matcher<std::string> display;
    // The number of modules that did load before the failure. A refused load leaves no record, so
    // it is 0 when the first one fails, 1 when the canceller fails after the silent sink, and 3
    // once the loopback is up.
    std::size_t modules_loaded;
  };
  const std::vector<Case> cases = {
      {"an unknown microphone",
       [](auto&) {},
       {},
       "Nope",
       "audio.voice.route_unsupported: Input device 'Nope' not found",
       0},
      {"a device name that would carry further module arguments",
       [](auto& s) {
         // The server splits arguments at spaces, so this name would be read as a microphone `mic`
         // plus a second setting, `aec_method=null`. The start has to refuse it before loading
         // anything.
         pa::DeviceInfo odd = pa::scripted_device(1, "Desk Microphone", 1, 48000);
         odd.name = "mic aec_method=null";
         s.set_devices({odd});
       },
       {},
       "Desk Microphone",
       "audio.voice.route_unsupported: VPIO bind input device failed: device name \"mic "
       "aec_method=null\" cannot be passed to the server",
       0},
      {"no module loads",
       [](auto& s) {
         s.fail_load(pa::AudioError{pa::ErrorKind::BackendError, "Module initialization failed"});
       },
       {},
       "Desk Microphone",
       "audio.voice.unavailable: VPIO instantiate failed: Module initialization failed",
       0},
      {"the canceller does not load", [](auto&) {}, EchoCanceller::refused(), "Desk Microphone",
       "audio.voice.unavailable: VPIO instantiate failed: Module initialization failed", 1},
      {"the module makes no source", [](auto&) {}, EchoCanceller::without_source(),
       "Desk Microphone",
       StartsWith("audio.voice.route_unsupported: VPIO read back current device after initialize "
                  "failed: no source parlix_voice_"),
       3},
      {"the filter records another microphone", [](auto&) {},
       EchoCanceller::on_master("scripted_input.2"), "Desk Microphone",
       "audio.voice.route_unsupported: VPIO route does not use selected input: selected=1 "
       "reported=102",
       3},
      {"the record stream is refused",
       [](auto& s) {
         s.fail_build(pa::AudioError{pa::ErrorKind::DeviceBusy, "Device or resource busy"});
       },
       {},
       "Desk Microphone",
       "audio.voice.unavailable: VPIO initialize failed: Device or resource busy",
       3},
      {"the filter rate has no ring", [](auto&) {}, EchoCanceller::at_rate(200000),
       "Desk Microphone", StartsWith("audio.voice.format_unsupported: rate=200000 "), 3},
      {"play is refused",
       [](auto& s) {
         s.fail_play(pa::AudioError{pa::ErrorKind::StreamInvalidated, "Bad state"});
       },
       {},
       "Desk Microphone",
       "audio.voice.unavailable: VPIO start failed: Bad state",
       3},
      {"no frames arrive",
       [](auto&) {},
       {},
       "Desk Microphone",
       "audio.voice.unavailable: no input frames within 2s",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<pa::ScriptedAudioSystem>();
    install(scripted, c.canceller);
    // Runs after the install, which would otherwise overwrite the devices a case sets.
    c.setup(*scripted);
    {
      // Puts a sample into the state beforehand, so that the release check below proves a failed
      // start empties it. The scope lets go of the lock before the start, which is given the same
      // state.
      auto state = recording->lock();
      ASSERT_TRUE(state.has_value());
      (*state)->samples = {0.5F};
    }
    auto session = start_session(false, c.device, 0, recording);
    ASSERT_FALSE(session.has_value());
    EXPECT_THAT(session.error().display(), c.display);
    EXPECT_EQ(scripted->module_records().size(), c.modules_loaded);
    // Checked with the same helper as a normal end: however far the start got, each loaded module
    // is unloaded once and no stream or watch stays behind.
    expect_all_released(*scripted);
  }
}

TEST_F(VoiceCapture, AMicrophoneThatGoesDuringTheStartFailsItWithTheReason) {
  // Waits until the stream plays, so the microphone goes during the wait for first frames and not
  // during an earlier step, which would fail with another message.
  std::jthread unplug([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto streams = system->streams();
      if (!streams.empty() && streams.back().playing) {
        system->remove_device(1);
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto session = start_session(false, "Desk Microphone", 0, recording);
  ASSERT_FALSE(session.has_value());
  // No frames were played, so without the device watch this start would run into the two-second
  // timeout and report missing input frames instead.
  EXPECT_EQ(session.error().display(), "audio.voice.unavailable: DeviceNotAvailable");
  expect_all_released(*system);
}

TEST_F(VoiceCapture, UnpluggingTheMicrophoneMidCaptureSetsDeviceNotAvailableAndKeepsTheAudio) {
  auto session = start_playing(sine(kFilterRate));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  const auto probe = session->probe();
  ASSERT_TRUE(probe.has_value());
  ASSERT_TRUE(eventually([&] { return probe->health().captured_frames.load() >= kFilterRate; }));
  system->remove_device(1);
  // Read straight after the removal with no polling, because the scripted system reports a lost
  // device before `remove_device` returns.
  EXPECT_EQ(probe->failure(), std::optional<std::string>("DeviceNotAvailable"));
  // The stream itself keeps running until the session is stopped.
  EXPECT_TRUE(system->streams().back().playing);

  // The way to end an interrupted capture and still get its audio. The whole second had been
  // captured before the removal, so all 16000 samples are expected.
  auto stopped = std::move(*session).stop_keeping_partial();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().display();
  EXPECT_TRUE(stopped->interrupted);
  EXPECT_TRUE(stopped->voice_backend);
  EXPECT_EQ(stopped->samples.size(), 16000u);
  expect_all_released(*system);
}

TEST_F(VoiceCapture, AWatchThatCannotBeAddedOnlyWarns) {
  // The watch only serves to notice a lost microphone. Recording works without it, so its failure
  // must not fail the start.
  system->fail_watch(pa::AudioError{pa::ErrorKind::BackendError, "boom"});
  CaptureLogLines log;
  auto session = start_playing(sine(kFilterRate / 10));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_THAT(log.messages(),
              Contains("VPIO device-alive listener unavailable: device-alive subscription failed: "
                       "boom"));
}

TEST_F(VoiceCapture, ModulesLeftByEndedRunsAreUnloadedBeforeTheNewOne) {
  // Its process id marks modules as left over. The ones to be removed are a canceller, a silent
  // sink and a loopback of one capture, `parlix_voice_{}_0`.
  const pid_t ended = ended_pid();
  const auto stale = system->add_loaded_module(
      "module-echo-cancel", fmt::format("source_name=parlix_voice_{}_0 source_master=x", ended));
  // These must survive. The parent process is still running, so its module may belong to a capture
  // in progress, and one with our own id may belong to another capture of this process.
  const auto living = system->add_loaded_module(
      "module-echo-cancel", fmt::format("source_name=parlix_voice_{}_4", getppid()));
  const auto own = system->add_loaded_module(
      "module-echo-cancel", fmt::format("source_name=parlix_voice_{}_9", getpid()));
  const auto foreign =
      system->add_loaded_module("module-echo-cancel", "source_name=office_ec source_master=x");
  const auto stale_sink = system->add_loaded_module(
      "module-null-sink", fmt::format("sink_name=parlix_voice_{}_0_playback", ended));
  const auto stale_loopback = system->add_loaded_module(
      "module-loopback",
      fmt::format("source=speakers.monitor sink=parlix_voice_{}_0_reference", ended));
  // Looks like ours and names an ended process, but lacks the `_playback` suffix that our silent
  // sinks carry, so it must be left alone.
  const auto unsuffixed_sink = system->add_loaded_module(
      "module-null-sink", fmt::format("sink_name=parlix_voice_{}_1", ended));
  const auto foreign_loopback =
      system->add_loaded_module("module-loopback", "source=speakers.monitor sink=office_ec");
  CaptureLogLines log;

  auto session = start_playing(sine(kFilterRate / 10));
  ASSERT_TRUE(session.has_value()) << session.error().display();

  // The list also holds the new session's own modules, which must show no unload because the
  // session is still open here.
  for (const auto& m : system->module_records()) {
    SCOPED_TRACE(m.info.argument);
    const bool ours_stale =
        m.info.index == stale || m.info.index == stale_sink || m.info.index == stale_loopback;
    EXPECT_EQ(m.unload_calls, ours_stale ? 1 : 0);
  }
  // Whatever plays into a module goes first: the loopback, the canceller, then its sink.
  const auto journal = system->journal();
  // The three unloads come before the first load, so a new canceller does not start beside the old
  // one on the same microphone.
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(journal[0], "unload #" + std::to_string(stale_loopback));
  EXPECT_EQ(journal[1], "unload #" + std::to_string(stale));
  EXPECT_EQ(journal[2], "unload #" + std::to_string(stale_sink));
  EXPECT_THAT(journal[3], StartsWith("load module-null-sink"));
  EXPECT_THAT(log.messages(),
              Contains(fmt::format("VPIO removed module {} left by ended process {} (source "
                                   "parlix_voice_{}_0)",
                                   stale, ended, ended)));
  (void)living, (void)own, (void)foreign, (void)unsuffixed_sink, (void)foreign_loopback;
}

TEST_F(VoiceCapture, WithoutAMonitoredDefaultOutputTheCaptureRunsWithoutAReference) {
  struct Case {
    std::string name;
    std::optional<std::string> output;
    std::string warning;
  };
  // In each case the capture goes on without the loopback and logs a warning. The name with a
  // space would add a second `sink=` setting to the loopback's arguments, so it is treated like no
  // output at all.
  const std::vector<Case> cases = {
      {"no default output", std::nullopt,
       "VPIO playback reference unavailable: no default output to monitor"},
      {"an output without a monitor", "headphones",
       "VPIO playback reference unavailable: no monitor headphones.monitor"},
      {"an output name unsafe as an argument", "speakers sink=x",
       "VPIO playback reference unavailable: no default output to monitor"},
      // Monitoring a canceller's own sink would feed its output back into it.
      {"an output of ours", fmt::format("parlix_voice_{}_0_reference", getpid()),
       "VPIO playback reference unavailable: no default output to monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<pa::ScriptedAudioSystem>();
    install(scripted);
    scripted->set_default_output(c.output);
    // `start_playing` delivers into the fixture's `system`, so that has to be the one just
    // installed, or the start would see no frames.
    system = scripted;
    {
      CaptureLogLines log;
      auto session = start_playing(sine(kFilterRate / 10));
      ASSERT_TRUE(session.has_value()) << session.error().display();
      EXPECT_THAT(log.messages(), Contains(c.warning));
      const auto modules = scripted->module_records();
      // Just the silent sink and the canceller: the loopback is not even tried.
      ASSERT_EQ(modules.size(), 2u);
      EXPECT_EQ(modules[0].info.name, "module-null-sink");
      EXPECT_EQ(modules[1].info.name, "module-echo-cancel");
      auto finished = std::move(*session).finish();
      ASSERT_TRUE(finished.has_value()) << finished.error().display();
    }
    expect_all_released(*scripted);
  }
}

TEST_F(VoiceCapture, ALoopbackThatCannotLoadOnlyWarns) {
  install(system, EchoCanceller{});
  // Wraps the usual loader and refuses only the loopback, so the sink and the canceller load as in
  // a normal start and the failure comes at the last module.
  system->set_module_loader(
      [inner = EchoCanceller{}.loader()](
          std::uint32_t index, std::string_view name,
          std::string_view argument) -> std::expected<std::vector<pa::DeviceInfo>, pa::AudioError> {
        if (name == vpio::kLoopbackModule) {
          return std::unexpected(pa::AudioError{pa::ErrorKind::BackendError, "No such sink."});
        }
        return inner(index, name, argument);
      });
  CaptureLogLines log;
  auto session = start_playing(sine(kFilterRate / 10));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  EXPECT_THAT(log.messages(), Contains("VPIO playback reference unavailable: No such sink."));
  // The refused loopback has no record, and the end must not try to unload it.
  EXPECT_EQ(system->module_records().size(), 2u);
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  expect_all_released(*system);
}

TEST_F(VoiceCapture, AModuleListThatCannotBeReadLeavesTheProcessingSummaryAbsent) {
  // The module list is read both for the sweep of left modules and for the processing summary.
  // Neither is needed to record, so the capture runs and both merely report that they know
  // nothing.
  system->fail_modules(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection refused"});
  CaptureLogLines log;
  auto session = start_playing(sine(kFilterRate / 10));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  // An empty summary means unknown, which is different from processing being off; the log shows it
  // as `None` for all three values.
  EXPECT_EQ(finished->processing, PlatformProcessing{});
  EXPECT_THAT(log.messages(),
              Contains("VPIO stale module sweep: module list unavailable: Connection refused"));
  EXPECT_THAT(log.messages(),
              Contains(::testing::EndsWith("agc=None bypass=None ducking_level=None")));
  expect_all_released(*system);
}

TEST_F(VoiceCapture, AModuleThatCannotBeUnloadedAtTheEndOnlyWarns) {
  CaptureLogLines log;
  auto session = start_playing(sine(kFilterRate / 10));
  ASSERT_TRUE(session.has_value()) << session.error().display();
  // Set only after the start succeeded, so that it affects the unloading at the end and nothing
  // before it.
  system->fail_unload(pa::AudioError{pa::ErrorKind::HostUnavailable, "Connection terminated"});
  auto finished = std::move(*session).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  // One failed unload must not stop the others. Each module is tried once, without a retry, and
  // gets its own warning, while `finish` still returns the recording.
  for (const auto& m : system->module_records()) {
    EXPECT_EQ(m.unload_calls, 1) << m.info.name;
    EXPECT_THAT(log.messages(), Contains(fmt::format("VPIO module {} unload failed: Connection "
                                                     "terminated",
                                                     m.info.index)));
  }
}

TEST(VoiceModuleArguments, OnlyOurSourceNamesWithAWholeProcessIdName) {
  struct Case {
    std::string_view name;
    std::optional<long> pid;
  };
  // A valid name is the prefix, a positive process id, an underscore and a number. 0 and -5 are
  // refused because they name no single process, and 99999999999 because it exceeds a 32-bit
  // process id even though it fits a 64-bit `long`.
  for (auto [name, pid] :
       {Case{"parlix_voice_4242_0", 4242}, Case{"parlix_voice_1_17", 1},
        Case{"parlix_voice_4242", std::nullopt}, Case{"parlix_voice__0", std::nullopt},
        Case{"parlix_voice_0_0", std::nullopt}, Case{"parlix_voice_-5_0", std::nullopt},
        Case{"parlix_voice_12a_0", std::nullopt}, Case{"parlix_voice_99999999999_0", std::nullopt},
        Case{"parlix_voice_5_x", std::nullopt}, Case{"parlix_voice_5_", std::nullopt},
        Case{"office_ec_5_0", std::nullopt}}) {
    EXPECT_EQ(vpio::owner_pid(name), pid) << name;
  }
}

TEST(VoiceModuleArguments, OnlyServerNameCharactersPassAsArgumentValues) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // A space, quote, line break or NUL could end a value early or change how the rest is split, and
  // an empty value names no device. The NUL case gives its length, since a plain literal would
  // stop at `a`.
  for (auto [text, ok] :
       {Case{"alsa_input.pci-0000_00_1f.3.analog-stereo", true},
        Case{"bluez_input.00:11:22:33:44:55.headset-head-unit", true}, Case{"", false},
        Case{"mic aec_method=null", false}, Case{"mic\"", false}, Case{"mic'x", false},
        Case{"mic\nx", false}, Case{std::string_view("a\0b", 3), false}}) {
    EXPECT_EQ(vpio::safe_argument_value(text), ok) << text;
  }
}

TEST(VoiceModuleArguments, TheArgumentTextReadsBackAsItsWords) {
  const auto text =
      vpio::echo_cancel_arguments("parlix_voice_7_0", "alsa_input.usb-mic", std::nullopt);
  // `at` throws for a missing key, which fails the test, so the lookups below also check that each
  // word is present.
  const auto args = vpio::parse_module_arguments(text);
  EXPECT_EQ(args.at("source_name"), "parlix_voice_7_0");
  EXPECT_EQ(args.at("sink_name"), "parlix_voice_7_0_reference");
  EXPECT_EQ(args.at("source_master"), "alsa_input.usb-mic");
  // Without a given sink the key is left out entirely and not written with an empty value.
  EXPECT_FALSE(args.contains("sink_master"));
  // This value contains spaces and `=` signs, yet comes back as one word, so the writer has to
  // quote it and the parser has to honour the quotes.
  EXPECT_EQ(args.at("aec_args"),
            "high_pass_filter=1 noise_suppression=1 analog_gain_control=0 digital_gain_control=1 "
            "extended_filter=1");
  // The properties hold quotes of their own inside the quoted value, and they too must survive the
  // round trip.
  EXPECT_THAT(args.at("source_properties"), HasSubstr("device.intended_roles=\"\""));
  // Looks at the raw text with a space on either side, which shows that the setting stands as a
  // word of its own.
  EXPECT_THAT(vpio::echo_cancel_arguments("a", "b", "speakers"),
              HasSubstr(" sink_master=speakers "));

  const auto sink = vpio::parse_module_arguments(vpio::null_sink_arguments("parlix_voice_7_0"));
  EXPECT_EQ(sink.at("sink_name"), "parlix_voice_7_0_playback");
  EXPECT_THAT(sink.at("sink_properties"), HasSubstr("device.intended_roles=\"\""));
  const auto loopback = vpio::parse_module_arguments(
      vpio::loopback_arguments("parlix_voice_7_0", "alsa_output.pci.analog-stereo.monitor"));
  EXPECT_EQ(loopback.at("source"), "alsa_output.pci.analog-stereo.monitor");
  EXPECT_EQ(loopback.at("sink"), "parlix_voice_7_0_reference");
  EXPECT_EQ(loopback.at("source_dont_move"), "true");
  EXPECT_EQ(loopback.at("sink_dont_move"), "true");
}

TEST(VoiceModuleArguments, OnlyOurThreeModulesBelongToACapture) {
  struct Case {
    std::string_view module;
    std::string_view argument;
    std::optional<std::string> capture;
  };
  // Each module is recognised by one key: the canceller by `source_name`, the silent sink by
  // `sink_name` with `_playback`, the loopback by `sink` with `_reference`. The suffix is cut off
  // to give the capture's name. A loopback that only reads from one of our devices does not belong
  // to us, nor does another module type with a matching name.
  for (const auto& c : {
           Case{"module-echo-cancel", "source_name=parlix_voice_7_0", "parlix_voice_7_0"},
           Case{"module-null-sink", "sink_name=parlix_voice_7_0_playback", "parlix_voice_7_0"},
           Case{"module-loopback", "source=x.monitor sink=parlix_voice_7_0_reference",
                "parlix_voice_7_0"},
           Case{"module-null-sink", "sink_name=parlix_voice_7_0", std::nullopt},
           Case{"module-loopback", "sink=parlix_voice_7_0", std::nullopt},
           Case{"module-loopback", "source=parlix_voice_7_0_reference", std::nullopt},
           Case{"module-echo-cancel", "source_name=office_ec", std::nullopt},
           Case{"module-null-sink", "sink_name=parlix_voice_x_0_playback", std::nullopt},
           Case{"module-remap-sink", "sink_name=parlix_voice_7_0_playback", std::nullopt},
       }) {
    // The sweep unloads modules on the strength of this answer, so a false match would remove a
    // module belonging to another program.
    EXPECT_EQ(vpio::owning_capture(c.module, c.argument), c.capture) << c.argument;
  }
}

}  // namespace vpio_test
}  // namespace parlix::capture
