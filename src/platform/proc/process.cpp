/*
 * Answers two questions about a process from its /proc entries: how it was started, and whether it
 * alone listens on a loopback port. The second joins two sources by socket inode: the TCP table
 * gives the inodes listening on the port, and the links in the process's fd folder give those it
 * holds. Unreadable sources lead to none or false, never to a guess.
 */
#include "platform/proc/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "platform/proc/proc_read.hpp"

namespace parlix::proc {

namespace {

// Runs of blanks count as one separator. The pieces are views into the line, so they last only as
// long as the table's text.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// Accepts a number only when it uses up the whole text; trailing characters, an empty text or a
// value too large for T all fail.
template <class T>
bool parse_whole(std::string_view text, T& value, int base = 10) {
  const auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return rc == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct Listeners {
  // On 127.0.0.1.
  std::set<std::uint64_t> loopback;
  // On 127.0.0.1 or the wildcard address.
  std::set<std::uint64_t> reachable;
};

// The sockets listening on `port`. The table prints each address as the hexadecimal of its
// network-order bytes read as a host integer, and the port in host order.
Listeners listeners_on(std::string_view table, std::uint16_t port) {
  constexpr std::string_view kListen = "0A";
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  const std::uint32_t any = htonl(INADDR_ANY);
  Listeners out;
  bool header = true;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (std::exchange(header, false)) continue;
    const auto f = fields(line);
    // The inode is the tenth field, so a shorter line cannot be used.
    if (f.size() < 10) continue;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t address = 0;
    std::uint16_t local_port = 0;
    std::uint64_t inode = 0;
    if (!parse_whole(f[1].substr(0, colon), address, 16) ||
        !parse_whole(f[1].substr(colon + 1), local_port, 16) || !parse_whole(f[9], inode)) {
      continue;
    }
    if (local_port != port || f[3] != kListen) continue;
    // A loopback listener goes into both sets, so loopback is always a subset of reachable.
    if (address == loopback) out.loopback.insert(inode);
    if (address == loopback || address == any) out.reachable.insert(inode);
  }
  return out;
}

// The socket inodes among the open descriptors of `pid`; none when they cannot be listed.
std::optional<std::set<std::uint64_t>> socket_inodes(const std::filesystem::path& root, pid_t pid) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  std::error_code ec;
  std::filesystem::directory_iterator it(root / std::to_string(pid) / "fd", ec);
  if (ec) return std::nullopt;
  for (const std::filesystem::directory_iterator last; !ec && it != last; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    // A descriptor may be closed between the listing and this read; it is skipped without failing
    // the whole listing.
    if (link_ec || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // For "socket:[111]" that is 12 - 8 - 1 = 3 characters, the digits between the brackets.
    const std::string_view digits =
        std::string_view(target).substr(kPrefix.size(), target.size() - kPrefix.size() - 1);
    if (parse_whole(digits, inode)) inodes.insert(inode);
  }
  // An error halfway also ends the loop, and a partial set could pass for a complete one.
  if (ec) return std::nullopt;
  return inodes;
}

}  // namespace

std::optional<std::string> cmdline(const std::filesystem::path& root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto bytes = detail::read_small_file(root / std::to_string(pid) / "cmdline");
  if (!bytes) return std::nullopt;
  while (!bytes->empty() && bytes->back() == '\0') bytes->pop_back();
  // The terminators at the end are gone by now, so only those between arguments turn into spaces
  // and none trails.
  for (char& c : *bytes) {
    if (c == '\0') c = ' ';
  }
  return json::utf8_lossy(*bytes);
}

bool owns_loopback_listener(const std::filesystem::path& root, pid_t pid, std::uint16_t port) {
  if (pid <= 0 || port == 0) return false;
  const auto table = detail::read_small_file(root / "net" / "tcp");
  if (!table) return false;
  const auto listeners = listeners_on(*table, port);
  // Needed before the final check, which would hold for an empty set. It also turns down a process
  // that listens on the wildcard address alone.
  if (listeners.loopback.empty()) return false;
  const auto own = socket_inodes(root, pid);
  if (!own) return false;
  return std::ranges::all_of(listeners.reachable,
                             [&](std::uint64_t inode) { return own->contains(inode); });
}

}  // namespace parlix::proc
