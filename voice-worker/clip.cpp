// Clip enhancement through two files of raw 32-bit float samples (little-endian, 16 kHz mono,
// no header), written and read by the application.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "voice-engine/enhancement.hpp"
#include "voice-engine/level.hpp"
#include "voice-worker/loop.hpp"

namespace parlix::voice_worker::loop_ {

namespace {

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // close() reports what a write could not: a failure to store the data.
  int release_and_close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// The clip files lie in a temporary directory other users can write to. Neither is opened
// through a symbolic link, and either must be a regular file of ours: a FIFO would hang the
// inference thread, a device would feed it without end, a file of another user would hand
// them the recording. O_NONBLOCK only keeps the open of a FIFO from waiting.
constexpr int kClipOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// 0 when `fd` is a regular file of the effective user, else the errno to report.
int check_own_regular_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (st.st_uid != ::geteuid()) return EPERM;
  return 0;
}

// The name the system would see ends at the first zero byte: another file than the one named.
bool names_a_path(const std::string& path) { return path.find('\0') == std::string::npos; }

std::expected<std::vector<std::uint8_t>, int> read_clip(const std::string& path) {
  if (!names_a_path(path)) return std::unexpected(EINVAL);
  Fd fd(::open(path.c_str(), O_RDONLY | kClipOpenFlags));
  if (fd.get() < 0) return std::unexpected(errno);
  if (const int err = check_own_regular_file(fd.get()); err != 0) return std::unexpected(err);
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

std::expected<void, int> write_clip(const std::string& path, std::span<const float> samples) {
  if (!names_a_path(path)) return std::unexpected(EINVAL);
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | kClipOpenFlags, 0600));
  if (fd.get() < 0) return std::unexpected(errno);
  // Only a file of ours is truncated and written, and only the user may read it.
  if (const int err = check_own_regular_file(fd.get()); err != 0) return std::unexpected(err);
  if (::fchmod(fd.get(), 0600) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(errno);
  }
  const auto bytes = msg::f32le_view(samples);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  if (fd.release_and_close() != 0 && errno != EINTR) return std::unexpected(errno);
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> enhance_clip_files(
    const msg::Request::EnhanceClip& request) {
  auto bytes = read_clip(request.input);
  if (!bytes) {
    return std::unexpected(
        fmt::format("read {}: {}", request.input, system_error_text(bytes.error())));
  }
  if (bytes->size() % 4 != 0) {
    return std::unexpected(
        fmt::format("input {}: {} bytes is not f32 samples", request.input, bytes->size()));
  }
  std::vector<float> samples = msg::f32le_samples(*bytes).value_or(std::vector<float>{});
  bytes->clear();
  bytes->shrink_to_fit();

  if (request.enhance) {
    auto enhanced = voice_engine::enhancement::enhance_sync(samples);
    if (!enhanced) return std::unexpected("RNNoise: " + enhanced.error().debug_text());
    samples = std::move(*enhanced);
  }
  auto level = voice_engine::level::Level::with_gain(16000, request.input_gain.value_or(1.0f));
  level.apply(samples);

  if (auto written = write_clip(request.output, samples); !written) {
    return std::unexpected(
        fmt::format("write {}: {}", request.output, system_error_text(written.error())));
  }
  return samples.size();
}

}  // namespace parlix::voice_worker::loop_
