/*
 * Holds the process-wide keyboard backend behind one mutex: backend() makes the X11 one when the
 * slot is empty, and install_backend() overwrites the slot.
 */
#include "platform/keyboard/keyboard.hpp"

#include <mutex>

#include "platform/keyboard/x11_backend.hpp"

namespace parlix::platform::keyboard {
namespace {

std::mutex& backend_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<Backend>& installed() {
  static auto* backend = new std::shared_ptr<Backend>();
  return *backend;
}

}  // namespace

std::shared_ptr<Backend> backend() {
  std::lock_guard lock(backend_mutex());
  auto& current = installed();
  if (!current) {
    current = make_x11_backend();
  }
  return current;
}

void install_backend(std::shared_ptr<Backend> replacement) {
  std::lock_guard lock(backend_mutex());
  // Callers that already hold the earlier backend keep it alive and go on using it.
  installed() = std::move(replacement);
}

}  // namespace parlix::platform::keyboard
