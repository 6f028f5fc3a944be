#pragma once

// What /proc tells about one process: its argument list, and whether it listens on a loopback
// port. The root is "/proc" in production and a fixture folder in tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace parlix::proc {

// The arguments of `pid` joined by single spaces, with bytes that are not UTF-8 replaced; none
// when the process is gone or cannot be read. A zombie has an empty list.
std::optional<std::string> cmdline(const std::filesystem::path& root, pid_t pid);

// True when `pid` alone serves TCP connections to 127.0.0.1:`port`: at least one socket
// listening on that address (from "<root>/net/tcp") is among its open descriptors
// ("<root>/<pid>/fd"), and every socket listening on that port of 127.0.0.1 or of the wildcard
// address is. A second listener on a shared port would take some connections. False when any
// of it cannot be read.
bool owns_loopback_listener(const std::filesystem::path& root, pid_t pid, std::uint16_t port);

}  // namespace parlix::proc
