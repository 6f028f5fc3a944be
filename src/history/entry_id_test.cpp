/*
 * Pins down the text form of entry ids: compose with fixed inputs, parse and read_entry_id with
 * good and bad input, and generate with real random bits. As those bits differ from run to run,
 * the generator tests check the time digits, the order and that draws are not all alike, rather
 * than a fixed id. The last test covers formatting, hashing and the default id.
 */
#include "history/entry_id.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/json_values.hpp"

namespace parlix::history {
namespace entry_id_test {

TEST(EntryId, CarriesTheMillisecondAboveTwentyRandomBits) {
  struct Case {
    std::int64_t ms;
    std::uint32_t random;
    std::string_view id;
  };
  // 1'700'000'000'000 is 0x18bcfe56800, the first 11 digits; 0x12345 fills the last 5. For (1 <<
  // 44) | 1 the shift by 20 pushes the high bit out of the 64 and leaves 1 << 20, which is
  // 0x100000.
  for (auto [ms, random, id] : {
           Case{0, 0xabcde, "00000000000abcde"},
           Case{1'700'000'000'000, 0x12345, "18bcfe5680012345"},
           // A time before the epoch counts as 0.
           Case{-5, 0xabcde, "00000000000abcde"},
           Case{INT64_MIN, 0, "0000000000000000"},
           // Only the low 20 random bits reach the id.
           Case{1'700'000'000'000, 0xfff12345, "18bcfe5680012345"},
           // Bits of the time above bit 43 are shifted out.
           Case{(std::int64_t{1} << 44) | 1, 0, "0000000000100000"},
           Case{(std::int64_t{1} << 44) - 1, 0xfffff, "ffffffffffffffff"},
       }) {
    EXPECT_EQ(EntryId::compose(ms, random).text(), id) << ms << " " << random;
  }
}

TEST(EntryId, ParsesOnlySixteenLowercaseHex) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  // Apart from the 15-byte, 17-byte and empty texts, the refused cases are 16 bytes long, so only
  // the character check can refuse them. '/' and 'g' sit just outside 0-9 and a-f, and the
  // explicit length keeps the trailing NUL inside the view.
  for (auto [text, ok] : {
           Case{"0123456789abcdef", true},
           Case{"ffffffffffffffff", true},
           Case{"0123456789ABCDEF", false},
           Case{"0123456789abcde", false},
           Case{"0123456789abcdef0", false},
           Case{"", false},
           Case{"0123456789abcdeg", false},
           Case{"0123456789abcde/", false},
           Case{"../etc/passwd000", false},
           Case{" 123456789abcdef", false},
           Case{"0123456789abcde\n", false},
           Case{std::string_view("0123456789abcde\0", 16), false},
           Case{"0123456789abcd\xc3\xa9", false},
       }) {
    auto id = EntryId::parse(text);
    EXPECT_EQ(id.has_value(), ok) << json::debug_quoted(text);
    if (id) {
      EXPECT_EQ(id->text(), text);
    } else {
      EXPECT_EQ(id.error(), "history.invalid_id");
    }
  }
}

TEST(EntryId, GeneratedIdsParseAndOrderByTheirMillisecond) {
  const std::int64_t ms = 1'700'000'000'000;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const EntryId id = EntryId::generate(ms);
    ASSERT_EQ(id.text().size(), 16u);
    EXPECT_EQ(EntryId::parse(id.text()), id);
    EXPECT_EQ(id.text().substr(0, 11), "18bcfe56800");
    // One millisecond outweighs any random part, since the time digits come first: ms + 1 begins
    // with 18bcfe56801 and ms - 1 with 18bcfe567ff.
    EXPECT_LT(id, EntryId::generate(ms + 1));
    EXPECT_GT(id, EntryId::generate(ms - 1));
    seen.insert(id.text());
  }
  // 64 draws of 20 bits: all equal only if the generator is stuck.
  EXPECT_GT(seen.size(), 1u);
  EXPECT_EQ(EntryId::generate(-1).text().substr(0, 11), "00000000000");
}

TEST(EntryId, EveryThreadDrawsItsOwnRandomBits) {
  // Sized before the threads start, so the references they hold stay valid; each thread writes its
  // own element, and the joins come before the reads.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& id : ids) {
    threads.emplace_back([&id] {
      std::string all;
      for (int i = 0; i < 4; ++i) all += EntryId::generate(0).text();
      id = all;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(std::unordered_set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

TEST(EntryId, IsReadFromAJsonStringOnly) {
  using ::parlix::testing::error_of;
  using ::parlix::testing::value_of;
  auto id = read_entry_id(value_of(R"("0123456789abcdef")"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->text(), "0123456789abcdef");
  EXPECT_EQ(error_of(read_entry_id(value_of(R"("0123456789ABCDEF")"))), "history.invalid_id");
  EXPECT_EQ(error_of(read_entry_id(value_of("5"))), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(read_entry_id(value_of("null"))), "invalid type: null, expected a string");
}

TEST(EntryId, ShowsAsItsTextInLogLinesAndHashes) {
  const EntryId id = EntryId::compose(0, 0xabcde);
  EXPECT_EQ(fmt::format("id={}", id), "id=00000000000abcde");
  std::unordered_set<EntryId> set{id, EntryId::parse("00000000000abcde").value()};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(EntryId().text(), "0000000000000000");
}

}  // namespace entry_id_test
}  // namespace parlix::history
