// The memory figures read from /proc fixtures and from this process's own entry.
#include "platform/proc/memory.hpp"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::proc {
namespace memory_test {

using parlix::testing::TempDir;
using parlix::testing::write_file;

constexpr std::uint64_t kKiB = 1024;

// Each case starts with an empty temporary root. The reader opens its files on every call, so a
// case can rewrite one and ask again through the same object.
class ProcMemoryFixture : public ::testing::Test {
 protected:
  void meminfo(std::string_view text) { write_file(root_ / "meminfo", text); }
  void pressure_file(std::string_view text) {
    std::filesystem::create_directories(root_ / "pressure");
    write_file(root_ / "pressure" / "memory", text);
  }

  TempDir root_;
  // Must stay below root_: members are initialised in order of declaration, and this one needs the
  // folder's path.
  ProcMemory memory_{root_.path()};
};

// The values sit on both sides of each bound, 10 and 40. "nan" parses as a number and "x" does
// not, yet both must end as Unknown.
TEST_F(ProcMemoryFixture, PressureFollowsTheTenSecondStallShare) {
  struct Case {
    std::string some;
    MemoryPressure expected;
  };
  for (const auto& c :
       {Case{"0.00", MemoryPressure::Normal}, Case{"9.99", MemoryPressure::Normal},
        Case{"10.00", MemoryPressure::Warn}, Case{"39.99", MemoryPressure::Warn},
        Case{"40.00", MemoryPressure::Critical}, Case{"100.00", MemoryPressure::Critical},
        Case{"nan", MemoryPressure::Unknown}, Case{"x", MemoryPressure::Unknown}}) {
    // The "full" line is larger on purpose: only "some" counts.
    pressure_file("some avg10=" + c.some +
                  " avg60=0.00 avg300=0.00 total=12\nfull avg10=99.00 avg60=0.00 avg300=0.00 "
                  "total=3\n");
    EXPECT_EQ(memory_.pressure(), c.expected) << c.some;
  }
}

TEST_F(ProcMemoryFixture, NoPressureFileIsUnknown) {
  EXPECT_EQ(memory_.pressure(), MemoryPressure::Unknown);
  EXPECT_EQ(pressure_name(memory_.pressure()), "unknown");
}

// Used is 16318280 - 6318280 = 10000000 kB. Subtracting MemFree instead would give 15318280, so
// the case tells the two fields apart.
TEST_F(ProcMemoryFixture, TotalAndUsedComeFromMemTotalAndMemAvailable) {
  meminfo(
      "MemTotal:       16318280 kB\nMemFree:         1000000 kB\nMemAvailable:    6318280 "
      "kB\nBuffers:          100 kB\n");
  EXPECT_EQ(memory_.total_bytes(), 16318280 * kKiB);
  EXPECT_EQ(memory_.used_bytes(), 10000000 * kKiB);
}

// Where MemTotal is unreadable, the used figure must report that too, even though MemAvailable is
// there. A unit other than kB makes a line as useless as a word in place of the number.
TEST_F(ProcMemoryFixture, MissingFiguresGiveTheirTexts) {
  struct Case {
    const char* text;  // null: no meminfo at all
    std::expected<std::uint64_t, std::string> total;
    std::expected<std::uint64_t, std::string> used;
  };
  const std::unexpected<std::string> no_total("/proc/meminfo MemTotal unavailable");
  const std::unexpected<std::string> no_available("/proc/meminfo MemAvailable unavailable");
  for (const auto& c : {
           Case{nullptr, no_total, no_total},
           Case{"MemFree: 10 kB\nMemAvailable: 5 kB\n", no_total, no_total},
           Case{"MemTotal: 10 kB\nMemFree: 5 kB\n", 10 * kKiB, no_available},
           Case{"MemTotal: ten kB\nMemAvailable: 5 kB\n", no_total, no_total},
           Case{"MemTotal: 10 MB\nMemAvailable: 5 kB\n", no_total, no_total},
           // More available than there is: nothing is used.
           Case{"MemTotal: 10 kB\nMemAvailable: 50 kB\n", 10 * kKiB, 0},
       }) {
    // Removed before each case so that the one with a null text finds no file; removing a file
    // that is not there is no error.
    std::filesystem::remove(root_ / "meminfo");
    if (c.text != nullptr) meminfo(c.text);
    // The comparison covers both outcomes: equal values, or equal error texts.
    EXPECT_EQ(memory_.total_bytes(), c.total) << (c.text ? c.text : "(none)");
    EXPECT_EQ(memory_.used_bytes(), c.used) << (c.text ? c.text : "(none)");
  }
}

// The sum is 200000 + 50000 = 250000 kB. VmRSS also contains the 650000 kB of file pages, so using
// it would give 900000.
TEST_F(ProcMemoryFixture, FootprintIsAnonymousPlusSharedMemoryOfTheProcess) {
  std::filesystem::create_directories(root_ / "42");
  write_file(root_ / "42" / "status",
             "Name:\tserver\nVmRSS:\t  900000 kB\nRssAnon:\t  200000 kB\nRssFile:\t  "
             "650000 kB\nRssShmem:\t   50000 kB\n");
  EXPECT_EQ(memory_.process_footprint(42), 250000 * kKiB);
  // A zombie's status has no resident figures.
  std::filesystem::create_directories(root_ / "43");
  write_file(root_ / "43" / "status", "Name:\tserver\nState:\tZ (zombie)\n");
  EXPECT_EQ(memory_.process_footprint(43), std::nullopt);
  // No folder exists for 44, so its status file cannot be opened; 0 is refused before a path is
  // built.
  EXPECT_EQ(memory_.process_footprint(44), std::nullopt);
  EXPECT_EQ(memory_.process_footprint(0), std::nullopt);
}

// Real figures change from run to run, so only relations are checked. Used cannot exceed the total
// because the subtraction stops at zero, and a running process has some anonymous memory, its
// stack at least.
TEST(ProcMemoryOfThisMachine, ReadsTheRealFigures) {
  const ProcMemory memory;
  const auto total = memory.total_bytes();
  ASSERT_TRUE(total) << total.error();
  const auto used = memory.used_bytes();
  ASSERT_TRUE(used) << used.error();
  EXPECT_LE(*used, *total);
  const auto own = memory.process_footprint(::getpid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);
}

}  // namespace memory_test
}  // namespace parlix::proc
