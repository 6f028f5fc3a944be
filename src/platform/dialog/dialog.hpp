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

// The process-wide dialogs: the GTK ones unless another was installed.
std::shared_ptr<MessageDialog> dialogs();
// nullptr brings the GTK ones back.
void install(std::shared_ptr<MessageDialog> replacement);

// GtkMessageDialog on the shell's event loop, not modal.
std::shared_ptr<MessageDialog> make_gtk_dialogs();

}  // namespace parlix::platform::dialog
