// Clip enhancement through real files; the denoiser is the scriptable library's.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "voice-engine/testing/fake_crispasr.hpp"
#include "voice-worker/loop.hpp"

namespace parlix::voice_worker::loop_ {
namespace clip_test {

namespace fs = std::filesystem;
using parlix::testing::read_file;
using parlix::testing::write_file;

// Gives the samples in the clip files' own byte form, four bytes each, as the string write_file
// takes.
std::string bytes_of(const std::vector<float>& samples) {
  const auto b = msg::f32le_bytes(samples);
  return std::string(b.begin(), b.end());
}

// Bytes that f32le_samples refuses come back as an empty vector, so a malformed output shows up as
// a wrong size or as a throw from at().
std::vector<float> samples_in(const fs::path& file) {
  const std::string text = read_file(file);
  return msg::f32le_samples({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})
      .value_or(std::vector<float>{});
}

// lstat reports on a link itself, not on its target. The mask drops the file type but keeps the
// setuid, setgid and sticky bits, so equality with 0600 also rules those out.
unsigned mode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The scripted library outlives a single test, so it is reset on both sides: a handler set by one
// test must not answer in the next.
class ClipFiles : public ::testing::Test {
 protected:
  ClipFiles() { voice_engine::testing::reset_fake_crispasr(); }
  ~ClipFiles() override { voice_engine::testing::reset_fake_crispasr(); }

  // Without a gain enhance_clip_files uses 1.0, and without denoise it never calls the library, so
  // the defaults test the file handling alone.
  std::expected<std::uint64_t, std::string> enhance(const fs::path& in, const fs::path& out,
                                                    std::optional<float> gain = {},
                                                    bool denoise = false) {
    return enhance_clip_files(msg::Request::EnhanceClip{in.string(), out.string(), gain, denoise});
  }

