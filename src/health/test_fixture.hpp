#pragma once

// The health tests' fixture: an application state and the events its setters emit. Shared by
// the folder's own tests and the command's test, which runs in the commands' program because
// the command table links every subsystem.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app_state.hpp"
#include "health/health.hpp"
#include "platform/shell/emitter.hpp"

namespace parlix::health::health_test_support {

class Health : public ::testing::Test {
 protected:
  std::size_t changes() const { return emitter_.emitted(std::string(kHealthChanged)).size(); }

  void poison() {
    auto slot = state_.health.lock();
    ASSERT_TRUE(slot);
    try {
      auto held = std::move(*slot);
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }

  app_state::AppState state_;
  shell::RecordingEmitter emitter_;
};

}  // namespace parlix::health::health_test_support
