#pragma once

// The factory reset: the stored configuration back to the shipped defaults and the sign-in
// data gone, while history, statistics, models, the term dictionary and the install id stay.
//
// The whole reset runs under the configuration-save lock, so no save running or queued behind
// it (autosave, tray choice, provider save) can write the settings back after they were
// removed; saves queued meanwhile run after it, over the reset files.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "json/json.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::app_state {
class AppState;
}  // namespace parlix::app_state

namespace parlix::keyring {
class KeyringLike;
}  // namespace parlix::keyring

namespace parlix::sso {
class OpenAiSso;
}  // namespace parlix::sso

namespace parlix::commands::reset {

// The services the reset signs out and clears through; null members mean the program's own
// (`OpenAiSso::prod()`, the Secret Service).
struct ResetServices {
  std::shared_ptr<sso::OpenAiSso> sso;
  std::shared_ptr<keyring::KeyringLike> keyring;
  // How long the account-side sign-out may take before the reset goes on without it.
  std::chrono::milliseconds revocation_wait{5000};
};

// In order, stopping at the first failure and undoing nothing: cancel the recording; create the
// application-data directory (Store); reset and persist the record-bar placement (its lock or
// persistence error); write the default scenarios and remove the settings and onboarding files
// (Store); empty the settings cache; sign out of the subscription and wait for the account
// service's revocation (Keyring); delete the provider items, legacy one included (Keyring);
// unregister every hotkey; end the speech worker; truncate the log files (IO). Blocks: call it
// from a blocking-pool thread.
error::Result<void> reset_all_settings_internal(shell::App& app, app_state::AppState& state,
                                                const ResetServices& services = {});

// Restarts the program with the reason given; returns only when it did not exit (then the
// command answers null) or failed (its error text is the answer).
using Relaunch = std::function<std::expected<void, std::string>(shell::App&, std::string_view)>;

// Set by the start-up (process-wide, replaced by each call); none: the reset's command answers
// null and the program keeps running.
void install_relaunch(Relaunch relaunch);

// "reset_all_settings": the reset, then the installed relaunch with "factory-reset". A failed
// reset answers its display text and does not relaunch.
std::expected<json::OrderedValue, std::string> reset_all_settings(
    shell::App& app, app_state::AppState& state, const ResetServices& services = {});

}  // namespace parlix::commands::reset
