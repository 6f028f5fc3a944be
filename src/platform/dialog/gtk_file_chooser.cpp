// The chooser on GTK: GtkFileChooserNative (a portal when the desktop has one, else GTK's own
// dialog), built on the shell's event loop over the calling window.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <memory>
#include <utility>

#include "platform/dialog/file_chooser.hpp"
#include "platform/shell/app.hpp"

namespace parlix::platform::dialog {

namespace {

// The GtkWindow of one of our windows, found by its X window.
GtkWindow* gtk_parent_of(shell::App& app, std::string_view window) {
  // Each step that finds nothing ends in nullptr, which choose() reports as an error instead of
  // showing a chooser without a parent.
  auto id = app.native_window_id(window);
  if (!id) return nullptr;
  GdkWindow* gdk = gdk_x11_window_lookup_for_display(gdk_display_get_default(), *id);
  if (gdk == nullptr) return nullptr;
  gpointer widget = nullptr;
  // GTK stores the widget that owns a GdkWindow as that window's user data.
  gdk_window_get_user_data(gdk, &widget);
  if (widget == nullptr) return nullptr;
  // The widget found may be a child. For one that sits in no window, the topmost widget is no
  // GtkWindow, hence the check before the cast.
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(widget));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& extension : f.extensions) {
      // Extensions come without the dot: "png" gives "*.png", while ".png" would give "*..png".
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    // The chooser takes the floating reference.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

void start_at(GtkFileChooser* chooser, const FileChoice& choice) {
  if (!choice.default_path || choice.default_path->empty()) return;
  const char* path = choice.default_path->c_str();
  // A directory is opened itself; any other path is taken as a file to preselect, so "/tmp/a.txt"
  // opens /tmp with a.txt selected.
  if (choice.directory || g_file_test(path, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path);
  } else {
    gtk_file_chooser_set_filename(chooser, path);
  }
}

ChosenPaths chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  // The caller owns both the list and its strings: they are copied first, then freed together.
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* n = names; n != nullptr; n = n->next) {
    paths.emplace_back(static_cast<const char*>(n->data));
  }
  g_slist_free_full(names, g_free);
  // Accepted without a file (nothing local chosen) counts as cancelled.
  if (paths.empty()) return std::nullopt;
  return paths;
}

struct PendingChoice {
  FileChoiceReply reply;
};

class GtkFileChoosers final : public FileChooser {
 public:
  void choose(shell::App& app, std::string_view window, FileChoice choice,
              FileChoiceReply reply) override {
    // Shared because the reply is needed in three places: the posted task, the response handler,
    // and the refusal path at the end.
    auto pending = std::make_shared<PendingChoice>(PendingChoice{std::move(reply)});
    // The window name and the choice are moved into the task, but app is held by reference and has
    // to outlive it.
    auto posted = app.run_on_main([&app, window = std::string(window), choice = std::move(choice),
                                   pending] {
      GtkWindow* parent = gtk_parent_of(app, window);
      if (parent == nullptr) {
        pending->reply(std::unexpected("no window `" + window + "` to show a chooser over"));
        return;
      }
      const GtkFileChooserAction action =
          choice.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      // Null stands for GTK's default title and button labels.
      GtkFileChooserNative* native = gtk_file_chooser_native_new(
          choice.title.empty() ? nullptr : choice.title.c_str(), parent, action, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
      // The answer is made of file names, which only local files have.
      gtk_file_chooser_set_local_only(chooser, TRUE);
      gtk_file_chooser_set_select_multiple(chooser, choice.multiple);
      add_filters(chooser, choice.filters);
      start_at(chooser, choice);
      auto* held = new std::shared_ptr<PendingChoice>(pending);
      g_signal_connect_data(
          native, "response", G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
            auto& reply = (*static_cast<std::shared_ptr<PendingChoice>*>(data))->reply;
            if (response == GTK_RESPONSE_ACCEPT) {
              reply(chosen_paths(GTK_FILE_CHOOSER(self)));
            } else {
              // An empty ChosenPaths means cancelled; closing the chooser ends here as well as its
              // cancel button.
              reply(ChosenPaths{});
            }
            // Ours from gtk_file_chooser_native_new: the handler is the last to use it.
            g_object_unref(self);
          }),
          held,
          +[](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<PendingChoice>*>(data);
          },
          GConnectFlags{});
      // This returns at once; the reference from the constructor keeps the chooser alive until its
      // response comes.
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    // The task took a copy of the pointer, so the reply is still at hand here to carry the error.
    if (!posted) pending->reply(std::unexpected(std::move(posted.error())));
  }
};

}  // namespace

std::shared_ptr<FileChooser> make_gtk_file_chooser() { return std::make_shared<GtkFileChoosers>(); }

}  // namespace parlix::platform::dialog
