/*
 * Checks the autostart entry from its text up to the file on disk. The quoting and launch-path
 * cases call the free functions directly, the second on directory trees built in a temporary
 * folder. The remaining cases drive an item whose configuration folder is temporary, then read
 * parlix.desktop back and compare its Exec line.
 */
#include "platform/login_item/login_item.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::platform::login_item {
namespace login_item_test {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Searching for the line feed together with the key keeps a key such as TryExec from matching. The
// six skipped characters are that line feed and "Exec=", and the search for the line's end starts
// one further on so that it does not find the same line feed again.
std::string exec_line(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

// Two escapings stack up: quoting puts a backslash before a quote, dollar sign, backtick or
// backslash, and the string rules then double each backslash. One backslash in the path thus
// becomes two, then four. A percent sign is doubled because a single one starts a field code.
TEST(AutostartEntry, QuotesThePathByTheDesktopEntryRules) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/usr/bin/parlix", R"("/usr/bin/parlix")"},
      {"/opt/my apps/parlix", R"("/opt/my apps/parlix")"},
      {R"(/opt/"q"/parlix)", R"("/opt/\\"q\\"/parlix")"},
      {"/opt/$HOME/`x`/parlix", R"("/opt/\\$HOME/\\`x\\`/parlix")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      {"/opt/100%/parlix", R"("/opt/100%%/parlix")"},
  };
  for (const auto& [path, exec] : cases) {
    const auto entry = autostart_entry(path);
    ASSERT_TRUE(entry) << path;
    EXPECT_EQ(exec_line(*entry), exec) << path;
  }
  EXPECT_FALSE(autostart_entry("/opt/new\nline"));
}

// An installed tree starts by its launcher; a program elsewhere, or one the launcher does not
// lead to, by its own path.
TEST(LaunchPath, AnInstalledProgramStartsByItsLauncherInBin) {
  parlix::testing::TempDir root;
  const fs::path program = root / "usr" / "lib" / "parlix" / "parlix";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "program";
  fs::create_directories(root / "usr" / "bin");
  EXPECT_EQ(launch_path(program), program) << "no launcher yet";

  // The relative target is resolved from usr/bin, so it leads to usr/lib/parlix/parlix.
  fs::create_symlink("../lib/parlix/parlix", root / "usr" / "bin" / "parlix");
  EXPECT_EQ(launch_path(program), root / "usr" / "bin" / "parlix");

  // A launcher that is another program (an older install's copy) is not this one's.
  const fs::path other = root / "opt" / "lib" / "parlix" / "parlix";
  fs::create_directories(other.parent_path());
  fs::create_directories(root / "opt" / "bin");
  std::ofstream(other) << "program";
  // Equal contents are not enough: this is a separate file, not a link to the program.
  std::ofstream(root / "opt" / "bin" / "parlix") << "program";
  EXPECT_EQ(launch_path(other), other);

  // A build tree's program, and a program folder outside lib, are started by their own paths.
  const fs::path built = root / "build" / "src" / "parlix";
  fs::create_directories(built.parent_path());
  std::ofstream(built) << "program";
  fs::create_directories(root / "build" / "bin");
  // The link does lead to the program, but the program's folder is not under lib, so the launcher
  // is not used.
  fs::create_symlink(built, root / "build" / "bin" / "parlix");
  EXPECT_EQ(launch_path(built), built);
  EXPECT_EQ(launch_path("parlix"), "parlix");
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  parlix::testing::TempDir config;
  auto item = make_xdg_autostart("/opt/my apps/parlix", config.path());
  // Comparing the whole result with false also fails the test when an error comes back.
  EXPECT_EQ(item->is_enabled(), false);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(item->is_enabled(), true);
  const std::string entry = read_text(config / "autostart" / "parlix.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_EQ(exec_line(entry), R"("/opt/my apps/parlix")");
  // Enabling again for a moved program rewrites the path.
  ASSERT_TRUE(make_xdg_autostart("/usr/bin/parlix", config.path())->enable());
  EXPECT_EQ(exec_line(read_text(config / "autostart" / "parlix.desktop")), R"("/usr/bin/parlix")");
  // The entry now names the other path, yet this item removes it, since both items work on the
  // same file.
  ASSERT_TRUE(item->disable());
  EXPECT_EQ(item->is_enabled(), false);
  EXPECT_TRUE(item->disable()) << "disabling twice is no error";
}

TEST(XdgAutostart, TwoEnablesAtOnceBothSucceedAndLeaveOneWholeEntry) {
  parlix::testing::TempDir config;
  auto item = make_xdg_autostart("/usr/bin/parlix", config.path());
  std::vector<std::string> failures[2];
  {
    // The threads join when this vector is destroyed at the end of the block, so the lists are
    // read only after both are done. Each thread has its own list and needs no lock.
    std::vector<std::jthread> writers;
    for (auto& failed : failures) {
      writers.emplace_back([&item, &failed] {
        for (int round = 0; round < 300; ++round) {
          if (auto done = item->enable(); !done) failed.push_back(done.error());
        }
      });
    }
  }
  for (const auto& failed : failures) {
    EXPECT_TRUE(failed.empty()) << failed.size()
                                << " enables failed, the first: " << failed.front();
  }
  EXPECT_EQ(exec_line(read_text(config / "autostart" / "parlix.desktop")), R"("/usr/bin/parlix")");
  EXPECT_FALSE(fs::exists(config / "autostart" / "parlix.desktop.tmp"));
}

}  // namespace login_item_test
}  // namespace parlix::platform::login_item
