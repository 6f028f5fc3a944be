/*
 * Answers dialogs and file choosers from a preset value without showing anything. Each request is
 * recorded under a lock before it is answered, so a test can read back what was asked once the
 * answer is in.
 */
#include "platform/dialog/scripted_dialog.hpp"

#include <utility>

namespace parlix::platform::dialog {

void ScriptedDialogs::confirm(shell::App&, Confirmation question,
                              runtime::OneshotSender<bool> reply) {
  std::lock_guard lock(mutex_);
  questions_.push_back(std::move(question));
  switch (answer_) {
    case Answer::Confirm:
      (void)reply.send(true);
      break;
    case Answer::Keep:
      (void)reply.send(false);
      break;
    // The reply is dropped unsent on return, so the asker sees a closed channel.
    case Answer::Close:
      break;
    case Answer::Never:
      unanswered_.push_back(std::move(reply));
      break;
  }
}

std::vector<Confirmation> ScriptedDialogs::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void ScriptedFileChooser::choose(shell::App&, std::string_view window, FileChoice choice,
                                 FileChoiceReply reply) {
  std::expected<ChosenPaths, std::string> answer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Request{std::string(window), std::move(choice)});
    answer = answer_;
  }
  // Called after the lock is released, so the callback may use this chooser again without a
  // deadlock.
  reply(std::move(answer));
}

std::vector<ScriptedFileChooser::Request> ScriptedFileChooser::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace parlix::platform::dialog
