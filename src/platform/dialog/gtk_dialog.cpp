// The dialogs on GTK: built and shown on the shell's event loop, answered from its "response".
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/dialog/dialog.hpp"
#include "platform/shell/app.hpp"

namespace parlix::platform::dialog {

namespace {

// GTK keeps negative ids for its own responses, so positive ones cannot be mistaken for, say,
// GTK_RESPONSE_DELETE_EVENT.
constexpr int kGtkDialogConfirm = 1;
constexpr int kGtkDialogKeep = 2;

struct GtkDialogReply {
  runtime::OneshotSender<bool> reply;
};

class GtkDialogs final : public MessageDialog {
 public:
  void confirm(shell::App& app, Confirmation question,
               runtime::OneshotSender<bool> reply) override {
    // The posted task and the signal closure share this holder; the sender goes away with the last
    // of them.
    auto pending = std::make_shared<GtkDialogReply>(GtkDialogReply{std::move(reply)});
    // A refused task drops the reply unsent: the asker hears the dialog is unavailable.
    (void)app.run_on_main([question = std::move(question), pending] {
      GtkWidget* dialog =
          gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                 GTK_BUTTONS_NONE, "%s", question.title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               question.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), question.title.c_str());
      gtk_dialog_add_button(GTK_DIALOG(dialog), question.keep_label.c_str(), kGtkDialogKeep);
      gtk_dialog_add_button(GTK_DIALOG(dialog), question.confirm_label.c_str(), kGtkDialogConfirm);
      // Enter picks the default response, so a stray key press keeps things as they are.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), kGtkDialogKeep);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      // The signal takes only a plain pointer, so a heap copy of the shared pointer travels as its
      // data, and the closure's destroy notify below deletes it.
      auto* held = new std::shared_ptr<GtkDialogReply>(pending);
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* reply = static_cast<std::shared_ptr<GtkDialogReply>*>(data);
            // Closing the window is the keeping answer.
            (void)(*reply)->reply.send(response == kGtkDialogConfirm);
            // Destroying the dialog drops its signal handlers and with them the data, so the reply
            // has to be sent before this.
            gtk_widget_destroy(GTK_WIDGET(self));
          }),
          held,
          +[](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<GtkDialogReply>*>(data);
          },
          GConnectFlags{});
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    });
  }
};

}  // namespace

std::shared_ptr<MessageDialog> make_gtk_dialogs() { return std::make_shared<GtkDialogs>(); }

}  // namespace parlix::platform::dialog
