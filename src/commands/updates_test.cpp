// The update commands against a feed on 127.0.0.1 over TLS, with signing keys made at test time
// by libsodium and by the minisign program, and a program folder of their own to replace.
#include "commands/updates.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "commands/testing/recording_call.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/testing/minisign_signer.hpp"
#include "settings/settings.hpp"
#include "settings_store/settings_store.hpp"
#include "settings_store/store.hpp"
#include "support/log_capture.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::commands::updates {
namespace updates_test {

namespace fs = std::filesystem;
using parlix::testing::ObjectFault;
using parlix::testing::ObjectStoragePeer;
using parlix::testing::read_file;
using parlix::testing::write_file;
using shell::testing::base64;
using shell::testing::SigningKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One member of a test package.
struct Member {
  // Written into the archive exactly as given, so a test can use a name such as "../escaped" or
  // "/tmp/escaped".
  std::string name;
  // The content of a File or Program, the target of a Symlink or Hardlink, and unused for a
  // Folder.
  std::string data;
  // Program differs from File in its mode alone: 0755 against 0644.
  enum class Kind { File, Program, Folder, Symlink, Hardlink } kind = Kind::File;
};

// A gzip'd tar of the members, written with libarchive.
std::string make_package(const std::vector<Member>& members) {
  // The write callback appends to this string through a pointer, so it has to outlive the writer.
  // It is whole once archive_write_close has flushed the gzip filter and the tar's end, which is
  // why it is returned after that.
  std::string out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* target, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
        // Returning the full length tells libarchive that the block was taken whole; a negative
        // value would mean failure.
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& member : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, member.name.c_str());
    switch (member.kind) {
      case Member::Kind::File:
      case Member::Kind::Program:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, member.kind == Member::Kind::Program ? 0755 : 0644);
        // The tar header stands ahead of the content and carries its size, so the size must be set
        // before archive_write_header.
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.data.size()));
        break;
      case Member::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case Member::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, member.data.c_str());
        break;
      case Member::Kind::Hardlink:
        // In a tar, a hard link is a regular entry that names an earlier member as its target. It
        // has no content of its own, so no size is set.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_hardlink(entry, member.data.c_str());
        break;
    }
    archive_write_header(writer, entry);
    // For the other kinds `data` is a link target or nothing, and must not be written as content.
    if (member.kind == Member::Kind::File || member.kind == Member::Kind::Program) {
      archive_write_data(writer, member.data.data(), member.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// Both files differ from the 1.55.0 folder that the fixture lays out, so a comparison of contents
// tells a replaced folder from one left alone.
const std::vector<Member> kNewRelease = {
    {"parlix", "#!/bin/sh\necho 1.56.0\n", Member::Kind::Program},
    {"resources", "", Member::Kind::Folder},
    {"resources/notes.txt", "new notes", Member::Kind::File},
};

// The document is joined from its parts without escaping, so arguments must hold no quote or
// backslash. `extra` is either empty or a run of members ending in a comma, because "platforms"
// follows it directly.
std::string feed(
    std::string_view version, std::string_view url, std::string_view signature,
    std::string_view extra = R"("notes":"Fixes","pub_date":"2026-01-15T14:05:07.25+03:00",)") {
  return "{\"version\":\"" + std::string(version) + "\"," + std::string(extra) +
         "\"platforms\":{\"linux-x86_64\":{\"url\":\"" + std::string(url) + "\",\"signature\":\"" +
         std::string(signature) + "\"}}}";
}

// Every file below `root` with its content, folders as "/".
std::map<std::string, std::string> tree(const fs::path& root) {
  // A sorted map makes two trees comparable whatever order the file system lists them in. File
  // modes are not recorded, so a test that cares about the execute bit has to look at it
  // separately.
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return out;
}

// Gives each test its own temporary tree with a program folder of release 1.55.0, a feed server, a
// signing key and a data directory. The helpers turn the commands' answers into plain strings, so
// that success, "nothing to offer" and failure can be compared in one expectation.
class Updates : public ::testing::Test {
 protected:
  // The feed of the stable channel, which is the one asked for while no settings have been stored;
  // set_channel switches to another folder.
  static constexpr std::string_view kLatest = "/parlix-updates/stable/latest.json";
  static constexpr std::string_view kPackage = "/downloads/parlix-1.56.0.tar.gz";

  // The tests change context_.config and context_.package_info after app_ was built from context_,
  // and count on app_ seeing the change.
  Updates() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    auto& updater = context_.config.updater;
    // Holds no channel: the command adds "/stable/latest.json" or "/beta/latest.json" to it, which
    // has to give kLatest for the stable one.
    updater.feed_base = peer_.url("/parlix-updates");
    // Lets the TLS client accept the certificate of the local server.
    updater.ca_file = peer_.ca_file();
    updater.pubkey = key_.pubkey();
    // The installation replaces the folder around this path, so pointing it into the temporary
    // tree keeps the test binary's own folder out of play.
    updater.program = program_folder() / "parlix";
    fs::create_directories(program_folder() / "resources");
    // The text just marks the old release. The version sent to the feed is the one in
    // context_.package_info.
    write_file(program_folder() / "parlix", "#!/bin/sh\necho 1.55.0\n");
    fs::permissions(program_folder() / "parlix", fs::perms::owner_all);
    write_file(program_folder() / "resources" / "notes.txt", "old notes");
    // Taken after the last write above, since expect_untouched compares the folder with this
    // snapshot.
    old_tree_ = tree(program_folder());
  }

  // The folder has a parent of its own, with nothing else in it, so that a leftover beside it can
  // be noticed.
  fs::path program_folder() const { return tmp_.path() / "opt" / "parlix"; }
  // Follows from XDG_DATA_HOME, which the constructor points at "data" in the temporary tree.
  fs::path data_dir() const { return tmp_.path() / "data" / "com.parlix"; }

  // A failed ASSERT ends this helper alone; the calling test goes on after it.
  void set_channel(settings::UpdateChannel channel) {
    settings::Settings settings;
    settings.update_channel = channel;
    ASSERT_TRUE(store::ensure_models_dir(app_));
    ASSERT_TRUE(settings_store::write_settings_to_store(data_dir(), settings));
  }

  // The feed offers `version` with the package at kPackage, signed for it.
  void offer(std::string_view version, const std::string& package,
             std::optional<std::string> signature = std::nullopt) {
    peer_.put(std::string(kPackage), package);
    // By default the trusted comment names the offered version, as "timestamp:1", a tab and
    // "version:1.56.0". A signature passed in is used untouched, so a test can pair a good package
    // with a wrong signature.
    const std::string signed_for =
        signature ? *signature : key_.sign(package, "timestamp:1\tversion:" + std::string(version));
    // Putting to the same path again replaces the document, so a test can change or withdraw its
    // offer by a later put.
    peer_.put(std::string(kLatest), feed(version, peer_.url(kPackage), signed_for));
  }

  // Gives "ok null" when there is nothing to offer, "ok {...}" for an offer and "error ..." for a
  // failure.
  std::string check() {
    auto answer = check_for_app_update(app_);
    if (!answer) return "error " + answer.error();
    return "ok " + *json::dump_compact(*answer);
  }

  // `expected` stands for the version the window has shown. The command asks the feed again and
  // refuses when the two differ.
  std::string install(std::string_view expected = "1.56.0") {
    // The calls of one test share channel_, so its messages add up over several installations.
    auto answer = install_app_update(app_, std::string(expected), channel_);
    return answer ? "ok" : "error " + answer.error();
  }

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // The path includes the query, so tests that do not care about the install id compare just the
    // beginning.
    for (const auto& request : peer_.requests()) out.push_back(request.path);
    return out;
  }

  // The program folder as it was, and nothing else beside it.
  void expect_untouched() {
    EXPECT_EQ(tree(program_folder()), old_tree_);
    // The siblings are listed too, because comparing the folder alone would miss something left
    // one level up, such as a file unpacked from "../escaped".
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(program_folder().parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(beside, ElementsAre("parlix"));
  }

  // The order of these members matters: context_ is built from assets_, and app_ from context_ and
  // state_, so each stands after what it needs. Destruction runs the other way, so app_ goes first
  // among them and the temporary tree last.
  parlix::testing::TempDir tmp_;
  ObjectStoragePeer peer_;
  SigningKey key_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<testing::RecordingChannel> channel_ =
      std::make_shared<testing::RecordingChannel>(1);
  // The reference for expect_untouched. A test that installs successfully sets it anew before
  // calling that helper.
  std::map<std::string, std::string> old_tree_;
};

// ---- Feed -----------------------------------------------------------------------------------

TEST_F(Updates, OnlyANewerVersionIsOfferedWithItsFieldsInOrder) {
  struct Case {
    std::string document;
    std::string answer;
  };
  const std::string url = peer_.url(kPackage);
  // A pre-release sorts before its release, so 1.55.0-rc.1 is older than the running 1.55.0 while
  // 1.56.0-beta.1 is newer, and the build metadata in 1.55.0+b7 does not make it newer. The last
  // case is the flat form of the document: "name" in place of "version" with its leading "v"
  // dropped, and the address and signature at the top level.
  for (const auto& [document, answer] : {
           Case{feed("1.55.0", url, "c2ln"), "ok null"},
           Case{feed("1.54.9", url, "c2ln"), "ok null"},
           Case{feed("1.55.0-rc.1", url, "c2ln"), "ok null"},
           Case{feed("1.55.0+b7", url, "c2ln"), "ok null"},
           Case{feed("1.56.0", url, "c2ln"),
                R"(ok {"currentVersion":"1.55.0","version":"1.56.0",)"
                R"("date":"2026-01-15 14:05:07.25 +03:00:00","body":"Fixes"})"},
           Case{
               feed("1.56.0-beta.1", url, "c2ln", ""),
               R"(ok {"currentVersion":"1.55.0","version":"1.56.0-beta.1","date":null,"body":""})"},
           Case{R"({"name":"v1.55.1","pub_date":"2026-01-15T09:30:00Z","url":")" + url +
                    R"(","signature":"c2ln"})",
                R"(ok {"currentVersion":"1.55.0","version":"1.55.1",)"
                R"("date":"2026-01-15 9:30:00.0 +00:00:00","body":""})"},
       }) {
    peer_.put(std::string(kLatest), document);
    EXPECT_EQ(check(), answer) << document;
  }
  // Scripted answers are used one per request, in order. A 204 has no body to parse and counts as
  // "no update", not as a broken feed.
  peer_.script({ObjectFault().answering(204)});
  EXPECT_EQ(check(), "ok null");
}

