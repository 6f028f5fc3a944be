/*
 * Checks event names and records emitted events for tests. Both emit methods end in `record` and
 * differ only in the window they pass: none, or a label. The name and payload are checked before
 * the lock is taken; the mutex guards the list and the failure text. A refused emit leaves no
 * entry.
 */
#include "platform/shell/emitter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace parlix::shell {

bool valid_event_name(std::string_view event) {
  if (event.empty() || event.size() > 256) return false;
  for (const char c : event) {
    // Spelled-out ranges do not depend on the locale, and the bytes of a non-ASCII letter fall in
    // none of them.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> RecordingEmitter::emit_json(std::string_view event,
                                                             const json::Value& payload) {
  return record(std::nullopt, event, payload);
}

std::expected<void, std::string> RecordingEmitter::emit_json_to(std::string_view window,
                                                                std::string_view event,
                                                                const json::Value& payload) {
  // The label is not looked up: an emit to a window nobody created is recorded too.
  return record(std::string(window), event, payload);
}

std::expected<void, std::string> RecordingEmitter::record(std::optional<std::string> window,
                                                          std::string_view event,
                                                          const json::Value& payload) {
  if (!valid_event_name(event)) {
    return std::unexpected(fmt::format("invalid event name {}", json::debug_quoted(event)));
  }
  auto text = json::dump_compact(payload);
  if (!text) return std::unexpected(text.error().message);
  std::lock_guard lock(mutex_);
  // Comes after the checks, so a bad name still reports its own error. The failure stays until
  // `fail_with` gets nullopt; `clear` does not lift it.
  if (failure_) return std::unexpected(*failure_);
  emitted_.push_back(Emitted{std::move(window), std::string(event), std::move(*text)});
  return {};
}

std::vector<RecordingEmitter::Emitted> RecordingEmitter::emitted() const {
  std::lock_guard lock(mutex_);
  // A copy, so later emits do not change what the caller holds.
  return emitted_;
}

std::vector<RecordingEmitter::Emitted> RecordingEmitter::emitted(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<Emitted> out;
  for (const auto& e : emitted_) {
    if (e.event == event) out.push_back(e);
  }
  return out;
}

void RecordingEmitter::clear() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
}

void RecordingEmitter::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

}  // namespace parlix::shell
