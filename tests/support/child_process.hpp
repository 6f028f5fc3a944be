#pragma once

#include <sys/types.h>

namespace parlix::testing {

// Whether the child `pid` has ended; reaps it when it has, so a daemon the fixtures start never
// lingers as a zombie.
bool child_exited(pid_t pid);

}  // namespace parlix::testing
