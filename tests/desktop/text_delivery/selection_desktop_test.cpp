// Reading the selection of the receiving application on a private X server: through PRIMARY
// when the application owns it, otherwise with the clipboard probe.

#include <nlohmann/json.hpp>

#include <string>

#include "adapters/adapters.hpp"
#include "json/json.hpp"
#include "selection/selection.hpp"
#include "support/log_capture.hpp"
#include "text_delivery_fixture.hpp"

namespace parlix::testing::text_delivery_desktop {
namespace selection_desktop_test {

// The real platform, except that PRIMARY never belongs to the front application, so the
// clipboard probe always runs. (Another program taking PRIMARY would not do: GTK drops its
// selection when it loses PRIMARY.)
class ProbingPlatform final : public adapters::PlatformLike {
 public:
  std::string get_frontmost_app() const override { return real_.get_frontmost_app(); }
  adapters::AppTarget get_frontmost_target() const override { return real_.get_frontmost_target(); }
  void cg_copy() const override { real_.cg_copy(); }
  std::expected<std::optional<adapters::PrimaryRestore>, std::string> cg_paste() const override {
    return real_.cg_paste();
  }
  bool check_accessibility() const override { return real_.check_accessibility(); }
  bool request_accessibility() const override { return real_.request_accessibility(); }
  bool secure_input_active() const override { return real_.secure_input_active(); }
  std::uint64_t modifier_flags() const override { return real_.modifier_flags(); }
  std::expected<std::vector<std::uint32_t>, std::string> keys_down() const override {
    return real_.keys_down();
  }
  // An empty optional inside a successful result, not an error: it reports that PRIMARY has
  // nothing to offer, and so the snapshot goes on to the clipboard probe.
  std::expected<std::optional<std::string>, std::string> front_selection_text() const override {
    return std::nullopt;
  }

 private:
  adapters::ShellPlatform real_;
};

class SelectionOnX : public OnX {
 protected:
  // The platform is a parameter so that a test can pass ProbingPlatform, while the clipboard stays
  // the fixture's own. The label given here comes back as the prefix of the log lines that the
  // first test looks for.
  std::expected<flow::FlowSelectionSnapshot, std::string> probe(
      const adapters::PlatformLike& platform) {
    return selection::prepare_flow_snapshot(clipboard_, platform, "scenario hotkey");
  }
  std::expected<flow::FlowSelectionSnapshot, std::string> probe() { return probe(platform_); }

  adapters::ShellClipboard clipboard_;
  adapters::ShellPlatform platform_;
};

TEST_F(SelectionOnX, ProbeCopiesTheSelectionAndPutsTheClipboardBack) {
  // `start` and `end` are offsets into `text`, the end exclusive: 3 and 6 in "xx abc yy" select
  // "abc".
  struct Case {
    std::string text;
    int start, end;
    std::string selected;
  };
  // "abc\nnext" from 0 to 4 does select "abc\n", yet one whole line with its line break has to
  // count as no selection. The two lines "one\ntwo\n", offsets 0 to 8, are a real selection and
  // keep their last line break.
  for (const auto& c : {Case{"xx abc yy", 3, 6, "abc"}, Case{"abc\nnext", 0, 4, ""},
                        Case{"one\ntwo\nthree", 0, 8, "one\ntwo\n"}, Case{"nothing", 0, 0, ""}}) {
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy the
    // checks below.
    LogCapture log("parlix_lib::selection");
    ASSERT_NO_FATAL_FAILURE(start_fixture({c.text, c.start, c.end, "", ""}));
    ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", "the user's clipboard"));
    const auto snapshot = probe(ProbingPlatform());
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(snapshot->text, c.selected) << json::debug_quoted(c.text);
    // The copy is pressed even where nothing is selected, since the probe learns that only from
    // its outcome.
    EXPECT_TRUE(fixture_.pressed("ctrl+c")) << json::debug_quoted(c.text);
    EXPECT_EQ(xclip_out("clipboard"), "the user's clipboard") << json::debug_quoted(c.text);
    // The first of three tries has to be enough for a plain selection.
    if (c.selected == "abc") {
      EXPECT_TRUE(log.has("scenario hotkey: clipboard probe 1/3 -> selection (3 chars)"));
    }
    if (c.selected.empty()) {
      EXPECT_TRUE(log.has("scenario hotkey: clipboard probe exhausted -> no selection"));
    }
    fixture_.stop();
  }
}

TEST_F(SelectionOnX, ASelectionOfTheFrontApplicationIsReadFromPrimary) {
  ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", "the user's clipboard"));
  // The owner window is noted before the snapshot. Putting the same text back would still change
  // the owner, so comparing windows catches a probe that comparing the content would miss.
  const auto owner = x_->selection_owner("CLIPBOARD");
  // With no owner on either side, 0 would equal 0 and the later comparison would prove nothing.
  ASSERT_NE(owner, 0UL);
  ASSERT_NO_FATAL_FAILURE(start_fixture({"xx abc yy", 3, 6, "", ""}));
  const auto snapshot = probe();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->text, "abc");
  EXPECT_FALSE(fixture_.pressed("ctrl+c"));
  EXPECT_FALSE(fixture_.pressed("ctrl+shift+c"));
  // xclip still owns the clipboard, with its content.
  EXPECT_EQ(x_->selection_owner("CLIPBOARD"), owner);
  EXPECT_EQ(xclip_out("clipboard"), "the user's clipboard");
}

TEST_F(SelectionOnX, APrimaryOfAnotherProgramIsStaleAndTheProbeRunsInstead) {
  // The application starts first and xclip takes PRIMARY after it. In the opposite order the
  // application's own selection could take PRIMARY back, and nothing stale would be left to read.
  ASSERT_NO_FATAL_FAILURE(start_fixture({"xx abc yy", 3, 6, "", ""}));
  ASSERT_NO_FATAL_FAILURE(xclip_in("primary", "stale"));
  ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", "the user's clipboard"));
  const auto snapshot = probe();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Only "stale" is ruled out, and "abc" is not required: the application drops its selection when
  // it loses PRIMARY, so the probe may find nothing to copy.
  EXPECT_NE(snapshot->text, "stale");
  EXPECT_TRUE(fixture_.pressed("ctrl+c"));
  EXPECT_EQ(xclip_out("clipboard"), "the user's clipboard");
}

// The receiving application is not started here, so the private server has no window in front. The
// snapshot must then fail with an error, not succeed with an empty text, and the error is itself
// JSON whose "code" names the cause.
TEST_F(SelectionOnX, WithoutAFrontWindowTheActiveAppIsUnknown) {
  ASSERT_NO_FATAL_FAILURE(xclip_in("clipboard", "the user's clipboard"));
  const auto snapshot = probe();
  ASSERT_FALSE(snapshot.has_value());
  EXPECT_EQ((*json::parse(snapshot.error()))["code"], "flow.frontmost_unknown");
  EXPECT_EQ(xclip_out("clipboard"), "the user's clipboard");
}

}  // namespace selection_desktop_test
}  // namespace parlix::testing::text_delivery_desktop
