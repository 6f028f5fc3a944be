// The clipboard adapter and the front-application queries on a real X server: Xvfb with
// openbox, xclip as another program's clipboard, the GTK fixture and a real xterm as the
// applications in front.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/adapters.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/front_app/front_app.hpp"
#include "platform/keyboard/keyboard.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/text_fixture.hpp"
#include "support/x_session.hpp"
#include "text_delivery/text_delivery.hpp"

namespace parlix::text_output_desktop {
namespace clipboard_desktop_test {

using namespace std::chrono_literals;
using adapters::RestoreOutcome;
using parlix::testing::eventually;
using parlix::testing::read_file;
using parlix::testing::run_program;
using parlix::testing::TextFixture;
using parlix::testing::write_file;

class ClipboardOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<parlix::testing::XSession>();
    ASSERT_TRUE(session_->ok()) << session_->error();
  }
  void TearDown() override {
    platform::front_app::detail::set_post_hook(nullptr);
    if (xterm_ > 0) parlix::testing::stop_program(xterm_);
    session_.reset();
  }

  // A real xterm in front whose shell writes every byte it gets into `received`. Raw mode hands
  // every byte to cat at once, so a ^V sent by mistake would be in the file.
  void start_xterm(const std::filesystem::path& received) {
    xterm_ = parlix::testing::start_program(
        {"xterm", "-e", "sh", "-c", "stty raw -echo; exec cat > '" + received.string() + "'"});
    ASSERT_GT(xterm_, 0);
    ASSERT_TRUE(eventually([] { return adapters::ShellPlatform().get_frontmost_app() == "XTerm"; }))
        << adapters::ShellPlatform().get_frontmost_app();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(received); }));
  }

  // xclip as another program taking the clipboard with `file`'s bytes under `target`.
  int xclip_in(const std::filesystem::path& file, const std::string& target = "UTF8_STRING") {
    return run_program({"xclip", "-selection", "clipboard", "-t", target, "-i", file.string()});
  }
  int xclip_text_in(std::string_view text) {
    const auto file = dir_ / "in.txt";
    write_file(file, text);
    return xclip_in(file);
  }
  // What xclip reads from the clipboard under `target`, byte for byte.
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    const auto file = dir_ / "out.bin";
    std::filesystem::remove(file);
    EXPECT_EQ(run_program(
                  {"sh", "-c",
                   "xclip -selection clipboard -t '" + target + "' -o > '" + file.string() + "'"}),
              0);
    return read_file(file);
  }

  // The clipboard's text, or a marker that cannot be a text pasted here when it is unreadable.
  std::string clipboard_text() const {
    auto snapshot = clipboard_.snapshot();
    return snapshot ? snapshot->text : "<" + snapshot.error().display() + ">";
  }

  static std::string png_bytes() {
    std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    for (int i = 0; i < 4096; ++i) png.push_back(static_cast<char>((i * 7) & 0xFF));
    return png;
  }

  parlix::testing::TempDir dir_;
  std::unique_ptr<parlix::testing::XSession> session_;
  adapters::ShellClipboard clipboard_;
  pid_t xterm_ = -1;
};

TEST_F(ClipboardOnX, AnotherProgramsWriteMovesTheCounterAndARestoreSkips) {
  auto before = clipboard_.snapshot();
  ASSERT_TRUE(before.has_value()) << before.error().display();
  auto written = clipboard_.write_text("ours");
  ASSERT_TRUE(written.has_value()) << written.error().display();
  EXPECT_GT(*written, *before->change_count);

  ASSERT_EQ(xclip_text_in("theirs"), 0);
  ASSERT_TRUE(eventually([&] {
    auto now = clipboard_.snapshot();
    return now && now->text == "theirs";
  }));
  EXPECT_GT(*clipboard_.snapshot()->change_count, *written);
  EXPECT_EQ(clipboard_.restore_if_current(*before, *written), RestoreOutcome::Skipped);
  EXPECT_EQ(xclip_out(), "theirs");
}

