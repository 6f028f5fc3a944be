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

}  // namespace parlix::platform::dialog
