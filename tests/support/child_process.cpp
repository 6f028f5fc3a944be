/*
 * Checks without blocking whether a child process has ended.
 */
#include "support/child_process.hpp"

#include <sys/wait.h>

namespace parlix::testing {

bool child_exited(pid_t pid) {
  int status = 0;
  // A running child gives 0 and one reaped earlier gives -1, so true comes once per child.
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace parlix::testing
