#pragma once

// Native message dialogs: a question with a confirming and a keeping button, shown without
// blocking anyone; the answer comes back through a one-shot reply (true: the confirming
// button). A dialog closed by the window manager answers false; one that can never be shown
// drops the reply unsent.

#include <memory>
#include <string>

#include "runtime/channel.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::platform::dialog {

struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string keep_label;
};

class MessageDialog {
 public:
  virtual ~MessageDialog() = default;
  // Any thread; returns at once.
  virtual void confirm(shell::App& app, Confirmation question,
                       runtime::OneshotSender<bool> reply) = 0;
};

// The process-wide dialogs: the installed ones, else the native ones of the running GTK shell,
// else none that can be shown.
std::shared_ptr<MessageDialog> dialogs();
// nullptr brings the native ones back.
void install(std::shared_ptr<MessageDialog> replacement);
// Called by the GTK shell once GTK is up. The native dialogs are not a built-in default, so a
// program without the shell neither links nor loads the GTK stack for them.
void provide_native(std::shared_ptr<MessageDialog> native);

// GtkMessageDialog on the shell's event loop, not modal.
std::shared_ptr<MessageDialog> make_gtk_dialogs();

}  // namespace parlix::platform::dialog
