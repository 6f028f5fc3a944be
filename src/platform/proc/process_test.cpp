// The argument list and the listening-socket check, on this process's real /proc entries and
// on fixtures.
#include "platform/proc/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace parlix::proc {
namespace process_test {

using parlix::testing::TempDir;
using parlix::testing::write_file;

// A TCP socket of this process bound to 127.0.0.1 on a port the system picks.
class ProcTestLoopbackSocket {
 public:
  // Without `listen` the socket has a port but takes no connections. The checks are EXPECT ones
  // because a fatal ASSERT returns from its function, which a constructor does not allow.
  explicit ProcTestLoopbackSocket(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from this initialisation, which asks bind for a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    // The chosen port is known only after bind, so the address is read back into the same
    // structure.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ProcTestLoopbackSocket() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  ProcTestLoopbackSocket(const ProcTestLoopbackSocket&) = delete;
  ProcTestLoopbackSocket& operator=(const ProcTestLoopbackSocket&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ProcCmdline, JoinsTheArgumentsOfARealProcess) {
  const auto own = cmdline("/proc", ::getpid());
  ASSERT_TRUE(own.has_value());
  // The program's name comes from its exe link, and the check relies on the first argument
  // containing it, whatever folder or options surround it.
  const auto program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(own->find(program), std::string::npos) << *own;
  EXPECT_EQ(cmdline("/proc", 0), std::nullopt);
}

TEST(ProcCmdline, ReplacesBytesThatAreNotUtf8) {
  TempDir root;
  std::filesystem::create_directories(root / "7");
  // The length is given because the literal holds NUL bytes and would otherwise end at the first:
  // 6 + 1 + 7 + 1 + 2 = 17. The appended NUL ends the last argument, as in a real entry.
  write_file(root / "7" / "cmdline", std::string("server\0--alias\0a\xff", 17) + '\0');
  // The byte ff cannot occur in UTF-8 and becomes U+FFFD, the three bytes expected here; the final
  // NUL leaves no space behind.
  EXPECT_EQ(cmdline(root.path(), 7), "server --alias a\xef\xbf\xbd");
  EXPECT_EQ(cmdline(root.path(), 8), std::nullopt);
}

TEST(ProcListeningSocket, OnlyAListeningSocketOfThatProcessOnThatPortCounts) {
  const ProcTestLoopbackSocket listening(true);
  const ProcTestLoopbackSocket bound_only(false);
  EXPECT_TRUE(owns_loopback_listener("/proc", ::getpid(), listening.port()));
  EXPECT_FALSE(owns_loopback_listener("/proc", ::getpid(), bound_only.port()));
  // Another process does not hold it: the parent (ctest) has no such descriptor.
  EXPECT_FALSE(owns_loopback_listener("/proc", ::getppid(), listening.port()));
  EXPECT_FALSE(owns_loopback_listener("/proc", ::getpid(), 0));
}

TEST(ProcListeningSocket, ReadsAddressesInNetworkOrderAndTheListenState) {
  TempDir root;
  std::filesystem::create_directories(root / "net");
  std::filesystem::create_directories(root / "9" / "fd");
  // 127.0.0.1:8080 listening (inode 111), 0.0.0.0:8080 listening (222), 127.0.0.1:8080
  // established (333).
  write_file(root / "net" / "tcp",
             "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
             "timeout inode\n"
             "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
             "       0 111 1 0000000000000000 100 0 0 10 0\n"
             "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 "
             "       0 222 1 0000000000000000 100 0 0 10 0\n"
             "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000 "
             "       0 333 1 0000000000000000 100 0 0 10 0\n");
  struct Case {
    std::vector<std::string> own;
    bool expected;
  };
  for (const auto& c : {
           Case{{"111"}, false},               // the wildcard listener takes connections too
           Case{{"111", "222"}, true},         // both listeners are its own
           Case{{"222"}, false},               // none on 127.0.0.1 itself
           Case{{"111", "222", "333"}, true},  // a connection is no listener
           Case{{"333"}, false},
       }) {
    const std::string label = ::testing::PrintToString(c.own);
    // Emptied for each case, or sockets from the one before would still count as held.
    std::filesystem::remove_all(root / "9" / "fd");
    std::filesystem::create_directories(root / "9" / "fd");
    // A descriptor that is no socket must be passed over without spoiling the result.
    std::filesystem::create_symlink("/dev/null", root / "9" / "fd" / "0");
    int fd = 3;
    for (const auto& inode : c.own) {
      // The target need not exist, since only the link's text is read.
      std::filesystem::create_symlink("socket:[" + inode + "]",
                                      root / "9" / "fd" / std::to_string(fd++));
    }
    EXPECT_EQ(owns_loopback_listener(root.path(), 9, 8080), c.expected) << label;
    // No row has port 8081, so the answer is false whatever the process holds.
    EXPECT_FALSE(owns_loopback_listener(root.path(), 9, 8081)) << label;
  }
}

}  // namespace process_test
}  // namespace parlix::proc
