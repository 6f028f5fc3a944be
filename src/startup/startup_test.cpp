/*
 * Checks how the start-up code picks a language from the locale, maps the stored log level,
 * repairs a models directory and moves the older data directory into place. The file system tests
 * plant entries in a temporary directory, call the function once or twice and then look at which
 * names are left and what the files hold. Where two copies compete, different contents such as
 * "old" and "new" show which one survived. The locale test changes the environment of the process,
 * and its steps build on each other, so their order matters.
 */
#include "startup/startup.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::startup {
namespace startup_test {

namespace fs = std::filesystem;

// Creates the file or truncates an existing one; the parent directory must already exist. The
// default text serves checks that look only at whether the file is there.
void write_file(const fs::path& path, std::string_view text = "x") { std::ofstream(path) << text; }

TEST(OsLanguage, TakesTheFirstTwoCharactersOfTheLocaleName) {
  // "sr_RS@latin" is cut at the "@" to "sr_RS" and gives "sr". "x" runs out after one character
  // and falls back to "en". "Ru_RU" keeps its capital. In "ñu_XX" the first letter takes two
  // bytes, so three bytes are returned.
  const std::vector<std::pair<std::string, std::string>> cases{{"", "en"},
                                                               {"C", "en"},
                                                               {"POSIX", "en"},
                                                               {"C.UTF-8", "en"},
                                                               {"POSIX.UTF-8", "en"},
                                                               {"x", "en"},
                                                               {"ru_RU.UTF-8", "ru"},
                                                               {"de_CH", "de"},
                                                               {"en_US", "en"},
                                                               {"ru-RU", "ru"},
                                                               {"sr_RS@latin", "sr"},
                                                               {"Ru_RU", "Ru"},
                                                               {"ñu_XX", "ñu"}};
  for (const auto& [locale, language] : cases) {
    EXPECT_EQ(os_language(locale), language) << locale;
  }
}

TEST(OsLanguage, ReadsTheLocaleVariablesInOrder) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  // With all three variables unset, the empty locale falls back to "en". From here they are set
  // from the weakest to the strongest, so each new non-empty value takes over from the one before.
  EXPECT_EQ(get_os_locale(), "en");
  ::setenv("LANG", "de_DE.UTF-8", 1);
  EXPECT_EQ(get_os_locale(), "de");
  ::setenv("LC_MESSAGES", "ru_RU.UTF-8", 1);
  EXPECT_EQ(get_os_locale(), "ru");
  ::setenv("LC_ALL", "", 1);
  // The empty LC_ALL is passed over and LC_MESSAGES still decides.
  EXPECT_EQ(get_os_locale(), "ru");
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // The first non-empty variable decides even when it names the C locale; the search does not go
  // on to the Russian LC_MESSAGES.
  EXPECT_EQ(get_os_locale(), "en");
}

TEST(RuntimeLogLevel, IsTheStoredLevelPlusTwoSteps) {
  // Only Error is shifted, to Warn; the other three levels map to their namesakes.
  EXPECT_EQ(runtime_log_level(settings::LogLevel::Error), logging::Level::Warn);
  EXPECT_EQ(runtime_log_level(settings::LogLevel::Info), logging::Level::Info);
  EXPECT_EQ(runtime_log_level(settings::LogLevel::Debug), logging::Level::Debug);
  EXPECT_EQ(runtime_log_level(settings::LogLevel::Trace), logging::Level::Trace);
}

