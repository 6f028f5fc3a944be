/*
 * Runs the production clipboard adapter, and the text output built on it, against an in-memory
 * clipboard, so the rules for reading, writing and restoring are checked without a display. The
 * usual path is to set the earlier content, write a result through the adapter, perhaps disturb
 * the clipboard, then restore and look at both what is left and what was logged. The paste test at
 * the end uses doubles instead, since it concerns the platform's error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "adapters/adapters.hpp"
#include "adapters/testing/doubles.hpp"
#include "platform/clipboard/memory_clipboard.hpp"
#include "support/log_capture.hpp"

namespace parlix::adapters {
namespace shell_clipboard_test {

using platform::clipboard::Contents;
using platform::clipboard::Flavor;
using platform::clipboard::MemoryClipboard;
using platform::clipboard::Selection;

// The real adapter over an in-memory pair of selections, installed as the process's clipboard.
class ShellClipboardOverMemory : public ::testing::Test {
 protected:
  // Must come before any adapter call, because `ShellClipboard` asks for the system clipboard each
  // time it is used. The fixture is built anew for each test, so change counts and contents start
  // fresh.
  void SetUp() override { platform::clipboard::install_system_clipboard(memory_); }
  // Takes the in-memory clipboard out again, so it does not stay installed for tests outside this
  // fixture.
  void TearDown() override { platform::clipboard::install_system_clipboard(nullptr); }

  // Content with two targets and no plain text. The length 10 is given explicitly because the
  // image data holds a zero byte, at which a plain C string would end.
  static Contents image() {
    return Contents{{Flavor{"image/png", "image/png", 8, std::string("\x89PNG\r\n\x1a\n\0\1", 10)},
                     Flavor{"text/uri-list", "text/uri-list", 8, "file:///tmp/a.png\r\n"}}};
  }

  std::shared_ptr<MemoryClipboard> memory_ = std::make_shared<MemoryClipboard>();
  ShellClipboard clipboard_;
  // Needed to construct `SystemTextOutput`; the tests of this fixture never paste.
  testing::FakePlatform platform_;
};

// With two disturbed captures, attempts one and two see different counts and the third settles.
// With three, no attempt is left and the change itself is the error.
TEST_F(ShellClipboardOverMemory, SnapshotRereadsAChangingClipboardAtMostThreeTimes) {
  memory_->set(Selection::Clipboard, platform::clipboard::text_contents("kept", false));
  memory_->change_during_captures(2);
  auto settled = clipboard_.snapshot();
  ASSERT_TRUE(settled.has_value()) << settled.error().display();
  EXPECT_EQ(settled->text, "kept");
  EXPECT_EQ(settled->change_count, memory_->change_count(Selection::Clipboard).value());

  memory_->change_during_captures(3);
  auto changing = clipboard_.snapshot();
  ASSERT_FALSE(changing.has_value());
  EXPECT_EQ(changing.error().display(), "clipboard changed while being read");
}

// Keeps apart two results a caller could confuse: a clipboard without text succeeds with an empty
// string, while an owner that does not answer is an error that carries the platform's detail.
TEST_F(ShellClipboardOverMemory, NoTextIsAnEmptySnapshotAndFailureIsUnavailable) {
  auto empty = clipboard_.snapshot();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->text, "");

  memory_->set(Selection::Clipboard, image());
  auto image_only = clipboard_.snapshot();
  ASSERT_TRUE(image_only.has_value());
  EXPECT_EQ(image_only->text, "");

  memory_->fail("the owner did not answer in time");
  auto failed = clipboard_.snapshot();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "clipboard unavailable: the owner did not answer in time");
}

// A pasted result used to bring back only the earlier text: an image or a file list became an
// empty string.
TEST_F(ShellClipboardOverMemory, GuardedWriteAndRestoreBringBackEveryTargetOfTheEarlierContent) {
  memory_->set(Selection::Clipboard, image());
  SystemTextOutput output(clipboard_, platform_);
  auto token = output.write_clipboard_guarded("result");
  ASSERT_TRUE(token.has_value()) << token.error();
  ASSERT_TRUE(token->enabled());
  const auto during = memory_->contents(Selection::Clipboard);
  EXPECT_EQ(platform::clipboard::text_of(during), "result");
  // The guarded write goes through `write_transient_text`, whose mark appears as this extra
  // target; a plain `write_text` passes false for it.
  EXPECT_TRUE(std::any_of(during.flavors.begin(), during.flavors.end(), [](const Flavor& f) {
    return f.target == "x-kde-passwordManagerHint" && f.data == "secret";
  }));

  parlix::testing::LogCapture log("parlix_lib::adapters");
  output.restore_clipboard(*token);
  // Compares whole contents, not text: both the image and the file list must return, which needs
  // the snapshot's `contents` and not its empty `text`.
  EXPECT_EQ(memory_->contents(Selection::Clipboard), image());
  EXPECT_TRUE(log.has("clipboard restore: restored"));
}

TEST_F(ShellClipboardOverMemory, RestoreLeavesAClipboardChangedSinceTheWriteAlone) {
  memory_->set(Selection::Clipboard, platform::clipboard::text_contents("before", false));
  SystemTextOutput output(clipboard_, platform_);
  auto token = output.write_clipboard_guarded("result").value();
  // Advances the change count past the one in the token, as a copy by the user would, so the
  // restore must leave this text in place.
  memory_->set(Selection::Clipboard, platform::clipboard::text_contents("user copied", false));

  parlix::testing::LogCapture log("parlix_lib::adapters");
  output.restore_clipboard(token);
  EXPECT_EQ(platform::clipboard::text_of(memory_->contents(Selection::Clipboard)), "user copied");
  EXPECT_TRUE(log.has("clipboard restore skipped: clipboard changed after the result was written"));
}

TEST_F(ShellClipboardOverMemory, ContentNotCapturedWholeIsNeverWrittenBack) {
  memory_->set(Selection::Clipboard, image());
  // Affects the snapshot taken next; the later write and its count are normal.
  memory_->captures_not_whole(true);
  auto saved = clipboard_.snapshot().value();
  EXPECT_FALSE(saved.whole);
  // The restore is given this current count, so the refusal can come from `whole` alone.
  auto written = clipboard_.write_text("probe").value();

  parlix::testing::LogCapture log("parlix_lib::adapters");
  EXPECT_EQ(clipboard_.restore_if_current(saved, written), RestoreOutcome::SkippedNotWhole);
  EXPECT_EQ(platform::clipboard::text_of(memory_->contents(Selection::Clipboard)), "probe");
  EXPECT_TRUE(log.has("clipboard restore skipped: the earlier clipboard could not be kept whole"));
}

TEST_F(ShellClipboardOverMemory, FailuresBecomeTheOutputTexts) {
  memory_->set(Selection::Clipboard, platform::clipboard::text_contents("before", false));
  SystemTextOutput output(clipboard_, platform_);
  // From here the snapshot and the write both fail. The guarded write merely logs the first and
  // returns the second as its error.
  memory_->fail("no display");
  EXPECT_EQ(
      output.write_clipboard("x"),
      std::unexpected(std::string("Ошибка записи в буфер: clipboard unavailable: no display")));
  parlix::testing::LogCapture log("parlix_lib::adapters");
  EXPECT_EQ(
      output.write_clipboard_guarded("x"),
      std::unexpected(std::string("Ошибка записи в буфер: clipboard unavailable: no display")));
  EXPECT_TRUE(
      log.has("clipboard snapshot before output failed, restore disabled: clipboard "
              "unavailable: no display"));
}

// The snapshot of an ownerless clipboard still has a non-null `contents`, so the restore writes
// back that empty content. Falling back to plain text would put an empty string there instead.
TEST_F(ShellClipboardOverMemory, AClipboardThatHadNoOwnerIsGivenUpAgainOnRestore) {
  SystemTextOutput output(clipboard_, platform_);
  auto token = output.write_clipboard_guarded("result").value();
  ASSERT_TRUE(memory_->owner(Selection::Clipboard).value().has_value());
  output.restore_clipboard(token);
  EXPECT_EQ(memory_->owner(Selection::Clipboard).value(), std::nullopt);
  EXPECT_EQ(clipboard_.snapshot().value().text, "");
}

// What an xterm paste wrote into PRIMARY is given back under the clipboard's rules: whole
// snapshots only, and only while nobody has written PRIMARY since.
TEST_F(ShellClipboardOverMemory, PrimaryIsGivenBackUnderTheClipboardsRules) {
  struct Case {
    std::string name;
    bool whole;
    bool written_since;
    std::string left;
    std::string logged;
  };
  // One case per outcome: the earlier text returns, a later write stays, or the pasted result
  // stays because the snapshot was partial. Each round sets PRIMARY again, so the cases do not
  // depend on each other.
  for (const auto& c : {
           Case{"restored", true, false, "selected", "PRIMARY restore: restored"},
           Case{"written since", true, true, "selected since",
                "PRIMARY restore skipped: PRIMARY changed after the result was written"},
           Case{"not whole", false, false, "result",
                "PRIMARY restore skipped: the earlier PRIMARY could not be kept whole"},
       }) {
    memory_->set(Selection::Primary, platform::clipboard::text_contents("selected", false));
    memory_->captures_not_whole(!c.whole);
    const ShellClipboard primary(Selection::Primary);
    auto before = primary.snapshot();
    ASSERT_TRUE(before.has_value()) << c.name;
    // Switched back after the snapshot, so that the partial capture is confined to `before`.
    memory_->captures_not_whole(false);
    const auto written = primary.write_transient_text("result");
    ASSERT_TRUE(written.has_value()) << c.name;
    if (c.written_since) {
      // Comes after `written` was taken, which makes that count stale.
      memory_->set(Selection::Primary, platform::clipboard::text_contents("selected since", false));
    }
    parlix::testing::LogCapture log("parlix_lib::adapters");
    // Uses its own PRIMARY adapter, not `primary`; both reach the same in-memory clipboard.
    restore_primary(PrimaryRestore{*before, *written});
    EXPECT_EQ(platform::clipboard::text_of(memory_->contents(Selection::Primary)), c.left)
        << c.name;
    EXPECT_TRUE(log.has(c.logged)) << c.name;
    // The clipboard is another selection and stays as it was.
    EXPECT_EQ(memory_->owner(Selection::Clipboard).value(), std::nullopt) << c.name;
  }
}

// The platform's message must arrive unchanged, without the prefix that clipboard write errors
// get.
TEST(SystemTextOutputPaste, APasteThatCannotBeSentIsItsError) {
  testing::FakeClipboard clipboard("before");
  testing::FakePlatform platform;
  platform.fail_paste("cg_paste: no XTest");
  SystemTextOutput output(clipboard, platform);
  ASSERT_TRUE(output.write_clipboard_guarded("result").has_value());
  EXPECT_EQ(output.paste(), std::unexpected(std::string("cg_paste: no XTest")));
  // A failed paste does not restore by itself: the result stays on the clipboard until the caller
  // hands the token to `restore_clipboard`.
  EXPECT_EQ(clipboard.text(), "result");
}

}  // namespace shell_clipboard_test
}  // namespace parlix::adapters
