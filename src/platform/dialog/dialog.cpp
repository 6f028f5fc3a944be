/*
 * Keeps one process-wide slot for message dialogs and one for file choosers, and hands out from
 * each the first implementation present: installed, then native, then a fallback created with the
 * slot. Setters swap one pointer and getters copy one out, under a mutex both slots share. The
 * lock is released before the caller uses the result, so showing a dialog never holds it.
 */
#include <mutex>
#include <utility>

#include "platform/dialog/dialog.hpp"
#include "platform/dialog/file_chooser.hpp"

namespace parlix::platform::dialog {

namespace {

// Allocated on first use and never deleted, so calls made during static destruction still find it;
// the slots below do the same.
std::mutex& dialog_plugin_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// One kind of dialog: a replacement installed by tests, the native one the GTK shell provides,
// and what answers before either exists.
template <class Interface>
struct DialogSlot {
  std::shared_ptr<Interface> installed;
  std::shared_ptr<Interface> native;
  std::shared_ptr<Interface> unshown;

  // The returned copy shares ownership, so an implementation replaced meanwhile lives until its
  // callers let go.
  std::shared_ptr<Interface> current() {
    std::lock_guard lock(dialog_plugin_mutex());
    if (installed) return installed;
    if (native) return native;
    return unshown;
  }
  // The member pointer picks the field to write. Null is valid: with A installed over native B,
  // clearing `installed` makes current() return B.
  void set(std::shared_ptr<Interface> DialogSlot::*which, std::shared_ptr<Interface> value) {
    std::lock_guard lock(dialog_plugin_mutex());
    this->*which = std::move(value);
  }
};

// Before a GTK loop exists no dialog can be shown: the reply is dropped, which the asker hears
// as an unavailable dialog.
class UnshownDialogs final : public MessageDialog {
 public:
  void confirm(shell::App&, Confirmation, runtime::OneshotSender<bool>) override {}
};

class UnshownFileChooser final : public FileChooser {
 public:
  // The reply runs on the calling thread before this returns, so the asker must not hold a lock
  // the reply needs.
  void choose(shell::App&, std::string_view, FileChoice, FileChoiceReply reply) override {
    reply(std::unexpected(std::string("no file chooser can be shown without the GTK shell")));
  }
};

DialogSlot<MessageDialog>& message_slot() {
  static auto* slot = new DialogSlot<MessageDialog>{
      .installed = nullptr, .native = nullptr, .unshown = std::make_shared<UnshownDialogs>()};
  return *slot;
}

DialogSlot<FileChooser>& chooser_slot() {
  static auto* slot = new DialogSlot<FileChooser>{
      .installed = nullptr, .native = nullptr, .unshown = std::make_shared<UnshownFileChooser>()};
  return *slot;
}

}  // namespace

std::shared_ptr<MessageDialog> dialogs() { return message_slot().current(); }

void provide_native(std::shared_ptr<MessageDialog> native) {
  message_slot().set(&DialogSlot<MessageDialog>::native, std::move(native));
}

void install(std::shared_ptr<MessageDialog> replacement) {
  message_slot().set(&DialogSlot<MessageDialog>::installed, std::move(replacement));
}

std::shared_ptr<FileChooser> file_chooser() { return chooser_slot().current(); }

// While a replacement is installed, the native chooser is stored but not handed out.
void provide_native_file_chooser(std::shared_ptr<FileChooser> native) {
  chooser_slot().set(&DialogSlot<FileChooser>::native, std::move(native));
}

void install_file_chooser(std::shared_ptr<FileChooser> replacement) {
  chooser_slot().set(&DialogSlot<FileChooser>::installed, std::move(replacement));
}

}  // namespace parlix::platform::dialog
