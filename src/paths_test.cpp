#include "paths.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::paths {
namespace paths_test {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppDataDir, FollowsXdgDataHomeAndFallsBackToHome) {
  testing::TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string xdg = (tmp / "xdg").string();
  ScopedEnv h("HOME", home.c_str());
  {
    ScopedEnv x("XDG_DATA_HOME", xdg.c_str());
    EXPECT_EQ(app_data_dir().value(), tmp / "xdg" / "com.parlix");
  }
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    ScopedEnv x("XDG_DATA_HOME", ignored);
    EXPECT_EQ(app_data_dir().value(), tmp / "home" / ".local" / "share" / "com.parlix");
  }
}

TEST(AppCacheDir, FollowsXdgCacheHomeAndFallsBackToHome) {
  testing::TempDir tmp;
  const std::string home = (tmp / "home").string();
  const std::string xdg = (tmp / "xdg").string();
  ScopedEnv h("HOME", home.c_str());
  {
    ScopedEnv x("XDG_CACHE_HOME", xdg.c_str());
    EXPECT_EQ(app_cache_dir().value(), tmp / "xdg" / "com.parlix");
  }
  ScopedEnv x("XDG_CACHE_HOME", "relative/dir");
  EXPECT_EQ(app_cache_dir().value(), tmp / "home" / ".cache" / "com.parlix");
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(app_cache_dir().has_value());
}

TEST(AppDataDir, LogDirIsCreatedPrivate) {
  testing::TempDir tmp;
  const std::string xdg = (tmp / "xdg").string();
  ScopedEnv x("XDG_DATA_HOME", xdg.c_str());
  const auto logs = ensure_log_dir();
  ASSERT_TRUE(logs.has_value()) << logs.error();
  EXPECT_EQ(*logs, tmp / "xdg" / "com.parlix" / "logs");
  for (const auto& dir : {tmp / "xdg" / "com.parlix", *logs}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_TRUE(ensure_log_dir().has_value());  // already there
}

TEST(AppDataDir, FileInTheWayIsAnError) {
  testing::TempDir tmp;
  testing::write_file(tmp / "com.parlix", "not a directory");
  ScopedEnv x("XDG_DATA_HOME", tmp.path().c_str());
  const auto dir = ensure_app_data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().find("not a directory"), std::string::npos) << dir.error();
}

TEST(FindOnPath, TakesTheFirstExecutableFileOfAnAbsoluteFolder) {
  parlix::testing::TempDir tmp;
  const auto make = [&](const std::string& dir, mode_t mode) {
    std::filesystem::create_directories(tmp / dir);
    parlix::testing::write_file(tmp / dir / "tool", "#!/bin/sh\n");
    ::chmod((tmp / dir / "tool").c_str(), mode);
  };
  make("plain", 0644);
  make("first", 0755);
  make("second", 0755);
  std::filesystem::create_directories(tmp / "folder" / "tool");
  const std::string root = tmp.path().string();
  // Empty, relative, missing, non-executable and folder entries are passed over.
  const std::string search = ":relative:" + root + "/missing:" + root + "/plain:" + root +
                             "/folder:" + root + "/first:" + root + "/second";
  EXPECT_EQ(find_on_path("tool", search), tmp / "first" / "tool");
  EXPECT_EQ(find_on_path("tool", root + "/plain:" + root + "/folder"), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
}

}  // namespace paths_test
}  // namespace parlix::paths
