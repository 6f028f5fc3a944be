#pragma once

// The test double of the dialogs: records every question and answers as scripted.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/dialog/dialog.hpp"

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

}  // namespace parlix::platform::dialog
