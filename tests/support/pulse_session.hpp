#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace parlix::testing {

// A private PulseAudio daemon for one test: its own runtime directory, a null sink for the
// speakers and pipe sources fed from FIFOs for the microphones. PULSE_SERVER points at it while
// the fixture lives; the daemon is stopped and reaped when it goes away (it also ends with the
// thread that started it, so a crashed test leaves no daemon behind). Runs as root too.
class PulseSession {
 public:
  // A microphone that plays what is written into its FIFO: interleaved signed 16-bit
  // little-endian frames.
  struct PipeSource {
    std::string name = "parlix_mic";
    std::string description = "Parlix Test Microphone";
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
  };
  struct Options {
    std::vector<PipeSource> sources{PipeSource{}};
    // The first source becomes the default input.
    bool default_to_first = true;
  };

  PulseSession();
  explicit PulseSession(Options options);
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // False when the daemon or a source could not be started; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // "unix:<socket>"
  const std::string& server() const { return server_; }

  // Runs pactl against this daemon; returns its exit status and, in `out`, its output.
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The ids of the streams on the speakers that play now: a page's player may hold its stream
  // paused (corked) from the clip's load on, so a stream alone proves nothing.
  std::set<std::string> playing_sink_inputs() const;
  // Whether a stream plays now that is not among `before` (taken from `playing_sink_inputs`):
  // a count of streams can stay the same when a player's stream was there, paused, before it
  // played, or when another one ends while the new one starts.
  bool plays_a_stream_besides(const std::set<std::string>& before) const;

  std::expected<void, std::string> add_source(const PipeSource& source);
  // Unloads the source's module: the device disappears as an unplugged microphone does.
  std::expected<void, std::string> remove_source(std::string_view name);
  std::expected<void, std::string> set_default_source(std::string_view name);

  // Writes the frames into the source's FIFO at the source's own pace (10 ms chunks), on a
  // thread of the fixture. Feeds of one source follow each other in order.
  void feed(std::string_view source, std::vector<std::int16_t> interleaved);
  // Waits until every feed has been written (or stopped because its source went away).
  bool wait_fed(std::chrono::milliseconds limit);
  // Frames written so far into the source's FIFO.
  std::size_t frames_fed(std::string_view source) const;

 private:
  struct Source;
  Source* find(std::string_view name) const;

  TempDir dir_;
  bool ok_ = false;
  std::string error_;
  std::string server_;
  std::optional<std::string> previous_server_;
  pid_t daemon_ = -1;
  std::vector<std::unique_ptr<Source>> sources_;
};

// The phrase spoken by flite and converted by sox to signed 16-bit samples at `rate` Hz with
// `channels` channels (the voice copied into each).
std::expected<std::vector<std::int16_t>, std::string> speech_s16(std::string_view text,
                                                                 std::uint32_t rate,
                                                                 std::uint16_t channels,
                                                                 std::string_view voice = "slt");

// The phrase between stretches of silence (half a second before, a second after) as the pipe
// source's 48 kHz stereo frames: what a dictation into the private microphone plays.
std::expected<std::vector<std::int16_t>, std::string> spoken_frames(std::string_view phrase);

// Frames made of one sample of each channel in turn; the shortest channel sets the length.
std::vector<std::int16_t> interleave(std::span<const std::vector<std::int16_t>> channels);

}  // namespace parlix::testing
