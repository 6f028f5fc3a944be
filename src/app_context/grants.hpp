#pragma once

// Which window may call which operation of the shell itself (showing windows, events, the log,
// the URL opener, ...). The program's own commands are not governed by these grants.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix::app_context {

// "*" matches any run of characters (also none), "?" one character; everything else only
// itself. Matching is by byte and case-sensitive.
class Glob {
 public:
  explicit Glob(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  friend bool operator==(const Glob&, const Glob&) = default;

 private:
  std::string pattern_;
};

// Where a call comes from: the application's own pages, or anything else.
enum class ExecutionContext { Local, Remote };

struct Grant {
  ExecutionContext context = ExecutionContext::Local;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint32_t> scope;
};

// One allow or deny value of a scope: {"url": "https://*"} is {key "url", pattern "https://*"}.
struct ScopeValue {
  std::string key;
  Glob pattern;
};

struct Scope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;

  // True when an allow value for `key` matches `value` and no deny value does.
  bool allows(std::string_view key, std::string_view value) const;
};

// The capability sets and the window each is for, in order.
struct CapabilitySet {
  std::string_view identifier;
  std::string_view window;
};
inline constexpr CapabilitySet kCapabilitySets[] = {
    {"default", "main"}, {"settings", "settings"}, {"update", "update"}};

// The resolved grants: operation name ("window.set_size") to its grants, in the order of the
// capability sets; scope ids from 1 in the same order.
class GrantTable {
 public:
  std::map<std::string, std::vector<Grant>, std::less<>> grants;
  std::map<std::uint32_t, Scope> scopes;

  // The scope the call runs with (nullptr when its grant has none), or the refusal text:
  // an operation without an entry, or without a grant for this window and caller.
  std::expected<const Scope*, std::string> check(std::string_view operation,
                                                 std::string_view window,
                                                 ExecutionContext caller) const;

  std::size_t grant_count() const;
  // Grants whose window patterns match `window`.
  std::size_t grant_count(std::string_view window) const;
};

// The shipped table: 114 operations, 315 grants.
GrantTable shipped_grants();

// Refusal texts.
std::string unknown_operation(std::string_view operation);
std::string operation_not_allowed(std::string_view operation, std::string_view window);

}  // namespace parlix::app_context