  // Must stay ahead of the two paths, whose initializers use it. Neither file exists until a test
  // creates it.
  parlix::testing::TempDir tmp_;
  fs::path in_ = tmp_ / "in.f32";
  fs::path out_ = tmp_ / "out.f32";
};

TEST_F(ClipFiles, AppliesTheGainAndLimiterAndWritesAPrivateOutput) {
  write_file(in_, bytes_of(std::vector<float>(100, 0.3f)));
  const auto written = enhance(in_, out_, 2.0f);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 100u);
  const auto out = samples_in(out_);
  ASSERT_EQ(out.size(), 100u);
  // 0.3 times 2.0 is 0.6, expected from the first sample on: the gain applies in full at once and
  // the limiter leaves this level alone.
  for (float x : out) EXPECT_FLOAT_EQ(x, 0.6f);
  EXPECT_EQ(mode_of(out_), 0600u);
  // The input stays.
  EXPECT_EQ(samples_in(in_).size(), 100u);
}

TEST_F(ClipFiles, ReplacesAnOlderOutputOfOursWhole) {
  write_file(in_, bytes_of({0.1f, 0.2f}));
  // The old file holds 400 bytes and the new clip 8. Without the truncation the other 392 would
  // remain and read back as 98 extra samples. The mode given to open counts only for a new file,
  // so 0644 becomes 0600 only through fchmod.
  write_file(out_, std::string(400, 'x'));
  ::chmod(out_.c_str(), 0644);
  ASSERT_TRUE(enhance(in_, out_));
  EXPECT_THAT(samples_in(out_), ::testing::ElementsAre(0.1f, 0.2f));
  EXPECT_EQ(mode_of(out_), 0600u);
}

TEST_F(ClipFiles, DenoisesWhenAskedAndReportsTheLibrarysRefusal) {
  write_file(in_, bytes_of(std::vector<float>(300, 0.1f)));
  // The output differs from the 0.1 of the input, so reading 0.05 back proves that the denoised
  // samples were the ones written.
  voice_engine::testing::fake_crispasr().rnnoise = [](const float*, std::int32_t n, float* out,
                                                      std::int32_t) {
    std::fill(out, out + n, 0.05f);
    return 0;
  };
  ASSERT_TRUE(enhance(in_, out_, std::nullopt, true));
  EXPECT_FLOAT_EQ(samples_in(out_).at(0), 0.05f);

  voice_engine::testing::fake_crispasr().rnnoise = [](const float*, std::int32_t, float*,
                                                      std::int32_t) { return -4; };
  EXPECT_EQ(enhance(in_, out_, std::nullopt, true).error(), "RNNoise: Code(-4)");
}

TEST_F(ClipFiles, RefusesInputThatIsMissingOrNotWholeSamples) {
  EXPECT_EQ(enhance(in_, out_).error(),
            "read " + in_.string() + ": No such file or directory (os error 2)");
  // Ten bytes are two samples and two bytes over. The size check comes before the output is
  // opened, so no output file appears.
  write_file(in_, std::string(10, '\0'));
  EXPECT_EQ(enhance(in_, out_).error(), "input " + in_.string() + ": 10 bytes is not f32 samples");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ClipFiles, ReportsAnOutputThatCannotBeWritten) {
  write_file(in_, bytes_of({0.1f}));
  // O_CREAT makes the file but not its parent directory. The input is good here, so the error must
  // carry the "write" prefix.
  const fs::path nowhere = tmp_ / "missing" / "out.f32";
  EXPECT_EQ(enhance(in_, nowhere).error(),
            "write " + nowhere.string() + ": No such file or directory (os error 2)");
}

// The clip files lie in a temporary directory that other local users can write to. A
// symbolic link planted under the output's name must not make the worker overwrite the file
// it points at, a FIFO must not hang it, and a file of another user must not receive the
// recording.
TEST_F(ClipFiles, NeverWritesThroughALinkIntoAFifoOrIntoAnotherUsersFile) {
  write_file(in_, bytes_of({0.1f, 0.2f}));
  const fs::path victim = tmp_ / "victim.txt";
  write_file(victim, "precious");
  fs::create_symlink(victim, out_);
  EXPECT_EQ(enhance(in_, out_).error(),
            "write " + out_.string() + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(victim), "precious");

  const fs::path fifo = tmp_ / "fifo.f32";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Nobody reads this FIFO: a blocking open for writing would wait for a reader, while O_NONBLOCK
  // makes it fail at once.
  auto refused = std::async(std::launch::async, [&] { return enhance(in_, fifo); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(refused.get());

  const fs::path foreign = tmp_ / "foreign.f32";
  write_file(foreign, "theirs");
  ::chmod(foreign.c_str(), 0666);
  // Skipping here still leaves the link and FIFO checks above done.
  if (::chown(foreign.c_str(), ::geteuid() + 1, ::getegid()) != 0) {
    GTEST_SKIP() << "giving a file to another user needs privileges";
  }
  EXPECT_EQ(enhance(in_, foreign).error(),
            "write " + foreign.string() + ": Operation not permitted (os error 1)");
  // Ownership is checked before the truncation, so the old content must survive whole.
  EXPECT_EQ(read_file(foreign), "theirs");
}

TEST_F(ClipFiles, RefusesANameWithAZeroByteInsteadOfUsingTheFileBeforeIt) {
  write_file(in_, bytes_of({0.1f}));
  // As a C string this name ends at in_, which exists, so without the check for zero bytes the
  // read would succeed. The zero is added as a counted string because a literal would end at it.
  const std::string cut_input = in_.string() + std::string(1, '\0') + "x";
  EXPECT_EQ(enhance(cut_input, out_).error(),
            "read " + cut_input + ": Invalid argument (os error 22)");
  const std::string cut_output = out_.string() + std::string(1, '\0') + "x";
  EXPECT_EQ(enhance(in_, cut_output).error(),
            "write " + cut_output + ": Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ClipFiles, NeverReadsThroughALinkOrFromSomethingOtherThanAFile) {
  const fs::path real = tmp_ / "real.f32";
  write_file(real, bytes_of({0.1f}));
  // The target is a good clip of ours, so only the link itself can be the reason for the refusal.
  fs::create_symlink(real, in_);
  EXPECT_EQ(enhance(in_, out_).error(),
            "read " + in_.string() + ": Too many levels of symbolic links (os error 40)");

  const fs::path fifo = tmp_ / "in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // Unlike the write side, a non-blocking open for reading succeeds without a peer. The refusal
  // comes from the file type check; without it, read would return 0 and the FIFO would pass for an
  // empty clip.
  auto refused = std::async(std::launch::async, [&] { return enhance(fifo, out_); });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(refused.get().error(), "read " + fifo.string() + ": Invalid argument (os error 22)");
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace clip_test
}  // namespace parlix::voice_worker::loop_
