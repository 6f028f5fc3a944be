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

std::shared_ptr<MessageDialog>& dialog_native() {
  static auto* native = new std::shared_ptr<MessageDialog>();
  return *native;
}

// Before a GTK loop exists no dialog can be shown: the reply is dropped, which the asker hears
// as an unavailable dialog.
class UnshownDialogs final : public MessageDialog {
 public:
  void confirm(shell::App&, Confirmation, runtime::OneshotSender<bool>) override {}
};

}  // namespace

std::shared_ptr<MessageDialog> dialogs() {
  std::lock_guard lock(dialog_plugin_mutex());
  if (const auto& current = dialog_installed()) return current;
  if (const auto& native = dialog_native()) return native;
  static auto* unshown = new std::shared_ptr<MessageDialog>(std::make_shared<UnshownDialogs>());
  return *unshown;
}

void provide_native(std::shared_ptr<MessageDialog> native) {
  std::lock_guard lock(dialog_plugin_mutex());
  dialog_native() = std::move(native);
}

void install(std::shared_ptr<MessageDialog> replacement) {
  std::lock_guard lock(dialog_plugin_mutex());
  dialog_installed() = std::move(replacement);
}

}  // namespace parlix::platform::dialog
