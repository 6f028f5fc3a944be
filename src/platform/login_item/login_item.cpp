/*
 * Switches starting at login on and off by writing or removing a desktop entry in the user's XDG
 * autostart folder; the presence of that file is the only stored state. Callers get one shared
 * object from login_item(), which is built on first use and can be swapped through install().
 * MemoryLoginItem offers the same operations without touching the disk and records the changes
 * asked for. One lock guards the shared pointer, another the writing of the entry.
 */
#include "platform/login_item/login_item.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lifecycle/relaunch.hpp"

namespace parlix::platform::login_item {

namespace {

// Checking, writing and removing all use this name; under a new name, entries already written
// would no longer be found or removed.
constexpr std::string_view kLoginItemFile = "parlix.desktop";

std::filesystem::path login_item_config_home() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG rules require. With no usable variable the
  // result is an empty path, which entry_path() turns into an error.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".config";
  }
  return {};
}

// One argument of an Exec key: quoted, with the characters special inside the quotes escaped,
// "%" doubled (no field code), and the backslashes escaped once more as the string value is.
std::string login_item_exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The second pass must follow the first, as it also doubles the backslashes added there: a$b
  // becomes a\$b and then a\\$b, and a single backslash ends up as four.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The start-up refresh and the settings toggle can write the one entry at once, and both stage
// it under the same name: one would rename the other's staged file away. Writes of the entry
// take turns, whichever object makes them.
std::mutex& autostart_write_mutex() {
  // Never destroyed, so it stays usable while other static objects are torn down at exit.
  static auto* mutex = new std::mutex();
  return *mutex;
}

class XdgAutostart final : public LoginItem {
 public:
  XdgAutostart(std::filesystem::path program, std::filesystem::path config_home)
      : program_(std::move(program)), config_home_(std::move(config_home)) {}

  std::expected<bool, std::string> is_enabled() override {
    const auto file = entry_path();
    if (!file) return std::unexpected(file.error());
    std::error_code ec;
    // A missing file gives false without an error; ec is set only when the path cannot be
    // examined.
    const bool present = std::filesystem::exists(*file, ec);
    if (ec) return std::unexpected(ec.message());
    return present;
  }

  std::expected<void, std::string> enable() override {
    const auto file = entry_path();
    if (!file) return std::unexpected(file.error());
    const auto text = autostart_entry(program_);
    if (!text) return std::unexpected(text.error());
    std::lock_guard lock(autostart_write_mutex());
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    // Written beside and renamed, so a session starting now never reads half an entry.
    const auto staged = std::filesystem::path(file->string() + ".tmp");
    {
      // The inner scope closes the file before the rename.
      std::ofstream out(staged, std::ios::trunc);
      out << *text;
      // Flushing brings out a failed open or a full disk while the existing entry is still
      // untouched.
      if (!out.flush()) {
        std::filesystem::remove(staged, ec);
        return std::unexpected("cannot write " + staged.string());
      }
    }
    std::filesystem::rename(staged, *file, ec);
    if (ec) {
      // Saved first because the remove below overwrites ec.
      const std::string error = ec.message();
      std::filesystem::remove(staged, ec);
      return std::unexpected(error);
    }
    return {};
  }

  std::expected<void, std::string> disable() override {
    const auto file = entry_path();
    if (!file) return std::unexpected(file.error());
    std::lock_guard lock(autostart_write_mutex());
    std::error_code ec;
    // Removing a file that does not exist sets no error, so disabling twice succeeds.
    std::filesystem::remove(*file, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

 private:
  std::expected<std::filesystem::path, std::string> entry_path() const {
    // Without a fixed directory, the environment is read again at each call.
    const auto home = config_home_.empty() ? login_item_config_home() : config_home_;
    if (home.empty()) return std::unexpected("no configuration directory (HOME is not set)");
    return home / "autostart" / kLoginItemFile;
  }

  std::filesystem::path program_;
  std::filesystem::path config_home_;
};

std::mutex& login_item_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Call only with login_item_mutex() held, and keep it while using the reference.
std::shared_ptr<LoginItem>& login_item_installed() {
  static auto* installed = new std::shared_ptr<LoginItem>();
  return *installed;
}

}  // namespace

// Prefers the launcher in bin: /usr/lib/parlix/parlix gives /usr/bin/parlix, but only if both
// names lead to the same file. A missing launcher makes equivalent() fail and leaves the program
// path as it was.
std::filesystem::path launch_path(const std::filesystem::path& program) {
  const auto lib = program.parent_path().parent_path();
  if (lib.filename() != "lib") return program;
  auto launcher = lib.parent_path() / "bin" / program.filename();
  std::error_code ec;
  if (std::filesystem::equivalent(launcher, program, ec) && !ec) return launcher;
  return program;
}

std::expected<std::string, std::string> autostart_entry(const std::filesystem::path& program) {
  const std::string path = program.string();
  // A line break would end the Exec line and turn the rest of the path into a line of its own.
  if (path.find_first_of("\n\r") != std::string::npos || path.empty()) {
    return std::unexpected("the program path cannot be written into an autostart entry");
  }
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Parlix\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      login_item_exec_argument(path));
}

std::unique_ptr<LoginItem> make_xdg_autostart(std::filesystem::path program,
                                              std::filesystem::path config_home) {
  return std::make_unique<XdgAutostart>(std::move(program), std::move(config_home));
}

std::shared_ptr<LoginItem> login_item() {
  std::lock_guard lock(login_item_mutex());
  auto& current = login_item_installed();
  if (!current) {
    // The bare name "parlix" passes through launch_path() unchanged and is looked up in PATH at
    // login.
    current = make_xdg_autostart(launch_path(lifecycle::program_path().value_or("parlix")));
  }
  return current;
}

// Objects already handed out stay valid for their holders. Installing null makes the next
// login_item() build the XDG one again.
void install(std::shared_ptr<LoginItem> replacement) {
  std::lock_guard lock(login_item_mutex());
  login_item_installed() = std::move(replacement);
}

std::expected<bool, std::string> MemoryLoginItem::is_enabled() {
  std::lock_guard lock(mutex_);
  if (failure) return std::unexpected(*failure);
  return enabled;
}

std::expected<void, std::string> MemoryLoginItem::enable() {
  std::lock_guard lock(mutex_);
  // Recorded before the failure check, so refused calls are listed too.
  calls_.push_back("enable");
  if (failure) return std::unexpected(*failure);
  enabled = true;
  return {};
}

std::expected<void, std::string> MemoryLoginItem::disable() {
  std::lock_guard lock(mutex_);
  calls_.push_back("disable");
  if (failure) return std::unexpected(*failure);
  enabled = false;
  return {};
}

std::vector<std::string> MemoryLoginItem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace parlix::platform::login_item
