#pragma once

// Events to the pages, as code below the shell sees them: to every window or to one.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/json.hpp"

namespace parlix::shell {

class EmitterLike {
 public:
  virtual ~EmitterLike() = default;
  // To every window whose page listens to `event`. Safe from any thread; the error is the
  // shell's display text.
  virtual std::expected<void, std::string> emit_json(std::string_view event,
                                                     const json::Value& payload) = 0;
  // To the window labelled `window` only; an error when there is no such window.
  virtual std::expected<void, std::string> emit_json_to(std::string_view window,
                                                        std::string_view event,
                                                        const json::Value& payload) = 0;
};

// Event names the pages can listen to: letters, digits, "-", "/", ":" and "_"; 1 to 256 bytes.
bool valid_event_name(std::string_view event);

// Test double: keeps every event in order; `fail_with` makes later emits fail with that text.
// Thread-safe.
class RecordingEmitter : public EmitterLike {
 public:
  struct Emitted {
    // Empty for an emit to every window.
    std::optional<std::string> window;
    std::string event;
    // Compact JSON text of the payload.
    std::string payload;

    friend bool operator==(const Emitted&, const Emitted&) = default;
  };

  std::expected<void, std::string> emit_json(std::string_view event,
                                             const json::Value& payload) override;
  std::expected<void, std::string> emit_json_to(std::string_view window, std::string_view event,
                                                const json::Value& payload) override;

  std::vector<Emitted> emitted() const;
  // Emitted events named `event`, in order.
  std::vector<Emitted> emitted(std::string_view event) const;
  void clear();
  void fail_with(std::optional<std::string> error);

 private:
  std::expected<void, std::string> record(std::optional<std::string> window, std::string_view event,
                                          const json::Value& payload);

  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::optional<std::string> failure_;
};

}  // namespace parlix::shell
