#include "platform/login_item/login_item.hpp"

#include <fstream>
#include <iterator>
#include <string>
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

std::string exec_line(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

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

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
  parlix::testing::TempDir config;
  auto item = make_xdg_autostart("/opt/my apps/parlix", config.path());
  EXPECT_EQ(item->is_enabled(), false);
  ASSERT_TRUE(item->enable());
  EXPECT_EQ(item->is_enabled(), true);
  const std::string entry = read_text(config / "autostart" / "parlix.desktop");
  EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_EQ(exec_line(entry), R"("/opt/my apps/parlix")");
  // Enabling again for a moved program rewrites the path.
  ASSERT_TRUE(make_xdg_autostart("/usr/bin/parlix", config.path())->enable());
  EXPECT_EQ(exec_line(read_text(config / "autostart" / "parlix.desktop")), R"("/usr/bin/parlix")");
  ASSERT_TRUE(item->disable());
  EXPECT_EQ(item->is_enabled(), false);
  EXPECT_TRUE(item->disable()) << "disabling twice is no error";
}

}  // namespace login_item_test
}  // namespace parlix::platform::login_item
