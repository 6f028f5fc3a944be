#pragma once

// The test doubles of the dialogs and the file chooser: they record every question and answer
// as scripted.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialog/dialog.hpp"
#include "platform/dialog/file_chooser.hpp"

namespace parlix::platform::dialog {

class ScriptedDialogs final : public MessageDialog {
 public:
  enum class Answer { Confirm, Keep, Close, Never };
  explicit ScriptedDialogs(Answer answer) : answer_(answer) {}

  void confirm(shell::App& app, Confirmation question, runtime::OneshotSender<bool> reply) override;

  std::vector<Confirmation> questions() const;

 private:
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<Confirmation> questions_;
  // Replies of `Never`: kept open and unanswered.
  std::vector<runtime::OneshotSender<bool>> unanswered_;
};

// Answers every request at once as scripted.
class ScriptedFileChooser final : public FileChooser {
 public:
  explicit ScriptedFileChooser(std::expected<ChosenPaths, std::string> answer)
      : answer_(std::move(answer)) {}
  void choose(shell::App& app, std::string_view window, FileChoice choice,
              FileChoiceReply reply) override;

  struct Request {
    std::string window;
    FileChoice choice;
  };
  std::vector<Request> requests() const;

 private:
  mutable std::mutex mutex_;
  std::expected<ChosenPaths, std::string> answer_;
  std::vector<Request> requests_;
};

}  // namespace parlix::platform::dialog
