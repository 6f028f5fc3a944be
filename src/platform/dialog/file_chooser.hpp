#pragma once

// Native file and folder choosers, modal to one of the application's windows. The answer comes
// once, through the reply: the chosen absolute paths, none when the user cancelled, or the
// reason no chooser could be shown.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::platform::dialog {

struct FileFilter {
  std::string name;
  // Without the dot: "gguf", "bin".
  std::vector<std::string> extensions;
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileChoice {
  bool directory = false;
  bool multiple = false;
  // Empty: the toolkit's own title.
  std::string title;
  // A folder to start in, or a file to start at.
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  friend bool operator==(const FileChoice&, const FileChoice&) = default;
};

using ChosenPaths = std::optional<std::vector<std::string>>;
using FileChoiceReply = std::function<void(std::expected<ChosenPaths, std::string>)>;

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Any thread; returns at once. `window` is the label of the window the chooser belongs to.
  virtual void choose(shell::App& app, std::string_view window, FileChoice choice,
                      FileChoiceReply reply) = 0;
};

// The process-wide chooser: the installed one, else the native one of the running GTK shell,
// else one that answers that no chooser can be shown.
std::shared_ptr<FileChooser> file_chooser();
// nullptr brings the native one back.
void install_file_chooser(std::shared_ptr<FileChooser> replacement);
// Called by the GTK shell once GTK is up, as provide_native for the message dialogs.
void provide_native_file_chooser(std::shared_ptr<FileChooser> native);

// GtkFileChooserNative on the shell's event loop, modal to the window; the reply runs there.
std::shared_ptr<FileChooser> make_gtk_file_chooser();

}  // namespace parlix::platform::dialog
