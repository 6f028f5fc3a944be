#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlix::testing {

// The names of this process's threads, as the kernel lists them.
std::vector<std::string> thread_names();

bool has_thread(std::string_view name);

}  // namespace parlix::testing