TEST_F(ClipboardOnX, TextRoundTripsWithAnotherProgramUpToLargeTexts) {
  std::string large;
  while (large.size() < (1u << 20)) large += "Где-то в парке поют птицы, and the birds sing. ";
  for (const std::string& text : {std::string("plain ёЁ «ok» 😀"), large}) {
    ASSERT_TRUE(clipboard_.write_text(text).has_value());
    EXPECT_EQ(xclip_out(), text) << text.size() << " bytes written, read by xclip";

    ASSERT_EQ(xclip_text_in(text), 0);
    ASSERT_TRUE(eventually([&] {
      auto now = clipboard_.snapshot();
      return now && now->text == text;
    })) << text.size()
        << " bytes written by xclip";
  }
}

TEST_F(ClipboardOnX, NoTextIsToldFromAnOwnerThatDoesNotAnswer) {
  auto nothing = clipboard_.snapshot();
  ASSERT_TRUE(nothing.has_value()) << nothing.error().display();
  EXPECT_EQ(nothing->text, "");

  const auto png = dir_ / "a.png";
  write_file(png, png_bytes());
  ASSERT_EQ(xclip_in(png, "image/png"), 0);
  ASSERT_TRUE(eventually([&] {
    auto owner =
        platform::clipboard::system_clipboard()->owner(platform::clipboard::Selection::Clipboard);
    return owner && owner->has_value();
  }));
  auto image = clipboard_.snapshot();
  ASSERT_TRUE(image.has_value()) << image.error().display();
  EXPECT_EQ(image->text, "");

  // xclip keeps serving from a child of its own; stopped, it owns the clipboard but answers
  // nothing. Its file names it among the xclips of other tests.
  const auto frozen_file = dir_ / "frozen.txt";
  write_file(frozen_file, "frozen");
  ASSERT_EQ(xclip_in(frozen_file), 0);
  ASSERT_TRUE(eventually([&] { return clipboard_text() == "frozen"; }));
  ASSERT_EQ(run_program({"pkill", "-STOP", "-f", frozen_file.string()}), 0);
  auto frozen = clipboard_.snapshot();
  run_program({"pkill", "-CONT", "-f", frozen_file.string()});
  ASSERT_FALSE(frozen.has_value());
  EXPECT_EQ(frozen.error().kind(), adapters::ClipboardError::Kind::Unavailable);
  EXPECT_TRUE(frozen.error().display().starts_with("clipboard unavailable: "))
      << frozen.error().display();
}

// A paste used to leave an image on the clipboard as an empty text.
TEST_F(ClipboardOnX, AnImageIsBackByteForByteAfterAGuardedWriteAndAfterAProbeThatCopiesNothing) {
  const auto png = dir_ / "a.png";
  write_file(png, png_bytes());
  ASSERT_EQ(xclip_in(png, "image/png"), 0);
  ASSERT_TRUE(eventually([&] { return xclip_out("image/png") == png_bytes(); }));

  adapters::ShellPlatform platform;
  adapters::SystemTextOutput output(clipboard_, platform);
  auto token = output.write_clipboard_guarded("pasted result");
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_EQ(xclip_out(), "pasted result");
  EXPECT_EQ(xclip_out("x-kde-passwordManagerHint"), "secret");
  output.restore_clipboard(*token);
  EXPECT_EQ(xclip_out("image/png"), png_bytes());

  // The probe's steps with a front application that has nothing selected: its Ctrl+C copies
  // nothing, the sentinel stays, and the saved clipboard comes back.
  TextFixture fixture;
  ASSERT_TRUE(fixture.start({.text = "nothing selected",
                             .select_start = 0,
                             .select_end = 0,
                             .program_class = "",
                             .app_id = ""}));
  auto saved = clipboard_.snapshot();
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  auto sentinel = clipboard_.write_text("__sentinel__");
  ASSERT_TRUE(sentinel.has_value());
  platform.cg_copy();
  ASSERT_TRUE(eventually([&] { return fixture.pressed("ctrl+c"); }));
  std::this_thread::sleep_for(90ms);
  EXPECT_EQ(clipboard_.snapshot()->text, "__sentinel__");
  EXPECT_EQ(clipboard_.restore_if_current(*saved, *sentinel), RestoreOutcome::Restored);
  EXPECT_EQ(xclip_out("image/png"), png_bytes());
}