TEST_F(Updates, AFailedOrBrokenFeedFailsTheCheck) {
  struct Case {
    // Without a fault the server hands out `document`; with one, the document is left empty
    // because the status alone decides.
    std::optional<ObjectFault> fault;
    std::string document;
    std::string answer;
  };
  const std::string url = peer_.url(kPackage);
  // Each expected text is a beginning, since details of the parser may follow it. A newer version
  // is not enough for an offer: a feed without linux-x86_64, or with a "pub_date" that cannot be
  // read, fails the whole check and is not answered as "no update" or with a null date.
  for (
      const auto& [fault, document, answer] : {
          Case{ObjectFault().answering(500), "",
               "update check: the feed answered 500 Internal Server Error"},
          Case{std::nullopt, "not json", "update check: feed document: "},
          Case{std::nullopt, R"({"notes":"x"})",
               "update check: feed document: missing field `version`"},
          Case{std::nullopt, R"({"version":"1.56"})",
               "update check: feed document: invalid version"},
          Case{
              std::nullopt,
              R"({"version":"1.56.0","platforms":{"darwin-aarch64":{"url":"https://x","signature":"s"}}})",
              "update check: the feed offers no package for linux-x86_64"},
          Case{std::nullopt, feed("1.56.0", url, "c2ln", R"("pub_date":"15.01.2026",)"),
               "update check: feed document: invalid `pub_date`"},
      }) {
    peer_.put(std::string(kLatest), document);
    // Scripted just for the case that has a fault, so the other requests get their document.
    if (fault) peer_.script({*fault});
    EXPECT_THAT(check(), StartsWith("error " + answer)) << document;
  }
}

