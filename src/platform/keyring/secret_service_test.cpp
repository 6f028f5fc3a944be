/*
 * Drives SecretServiceKeyring through its public calls and checks stored values, error texts and
 * log output. The fixture gives each test its own Secret Service session, which a test can lock,
 * stop, restart or query directly, so results are also seen from outside the class. The later
 * tests do without the fixture: one starts a session with no default keyring, one points the
 * process at a bus that cannot be reached, and one passes names that must be refused. Environment
 * changes made by BusAddress affect the whole process and last only as long as the object.
 */
#include "platform/keyring/secret_service.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"

namespace parlix::keyring {
namespace secret_service_test {

using parlix::testing::SecretServiceSession;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Both values are also spelled out in the search arguments and in the expected label of the label
// test, so a change here must be made there too.
constexpr std::string_view kService = "com.parlix.providers";
constexpr std::string_view kAccount = "config";

class SecretServiceKeyringTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // session that failed to start.
  void SetUp() override { ASSERT_TRUE(session_.ok()) << session_.error(); }

  // Reads that must succeed. A missing item gives an empty string, while a failed read is reported
  // here and returns "<error>", so the caller's comparison fails as well. The streamed error() is
  // evaluated only when the expectation fails, that is, when there is an error to read.
  std::string read(std::string_view service = kService, std::string_view account = kAccount) {
    auto value = keyring_.get_password(service, account);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value.value_or("<error>");
  }

  // Declared before the keyring, so the session is built first and torn down last.
  SecretServiceSession session_;
  SecretServiceKeyring keyring_;
};

TEST_F(SecretServiceKeyringTest, StoresReplacesAndDeletesAnItem) {
  ASSERT_TRUE(keyring_.set_password(kService, kAccount, R"({"providers":[]})"));
  EXPECT_EQ(read(), R"({"providers":[]})");

  ASSERT_TRUE(keyring_.set_password(kService, kAccount, "second"));
  EXPECT_EQ(read(), "second");

  ASSERT_TRUE(keyring_.delete_password(kService, kAccount));
  EXPECT_EQ(read(), "");
}

// Absence is a normal result: the read succeeds with an empty string, and the delete succeeds
// although nothing is there to remove.
TEST_F(SecretServiceKeyringTest, MissingItemReadsEmptyAndDeletesWithoutError) {
  EXPECT_EQ(read(), "");
  auto deleted = keyring_.delete_password(kService, kAccount);
  EXPECT_TRUE(deleted.has_value()) << deleted.error();
}

// The second and third items each share one half of their key with the first. Deleting the first
// must leave both, which would fail if matching used only the service or only the account.
TEST_F(SecretServiceKeyringTest, KeepsEachServiceAndAccountApart) {
  ASSERT_TRUE(keyring_.set_password(kService, "a", "one"));
  ASSERT_TRUE(keyring_.set_password(kService, "b", "two"));
  ASSERT_TRUE(keyring_.set_password("com.parlix.other", "a", "three"));

  EXPECT_EQ(read(kService, "a"), "one");
  EXPECT_EQ(read(kService, "b"), "two");
  EXPECT_EQ(read("com.parlix.other", "a"), "three");

  ASSERT_TRUE(keyring_.delete_password(kService, "a"));
  EXPECT_EQ(read(kService, "a"), "");
  EXPECT_EQ(read(kService, "b"), "two");
  EXPECT_EQ(read("com.parlix.other", "a"), "three");
}

TEST_F(SecretServiceKeyringTest, ValuesRoundTripByteForByte) {
  std::string large_text;
  while (large_text.size() < 64 * 1024) {
    // Appending the current length makes each piece different, so a lost or repeated block would
    // change the text and not just its size.
    large_text += R"({"apiKey":"sk-ключ-🔑-)" + std::to_string(large_text.size()) + "\"}";
  }
  std::string all_bytes;
  // 7 is odd and so shares no factor with 256: each run of 256 steps gives every byte value
  // exactly once, in a scattered order (0, 7, 14, … 252, 3, …). 64 KiB holds 256 such runs.
  for (std::size_t i = 0; i < 64 * 1024; ++i) all_bytes.push_back(static_cast<char>(i * 7 % 256));
  struct Case {
    std::string name;
    std::string value;
  };
  // The name doubles as the account of the stored item, so names must stay distinct or one case
  // would overwrite another.
  const std::vector<Case> cases = {
      {"Russian and emoji", "пароль «секрет» 🔐 ß"},
      {"white space kept", "  key with\ttabs\nand lines\n  "},
      {"64 KiB of text", large_text},
      {"64 KiB of every byte value, NUL included", all_bytes},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(keyring_.set_password(kService, c.name, c.value)) << c.name;
  }
  // Reading starts only after all cases are written, so the items have to exist side by side.
  for (const auto& c : cases) {
    const std::string got = read(kService, c.name);
    // The size is compared on its own to make a value cut off at a NUL obvious. The contents are
    // compared inside EXPECT_TRUE because EXPECT_EQ would print both 64 KiB strings on failure.
    EXPECT_EQ(got.size(), c.value.size()) << c.name;
    EXPECT_TRUE(got == c.value) << c.name;
  }
}

