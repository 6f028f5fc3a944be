/*
 * Runs the selection reader against a fake clipboard and a fake platform. The fake front
 * application answers the copy shortcut by writing to the same clipboard that the probe reads, so
 * a whole probe round plays out without a desktop. The tests look at the returned snapshot and
 * also at the side effects: how many copies were sent, how often the clipboard was read or
 * written, and what it holds at the end. Two table tests cover the pure text rules separately.
 */
#include "selection/selection.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include "adapters/testing/doubles.hpp"

#include "json/json.hpp"
#include "support/log_capture.hpp"

namespace parlix::selection {
namespace selection_test {

using adapters::ClipboardError;
using adapters::testing::FakeClipboard;
using adapters::testing::FakePlatform;

// Text that does not parse, or has no code, comes back whole, so a failed comparison shows what
// was really returned.
std::string code_of(const std::string& structured) {
  const auto parsed = json::parse(structured);
  return parsed && parsed->contains("code") ? (*parsed)["code"].get<std::string>() : structured;
}

// A front application that copies `selected` when it gets the copy shortcut (nothing when
// empty), into the clipboard the probe uses.
struct ProbeRig {
  // Filled before the probe starts; tests expect this very text back afterwards.
  FakeClipboard clipboard{"the user's clipboard"};
  FakePlatform platform;
  explicit ProbeRig(std::string selected = {}) {
    // The callback keeps `this`, so a rig must stay where it was built: in a copy it would still
    // write to the first rig's clipboard. `selected` is captured by value because the parameter
    // ends with the constructor.
    platform.on_copy([this, selected] {
      if (!selected.empty()) clipboard.set_text(selected);
    });
  }
};

TEST(SelectionProbe, ReadsTheCopiedSelectionAndPutsTheClipboardBack) {
  struct Case {
    std::string selected;
    std::string text;
    int copies;
  };
  // The copy count tells how the probe ended: 1 means the first answer was accepted, 3 that each
  // attempt was refused. "abc\n" is refused as a single copied line, "\r\n" has nothing left
  // without its breaks, and the empty case leaves the sentinel in place.
  for (const auto& c :
       {Case{"abc", "abc", 1}, Case{"abc\n", "", 3}, Case{"one\ntwo\n", "one\ntwo\n", 1},
        Case{"", "", 3}, Case{"\r\n", "", 3}}) {
    // Built anew for each case, so lines from an earlier case cannot satisfy the checks below.
    testing::LogCapture log("parlix_lib::selection");
    ProbeRig rig(c.selected);
    const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->text, c.text) << json::debug_quoted(c.selected);
    EXPECT_EQ(snapshot->appName, "Fixture");
    EXPECT_EQ(snapshot->appBundleId, "com.parlix.fixture");
    EXPECT_EQ(snapshot->windowTitle, std::nullopt);
    EXPECT_GT(snapshot->timestamp, 0U);
    EXPECT_EQ(rig.platform.copies(), c.copies) << json::debug_quoted(c.selected);
    // Copied or not, the user's clipboard is what it was.
    EXPECT_EQ(rig.clipboard.text(), "the user's clipboard") << json::debug_quoted(c.selected);
    if (c.text == "abc") {
      EXPECT_TRUE(log.has("scenario hotkey: clipboard probe 1/3 -> selection (3 chars)"));
    }
    if (c.copies == 3) {
      EXPECT_TRUE(log.has("scenario hotkey: clipboard probe exhausted -> no selection"));
    }
  }
}

TEST(SelectionProbe, AWriterAfterTheReadKeepsTheClipboard) {
  FakeClipboard clipboard{"old"};
  FakePlatform platform;
  platform.on_copy([&] { clipboard.set_text("abc"); });
  // Another program writes between the read and the restore: the probe's snapshot calls are
  // the original (1) and the read after the copy (2).
  struct Writer final : adapters::ClipboardLike {
    // A reference member lets the const overrides below change the fake, since their constness
    // does not extend to what it refers to.
    FakeClipboard& inner;
    explicit Writer(FakeClipboard& c) : inner(c) {}
    std::expected<adapters::ClipboardSnapshot, ClipboardError> snapshot() const override {
      // The snapshot is taken before "newer" is written. The probe therefore gets "abc" with the
      // change count that belonged to it, and that count is out of date when the restore is tried.
      auto s = inner.snapshot();
      if (inner.snapshot_calls() == 2) inner.set_text("newer");
      return s;
    }
    std::expected<std::int64_t, ClipboardError> write_text(std::string_view t) const override {
      return inner.write_text(t);
    }
    std::expected<std::int64_t, ClipboardError> write_transient_text(
        std::string_view t) const override {
      return inner.write_transient_text(t);
    }
    std::expected<adapters::RestoreOutcome, ClipboardError> restore_if_current(
        const adapters::ClipboardSnapshot& s, std::optional<std::int64_t> e) const override {
      return inner.restore_if_current(s, e);
    }
  } writer(clipboard);
  const auto snapshot = prepare_flow_snapshot(writer, platform, "scenario hotkey");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->text, "abc");
  // Neither "old" nor "abc" may be here: restoring would have destroyed what the other program
  // wrote.
  EXPECT_EQ(clipboard.text(), "newer");
}

TEST(SelectionProbe, PrimaryOfTheFrontApplicationIsReadWithoutTouchingTheClipboard) {
  ProbeRig rig("copied");
  // The rig would copy different text, "copied", so the result shows which way it was read.
  rig.platform.set_front_selection(std::optional<std::string>("from primary"));
  const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->text, "from primary");
  EXPECT_EQ(rig.platform.copies(), 0);
  EXPECT_EQ(rig.clipboard.snapshot_calls(), 0);
  EXPECT_TRUE(rig.clipboard.writes().empty());
}