TEST_F(Updates, AStalledFeedFailsAtTheRequestTimeOut) {
  // One second keeps the test short; the server below does not answer until it is released.
  context_.config.updater.request_timeout = std::chrono::seconds(1);
  peer_.put(std::string(kLatest), feed("1.56.0", peer_.url(kPackage), "c2ln"));
  peer_.script({ObjectFault().stalling()});
  EXPECT_THAT(check(), StartsWith("error update check: feed request: "));
  // Released after the check has already failed, so it was the time-out and not a late answer that
  // ended the request.
  peer_.release();
}

TEST_F(Updates, TheChannelPicksTheFolderAndTheQueryCarriesIdAndVersionWithTheNoCacheHeaders) {
  set_channel(settings::UpdateChannel::Beta);
  // The document is put in the beta folder alone, so "ok null" can come from that folder and no
  // other.
  peer_.put("/parlix-updates/beta/latest.json", feed("1.55.0", peer_.url(kPackage), "c2ln"));
  EXPECT_EQ(check(), "ok null");
  // The data tree had no id before, so the check itself made this file. The same value has to
  // appear in the query.
  const std::string id = read_file(data_dir() / "install_id");
  ASSERT_EQ(id.size(), 32u);
  const auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/parlix-updates/beta/latest.json?i=" + id + "&v=1.55.0");
  std::vector<std::string> no_cache;
  // Filtered in the order sent, so the expectation below covers the values, the order and that
  // none of the three is sent twice.
  for (const auto& [name, value] : requests[0].headers_in_order) {
    if (name == "Cache-Control" || name == "Pragma" || name == "Expires") {
      no_cache.push_back(name + ": " + value);
    }
  }
  EXPECT_THAT(no_cache, ElementsAre("Cache-Control: no-cache, no-store, must-revalidate",
                                    "Pragma: no-cache", "Expires: 0"));
}

TEST_F(Updates, BuildMetadataOfTheRunningVersionIsPercentEncoded) {
  // A bare "+" in a query is commonly read as a space, so it has to travel as "%2B": "1.55.0+b7"
  // becomes "1.55.0%2Bb7".
  context_.package_info.version = *app_context::parse_semver("1.55.0+b7");
  peer_.put(std::string(kLatest), feed("1.55.0", peer_.url(kPackage), "c2ln"));
  EXPECT_EQ(check(), "ok null");
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_THAT(peer_.requests()[0].path, ::testing::EndsWith("&v=1.55.0%2Bb7"));
}

// ---- Install id -------------------------------------------------------------------------------

TEST_F(Updates, OnlyAWellFormedInstallIdIsKeptAnyOtherIsReplaced) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  struct Case {
    // No value means that there is no file at all, as opposed to an empty one.
    std::optional<std::string> stored;
    bool kept;
  };
  // Refused are a missing, empty, blank or short id, upper-case digits, and 32 good characters
  // followed by "&x=1", which would otherwise bring a second parameter into the query. White space
  // around a good id does not spoil it.
  for (const auto& [stored, kept] : {
           Case{std::nullopt, false},
           Case{"", false},
           Case{" \t\n", false},
           Case{"  a1b2\n", false},
           Case{"0123456789ABCDEF0123456789ABCDEF", false},
           Case{"0123456789abcdef0123456789abcdef&x=1", false},
           Case{good, true},
           Case{"  " + good + "\n", true},
       }) {
    fs::create_directories(data_dir());
    // Removes the id made in the round before; otherwise the case without a file would find one.
    fs::remove(data_dir() / "install_id");
    if (stored) write_file(data_dir() / "install_id", *stored);
    const auto id = install_id(app_);
    ASSERT_TRUE(id) << stored.value_or("(none)");
    const std::string file = read_file(data_dir() / "install_id");
    if (kept) {
      EXPECT_EQ(*id, good);
      // A kept id is not written back: the padded case still has its two spaces and line end in
      // the file, while the returned id has neither.
      EXPECT_EQ(file, *stored);
    } else {
      EXPECT_EQ(id->size(), 32u);
      EXPECT_TRUE(std::all_of(id->begin(), id->end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) << *id;
      // A new id is stored bare, without a line end, so the file equals the returned value.
      EXPECT_EQ(file, *id);
      EXPECT_NE(*id, good);
    }
  }
}

