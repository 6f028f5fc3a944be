/*
 * Provides the window-placement arithmetic, the pixel conversions and a lock-guarded table of
 * refused requests. Both conversions share one test of the scale, and the table's set and find
 * build their keys alike, so a refusal is found under the key it was stored with.
 */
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

namespace {
// NaN, infinity, zero and negatives fail here, so a conversion never divides by zero or passes on
// a NaN scale.
bool usable_scale(double scale) { return std::isfinite(scale) && scale > 0; }
}  // namespace

double to_physical(double logical, double scale) {
  return usable_scale(scale) ? logical * scale : logical;
}

double to_logical(double physical, double scale) {
  return usable_scale(scale) ? physical / scale : physical;
}

void RequestRefusals::set(std::string_view label, WindowRequest request,
                          std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // A main task belongs to no window, so its label is blanked here and in find: a refusal set
  // under "a" is found under "b".
  if (request == WindowRequest::MainTask) label = {};
  auto key = std::pair{std::string(label), request};
  if (error) {
    refused_[std::move(key)] = std::move(*error);
  } else {
    refused_.erase(key);
  }
}

std::optional<std::string> RequestRefusals::find(std::string_view label,
                                                 WindowRequest request) const {
  std::lock_guard lock(mutex_);
  if (refused_.empty()) return std::nullopt;
  if (request == WindowRequest::MainTask) label = {};
  const auto it = refused_.find(std::pair{std::string(label), request});
  if (it == refused_.end()) return std::nullopt;
  return it->second;
}

std::string window_not_found(std::string_view label) {
  return fmt::format("window `{}` not found", label);
}

}  // namespace parlix::shell