// What the recovery leaves of each planted entry.
struct RecoveryCase {
  // Shown with a failure through SCOPED_TRACE, as the rows share one loop and the line number
  // alone would not tell the row.
  std::string name;
  // Plants the entry (and what lies beside it) in `dir`.
  std::function<void(const fs::path& dir)> plant;
  // The names present afterwards, with "<name>:<content>" for files whose content matters.
  std::function<void(const fs::path& dir)> check;
};

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected text instead of throwing.
std::string content_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ModelRecovery, RestoresOrRemovesBackupsAndLeftovers) {
  const std::vector<RecoveryCase> cases{
      {"file backup restored",
       [](const fs::path& d) { write_file(d / ".m1.3.gguf.backup", "old"); },
       [](const fs::path& d) {
         // The id "m1" is taken from between the leading dot and the number. No "m1.gguf" exists,
         // so the backup is renamed and its old name disappears.
         EXPECT_EQ(content_of(d / "m1.gguf"), "old");
         EXPECT_FALSE(fs::exists(d / ".m1.3.gguf.backup"));
       }},
      {"file backup beside the model removed",
       [](const fs::path& d) {
         write_file(d / ".m1.3.gguf.backup", "old");
         write_file(d / "m1.gguf", "new");
       },
       [](const fs::path& d) {
         // "new" shows that the backup was dropped and not renamed over the installed model.
         EXPECT_EQ(content_of(d / "m1.gguf"), "new");
         EXPECT_FALSE(fs::exists(d / ".m1.3.gguf.backup"));
       }},
      {"file backup without digits restored",
       [](const fs::path& d) { write_file(d / ".m2..gguf.backup", "old"); },
       [](const fs::path& d) { EXPECT_EQ(content_of(d / "m2.gguf"), "old"); }},
      {"directory backup restored",
       [](const fs::path& d) {
         fs::create_directory(d / ".small-model.17.backup");
         write_file(d / ".small-model.17.backup" / "model.bin", "old");
       },
       [](const fs::path& d) {
         // The id keeps its hyphen, loses ".17", and the directory comes back with its contents.
         EXPECT_EQ(content_of(d / "small-model" / "model.bin"), "old");
         EXPECT_FALSE(fs::exists(d / ".small-model.17.backup"));
       }},
      {"directory backup beside the model removed",
       [](const fs::path& d) {
         fs::create_directory(d / ".small-model.17.backup");
         write_file(d / ".small-model.17.backup" / "model.bin", "old");
         fs::create_directory(d / "small-model");
         write_file(d / "small-model" / "model.bin", "new");
       },
       [](const fs::path& d) {
         // The backup directory is not empty, so dropping it needs a recursive removal.
         EXPECT_EQ(content_of(d / "small-model" / "model.bin"), "new");
         EXPECT_FALSE(fs::exists(d / ".small-model.17.backup"));
       }},
      // An id of ".." would name the parent directory.
      {"dot-dot id left alone", [](const fs::path& d) { fs::create_directory(d / ".....backup"); },
       [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d / ".....backup")); }},
      {"file named like a directory backup left alone",
       [](const fs::path& d) { write_file(d / ".m3.1.backup"); },
       [](const fs::path& d) {
         // The name lacks ".gguf.backup", the ending tried for files, and plain ".backup" is tried
         // for directories only.
         EXPECT_TRUE(fs::exists(d / ".m3.1.backup"));
         EXPECT_FALSE(fs::exists(d / "m3"));
       }},
      {"partial files deleted",
       [](const fs::path& d) {
         write_file(d / "a.tar.bz2.part");
         write_file(d / "b.tar.bz2.tmp");
         write_file(d / "c.gguf.part");
       },
       [](const fs::path& d) {
         EXPECT_FALSE(fs::exists(d / "a.tar.bz2.part"));
         EXPECT_FALSE(fs::exists(d / "b.tar.bz2.tmp"));
         EXPECT_FALSE(fs::exists(d / "c.gguf.part"));
       }},
      {"staging directory deleted, a staging-named file kept",
       [](const fs::path& d) {
         // The nested directory checks that a staging tree goes as a whole. The file beside it has
         // a matching name but the wrong type, and ".staging" is the shortest name that matches.
         fs::create_directories(d / ".abc.staging" / "inner");
         write_file(d / ".def.staging");
         fs::create_directory(d / ".staging");
       },
       [](const fs::path& d) {
         EXPECT_FALSE(fs::exists(d / ".abc.staging"));
         EXPECT_TRUE(fs::exists(d / ".def.staging"));
         EXPECT_FALSE(fs::exists(d / ".staging"));
       }},
      {"other entries left alone",
       [](const fs::path& d) {
         write_file(d / "m4.gguf");
         fs::create_directory(d / "m5");
       },
       [](const fs::path& d) {
         EXPECT_TRUE(fs::exists(d / "m4.gguf"));
         EXPECT_TRUE(fs::is_directory(d / "m5"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parlix::testing::TempDir dir;
    // Each row works in a directory of its own, because rows reuse names such as "m1.gguf" and
    // "small-model".
    c.plant(dir.path());
    recover_model_dir(dir.path());
    c.check(dir.path());
  }
}

// Links are never taken for what they point to, nor followed when deleting.
TEST(ModelRecovery, LeavesLinksAndWhatTheyPointToAlone) {
  // The link targets lie outside the scanned directory, so damage to them could come only from
  // following a link.
  parlix::testing::TempDir outside;
  fs::create_directory(outside / "precious");
  write_file(outside / "precious" / "keep.txt");
  write_file(outside / "file.gguf", "outside");
  parlix::testing::TempDir dir;
  // The four links carry names that would match, in turn, a directory backup, a staging directory,
  // a file backup and a partial file if they were of the right type.
  fs::create_directory_symlink(outside / "precious", dir / ".m1.2.backup");
  fs::create_directory_symlink(outside / "precious", dir / ".x.staging");
  fs::create_symlink(outside / "file.gguf", dir / ".m2.1.gguf.backup");
  fs::create_symlink(outside / "file.gguf", dir / "y.gguf.part");
  recover_model_dir(dir.path());
  for (const auto* name : {".m1.2.backup", ".x.staging", ".m2.1.gguf.backup", "y.gguf.part"}) {
    EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
  }
  // No model may appear under the restored names either, which a rename of the links would have
  // caused.
  EXPECT_FALSE(fs::exists(dir / "m1"));
  EXPECT_FALSE(fs::exists(dir / "m2.gguf"));
  EXPECT_TRUE(fs::exists(outside / "precious" / "keep.txt"));
  EXPECT_EQ(content_of(outside / "file.gguf"), "outside");
}

// The scan returns when the directory cannot be opened, and it must not create it.
TEST(ModelRecovery, AMissingDirectoryIsSkipped) {
  parlix::testing::TempDir dir;
  recover_model_dir(dir / "absent");
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(LegacyDataDir, IsMovedIntoPlaceOnlyWhenOursIsMissing) {
  parlix::testing::TempDir dir;
  fs::create_directory(dir / "com.corvella");
  write_file(dir / "com.corvella" / "settings.json", "{}");
  const auto moved = migrate_legacy_data_dir(dir / "com.parlix");
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->moved);
  EXPECT_EQ(moved->line, fmt::format("app data migrated: {} -> {}", (dir / "com.corvella").string(),
                                     (dir / "com.parlix").string()));
  // The contents came along, and the old name is gone because the move is a rename.
  EXPECT_EQ(content_of(dir / "com.parlix" / "settings.json"), "{}");
  EXPECT_FALSE(fs::exists(dir / "com.corvella"));

  // Second half: the older directory appears again while ours exists. The call must report
  // nothing, keep "{}" in our settings and leave the older directory in place.
  fs::create_directory(dir / "com.corvella");
  write_file(dir / "com.corvella" / "settings.json", "old");
  EXPECT_FALSE(migrate_legacy_data_dir(dir / "com.parlix").has_value());
  EXPECT_EQ(content_of(dir / "com.parlix" / "settings.json"), "{}");
  EXPECT_TRUE(fs::exists(dir / "com.corvella" / "settings.json"));
}

// Our directory is missing here as well, so the call gets past the first check and stops at the
// search for the older one, without creating ours.
TEST(LegacyDataDir, NothingHappensWithoutALegacyDirectory) {
  parlix::testing::TempDir dir;
  EXPECT_FALSE(migrate_legacy_data_dir(dir / "com.parlix").has_value());
  EXPECT_FALSE(fs::exists(dir / "com.parlix"));
}

}  // namespace startup_test
}  // namespace parlix::startup
