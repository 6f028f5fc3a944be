/*
 * Exercises the path functions against real directories, permission bits and environment
 * variables, with a fresh temporary directory in each test. The directory tests steer HOME and the
 * XDG variables through a guard that puts the old values back, since the environment is shared by
 * the whole process. The tree tests build entries with open modes, run the walk and compare modes
 * inside and outside the tree, first in a still tree and then while a second thread swaps names.
 * The last test builds a search path whose unsuitable folders come before the suitable ones.
 */
#include "paths.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/file_modes.hpp"
#include "support/temp_dir.hpp"

namespace parlix::paths {
namespace paths_test {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // A null `value` unsets the variable for the guard's lifetime. Guards on one variable may nest,
  // because locals are destroyed in reverse order and each puts back what it found.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, since the pointer from getenv may stop being valid once the variable
    // is changed.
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
  // Borrowed, not copied: the name must outlive the guard, as the string literals passed here do.
  const char* name_;
  // Without a value the variable did not exist before, so the destructor removes it instead of
  // setting it to an empty text.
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
  // The cast gives the list one element type; a bare nullptr next to the literals would not
  // compile.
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
  // Nested inside the first HOME guard. With XDG_CACHE_HOME relative as well, base_dir has no
  // absolute folder to build on and returns its error.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(app_cache_dir().has_value());
}

TEST(AppDataDir, LogDirIsCreatedPrivate) {
  testing::TempDir tmp;
  const std::string xdg = (tmp / "xdg").string();
  ScopedEnv x("XDG_DATA_HOME", xdg.c_str());
  // The xdg folder does not exist yet either, so make_private_dirs recurses up to the temporary
  // directory and creates each level on the way back.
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
  // mkdir reports EEXIST for this file, which make_private_dirs tolerates; its directory check
  // afterwards yields ENOTDIR, and create_private_dir turns that into the text matched below.
  testing::write_file(tmp / "com.parlix", "not a directory");
  ScopedEnv x("XDG_DATA_HOME", tmp.path().c_str());
  const auto dir = ensure_app_data_dir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().find("not a directory"), std::string::npos) << dir.error();
}

// A data tree as an older version left it: folders open to all, files readable by all, one
// folder the owner could not even list, a link to a file outside and a FIFO.
TEST(PrivateTree, EveryFolderAndFileOfAnExistingTreeBecomesTheUsersAlone) {
  parlix::testing::TempDir tmp;
  const auto root = tmp / "com.parlix";
  // Each file holds its own name, so a later read can show that the content survived. The mode is
  // set after writing, which keeps the umask out of it.
  const auto write = [](const std::filesystem::path& file, mode_t mode) {
    std::filesystem::create_directories(file.parent_path());
    parlix::testing::write_file(file, file.filename().string());
    ::chmod(file.c_str(), mode);
  };
  write(root / "history" / "entries" / "0123456789abcdef" / "meta.json", 0644);
  write(root / "history" / "entries" / "0123456789abcdef" / "audio.wav", 0666);
  write(root / "logs" / "Parlix.log", 0644);
  // The owner's execute bit survives: 0600 | 0100 gives 0700, while group and others lose all
  // access.
  write(root / "llm" / "tool", 0755);
  write(root / "closed" / "inside.json", 0644);
  write(tmp / "outside.txt", 0644);
  std::filesystem::create_symlink(tmp / "outside.txt", root / "link.txt");
  // The walk holds the FIFO by an O_PATH descriptor, which does not wait for a writer, and
  // private_mode has no mode for this kind.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  for (const auto& dir :
       {root, root / "history", root / "history" / "entries",
        root / "history" / "entries" / "0123456789abcdef", root / "logs", root / "llm"}) {
    ::chmod(dir.c_str(), 0755);
  }
  ::chmod((root / "closed").c_str(), 0311);  // setgid-free, unreadable

  const auto report = tighten_private_tree(root);
  EXPECT_TRUE(report.failures.empty()) << ::testing::PrintToString(report.failures);
  // Seven folders, counting the root and `closed`, plus five regular files; the link and the FIFO
  // add nothing.
  EXPECT_EQ(report.tightened, 12u);
  struct Case {
    std::filesystem::path path;
    int mode;
  };
  for (const auto& [path, mode] : {
           Case{root, 0700},
           Case{root / "history", 0700},
           Case{root / "history" / "entries", 0700},
           Case{root / "history" / "entries" / "0123456789abcdef", 0700},
           Case{root / "history" / "entries" / "0123456789abcdef" / "meta.json", 0600},
           Case{root / "history" / "entries" / "0123456789abcdef" / "audio.wav", 0600},
           Case{root / "logs", 0700},
           Case{root / "logs" / "Parlix.log", 0600},
           Case{root / "llm", 0700},
           Case{root / "llm" / "tool", 0700},
           Case{root / "closed", 0700},
           Case{root / "closed" / "inside.json", 0600},
           Case{root / "pipe", 0644},
           Case{tmp / "outside.txt", 0644},
       }) {
    EXPECT_EQ(parlix::testing::mode_of(path), mode) << path;
  }
  // Nothing was lost on the way.
  EXPECT_EQ(parlix::testing::read_file(root / "closed" / "inside.json"), "inside.json");
  EXPECT_TRUE(std::filesystem::is_symlink(root / "link.txt"));

  // A private tree is left as it is, and a missing one is no failure.
  const auto again = tighten_private_tree(root);
  // Each folder and file already has its wanted mode, so the walk skips the chmod and counts
  // nothing.
  EXPECT_EQ(again.tightened, 0u);
  EXPECT_TRUE(again.failures.empty());
  // Opening the root fails with ENOENT, which tighten_entry takes as an entry that is gone.
  const auto missing = tighten_private_tree(tmp / "none");
  EXPECT_EQ(missing.tightened, 0u);
  EXPECT_TRUE(missing.failures.empty());
}