// Many first callers of a fresh data tree at once: one id is made, every caller gets it, the
// file holds it, and a later caller reads it back from the file.
TEST_F(Updates, ManyFirstCallersAtOnceAllGetTheOneIdTheFileHolds) {
  parlix::testing::LogCapture log("parlix_lib");
  constexpr int kCallers = 16;
  // A race may stay hidden in a single run, so it is tried ten times, each time from a data tree
  // that has been removed.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(tmp_.path() / "data");
    // Holds the threads back until the sixteenth has arrived, so that their calls overlap as far
    // as possible.
    std::latch start(kCallers);
    // Sized beforehand and not resized while the threads run. Each thread writes the element of
    // its own index, so no lock is needed.
    std::vector<std::optional<std::string>> ids(kCallers);
    {
      // The jthreads are joined when this inner block ends, which makes it correct to read `ids`
      // right after it.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        // The index is captured by value, because the loop goes on changing `i` while the thread
        // runs.
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          ids[i] = install_id(app_);
        });
      }
    }
    // An empty answer counts as a value of its own, so a single failed caller among good ones
    // gives a size of 2. If all of them failed, the size would still be 1, which is why ids[0] is
    // checked next.
    const std::set<std::optional<std::string>> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 1u) << ::testing::PrintToString(distinct);
    ASSERT_TRUE(ids[0]);
    EXPECT_EQ(ids[0]->size(), 32u);
    EXPECT_EQ(read_file(data_dir() / "install_id"), *ids[0]);
    EXPECT_EQ(install_id(app_), ids[0]);
  }
  // front() is evaluated just when the expectation fails, which means that the list has an
  // element.
  EXPECT_TRUE(log.warnings().empty()) << log.warnings().front();
}

TEST_F(Updates, AnIdThatCannotBeStoredLeavesItOutAndWarnsOnEveryCall) {
  // A folder in the file's place: the id can be neither read nor written (also for root).
  fs::create_directories(data_dir() / "install_id" / "occupied");
  peer_.put(std::string(kLatest), feed("1.55.0", peer_.url(kPackage), "c2ln"));
  parlix::testing::LogCapture log("parlix_lib::commands::updates");
  EXPECT_EQ(check(), "ok null");
  EXPECT_EQ(check(), "ok null");
  // The checks still succeed; the query then begins at "v" with no "i" parameter before it.
  EXPECT_THAT(paths(),
              ElementsAre(std::string(kLatest) + "?v=1.55.0", std::string(kLatest) + "?v=1.55.0"));
  // Two checks give two warnings, so a failed write is not remembered: the next call tries again.
  EXPECT_EQ(log.count("install id write: "), 2u);
}

TEST(UpdateDate, KeepsTheOffsetAndWritesTheFractionWithoutTrailingZeros) {
  struct Case {
    std::string_view feed;
    // No value means that the date is refused.
    std::optional<std::string_view> text;
  };
  // Whole seconds are still written with ".0", and a fraction is cut to nine digits, so
  // ".123456789123" becomes ".123456789". The hour has no leading zero: 09:30 is written "9:30". A
  // space for the "T" and a lower-case "z" are accepted, while a missing offset, a bare point,
  // month 13, 29 February 2025 and trailing text are refused.
  for (const auto& [feed_date, text] : {
           Case{"2026-01-15T09:30:00Z", "2026-01-15 9:30:00.0 +00:00:00"},
           Case{"2026-01-15T14:05:07.25+03:00", "2026-01-15 14:05:07.25 +03:00:00"},
           Case{"2026-01-15T23:59:59.5-05:30", "2026-01-15 23:59:59.5 -05:30:00"},
           Case{"2024-02-29T00:00:00.123456789123+00:00", "2024-02-29 0:00:00.123456789 +00:00:00"},
           Case{"2026-01-15 09:30:00z", "2026-01-15 9:30:00.0 +00:00:00"},
           Case{"2025-02-29T00:00:00Z", std::nullopt},
           Case{"2026-01-15T09:30:00", std::nullopt},
           Case{"2026-01-15T09:30:00.Z", std::nullopt},
           Case{"2026-13-15T09:30:00Z", std::nullopt},
           Case{"2026-01-15T09:30:00Z trailing", std::nullopt},
       }) {
    const auto parsed = shell::parse_feed_date(feed_date);
    ASSERT_EQ(parsed.has_value(), text.has_value()) << feed_date;
    if (parsed) {
      EXPECT_EQ(format_update_date(*parsed), *text) << feed_date;
    }
  }
  // Set by hand to reach the signs; the other fields keep their defaults and give 01-01 0:00:00.0.
  // An offset of -30 seconds has zero hours and zero minutes, so the minus cannot come from
  // printing the hours and has to be written on its own: "-00:00:30". The year keeps four digits
  // after its sign.
  shell::FeedDate negative;
  negative.year = -44;
  negative.offset_seconds = -30;
  EXPECT_EQ(format_update_date(negative), "-0044-01-01 0:00:00.0 -00:00:30");
}

// ---- Installation -------------------------------------------------------------------------------

