/*
 * Keeps one instance per directory with an flock on a lock file and a Unix socket beside it.
 * claim() takes the lock first, and only its holder replaces the socket and builds an Instance,
 * whose detached thread serves requests. A process that cannot get the lock in time connects to
 * that socket instead and waits for a reply. The Instance and the thread share an InstanceCore,
 * whose mutex guards the handler.
 */
#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/thread_name.hpp"

namespace parlix::platform::single_instance {

namespace {

constexpr std::string_view kInstanceLock = "parlix.lock";
constexpr std::string_view kInstanceSocket = "parlix.sock";
constexpr std::string_view kInstanceReopen = "reopen\n";

std::string instance_errno(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool instance_socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The ending NUL must fit too: with Linux's 108 bytes of sun_path the longest path is 107.
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Asks the instance listening at `socket` to reopen; true once it answered.
bool instance_ask_reopen(const std::filesystem::path& socket) {
  sockaddr_un address;
  if (!instance_socket_address(socket, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, kInstanceReopen.data(), kInstanceReopen.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(kInstanceReopen.size())) {
    char reply[8] = {};
    // Any byte counts as the answer; 0 means the listener closed without replying, as it does for
    // an unknown request.
    answered = ::recv(fd, reply, sizeof reply, 0) > 0;
  }
  ::close(fd);
  return answered;
}

// What the listener thread shares with the instance; the thread keeps it alive.
struct InstanceCore {
  // Closed by serve() once its loop ends. ~Instance only shuts it down, so the number cannot be
  // reused while the thread may still call accept4 on it.
  int listen_fd = -1;
  std::mutex mutex;
  std::function<void()> handler;

  void serve() {
    runtime::set_current_thread_name("single-instance");
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // A signal, or a client that gave up before it was accepted, does not end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Shut down by the instance going away.
        break;
      }
      handle(fd);
      ::close(fd);
    }
    ::close(listen_fd);
  }

  void handle(int fd) {
    // Only the same user may ask; anyone else is ignored.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      return;
    }
    // Clients are served one at a time, so one that sends nothing would hold up the rest; after 2
    // seconds recv fails and it is dropped.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char request[16] = {};
    const ssize_t n = ::recv(fd, request, sizeof request - 1, 0);
    // The request must be exactly the 7 bytes of "reopen\n". The length test comes first, so a
    // failed recv (-1) is never used as a size.
    if (n != static_cast<ssize_t>(kInstanceReopen.size()) ||
        std::string_view(request, n) != kInstanceReopen) {
      return;
    }
    // Copied so that it runs without the mutex and may itself call set_handler.
    std::function<void()> reopen;
    {
      std::lock_guard lock(mutex);
      reopen = handler;
    }
    // Runs before the reply, so the asking process gets its answer only after the handler has
    // returned.
    if (reopen) reopen();
    (void)::send(fd, "ok\n", 3, MSG_NOSIGNAL);
  }
};

}  // namespace

class Instance {
 public:
  Instance(int lock_fd, int listen_fd)
      : lock_fd_(lock_fd), core_(std::make_shared<InstanceCore>()) {
    // Must be set before the thread starts, which reads it without the mutex.
    core_->listen_fd = listen_fd;
    std::thread([core = core_] { core->serve(); }).detach();
  }
  // Stops listening and lets go of the lock.
  ~Instance() {
    ::shutdown(core_->listen_fd, SHUT_RDWR);
    ::close(lock_fd_);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  void set_handler(std::function<void()> handler) {
    std::lock_guard lock(core_->mutex);
    core_->handler = std::move(handler);
  }

 private:
  int lock_fd_;
  std::shared_ptr<InstanceCore> core_;
};

std::filesystem::path runtime_dir(const std::filesystem::path& fallback) {
  // Only an absolute path is taken; an unset, empty or relative value gives the fallback.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir != nullptr && *dir == '/') return dir;
  return fallback;
}

std::expected<Claim, std::string> claim(const std::filesystem::path& dir,
                                        std::chrono::milliseconds wait_for_lock) {
  const auto lock_path = dir / kInstanceLock;
  const auto socket_path = dir / kInstanceSocket;
  // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep the
  // lock after this process ends.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return std::unexpected(instance_errno("cannot open " + lock_path.string()));
  // With a wait of zero the deadline has passed by the first check, so the lock is tried just
  // once.
  const auto deadline = std::chrono::steady_clock::now() + wait_for_lock;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(lock_fd);
      return std::unexpected(instance_errno("cannot lock " + lock_path.string()));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      if (instance_ask_reopen(socket_path)) return Claim{Start::HandedOver, nullptr};
      return std::unexpected("another instance holds " + lock_path.string() +
                             " and does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ours now: a socket left by a process that died is stale.
  ::unlink(socket_path.c_str());
  sockaddr_un address;
  if (!instance_socket_address(socket_path, address)) {
    ::close(lock_fd);
    return std::unexpected("socket path too long: " + socket_path.string());
  }
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) {
    ::close(lock_fd);
    return std::unexpected(instance_errno("socket"));
  }
  // bind creates the socket file under this mask, which leaves mode 0600 from the start rather
  // than only after chmod. The mask is process-wide, so it is put back right after.
  const mode_t previous = ::umask(0177);
  const int bound = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(previous);
  if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 4) != 0) {
    // Built before the closes, which could overwrite errno.
    auto error = instance_errno("cannot listen on " + socket_path.string());
    ::close(listen_fd);
    ::close(lock_fd);
    return std::unexpected(std::move(error));
  }
  return Claim{Start::First, std::make_shared<Instance>(lock_fd, listen_fd)};
}

void set_reopen_handler(Instance& instance, std::function<void()> on_reopen) {
  instance.set_handler(std::move(on_reopen));
}

}  // namespace parlix::platform::single_instance