// While the walk runs, another thread keeps swapping an entry of the tree with a link to the same
// kind of entry outside it. Whichever name the walk finds the link under, the mode it sets lands
// only on what it checked: the outside file, and the outside folder with its file, keep theirs.
TEST(PrivateTree, AnEntrySwappedForALinkDuringTheWalkNeverChangesWhatTheLinkNames) {
  struct Case {
    const char* kind;
    bool folder;
  };
  // The folder case also catches a walk that enters the link and changes x.json behind it.
  for (const auto& [kind, folder] : {Case{"file", false}, Case{"folder", true}}) {
    SCOPED_TRACE(kind);
    parlix::testing::TempDir tmp;
    const auto root = tmp / "com.parlix";
    const auto inside = root / "entry";
    const auto link = root / "link";
    const auto outside = tmp / "outside";
    std::filesystem::create_directories(root);
    const auto make = [folder](const std::filesystem::path& path) {
      if (folder) {
        std::filesystem::create_directories(path);
        parlix::testing::write_file(path / "x.json", "x");
        ::chmod((path / "x.json").c_str(), 0644);
      } else {
        parlix::testing::write_file(path, "x");
      }
      ::chmod(path.c_str(), folder ? 0755 : 0644);
    };
    make(inside);
    make(outside);
    std::filesystem::create_symlink(outside, link);
    // The entry inside is opened once, so its mode can be opened up again before every walk
    // wherever the swaps have moved it.
    const int entry = ::open(inside.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(entry, 0);
    // -1 stands for no inner file and skips the mode reset and the close below.
    const int entry_file = folder ? ::openat(entry, "x.json", O_RDONLY | O_CLOEXEC) : -1;

    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names in one atomic step, so neither is ever absent: `entry`
    // names the real entry at one moment and the link at the next.
    std::thread swapper([&] {
      while (!stop.load()) {
        ::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    });
    // Stays -1 while the outside is untouched; otherwise it holds the first walk that changed it,
    // which also ends the loop.
    int changed_at = -1;
    for (int walk = 0; walk < 20000 && changed_at < 0; ++walk) {
      ::fchmod(entry, folder ? 0755 : 0644);
      // Without the reset, an entry tightened earlier would already match its wanted mode, and
      // later walks would skip the very chmod the swaps race with.
      if (entry_file >= 0) ::fchmod(entry_file, 0644);
      tighten_private_tree(root);
      // A chmod that went through the link would leave 0600 on the file, or 0700 on the folder.
      if (parlix::testing::mode_of(outside) != (folder ? 0755 : 0644) ||
          (folder && parlix::testing::mode_of(outside / "x.json") != 0644)) {
        changed_at = walk;
      }
    }
    // The flag must be set before the join, or the thread would never end. The result is checked
    // only afterwards, as leaving the scope with a joinable thread terminates the process.
    stop = true;
    swapper.join();
    if (entry_file >= 0) ::close(entry_file);
    ::close(entry);
    EXPECT_EQ(changed_at, -1) << "the outside " << kind << " changed in walk " << changed_at;
  }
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
  // A folder named like the program passes an execute check, so only the regular-file test in
  // find_on_path rules it out.
  std::filesystem::create_directories(tmp / "folder" / "tool");
  const std::string root = tmp.path().string();
  // Empty, relative, missing, non-executable and folder entries are passed over.
  const std::string search = ":relative:" + root + "/missing:" + root + "/plain:" + root +
                             "/folder:" + root + "/first:" + root + "/second";
  // Both `first` and `second` qualify, so the order of the search path decides.
  EXPECT_EQ(find_on_path("tool", search), tmp / "first" / "tool");
  EXPECT_EQ(find_on_path("tool", root + "/plain:" + root + "/folder"), std::nullopt);
  EXPECT_EQ(find_on_path("tool", ""), std::nullopt);
}

}  // namespace paths_test
}  // namespace parlix::paths