TEST_F(Updates, AGoodPackageReportsEachChunkAndReplacesTheProgramFolder) {
  const std::string package = make_package(kNewRelease);
  offer("1.56.0", package);
  EXPECT_EQ(install(), "ok");
  const auto texts = channel_->sent_texts();
  // At least one message each for starting, downloading and installing.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), R"({"phase":"starting","downloadedBytes":0,"contentLength":null})");
  const std::string length = std::to_string(package.size());
  EXPECT_EQ(texts.back(), R"({"phase":"installing","downloadedBytes":)" + length +
                              R"(,"contentLength":)" + length + "}");
  std::uint64_t previous = 0;
  // Leaves out the first and the last message, which belong to other phases. Writing `i + 1 <
  // size` avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    const auto message = nlohmann::json::parse(texts[i]);
    EXPECT_EQ(message["phase"], "downloading");
    // The count is a running total, not the size of one chunk, so it must not fall.
    EXPECT_GE(message["downloadedBytes"].get<std::uint64_t>(), previous);
    previous = message["downloadedBytes"].get<std::uint64_t>();
    EXPECT_EQ(message["contentLength"], package.size());
  }
  // The last downloading message has to account for the whole package.
  EXPECT_EQ(previous, package.size());
  EXPECT_EQ(tree(program_folder()),
            (std::map<std::string, std::string>{{"parlix", "#!/bin/sh\necho 1.56.0\n"},
                                                {"resources", "/"},
                                                {"resources/notes.txt", "new notes"}}));
  // tree() holds no modes, so the execute bit from the package's 0755 is checked here; without it
  // the new release could not be started.
  EXPECT_EQ(fs::status(program_folder() / "parlix").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The new folder becomes the reference, so the call below now checks that no working folder or
  // old copy stays beside it.
  old_tree_ = tree(program_folder());
  expect_untouched();
}

TEST_F(Updates, APackageThatFailsAnyCheckLeavesTheFolderUntouched) {
  const std::string package = make_package(kNewRelease);
  // A valid key whose public half is not in the configuration.
  const SigningKey other;
  struct Case {
    std::string name;
    std::string served;
    std::string signature;
    // The first entry applies to the feed request and the second to the package, so a fault for
    // the package comes after a plain ObjectFault().
    std::vector<ObjectFault> faults;
    std::string error;
  };
  const std::string signed_good = key_.sign(package, "version:1.56.0");
  std::string changed = package;
  // Flips one bit after signing. The length stays the same, so the size cannot give the change
  // away and the signature has to.
  changed[changed.size() / 2] ^= 0x01;
  // These packages are signed correctly with the configured key. They pass the signature checks
  // and have to be stopped by their entries.
  const auto evil = [&](std::vector<Member> members) {
    const std::string bytes = make_package(members);
    return std::pair{bytes, key_.sign(bytes, "version:1.56.0")};
  };
  const auto [dotdot, dotdot_signature] =
      evil({{"parlix", "x", Member::Kind::Program}, {"../escaped", "x", Member::Kind::File}});
  const auto [absolute, absolute_signature] =
      evil({{"parlix", "x", Member::Kind::Program}, {"/tmp/escaped", "x", Member::Kind::File}});
  const auto [symlink, symlink_signature] =
      evil({{"parlix", "x", Member::Kind::Program}, {"lib", "/etc", Member::Kind::Symlink}});
  const auto [hardlink, hardlink_signature] =
      evil({{"parlix", "x", Member::Kind::Program}, {"lib", "parlix", Member::Kind::Hardlink}});
  const auto [no_program, no_program_signature] = evil({{"other", "x", Member::Kind::Program}});
  // An older release's valid signature whose trusted comment was edited to the offered version.
  const std::string relabelled = [&] {
    // The package's own signature stays valid here. minisign signs the trusted comment separately,
    // together with that signature, and it is this second check that has to fail.
    const std::string encoded = key_.sign(package, "version:1.55.9");
    // Decoded base64 is shorter than its text, so a buffer of the encoded size is large enough; it
    // is cut to the real length afterwards.
    std::string file(encoded.size(), '\0');
    std::size_t length = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), encoded.data(),
                      encoded.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
    file.resize(length);
    // Both texts are 14 characters long, so the remaining bytes of the file keep their places.
    file.replace(file.find("version:1.55.9"), 14, "version:1.56.0");
    return base64(file);
  }();
  for (const auto& [name, served, signature, faults, error] : {
           Case{"another key",
                package,
                other.sign(package, "version:1.56.0"),
                {},
                "the package was signed with another key"},
           Case{"a changed byte", changed, signed_good, {}, "the package signature does not match"},
           Case{"another version",
                package,
                key_.sign(package, "version:1.55.9"),
                {},
                "the signature is not for version 1.56.0"},
           Case{"a relabelled comment",
                package,
                relabelled,
                {},
                "the signature's trusted comment does not match"},
           Case{"a longer version",
                package,
                key_.sign(package, "version:1.56.0.1"),
                {},
                "the signature is not for version 1.56.0"},
           Case{"the legacy form",
                package,
                key_.sign(package, "version:1.56.0", "Ed"),
                {},
                "the signature is not of the prehashed minisign form"},
           Case{"a cut body",
                package,
                signed_good,
                {ObjectFault(), ObjectFault().dropping_after(100)},
                "package download: "},
           Case{"more than announced",
                package,
                signed_good,
                {ObjectFault(), ObjectFault().in_chunks().with_extra("trailing")},
                "the package sent more than the " + std::to_string(package.size()) +
                    " bytes it announced"},
           Case{"announced too much",
                package,
                signed_good,
                {ObjectFault(), ObjectFault().without_content_length().with_header(
                                    "Content-Length", std::to_string(package.size() + 10))},
                "package download: "},
           Case{"a parent entry",
                dotdot,
                dotdot_signature,
                {},
                "package entry \"../escaped\" leaves the folder"},
           Case{"an absolute entry",
                absolute,
                absolute_signature,
                {},
                "package entry \"/tmp/escaped\" leaves the folder"},
           Case{"a symlink", symlink, symlink_signature, {}, "package entry \"lib\" is a link"},
           Case{"a hard link", hardlink, hardlink_signature, {}, "package entry \"lib\" is a link"},
           Case{"no program",
                no_program,
                no_program_signature,
                {},
                "the package holds no program parlix"},
       }) {
    SCOPED_TRACE(name);
    offer("1.56.0", served, signature);
    // An empty list leaves both requests without a fault.
    peer_.script(faults);
    EXPECT_THAT(install(), StartsWith("error update install: " + error));
    expect_untouched();
    // An absolute entry would land outside the temporary tree, where expect_untouched does not
    // look.
    EXPECT_FALSE(fs::exists("/tmp/escaped"));
  }
}

