/*
 * Pins down the behaviour that other tests rely on when they swap the desktop for doubles. The
 * error texts are checked first, then the fake clipboard's retry and restore rules, then the fake
 * platform's scripted paste failure and its missing front application. Each test builds its own
 * double, so no state passes between them.
 */
#include "adapters/testing/doubles.hpp"

#include <gtest/gtest.h>

namespace parlix::adapters {
namespace doubles_test {

TEST(ClipboardError, DisplaysTheSystemTexts) {
  EXPECT_EQ(ClipboardError::empty().display(), "clipboard is empty");
  EXPECT_EQ(ClipboardError::changed_while_reading().display(),
            "clipboard changed while being read");
  EXPECT_EQ(ClipboardError::unavailable("no display").display(),
            "clipboard unavailable: no display");
}

// The doubles stand in for the clipboard in the tests of the probe and the paste back end, so
// they must keep the real clipboard's rules: three attempts, and a restore only while current.
TEST(FakeClipboardDouble, ReadsThreeTimesBeforeGivingUpOnAChangingClipboard) {
  testing::FakeClipboard clipboard("kept");
  // Two disturbed reads leave the third attempt to settle; the three set below use up every
  // attempt.
  clipboard.change_during_reads(2);
  auto settled = clipboard.snapshot();
  ASSERT_TRUE(settled.has_value());
  EXPECT_EQ(settled->text, "kept");
  EXPECT_EQ(settled->change_count, clipboard.change_count());

  clipboard.change_during_reads(3);
  auto changing = clipboard.snapshot();
  ASSERT_FALSE(changing.has_value());
  EXPECT_EQ(changing.error(), ClipboardError::changed_while_reading());
}

TEST(FakeClipboardDouble, RestoresOnlyWhatIsStillCurrentAndWhole) {
  testing::FakeClipboard clipboard("before");
  auto saved = clipboard.snapshot().value();
  auto written = clipboard.write_transient_text("result").value();
  EXPECT_TRUE(clipboard.transient());

  clipboard.snapshots_not_whole(true);
  auto partial = clipboard.snapshot().value();
  // The expected count is the current one here, so wholeness alone decides.
  EXPECT_EQ(clipboard.restore_if_current(partial, written), RestoreOutcome::SkippedNotWhole);

  // Now the snapshot is whole and the count decides: one too low and none at all are both refused.
  EXPECT_EQ(clipboard.restore_if_current(saved, written - 1), RestoreOutcome::Skipped);
  EXPECT_EQ(clipboard.restore_if_current(saved, std::nullopt), RestoreOutcome::Skipped);
  EXPECT_EQ(clipboard.text(), "result");
  // Succeeds with the same count because the refused restores wrote nothing and so did not advance
  // it.
  EXPECT_EQ(clipboard.restore_if_current(saved, written), RestoreOutcome::Restored);
  EXPECT_EQ(clipboard.text(), "before");
  EXPECT_FALSE(clipboard.transient());
}

TEST(FakePlatformDouble, PasteThatCannotBeSentFailsWithoutRunningTheApplication) {
  testing::FakePlatform platform;
  int pasted = 0;
  platform.on_paste([&] { ++pasted; });
  platform.fail_paste("no XTest");
  EXPECT_EQ(platform.cg_paste(), std::unexpected(std::string("no XTest")));
  EXPECT_EQ(pasted, 0);
  // Clears the scripted failure; the count of 1 below then comes from this second paste alone.
  platform.fail_paste(std::nullopt);
  EXPECT_TRUE(platform.cg_paste().has_value());
  EXPECT_EQ(pasted, 1);

  platform.clear_front();
  EXPECT_EQ(platform.get_frontmost_app(), "");
  EXPECT_EQ(platform.get_frontmost_target().pid, std::nullopt);
}

}  // namespace doubles_test
}  // namespace parlix::adapters