TEST_F(ClipboardOnX, FrontTargetIsTheFixturesProcessAndClassAndEmptyWithNothingFocused) {
  adapters::ShellPlatform platform;
  const adapters::AppTarget none{"", std::nullopt, std::nullopt};
  EXPECT_EQ(platform.get_frontmost_target(), none);
  EXPECT_EQ(platform.get_frontmost_app(), "");

  {
    TextFixture fixture;
    ASSERT_TRUE(fixture.start({.text = "",
                               .select_start = 0,
                               .select_end = 0,
                               .program_class = "",
                               .app_id = "com.parlix.TextFixture"}));
    const adapters::AppTarget front{"Parlix-text-fixture", "com.parlix.TextFixture",
                                    static_cast<std::int32_t>(fixture.pid())};
    ASSERT_TRUE(eventually([&] { return platform.get_frontmost_target() == front; }))
        << platform.get_frontmost_target().name;
    EXPECT_EQ(platform.get_frontmost_app(), "Parlix-text-fixture");
  }
  {
    // Without an application id the class stands for it.
    TextFixture fixture;
    ASSERT_TRUE(fixture.start(
        {.text = "", .select_start = 0, .select_end = 0, .program_class = "", .app_id = ""}));
    const adapters::AppTarget front{"Parlix-text-fixture", "Parlix-text-fixture",
                                    static_cast<std::int32_t>(fixture.pid())};
    ASSERT_TRUE(eventually([&] { return platform.get_frontmost_target() == front; }));
  }
  ASSERT_TRUE(eventually([&] { return platform.get_frontmost_target() == none; }));
}

TEST_F(ClipboardOnX, PasteAndCopyReachTheFixtureThroughItsOwnShortcuts) {
  TextFixture fixture;
  ASSERT_TRUE(fixture.start(
      {.text = "abc def", .select_start = 0, .select_end = 3, .program_class = "", .app_id = ""}));
  adapters::ShellPlatform platform;
  platform.cg_copy();
  ASSERT_TRUE(eventually([&] { return clipboard_text() == "abc"; }));

  ASSERT_TRUE(clipboard_.write_text("XYZ").has_value());
  ASSERT_TRUE(platform.cg_paste().has_value());
  EXPECT_TRUE(fixture.wait_for_text("XYZ def")) << fixture.text();
  EXPECT_TRUE(fixture.pressed("ctrl+v"));
  EXPECT_EQ(platform::front_app::keys_down().value(), std::vector<std::uint32_t>{});
  EXPECT_EQ(platform.modifier_flags(), 0u);
}