TEST_F(SecretServiceKeyringTest, ItemIsFoundByOurSchemaAndCarriesAReadableLabel) {
  ASSERT_TRUE(keyring_.set_password(kService, kAccount, "secret"));
  // Asks the service directly, without the keyring class, as another client would. The dictionary
  // text alternates keys and values: service, account and xdg:schema, each followed by the value
  // it must have.
  const auto search = session_.call_service(
      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
      {"dict:string:string:service,com.parlix.providers,account,config,xdg:schema,"
       "com.parlix.Password"});
  ASSERT_TRUE(search);
  // The reply is searched as text. The object path runs from this prefix up to the next double
  // quote, and the length passed to substr is the distance between the two.
  const auto start = search->find("/org/freedesktop/secrets/collection/login/");
  ASSERT_NE(start, std::string::npos) << *search;
  const std::string path = search->substr(start, search->find('"', start) - start);

  const auto label = session_.call_service(path, "org.freedesktop.DBus.Properties.Get",
                                           {"string:org.freedesktop.Secret.Item", "string:Label"});
  ASSERT_TRUE(label);
  EXPECT_THAT(*label, HasSubstr("\"Parlix: com.parlix.providers (config)\""));
  EXPECT_EQ(secret_item_label(kService, kAccount), "Parlix: com.parlix.providers (config)");
  // Writing again replaces the item instead of adding one beside it.
  ASSERT_TRUE(keyring_.set_password(kService, kAccount, "again"));
  // This search leaves out the schema, so it would also show a duplicate stored under the same
  // service and account with a different schema.
  const auto again = session_.call_service(
      "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
      {"dict:string:string:service,com.parlix.providers,account,config"});
  ASSERT_TRUE(again);
  const auto first = again->find("/collection/login/");
  ASSERT_NE(first, std::string::npos) << *again;
  // Searching on from one character past the first hit finds any second path; npos therefore means
  // exactly one item.
  EXPECT_EQ(again->find("/collection/login/", first + 1), std::string::npos) << *again;
}

TEST_F(SecretServiceKeyringTest, LockedKeyringIsAnErrorThatKeepsTheItem) {
  ASSERT_TRUE(keyring_.set_password(kService, kAccount, "kept"));
  ASSERT_TRUE(session_.lock_all());

  // The daemon wants a password prompt to unlock, which is never shown.
  auto got = keyring_.get_password(kService, kAccount);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("Keyring: Keychain read error: "));
  EXPECT_THAT(got.error(), HasSubstr("locked"));
  // The values "kept" and "lost" differ so that the final read can tell whether this refused
  // write, or the refused delete after it, changed the item anyway.
  auto set = keyring_.set_password(kService, kAccount, "lost");
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error(), StartsWith("Keyring: Keychain write error: "));
  EXPECT_THAT(set.error(), HasSubstr("locked"));
  auto deleted = keyring_.delete_password(kService, kAccount);
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(), StartsWith("Keyring: Keychain delete error: "));
  EXPECT_THAT(deleted.error(), HasSubstr("locked"));

  // Started again with the login password, the keyring is unlocked and still holds the item.
  session_.stop_service();
  ASSERT_TRUE(session_.start_service()) << session_.error();
  EXPECT_EQ(read(), "kept");
}

TEST_F(SecretServiceKeyringTest, StoppedServiceIsAnErrorAndARestartedOneIsReachedAgain) {
  ASSERT_TRUE(keyring_.set_password(kService, kAccount, "value"));
  session_.stop_service();

  auto got = keyring_.get_password(kService, kAccount);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(),
              StartsWith("Keyring: Keychain read error: no Secret Service on the session bus"));
  auto set = keyring_.set_password(kService, kAccount, "other");
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error(),
              StartsWith("Keyring: Keychain write error: no Secret Service on the session bus"));
  auto deleted = keyring_.delete_password(kService, kAccount);
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(),
              StartsWith("Keyring: Keychain delete error: no Secret Service on the session bus"));

  // The same keyring object is used before the stop, during it and after the restart, so it must
  // not depend on a connection made earlier. The value also has to survive the restart.
  ASSERT_TRUE(session_.start_service()) << session_.error();
  EXPECT_EQ(read(), "value");
}