TEST_F(Updates, APackageOverTheCapIsRefusedBeforeItsBodyOrAsItGrows) {
  const std::string package = make_package(kNewRelease);
  // One byte below the package's size, so the test sits right at the limit.
  context_.config.updater.max_package_bytes = package.size() - 1;
  offer("1.56.0", package);
  EXPECT_EQ(install(), "error update install: the package announces " +
                           std::to_string(package.size()) + " bytes, more than the limit of " +
                           std::to_string(package.size() - 1));
  // Just "starting" was sent: the announced length is enough to refuse the package before a chunk
  // is reported.
  EXPECT_EQ(channel_->sent_texts().size(), 1u);
  // With no length announced, the limit can be applied only by counting the bytes as they arrive.
  peer_.script({ObjectFault(), ObjectFault().without_content_length()});
  EXPECT_EQ(install(), "error update install: the package grew past the limit of " +
                           std::to_string(package.size() - 1) + " bytes");
  expect_untouched();
}

TEST_F(Updates, APackageThatFallsSilentFailsAtTheStallLimit) {
  context_.config.updater.stall_timeout = std::chrono::seconds(1);
  offer("1.56.0", make_package(kNewRelease));
  // The feed is answered normally; the package stops after 100 bytes with its connection still
  // open, so no end of the body tells the client to give up.
  peer_.script({ObjectFault(), ObjectFault().stalling_after(100)});
  EXPECT_THAT(install(), StartsWith("error update install: package download: "));
  // Comes after the failure, so the stall limit ended the download and not the server.
  peer_.release();
  expect_untouched();
}

TEST_F(Updates, AnEmptyPackageGoesFromStartingToInstallingAndIsRefused) {
  // offer() signs the empty bytes like any other package, so the feed document is complete and the
  // download itself succeeds.
  offer("1.56.0", "");
  EXPECT_THAT(install(), StartsWith("error update install: "));
  EXPECT_THAT(channel_->sent_texts(),
              ElementsAre(R"({"phase":"starting","downloadedBytes":0,"contentLength":null})",
                          // The length is kept per chunk, and no chunk came.
                          R"({"phase":"installing","downloadedBytes":0,"contentLength":null})"));
  expect_untouched();
}

TEST_F(Updates, AMissingPackageNamesTheStatusBetweenBackquotes) {
  offer("1.56.0", make_package(kNewRelease));
  // Replaces the feed with one whose package address was not put on the server, which answers 404.
  // The signature over other bytes does not matter, as the download fails before it could be used.
  peer_.put(std::string(kLatest), feed("1.56.0", peer_.url("/downloads/missing.tar.gz"),
                                       key_.sign("x", "version:1.56.0")));
  EXPECT_EQ(install(),
            "error update install: `Download request failed with status: 404 Not Found`");
  EXPECT_THAT(channel_->sent_texts(),
              ElementsAre(R"({"phase":"starting","downloadedBytes":0,"contentLength":null})"));
  expect_untouched();
}

TEST_F(Updates, AChangedOrWithdrawnOfferIsRefusedWithoutAMessage) {
  // The window asked for 1.56.0 while the feed has moved on to 1.56.1. Installing that silently
  // would give the user a version they were not shown.
  offer("1.56.1", make_package(kNewRelease));
  EXPECT_EQ(install("1.56.0"),
            "error Update changed from 1.56.0 to 1.56.1; check again before installing.");
  peer_.put(std::string(kLatest), feed("1.55.0", peer_.url(kPackage), "c2ln"));
  EXPECT_EQ(install("1.56.0"), "error No update is currently available.");
  peer_.script({ObjectFault().answering(500)});
  EXPECT_THAT(install("1.56.0"),
              StartsWith("error update check before install: the feed answered 500"));
  // "starting" is sent once the offer has been confirmed, so none of these three refusals reaches
  // the window as progress.
  EXPECT_TRUE(channel_->sent_texts().empty());
  // Every request went to the feed; the package was not fetched.
  for (const auto& path : paths()) EXPECT_THAT(path, StartsWith(std::string(kLatest)));
  expect_untouched();
}