// The user still holds keys of the shortcut that started the work: posted at once, the paste
// became Ctrl+Alt+V (or went to the shortcut's grab) and the text never arrived.
TEST_F(ClipboardOnX, APasteWaitsUntilTheUserLetsGoOfTheKeyboard) {
  TextFixture fixture;
  ASSERT_TRUE(fixture.start(
      {.text = "abc", .select_start = 3, .select_end = 3, .program_class = "", .app_id = ""}));
  ASSERT_TRUE(clipboard_.write_text("XYZ").has_value());
  adapters::ShellPlatform platform;
  ASSERT_EQ(run_program({"xdotool", "keydown", "ctrl+alt"}), 0);
  std::expected<std::optional<adapters::PrimaryRestore>, std::string> pasted;
  std::thread paste([&] { pasted = platform.cg_paste(); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fixture.text(), "abc");
  ASSERT_EQ(run_program({"xdotool", "keyup", "alt+ctrl"}), 0);
  paste.join();
  ASSERT_TRUE(pasted.has_value()) << pasted.error();
  EXPECT_TRUE(fixture.wait_for_text("abcXYZ")) << fixture.text();
  EXPECT_TRUE(fixture.pressed("ctrl+v"));
}

// A copy or paste whose second key event failed used to leave Control down: XTest keeps it
// pressed, so everything typed next arrived as a shortcut.
TEST_F(ClipboardOnX, AFailureAfterAPressLeavesNoKeyDown) {
  TextFixture fixture;
  ASSERT_TRUE(fixture.start(
      {.text = "kept", .select_start = 0, .select_end = 0, .program_class = "", .app_id = ""}));
  ASSERT_TRUE(clipboard_.write_text("never pasted").has_value());
  adapters::ShellPlatform platform;
  // Events: 0 Control down, 1 V down, 2 V up, 3 Control up.
  for (std::size_t failing : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    platform::front_app::detail::set_post_hook(
        [failing](std::size_t index, bool) { return index != failing; });
    EXPECT_FALSE(platform.cg_paste().has_value()) << "event " << failing;
    platform.cg_copy();
    platform::front_app::detail::set_post_hook(nullptr);
    EXPECT_EQ(platform::front_app::keys_down().value(), std::vector<std::uint32_t>{})
        << "event " << failing;
  }
  // Typed after all of that, a letter is a letter, not a shortcut.
  ASSERT_EQ(run_program({"xdotool", "type", "x"}), 0);
  EXPECT_TRUE(eventually([&] {
    const auto keys = fixture.presses();
    return !keys.empty() && keys.back() == "x";
  })) << fixture.presses().back();
  EXPECT_TRUE(eventually([&] { return fixture.text().ends_with("x"); })) << fixture.text();
}

TEST_F(ClipboardOnX, AnXtermGetsThePastedTextAndNeverCtrlV) {
  const auto received = dir_ / "received.txt";
  ASSERT_NO_FATAL_FAILURE(start_xterm(received));
  adapters::ShellPlatform platform;

  adapters::SystemTextOutput output;
  auto token = output.write_clipboard_guarded("dictated into a terminal");
  ASSERT_TRUE(token.has_value()) << token.error();
  ASSERT_TRUE(output.paste().has_value());
  EXPECT_TRUE(eventually([&] { return read_file(received) == "dictated into a terminal"; }))
      << read_file(received);
  output.restore_clipboard(*token);
  EXPECT_EQ(platform::front_app::keys_down().value(), std::vector<std::uint32_t>{});
}

// Shift+Insert pastes PRIMARY in an xterm, so the result went there and stayed: the user's
// middle-click selection was replaced by the dictation.
TEST_F(ClipboardOnX, AnXtermPasteGivesTheUsersPrimarySelectionBack) {
  const auto received = dir_ / "received.txt";
  ASSERT_NO_FATAL_FAILURE(start_xterm(received));
  adapters::ShellPlatform platform;
  const auto primary_text = [] {
    return platform::clipboard::system_clipboard()
        ->read_text(platform::clipboard::Selection::Primary)
        .value_or(std::nullopt)
        .value_or("<none>");
  };
  const auto select = [&](std::string_view text) {
    const auto file = dir_ / "primary.txt";
    write_file(file, text);
    ASSERT_EQ(run_program({"xclip", "-selection", "primary", "-i", file.string()}), 0);
    ASSERT_TRUE(eventually([&] { return primary_text() == text; })) << primary_text();
  };
  ASSERT_NO_FATAL_FAILURE(select("the user's selection"));
  ASSERT_TRUE(clipboard_.write_text("the user's clipboard").has_value());

  // A dictation's paste: the result arrives, and both selections are back.
  adapters::SystemTextOutput output;
  text_delivery::ClipboardPasteDelivery delivery(output, platform);
  auto delivered = delivery.deliver("dictated into a terminal");
  ASSERT_TRUE(delivered.has_value()) << text_delivery::debug(delivered.error());
  EXPECT_TRUE(eventually([&] { return read_file(received) == "dictated into a terminal"; }))
      << read_file(received);
  EXPECT_EQ(primary_text(), "the user's selection");
  EXPECT_EQ(clipboard_text(), "the user's clipboard");

  // A paste whose keys cannot be sent gives PRIMARY back at once.
  platform::front_app::detail::set_post_hook([](std::size_t index, bool) { return index != 1; });
  EXPECT_FALSE(delivery.deliver("never pasted").has_value());
  platform::front_app::detail::set_post_hook(nullptr);
  EXPECT_EQ(primary_text(), "the user's selection");
  // The result stays on the clipboard then, for a paste by hand.
  EXPECT_EQ(clipboard_text(), "never pasted");

  // A selection the user made after the paste stays.
  auto token = output.write_clipboard_guarded("dictated again");
  ASSERT_TRUE(token.has_value()) << token.error();
  auto pasted = output.paste();
  ASSERT_TRUE(pasted.has_value()) << pasted.error();
  ASSERT_TRUE(pasted->has_value());
  token->primary = std::move(*pasted);
  EXPECT_TRUE(eventually([&] {
    return read_file(received) == "dictated into a terminaldictated again";
  })) << read_file(received);
  ASSERT_NO_FATAL_FAILURE(select("selected since"));
  output.restore_clipboard(*token);
  EXPECT_EQ(primary_text(), "selected since");
  EXPECT_EQ(clipboard_text(), "never pasted");
}

TEST_F(ClipboardOnX, OtherTerminalsGetControlShiftVAndNeverControlV) {
  TextFixture fixture;
  ASSERT_TRUE(fixture.start(
      {.text = "", .select_start = 0, .select_end = 0, .program_class = "kitty", .app_id = ""}));
  ASSERT_TRUE(clipboard_.write_text("for the shell").has_value());
  adapters::ShellPlatform platform;
  ASSERT_TRUE(platform.cg_paste().has_value());
  platform.cg_copy();
  ASSERT_TRUE(eventually([&] { return fixture.pressed("ctrl+shift+C"); }));
  EXPECT_TRUE(fixture.pressed("ctrl+shift+V"));
  EXPECT_FALSE(fixture.pressed("ctrl+v"));
  EXPECT_FALSE(fixture.pressed("ctrl+c"));
}

TEST_F(ClipboardOnX, TheFrontApplicationsSelectionIsReadFromPrimaryAndAnotherProgramsIsNot) {
  TextFixture fixture;
  ASSERT_TRUE(fixture.start(
      {.text = "abc def", .select_start = 4, .select_end = 7, .program_class = "", .app_id = ""}));
  ASSERT_TRUE(clipboard_.write_text("clipboard untouched").has_value());
  const auto count = clipboard_.snapshot()->change_count;
  adapters::ShellPlatform platform;
  auto selected = platform.front_selection_text();
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(*selected, std::optional<std::string>("def"));
  EXPECT_EQ(clipboard_.snapshot()->change_count, count);
  EXPECT_FALSE(fixture.pressed("ctrl+c"));

  // A selection another program made is stale for the front application.
  const auto file = dir_ / "primary.txt";
  write_file(file, "elsewhere");
  ASSERT_EQ(run_program({"xclip", "-selection", "primary", "-i", file.string()}), 0);
  ASSERT_TRUE(eventually([&] {
    return platform::clipboard::system_clipboard()
               ->read_text(platform::clipboard::Selection::Primary)
               .value_or(std::nullopt) == "elsewhere";
  }));
  selected = platform.front_selection_text();
  ASSERT_TRUE(selected.has_value()) << selected.error();
  EXPECT_EQ(*selected, std::nullopt);
}

TEST_F(ClipboardOnX, ANewServerAfterALostOneIsServedWithTheCounterGoingOnAbove) {
  auto first = clipboard_.write_text("on the first server");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  session_.reset();
  EXPECT_FALSE(clipboard_.snapshot().has_value());

  session_ = std::make_unique<parlix::testing::XSession>();
  ASSERT_TRUE(session_->ok()) << session_->error();
  std::expected<std::int64_t, adapters::ClipboardError> second =
      std::unexpected(adapters::ClipboardError::empty());
  ASSERT_TRUE(
      eventually([&] { return (second = clipboard_.write_text("on the second")).has_value(); }));
  EXPECT_GT(*second, *first);
  EXPECT_EQ(xclip_out(), "on the second");
}

TEST_F(ClipboardOnX, HeldModifiersAreReadFromTheKeyboard) {
  adapters::ShellPlatform platform;
  EXPECT_EQ(platform.modifier_flags(), 0u);
  struct Case {
    std::string key;
    std::uint64_t flag;
  };
  for (const auto& [key, flag] :
       {Case{"ctrl", platform::keyboard::kFlagControl},
        Case{"shift", platform::keyboard::kFlagShift}, Case{"alt", platform::keyboard::kFlagOption},
        Case{"super", platform::keyboard::kFlagCommand}}) {
    ASSERT_EQ(run_program({"xdotool", "keydown", key}), 0);
    EXPECT_EQ(platform.modifier_flags(), flag) << key;
    ASSERT_EQ(run_program({"xdotool", "keyup", key}), 0);
    EXPECT_EQ(platform.modifier_flags(), 0u) << key;
  }
}

}  // namespace clipboard_desktop_test
}  // namespace parlix::text_output_desktop
