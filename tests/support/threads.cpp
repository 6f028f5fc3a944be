#include "support/threads.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace parlix::testing {

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended while the folder was read has no name to give.
    if (std::getline(comm, name)) names.push_back(std::move(name));
  }
  return names;
}

bool has_thread(std::string_view name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace parlix::testing