TEST_F(Updates, WithoutAContentLengthEveryMessageCarriesNull) {
  const std::string package = make_package(kNewRelease);
  offer("1.56.0", package);
  peer_.script({ObjectFault(), ObjectFault().without_content_length()});
  EXPECT_EQ(install(), "ok");
  const auto texts = channel_->sent_texts();
  ASSERT_GE(texts.size(), 3u);
  // The last message carries null as well, although the full size is known by then: the length is
  // what the server announced, not what was counted.
  for (const auto& text : texts) EXPECT_THAT(text, ::testing::EndsWith(R"("contentLength":null})"));
  EXPECT_EQ(texts.back(), R"({"phase":"installing","downloadedBytes":)" +
                              std::to_string(package.size()) + R"(,"contentLength":null})");
}

TEST_F(Updates, AClosedWindowOnlyLogsAndTheInstallationGoesOn) {
  offer("1.56.0", make_package(kNewRelease));
  // Makes the channel behave like that of a window that has been closed.
  channel_->gone = true;
  parlix::testing::LogCapture log("parlix_lib::commands::updates");
  EXPECT_EQ(install(), "ok");
  // One line for each undelivered message: starting, at least one chunk, and installing.
  EXPECT_GE(log.count("update progress receiver disconnected: "), 3u);
  EXPECT_EQ(read_file(program_folder() / "resources" / "notes.txt"), "new notes");
}

TEST_F(Updates, ASecondInstallationIsRefusedWhileOneRuns) {
  offer("1.56.0", make_package(kNewRelease));
  // Keeps the first installation in the middle of its download until release() is called.
  peer_.script({ObjectFault(), ObjectFault().stalling_after(100)});
  std::string first;
  std::thread running([&] { first = install(); });
  // The second request is the package's, so the first installation is known to be past its feed
  // check and downloading when the next one begins.
  ASSERT_TRUE(peer_.wait_for_requests(2, std::chrono::seconds(60)));
  // A channel of its own shows that the refused call sent nothing; on the shared one its messages
  // would mix with those of the first.
  const auto other = std::make_shared<testing::RecordingChannel>(2);
  const auto second = install_app_update(app_, "1.56.0", other);
  // The download is released and the thread joined before the answer is asserted, because a fatal
  // assertion returns from the test and a std::thread must not be destroyed while joinable.
  // `first` is also safe to read just after the join.
  peer_.release();
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "update install: another update is being installed");
  EXPECT_TRUE(other->sent_texts().empty());
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(read_file(program_folder() / "resources" / "notes.txt"), "new notes");
}

TEST_F(Updates, ADevelopmentBuildIsRefusedBeforeAnyDownloadAndStaysAlive) {
  // Nothing is created at this path, unlike the program folder that the fixture lays out.
  context_.config.updater.program = tmp_.path() / "build" / "parlix";
  offer("1.56.0", make_package(kNewRelease));
  EXPECT_THAT(install(), StartsWith("error update install: "));
  EXPECT_TRUE(channel_->sent_texts().empty());
  for (const auto& path : paths()) EXPECT_THAT(path, StartsWith(std::string(kLatest)));
  // The comparison holds for an answer that has a value and is false; an error would fail it as
  // well.
  EXPECT_EQ(relaunch_after_update(app_), false);
}