TEST(SelectionProbe, PrimaryNotTheFrontsOrUnreadableFallsBackToTheProbe) {
  // The two ways of having no PRIMARY text: an answer that holds none, and an error. Both must
  // lead to one ordinary probe round.
  for (const auto& answer : {std::expected<std::optional<std::string>, std::string>(std::nullopt),
                             std::expected<std::optional<std::string>, std::string>(
                                 std::unexpected("the PRIMARY owner did not answer"))}) {
    ProbeRig rig("copied text");
    rig.platform.set_front_selection(answer);
    const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->text, "copied text");
    EXPECT_EQ(rig.platform.copies(), 1);
    EXPECT_EQ(rig.clipboard.text(), "the user's clipboard");
  }
}

TEST(SelectionProbe, RefusesBeforeTouchingTheClipboard) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> set;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no front application", [](FakePlatform& p) { p.clear_front(); }, "flow.frontmost_unknown"},
      {"blank name",
       [](FakePlatform& p) {
         // Only white space, so the name is not empty as it stands but is after trimming.
         p.set_front(adapters::AppTarget{" \t", std::nullopt, 12});
       },
       "flow.frontmost_unknown"},
      {"not trusted", [](FakePlatform& p) { p.set_trusted(false); },
       "permission.accessibility_missing"},
      {"secure input", [](FakePlatform& p) { p.set_secure_input(true); },
       "output.secure_input_active"},
  };
  for (const auto& c : cases) {
    ProbeRig rig("abc");
    // PRIMARY is given usable text on purpose. If the refusal checks ran after the PRIMARY read,
    // the call would succeed and the assertion below would fail.
    rig.platform.set_front_selection(std::optional<std::string>("abc"));
    c.set(rig.platform);
    const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
    ASSERT_FALSE(snapshot.has_value()) << c.name;
    EXPECT_EQ(code_of(snapshot.error()), c.code) << c.name;
    // No read, no write and no copy: a refusal has to come before the first step of the probe, not
    // just before its result.
    EXPECT_EQ(rig.clipboard.snapshot_calls(), 0) << c.name;
    EXPECT_TRUE(rig.clipboard.writes().empty()) << c.name;
    EXPECT_EQ(rig.platform.copies(), 0) << c.name;
  }
}

TEST(SelectionProbe, ClipboardFailuresEndItWithTheirErrors) {
  {
    ProbeRig rig("abc");
    // Snapshots fail from the start, so the very first one ends the call. The step label "original
    // clipboard" in the expected text shows that it was this read and not the one after the copy.
    rig.clipboard.fail_snapshots(ClipboardError::unavailable("no owner"));
    const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
    ASSERT_FALSE(snapshot.has_value());
    const auto parsed = *json::parse(snapshot.error());
    EXPECT_EQ(parsed["code"], "clipboard.read_error");
    EXPECT_EQ(parsed["fallback"],
              "Не удалось прочитать буфер обмена (scenario hotkey: original clipboard): clipboard "
              "unavailable: no owner");
  }
  {
    ProbeRig rig("abc");
    // The first snapshot still works here; the call ends at the sentinel.
    rig.clipboard.fail_writes(ClipboardError::unavailable("refused"));
    const auto snapshot = prepare_flow_snapshot(rig.clipboard, rig.platform, "scenario hotkey");
    ASSERT_FALSE(snapshot.has_value());
    const auto parsed = *json::parse(snapshot.error());
    EXPECT_EQ(parsed["code"], "clipboard.write_error");
    EXPECT_EQ(parsed["fallback"],
              "Не удалось записать sentinel в буфер обмена: clipboard unavailable: refused");
    // Without a sentinel in place the result of a copy could not be told from old content, so no
    // shortcut may be sent.
    EXPECT_EQ(rig.platform.copies(), 0);
  }
}

TEST(SelectionProbe, LooksLikeASelection) {
  const std::string sentinel = "__parlix_selection_probe_1_1__";
  struct Case {
    std::string text;
    bool accepted;
  };
  // "a\r\nb" passes because nothing trails it, and "a\nb\n" because a break remains inside once
  // the last one is dropped. Two blanks pass as well: only line breaks are stripped, so white
  // space is a valid selection.
  for (const auto& [text, accepted] :
       {Case{"abc", true}, Case{"", false}, Case{sentinel, false}, Case{"\n\r\n", false},
        Case{"abc\n", false}, Case{"abc\r\n", false}, Case{"a\nb\n", true}, Case{"a\r\nb", true},
        Case{"  ", true}}) {
    EXPECT_EQ(clipboard_probe_looks_like_selection(text, sentinel), accepted)
        << json::debug_quoted(text);
  }
}

TEST(SelectionProbe, TrailingLineBreaksDoNotChangeASelection) {
  struct Case {
    std::string a, b;
    bool changed;
  };
  // Only \r and \n are ignored, so the trailing blank in "abc " counts as a change. Texts made of
  // nothing but breaks equal each other and the empty text.
  for (const auto& [a, b, changed] :
       {Case{"abc", "abc\r\n", false}, Case{"abc", "abd", true}, Case{"\n", "\r\n\r\n", false},
        Case{"abc", "abc ", true}, Case{"", "\n", false}}) {
    EXPECT_EQ(selection_text_changed(a, b), changed)
        << json::debug_quoted(a) << json::debug_quoted(b);
  }
}

}  // namespace selection_test
}  // namespace parlix::selection
