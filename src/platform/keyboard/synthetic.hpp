#pragma once

// Telling the keys the program posts itself from the user's.
//
// X11 has no field that marks an event as posted by this program: XTest events arrive like
// any other, from the server's XTEST device, which every XTest client shares (xdotool too).
// So whoever posts a key through XTest first writes it into this ledger, and a tap that sees
// an event from an XTEST device claims the matching record: a claimed event is ours and is
// neither routed nor counted as held. An event from a real keyboard never matches, and a
// record that no event claimed is forgotten after `kLifetime`, so a lost event cannot make a
// later press disappear.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace parlix::platform::keyboard {

class SyntheticLedger {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{2};
  // Far more than one posting ever sends; beyond it the oldest records go first.
  static constexpr std::size_t kCapacity = 4096;

  // Records a key event (X key code, press or release) about to be posted.
  void expect(std::uint32_t x_keycode, bool press, Clock::time_point now = Clock::now());

  // True, and the record is used up, when an observed event is one that was posted.
  bool claim(std::uint32_t x_keycode, bool press, Clock::time_point now = Clock::now());

  std::size_t size() const;

 private:
  struct Record {
    std::uint32_t x_keycode;
    bool press;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);

  mutable std::mutex mutex_;
  std::deque<Record> records_;
};

// The one ledger of the process, shared by every XTest poster and every tap.
SyntheticLedger& synthetic_ledger();

}  // namespace parlix::platform::keyboard
