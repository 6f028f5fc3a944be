#pragma once

// Launch at login. On the Linux desktop this is an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/parlix.desktop" (~/.config when unset), starting the program by
// its path with no arguments.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlix::platform::login_item {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  // Registers the program, replacing an earlier registration in one step: a failure leaves the
  // earlier one in place.
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// The autostart entry for `program`, in the directory of `config_home` (the XDG one when
// empty).
std::unique_ptr<LoginItem> make_xdg_autostart(std::filesystem::path program,
                                              std::filesystem::path config_home = {});

// The path an entry starts `program` by: an installation's launcher `<prefix>/bin/<name>` when
// the program lies in its own folder `<prefix>/lib/<folder>/<name>` and the launcher names the
// same file, since that path stays when a later package rearranges its folder; else `program`.
std::filesystem::path launch_path(const std::filesystem::path& program);

// The text of the entry; the Exec key holds the path quoted by the desktop-entry rules.
std::expected<std::string, std::string> autostart_entry(const std::filesystem::path& program);

// The process-wide login item: the XDG one for the running program unless one was installed.
std::shared_ptr<LoginItem> login_item();
void install(std::shared_ptr<LoginItem> replacement);

// An in-memory double.
class MemoryLoginItem final : public LoginItem {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  // Calls so far, "enable" and "disable".
  std::vector<std::string> calls() const;
  bool enabled = false;
  // Every call fails with this text when set.
  std::optional<std::string> failure;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace parlix::platform::login_item