// A program the package manager installed: the offer shows as usual, and its installation is
// refused before any download with the code by which the window sends the user to the package
// manager. The tests run as root, who may write into a read-only folder: the prefix tells, not
// the folder's mode.
TEST_F(Updates, AProgramOfThePackageManagerIsOfferedButUpdatedThroughIt) {
  offer("1.56.0", make_package(kNewRelease));
  const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(program_folder(), writable, fs::perm_options::remove);
  // A second spelling of the same folder: the program is configured below "opt", while the second
  // prefix names it through the link "system". The two match only once links are resolved.
  fs::create_directory_symlink(tmp_.path() / "opt", tmp_.path() / "system");
  for (const fs::path& prefix : {tmp_.path() / "opt", tmp_.path() / "system"}) {
    SCOPED_TRACE(prefix.string());
    // The first prefix does not hold the program, so the search has to go on to the second.
    context_.config.updater.package_manager_prefixes = {"/usr/lib", prefix};
    EXPECT_THAT(check(), StartsWith(R"(ok {"currentVersion":"1.55.0","version":"1.56.0",)"));
    const auto answer = install_app_update(app_, "1.56.0", channel_);
    ASSERT_FALSE(answer);
    // Parsing without exceptions turns a plain error text into a discarded value, which fails the
    // next assertion with the text shown.
    const auto error = nlohmann::json::parse(answer.error(), nullptr, false);
    ASSERT_TRUE(error.is_object()) << answer.error();
    EXPECT_EQ(error["code"], "update.package_managed");
    EXPECT_THAT(error["fallback"].get<std::string>(), HasSubstr("package manager"));
    EXPECT_TRUE(channel_->sent_texts().empty());
    for (const auto& path : paths()) EXPECT_THAT(path, StartsWith(std::string(kLatest)));
    expect_untouched();
  }

  // A prefix whose name only begins like the folder's is another folder.
  context_.config.updater.package_manager_prefixes = {tmp_.path() / "op"};
  // Gives the owner back the write permission removed above. "op" is the beginning of the name
  // "opt" but not a folder on the program's path, so prefixes have to be compared by whole path
  // components and this installation goes through.
  fs::permissions(program_folder(), fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(read_file(program_folder() / "resources" / "notes.txt"), "new notes");
}

// The signer of the release process: Debian's minisign program, prehashing by default.
TEST_F(Updates, APackageSignedWithTheMinisignProgramInstalls) {
  const fs::path keys = tmp_.path() / "keys";
  fs::create_directories(keys);
  const std::string package = make_package(kNewRelease);
  write_file(keys / "package.tar.gz", package);
  // Gives the status of the shell command, 0 when it succeeded.
  const auto run = [](const std::string& command) { return std::system(command.c_str()); };
  // -W makes a key without a password, so the program does not stop to ask for one.
  ASSERT_EQ(run("minisign -G -W -p " + (keys / "key.pub").string() + " -s " +
                (keys / "key.sec").string() + " >/dev/null 2>&1"),
            0);
  // Without -x the signature goes beside the package as "package.tar.gz.minisig"; -t sets the
  // trusted comment that has to name the version.
  ASSERT_EQ(run("minisign -S -s " + (keys / "key.sec").string() + " -t 'version:1.56.0' -m " +
                (keys / "package.tar.gz").string() + " >/dev/null 2>&1"),
            0);
  // -l signs the file itself instead of its hash, and -x gives this signature a name of its own so
  // that it does not replace the one made before.
  ASSERT_EQ(run("minisign -S -l -s " + (keys / "key.sec").string() + " -x " +
                (keys / "legacy.minisig").string() + " -t 'version:1.56.0' -m " +
                (keys / "package.tar.gz").string() + " >/dev/null 2>&1"),
            0);
  // The configuration holds the whole key file in base64, comment line included. This takes the
  // place of the fixture's key, so key_ signatures no longer count in this test.
  context_.config.updater.pubkey = base64(read_file(keys / "key.pub"));
  // The legacy signature is tried first, while the folder still holds the old release, so that a
  // wrongly accepted one would show.
  offer("1.56.0", package, base64(read_file(keys / "legacy.minisig")));
  EXPECT_EQ(install(), "error update install: the signature is not of the prehashed minisign form");
  expect_untouched();
  offer("1.56.0", package, base64(read_file(keys / "package.tar.gz.minisig")));
  EXPECT_EQ(install(), "ok");
  EXPECT_EQ(read_file(program_folder() / "parlix"), "#!/bin/sh\necho 1.56.0\n");
}

// ---- Changelog --------------------------------------------------------------------------------

TEST_F(Updates, TheChangelogIsAnsweredInDocumentOrderOrRefusedWhole) {
  struct Case {
    std::string document;
    std::string answer;
  };
  // Entries keep the order of the document and are not sorted by version. "date" may be missing
  // and becomes null, "notes" may not. In the array form the outer array is the document with its
  // one field, and an entry is [version, date, notes]. A repeated field, text after the document
  // or a single bad entry refuses the whole list.
  for (const auto& [document, answer] : {
           Case{R"({"versions":[]})", "ok []"},
           Case{R"({"versions":[{"version":"1.54.0","notes":"a","date":"2026-01-01"},)"
                R"({"version":"1.56.0","date":null,"notes":"b","extra":1},)"
                R"({"notes":"c","version":"1.55.0"}],"other":{"x":[1]}})",
                R"(ok [{"version":"1.54.0","date":"2026-01-01","notes":"a"},)"
                R"({"version":"1.56.0","date":null,"notes":"b"},)"
                R"({"version":"1.55.0","date":null,"notes":"c"}])"},
           Case{R"([[["1.56.0",null,"n"]]])",
                R"(ok [{"version":"1.56.0","date":null,"notes":"n"}])"},
           Case{R"({"versions":[{"version":"1.56.0"}]})",
                "error changelog body: missing field `notes`"},
           Case{R"({"other":1})", "error changelog body: missing field `versions`"},
           Case{R"({"versions":[],"versions":[]})",
                "error changelog body: duplicate field `versions`"},
           Case{R"({"versions":[{"version":"1","version":"2","notes":""}]})",
                "error changelog body: duplicate field `version`"},
           Case{R"({"versions":[]} {})", "error changelog body: "},
           Case{R"("text")",
                "error changelog body: invalid type: string \"text\", expected struct "
                "ChangelogDocument"},
           Case{R"({"versions":[5]})",
                "error changelog body: invalid type: integer `5`, expected struct "
                "UpdateChangelogEntry"},
           Case{R"([])",
                "error changelog body: invalid length 0, expected struct ChangelogDocument with 1 "
                "element"},
           Case{R"({"versions":[["1.56.0"]]})",
                "error changelog body: invalid length 1, expected struct UpdateChangelogEntry with "
                "3 elements"},
       }) {
    peer_.put("/parlix-updates/stable/changelog.json", document);
    auto got = get_update_changelog(app_);
    const std::string shown = got ? "ok " + *json::dump_compact(*got) : "error " + got.error();
    // Compared by its beginning, since the parser may add where it stopped.
    EXPECT_THAT(shown, StartsWith(answer)) << document;
  }
}

TEST_F(Updates, TheBetaChangelogIsAskedInItsFolderAndAMissingOneIsAResponseError) {
  set_channel(settings::UpdateChannel::Beta);
  // Nothing was put in the beta folder, so the server has no such document. The error speaks of
  // the response and not of the body, which was not parsed.
  const auto missing = get_update_changelog(app_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("changelog response: "));
  // Equal to the whole path, so the changelog request carries neither the install id nor the
  // version.
  EXPECT_EQ(paths().back(), "/parlix-updates/beta/changelog.json");
}

}  // namespace updates_test
}  // namespace parlix::commands::updates
