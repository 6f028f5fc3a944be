/*
 * Makes and checks the 16-digit ids of history entries. Fresh ids come from generate, which passes
 * the time and a random draw to compose; text from outside goes through parse, and JSON values
 * reach parse by way of read_entry_id. The private constructor checks nothing, so compose and
 * parse are what uphold the format.
 */
#include "history/entry_id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::history {

namespace {

constexpr std::size_t kLength = 16;
constexpr std::uint32_t kRandomMask = 0xFFFFF;
constexpr int kRandomBits = 20;

// The kernel's generator is cryptographically strong and thread-safe, so each thread draws
// from it directly; it fails only where getrandom does not exist.
std::uint32_t random_u32() {
  std::uint32_t value = 0;
  auto* out = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  // The kernel may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from filled and retries on EINTR.
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(out + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == sizeof value) return value;
  thread_local std::random_device device;
  return device();
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

EntryId::EntryId() : text_(kLength, '0') {}

EntryId EntryId::generate(std::int64_t now_ms) { return compose(now_ms, random_u32()); }

EntryId EntryId::compose(std::int64_t now_ms, std::uint32_t random) {
  const auto t = static_cast<std::uint64_t>(now_ms < 0 ? 0 : now_ms);
  // Time 1 with random 0xabcde gives 0x1abcde; the zero padding below turns it into
  // 00000000001abcde, so text order equals numeric order.
  const std::uint64_t v = (t << kRandomBits) | (random & kRandomMask);
  return EntryId(fmt::format("{:016x}", v));
}

std::expected<EntryId, std::string> EntryId::parse(std::string_view text) {
  if (text.size() != kLength) return std::unexpected(std::string(kInvalid));
  for (const char c : text) {
    if (!is_lower_hex(c)) return std::unexpected(std::string(kInvalid));
  }
  return EntryId(std::string(text));
}

json::Result<EntryId> read_entry_id(const json::Value& v) {
  auto text = json::read<std::string>(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto id = EntryId::parse(*text);
  if (!id) return std::unexpected(json::Error{std::move(id.error())});
  return std::move(*id);
}

}  // namespace parlix::history
