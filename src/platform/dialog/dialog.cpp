#include "platform/dialog/dialog.hpp"

#include <mutex>
#include <utility>

namespace parlix::platform::dialog {

namespace {

std::mutex& dialog_plugin_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<MessageDialog>& dialog_installed() {
  static auto* installed = new std::shared_ptr<MessageDialog>();
  return *installed;
}

}  // namespace

std::shared_ptr<MessageDialog> dialogs() {
  std::lock_guard lock(dialog_plugin_mutex());
  auto& current = dialog_installed();
  if (!current) current = make_gtk_dialogs();
  return current;
}

void install(std::shared_ptr<MessageDialog> replacement) {
  std::lock_guard lock(dialog_plugin_mutex());
  dialog_installed() = std::move(replacement);
}

}  // namespace parlix::platform::dialog
