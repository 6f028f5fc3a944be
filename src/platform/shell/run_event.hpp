#pragma once

// The run events of the event loop, which the program's lifecycle handles: an exit request it
// may hold back, and a second start of the program.

#include <cstdint>
#include <functional>

namespace parlix::shell {

class App;

// Reported on the event-loop thread.
struct RunEvent {
  enum class Kind : std::uint8_t {
    // exit() was called; the handler may keep the loop running (`prevent_exit`) and call exit()
    // again later.
    ExitRequested,
    // The user started the program again while it runs.
    Reopen,
  };
  Kind kind = Kind::ExitRequested;
  // ExitRequested: the status exit() was given.
  int code = 0;
  bool prevent_exit = false;
};
using RunEventHandler = std::function<void(App& app, RunEvent& event)>;

}  // namespace parlix::shell
