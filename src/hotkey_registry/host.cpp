#include "hotkey_registry/host.hpp"

#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace parlix::hotkey_registry {
namespace {

std::mutex& host_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

Host& installed() {
  static auto* h = new Host();
  return *h;
}

}  // namespace

void install_host(Host replacement) {
  Host previous;
  {
    std::lock_guard lock(host_mutex());
    previous = std::exchange(installed(), std::move(replacement));
  }
}

Host host() {
  std::lock_guard lock(host_mutex());
  return installed();
}

void spawn_task(std::function<void()> task) {
  auto* runtime = host().runtime;
  if (runtime == nullptr) {
    task();
    return;
  }
  // Every action a press starts may block (a selection probe, the record bar's window calls,
  // the unprocessed insert's typing): the blocking pool, never the task workers. The handle is
  // dropped: the task runs detached. A runtime that is shutting down refuses it, and a press
  // then does nothing.
  (void)runtime->spawn_blocking(std::move(task));
}

}  // namespace parlix::hotkey_registry
