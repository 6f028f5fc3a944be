#include "platform/shell/app.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace parlix::shell {

Point centred_on(const Monitor& monitor, Size size) {
  // A window larger than the monitor keeps its top-left corner on it.
  const double x = std::floor((monitor.geometry.width - size.width) / 2);
  const double y = std::floor((monitor.geometry.height - size.height) / 2);
  return Point{monitor.geometry.x + std::max(0.0, x), monitor.geometry.y + std::max(0.0, y)};
}

std::string window_not_found(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

}  // namespace parlix::shell
