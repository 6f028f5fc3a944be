#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace parlix::testing {

// A private session bus with its own Secret Service for one test: dbus-daemon with a
// configuration of ours (no service activation, so nothing else joins the bus) and
// gnome-keyring-daemon with only its secrets component, its home, data and runtime folders in
// a temporary directory. Sets DBUS_SESSION_BUS_ADDRESS for the process while it lives (and puts
// the earlier value back); stops both programs when it goes away, and they end with the thread
// that started them if the test crashes.
class SecretServiceSession {
 public:
  struct Options {
    // Feed the daemon the (empty) login password so it creates and unlocks the "login"
    // keyring behind the "default" alias; without it there is no default keyring.
    bool unlock = true;
  };

  SecretServiceSession();
  explicit SecretServiceSession(Options options);
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  // False when the bus or the keyring daemon could not be started; error() says why.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

  // Stops the keyring daemon; the bus stays, without a Secret Service on it.
  void stop_service();
  // Starts the keyring daemon again over the same keyring files (as at construction).
  bool start_service();

  // Locks every collection of the service, as a screen lock would; false when it refused.
  bool lock_all();

  // Runs dbus-send on this bus against the service with the given method and arguments;
  // the printed reply, or none when the call failed.
  std::optional<std::string> call_service(const std::string& object_path, const std::string& method,
                                          const std::vector<std::string>& arguments = {}) const;

 private:
  bool start_bus();
  bool wait_for_service();

  Options options_;
  TempDir dir_;
  bool ok_ = false;
  std::string error_;
  std::string address_;
  std::optional<std::string> previous_address_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace parlix::testing
