/*
 * Stands in for SystemVolume, SystemInput or both in one object. A test sets the scene with the
 * add, remove, external and fail methods, the code under test goes through the overridden calls,
 * and the test then checks the recorded writes or the current volumes. One mutex guards all state,
 * and lists are handed out as copies. Inputs have the simpler side, with a single write error and
 * no hook.
 */
#pragma once

// The volume layer's test double: outputs and inputs held in memory, every write recorded,
// reads and writes that fail on request, and a hook that plays the user (or another program)
// changing a volume right after one of our writes. Safe to use from several threads.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system_volume/system_volume.hpp"

namespace parlix::platform::system_volume {

class FakeSystemVolume final : public SystemVolume, public SystemInput {
 public:
  // One successful output write, with the volume as asked for; refused writes leave no record.
  struct Write {
    std::uint32_t device_id;
    std::uint8_t volume;
    friend bool operator==(const Write&, const Write&) = default;
  };
  // Holds the volume after clamping, not the one asked for.
  struct InputWrite {
    std::uint32_t device_id;
    float volume;
    friend bool operator==(const InputWrite&, const InputWrite&) = default;
  };

  FakeSystemVolume() = default;
  explicit FakeSystemVolume(std::vector<OutputVolume> outputs) : outputs_(std::move(outputs)) {}

  // ---- Playing the system -----------------------------------------------------------------

  void add_output(OutputVolume output) {
    // Ids are not checked for duplicates: with two of the same, writes and volume_of take the
    // first, while remove_output and set_external act on both.
    std::lock_guard lock(mutex_);
    outputs_.push_back(std::move(output));
  }
  void remove_output(std::uint32_t device_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(outputs_, [&](const OutputVolume& o) { return o.device_id == device_id; });
  }
  // A change made outside (the user, another program); not recorded as a write.
  void set_external(std::uint32_t device_id, std::uint8_t volume) {
    std::lock_guard lock(mutex_);
    for (auto& o : outputs_) {
      if (o.device_id == device_id) o.volume = volume;
    }
  }
  std::optional<std::uint8_t> volume_of(std::uint32_t device_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& o : outputs_) {
      if (o.device_id == device_id) return o.volume;
    }
    // Tells a removed output from one at volume 0.
    return std::nullopt;
  }
  // Reads of the outputs fail with `error` while set (none: they succeed again).
  void fail_reads(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    read_error_ = std::move(error);
  }
  // Writes of `volume` (any volume when none) to the device fail with `error`, `times` times
  // (forever when none).
  void fail_writes(std::uint32_t device_id, std::optional<std::uint8_t> volume, std::string error,
                   std::optional<int> times = std::nullopt) {
    std::lock_guard lock(mutex_);
    // Rules add up and are tried in the order added. With one rule for volume 20 and `times` 2,
    // the first two writes of 20 fail, the third goes through, and a write of 30 is not affected.
    write_failures_.push_back({device_id, volume, std::move(error), times});
  }
  // Covers output reads and writes; the input write error is cleared by calling fail_input_writes
  // with none.
  void clear_failures() {
    std::lock_guard lock(mutex_);
    write_failures_.clear();
    read_error_.reset();
  }
  // Runs after each successful output write, outside the fake's lock.
  void on_write(std::function<void(const Write&)> hook) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier hook, and an empty function turns it off. A write that has already
    // copied the old hook may still run it.
    hook_ = std::move(hook);
  }
  std::vector<Write> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  // Forgets the record only; volumes and failure rules stay, so a test can check just the writes
  // of its next step.
  void clear_writes() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }

  void add_input(InputVolume input) {
    std::lock_guard lock(mutex_);
    inputs_.push_back(std::move(input));
  }
  void remove_input(std::uint32_t device_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(inputs_, [&](const InputVolume& i) { return i.device_id == device_id; });
  }
  // Stores the volume as given, without the clamping of set_input_volume, and records no write.
  void set_input_external(std::uint32_t device_id, float volume) {
    std::lock_guard lock(mutex_);
    for (auto& i : inputs_) {
      if (i.device_id == device_id) i.volume = volume;
    }
  }
  std::optional<float> input_volume_of(std::uint32_t device_id) const {
    std::lock_guard lock(mutex_);
    for (const auto& i : inputs_) {
      if (i.device_id == device_id) return i.volume;
    }
    return std::nullopt;
  }
  // Applies to every input and volume until called again with none.
  void fail_input_writes(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    input_write_error_ = std::move(error);
  }
  std::vector<InputWrite> input_writes() const {
    std::lock_guard lock(mutex_);
    return input_writes_;
  }

  // ---- The interfaces ---------------------------------------------------------------------

  std::expected<std::vector<OutputVolume>, std::string> output_volumes() override {
    std::lock_guard lock(mutex_);
    // Only this call fails; volume_of and writes still work, so a test can look at the state
    // meanwhile.
    if (read_error_) return std::unexpected(*read_error_);
    return outputs_;
  }

  std::expected<void, std::string> set_output_volume(std::uint32_t device_id,
                                                     std::uint8_t volume) override {
    // Copied under the lock and called after it, since a hook that calls set_external or
    // set_output_volume would otherwise deadlock on the mutex. A hook that writes is run again for
    // its own write, so it must know when to stop.
    std::function<void(const Write&)> hook;
    {
      std::lock_guard lock(mutex_);
      // Rules come before the device lookup, so a scripted error is given even for a removed
      // output. A used-up rule is passed over and a later one can still match.
      for (auto& f : write_failures_) {
        if (f.device_id != device_id || (f.volume && *f.volume != volume)) continue;
        if (f.times && *f.times <= 0) continue;
        if (f.times) --*f.times;
        return std::unexpected(f.error);
      }
      auto it = std::find_if(outputs_.begin(), outputs_.end(),
                             [&](const OutputVolume& o) { return o.device_id == device_id; });
      if (it == outputs_.end()) return std::unexpected("set output volume failed: No such entity");
      it->volume = volume;
      writes_.push_back({device_id, volume});
      hook = hook_;
    }
    if (hook) hook({device_id, volume});
    return {};
  }

  std::expected<std::vector<InputVolume>, std::string> input_volumes() override {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

  std::expected<void, std::string> set_input_volume(std::uint32_t device_id,
                                                    float volume) override {
    std::lock_guard lock(mutex_);
    if (input_write_error_) return std::unexpected(*input_write_error_);
    auto it = std::find_if(inputs_.begin(), inputs_.end(),
                           [&](const InputVolume& i) { return i.device_id == device_id; });
    if (it == inputs_.end()) return std::unexpected("set input volume failed: No such entity");
    // The clamped value is both stored and recorded: 1.5 becomes 1.0 and -0.2 becomes 0.0.
    it->volume = std::clamp(volume, 0.0F, 1.0F);
    input_writes_.push_back({device_id, it->volume});
    return {};
  }

 private:
  // One rule of fail_writes. `times` counts down with each failure, and at 0 the rule stays in the
  // list without effect.
  struct WriteFailure {
    std::uint32_t device_id;
    std::optional<std::uint8_t> volume;
    std::string error;
    std::optional<int> times;
  };

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<OutputVolume> outputs_;
  std::vector<InputVolume> inputs_;
  std::optional<std::string> read_error_;
  std::vector<WriteFailure> write_failures_;
  std::optional<std::string> input_write_error_;
  std::vector<Write> writes_;
  std::vector<InputWrite> input_writes_;
  std::function<void(const Write&)> hook_;
};

}  // namespace parlix::platform::system_volume
