/*
 * Ends the process quickly while still restoring the volume and saving the placement, along two
 * routes that meet in one clean-up. A signal sets a flag and writes a byte to a pipe, which wakes
 * a thread that cleans up outside the handler and exits with 0; the C library's exit runs the same
 * clean-up on its own thread and keeps its status. One mutex guards the application pointer during
 * the clean-up, so releasing the application waits for it. Errors go to stderr and do not stop the
 * exit.
 */
#include "lifecycle/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_state.hpp"
#include "logging.hpp"
#include "platform/shell/app.hpp"
#include "runtime/thread_name.hpp"
#include "system_audio/system_audio.hpp"
#include "window/sizing.hpp"

namespace parlix::lifecycle {

namespace {

// Guards the installed flag below, so that two calls of init() cannot create two pipes and two
// threads.
std::mutex lifecycle_notifier_mutex;
bool lifecycle_notifier_installed = false;
std::once_flag kLifecycleExitHookOnce;

// The clean-up holds this while it uses the application; the teardown takes it to clear the
// handle, so the application never goes while the clean-up runs.
std::mutex& lifecycle_handle_mutex() {
  // Allocated once and never destroyed, because the exit hook locks it while the process is
  // already tearing down its static objects.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
shell::App* lifecycle_app_handle = nullptr;
// Stays set once the application is released, so a late registration cannot bring a pointer back.
bool lifecycle_handle_released = false;

void lifecycle_notifier_loop(int read_fd) {
  runtime::set_current_thread_name("record-bar-exit-flush");
  for (;;) {
    char byte = 0;
    const ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 1) {
      // An interrupted read, or nothing more to read: wait again.
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The flag decides, not the byte: a byte without a signal is dropped. The exchange also folds
    // several signals into one clean-up.
    if (!EXIT_SIGNAL_PENDING.exchange(false, std::memory_order_acq_rel)) continue;
    terminal_cleanup_on_exit();
    exit_now(0);
  }
}

void lifecycle_install_notifier() {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both ends out of the programs this process starts.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::fputs("[record-bar] failed to create exit signal pipe\n", stderr);
    return;
  }
  // Published before the thread runs; a byte written in between waits in the pipe until the thread
  // reads it.
  EXIT_SIGNAL_WRITE_FD.store(fds[1], std::memory_order_release);
  try {
    std::thread(lifecycle_notifier_loop, fds[0]).detach();
    lifecycle_notifier_installed = true;
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[record-bar] failed to spawn exit flush thread: %s\n", e.what());
    // Withdrawn before the ends are closed, so that the handler does not write to a closed or
    // reused descriptor.
    EXIT_SIGNAL_WRITE_FD.store(-1, std::memory_order_release);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace

void init() {
  {
    // A failed install leaves the notifier not installed; a later call tries again.
    const std::lock_guard lock(lifecycle_notifier_mutex);
    // Comes before the handlers are set: a signal that finds no pipe ends the process at once,
    // without the clean-up.
    if (!lifecycle_notifier_installed) lifecycle_install_notifier();
  }
  struct sigaction action {};
  action.sa_handler = &_stt_fast_exit;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking call the signal interrupts returns, as it would by default.
  action.sa_flags = 0;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void register_app_handle(shell::App& app) {
  const std::lock_guard lock(lifecycle_handle_mutex());
  if (lifecycle_app_handle == nullptr && !lifecycle_handle_released) lifecycle_app_handle = &app;
}

void release_app_handle() {
  const std::lock_guard lock(lifecycle_handle_mutex());
  lifecycle_app_handle = nullptr;
  lifecycle_handle_released = true;
}

extern "C" void _stt_fast_exit(int) {
  // Stored before the write, so the thread that the byte wakes finds the flag set.
  EXIT_SIGNAL_PENDING.store(true, std::memory_order_release);
  const int fd = EXIT_SIGNAL_WRITE_FD.load(std::memory_order_acquire);
  // Without a pipe nobody would act on the flag, so the handler ends the process itself; a failed
  // write below does the same.
  if (fd < 0) ::_exit(0);
  const char byte = 1;
  if (::write(fd, &byte, 1) != 1) ::_exit(0);
}

extern "C" void _stt_fast_atexit(int status, void*) {
  terminal_cleanup_on_exit();
  // Leaves from inside the exit sequence, so hooks registered before this one no longer run.
  exit_now(status);
}

void register_exit_hook() {
  std::call_once(kLifecycleExitHookOnce, [] { ::on_exit(&_stt_fast_atexit, nullptr); });
}

void terminal_cleanup_on_exit() {
  const std::lock_guard lock(lifecycle_handle_mutex());
  if (lifecycle_app_handle == nullptr) return;
  shell::App& app = *lifecycle_app_handle;
  // The volume comes first and does not depend on the flush, whose failure is only printed.
  system_audio::force_restore_after_recording(app.state());
  if (auto flushed = flush_store_for_shutdown(app); !flushed) {
    std::fprintf(stderr, "[record-bar] exit store flush failed: %s\n", flushed.error().c_str());
  }
}

void exit_now(int status) {
  logging::flush();
  ::_exit(status);
}

std::expected<void, std::string> flush_store_for_shutdown(shell::App& app) {
  // Only the error is passed on; the value of a successful flush is dropped.
  auto flushed = window::flush_record_bar_candidate(app, app.state(), "flush");
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return {};
}

}  // namespace parlix::lifecycle