TEST_F(SecretServiceKeyringTest, CallsFromManyThreadsAtOnceEachSeeTheirOwnItem) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 5;
  // Sized before the threads start, and each thread writes only its own slot, so the vector needs
  // no lock.
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this scope closes. That has to happen before the failures are read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, &failures] {
        const std::string account = "thread-" + std::to_string(t);
        for (int round = 0; round < kRounds; ++round) {
          // Each value names its thread and round, such as "thread-2-round-3", so a read that
          // returns another thread's item or an older round is recognised and shown in the
          // message.
          const std::string value = account + "-round-" + std::to_string(round);
          if (auto set = keyring_.set_password(kService, account, value); !set) {
            failures[t] = set.error();
            return;
          }
          auto got = keyring_.get_password(kService, account);
          if (!got || *got != value) {
            failures[t] = got ? "read " + *got + " instead of " + value : got.error();
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Only a write needs a default collection to put the item in. Reading and deleting search for
// matches, find none and succeed.
TEST(SecretServiceKeyringWithoutDefault, WritesFailClearlyAndReadsFindNothing) {
  SecretServiceSession session(SecretServiceSession::Options{.unlock = false});
  ASSERT_TRUE(session.ok()) << session.error();
  SecretServiceKeyring keyring;

  auto set = keyring.set_password(kService, kAccount, "value");
  ASSERT_FALSE(set);
  EXPECT_THAT(set.error(), StartsWith("Keyring: Keychain write error: the Secret Service has no "
                                      "default keyring"));
  auto got = keyring.get_password(kService, kAccount);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(keyring.delete_password(kService, kAccount));
}

// The process's session-bus address for one test, put back afterwards.
class BusAddress {
 public:
  // A null value means no bus address at all, which is a different case from an address that leads
  // nowhere.
  explicit BusAddress(const char* value) {
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR"}) {
      const char* old = std::getenv(name);
      // The old value is copied because the pointer from getenv may not survive the setenv calls
      // below. An unset variable is kept as nullopt, apart from one set to an empty string.
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    // Without an X display GLib cannot autolaunch a bus, and the runtime folder has no "bus".
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    if (value != nullptr) {
      setenv("DBUS_SESSION_BUS_ADDRESS", value, 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }
  // Variables that were unset before are unset again, not left empty. The body runs before
  // runtime_ is destroyed, so XDG_RUNTIME_DIR no longer names the temporary folder when that goes
  // away.
  ~BusAddress() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // A copy would put the variables back a second time, at the end of its own life.
  BusAddress(const BusAddress&) = delete;
  BusAddress& operator=(const BusAddress&) = delete;

 private:
  parlix::testing::TempDir runtime_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(SecretServiceKeyringWithoutBus, EveryCallFailsWithAClearError) {
  // Lives outside the loop, so the single expected message covers both cases, six failing calls in
  // all.
  parlix::testing::LogCapture log{"parlix_lib::keyring"};
  struct Case {
    const char* name;
    bool set_address;
  };
  for (const auto& c : {Case{"address of a socket that does not exist", true},
                        Case{"no address and no bus in the runtime folder", false}}) {
    parlix::testing::TempDir dir;
    // The folder is new and nothing creates "no-bus" in it, so connecting to this address has to
    // fail.
    const std::string address = "unix:path=" + (dir / "no-bus").string();
    BusAddress env(c.set_address ? address.c_str() : nullptr);
    SecretServiceKeyring keyring;

    auto got = keyring.get_password(kService, kAccount);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error(), StartsWith("Keyring: Keychain read error: ")) << c.name;
    EXPECT_THAT(got.error(), HasSubstr("session bus")) << c.name;
    auto set = keyring.set_password(kService, kAccount, "value");
    ASSERT_FALSE(set) << c.name;
    EXPECT_THAT(set.error(), StartsWith("Keyring: Keychain write error: ")) << c.name;
    EXPECT_THAT(set.error(), HasSubstr("session bus")) << c.name;
    auto deleted = keyring.delete_password(kService, kAccount);
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_THAT(deleted.error(), StartsWith("Keyring: Keychain delete error: ")) << c.name;
    EXPECT_THAT(deleted.error(), HasSubstr("session bus")) << c.name;
  }
  // Said once in plain words, not at every call.
  EXPECT_EQ(log.count("API keys and sign-ins are kept in the desktop's Secret Service (such as "
                      "GNOME Keyring), and this session offers none: "),
            1u);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(SecretServiceKeyringWithoutBus, NamesThatCannotBeAttributesAreEntryErrors) {
  // The length is given because construction from a plain literal would stop at the NUL: 10
  // characters of "com.parlix", the NUL and "x" make 12.
  const std::string with_nul("com.parlix\0x", 12);
  // The byte 0xFF cannot occur anywhere in valid UTF-8.
  const std::string not_utf8 = "acc\xff";
  struct Case {
    std::string_view service;
    std::string_view account;
  };
  SecretServiceKeyring keyring;
  // All three calls must give the same "entry error" text, without the read, write or delete
  // wording used for failures of the store itself.
  for (const auto& c : {Case{with_nul, kAccount}, Case{kService, not_utf8}}) {
    const std::string expected =
        "Keyring: Keychain entry error: the service and the account must be UTF-8 text without "
        "NUL characters";
    EXPECT_EQ(keyring.get_password(c.service, c.account).error(), expected);
    EXPECT_EQ(keyring.set_password(c.service, c.account, "v").error(), expected);
    EXPECT_EQ(keyring.delete_password(c.service, c.account).error(), expected);
  }
}

}  // namespace secret_service_test
}  // namespace parlix::keyring
