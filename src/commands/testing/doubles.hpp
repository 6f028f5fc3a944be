#pragma once

// What several command tests build alike: a provider record and settings activities that wind
// nothing real down.

#include <expected>
#include <string>

#include "app_state.hpp"
#include "providers/records.hpp"
#include "window/visibility.hpp"

namespace parlix::commands::testing {

// "Provider <id>" at "https://<id>.example.com/v1", no key.
inline providers::Provider provider(const std::string& id) {
  providers::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.base_url = "https://" + id + ".example.com/v1";
  return p;
}

// Closing the settings window winds down nothing real: a resume of the hotkeys would reach for
// the X session.
class IdleSettingsActivities final : public window::SettingsActivities {
 public:
  void stop_hotkey_capture() override {}
  std::expected<void, std::string> resume_hotkeys(shell::App&, AppState&) override { return {}; }
  void release_mic_monitor(AppState&) override {}
  void quiesce_history_jobs(AppState&) override {}
};

}  // namespace parlix::commands::testing
