#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace parlix::proc::detail {

// The whole of a small /proc file (they report no size, so it is read to its end); none when
// it cannot be opened or read. Held to 4 MiB.
std::optional<std::string> read_small_file(const std::filesystem::path& file);

}  // namespace parlix::proc::detail
