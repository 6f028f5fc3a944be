#pragma once

// What the hotkeys run on: the runtime their tasks run on, how long a pause lasts, and where
// the stored configuration is read from. The start-up code installs the real ones once, before
// the first registration; tests install their own.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "scenarios/scenarios.hpp"
#include "settings/settings.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::runtime {
class Runtime;
}  // namespace parlix::runtime

namespace parlix::hotkey_registry {

// The flow side is reached through the seam installed on the application state
// (flow::flow_seam).
struct Host {
  // Runs the flow actions, Escape-to-close and the pause deadline. Without one they run at once
  // on the calling thread and a pause has no deadline.
  runtime::Runtime* runtime = nullptr;
  // A pause ends by itself after this long.
  std::chrono::milliseconds pause_deadline = std::chrono::seconds(300);
  // The stored configuration that re-registration reads; the settings store when empty.
  std::function<settings::Settings(shell::App&)> load_settings;
  std::function<std::vector<scenarios::Scenario>(shell::App&)> load_scenarios;
};

// Replaces the installed host.
void install_host(Host host);
// A copy of the installed host (a default one before any install).
Host host();

// Runs `task` on the blocking pool of the host's runtime, detached; at once when there is none.
void spawn_task(std::function<void()> task);

}  // namespace parlix::hotkey_registry
