/*
 * Keeps passwords in a map under the pair of service and account. Each public method holds the
 * mutex for its whole body and calls no other public method, which matters because std::mutex
 * cannot be locked twice by one thread. The texts set through the fail methods are checked before
 * the map is touched.
 */
#include "platform/keyring/memory_keyring.hpp"

namespace parlix::keyring {

namespace {

// A pair keeps ("ab", "c") and ("a", "bc") apart, which joined text would not.
std::pair<std::string, std::string> key_of(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

std::expected<std::string, std::string> MemoryKeyring::get_password(
    std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so failed reads and reads of absent items count too.
  ++reads_;
  if (get_error_) return std::unexpected(*get_error_);
  const auto it = items_.find(key_of(service, account));
  // A caller cannot tell this from a stored empty password; `stored` can.
  if (it == items_.end()) return std::string();
  return it->second;
}

std::expected<void, std::string> MemoryKeyring::set_password(std::string_view service,
                                                             std::string_view account,
                                                             std::string_view password) {
  std::lock_guard lock(mutex_);
  if (set_error_) return std::unexpected(*set_error_);
  // An existing password for the pair is replaced.
  items_.insert_or_assign(key_of(service, account), std::string(password));
  return {};
}

std::expected<void, std::string> MemoryKeyring::delete_password(std::string_view service,
                                                                std::string_view account) {
  std::lock_guard lock(mutex_);
  if (delete_error_) return std::unexpected(*delete_error_);
  // Erasing an absent item is a success as well.
  items_.erase(key_of(service, account));
  return {};
}

std::optional<std::string> MemoryKeyring::stored(std::string_view service,
                                                 std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(key_of(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryKeyring::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t MemoryKeyring::read_count() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

void MemoryKeyring::fail_get(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  get_error_ = std::move(error);
}

void MemoryKeyring::fail_set(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  set_error_ = std::move(error);
}

void MemoryKeyring::fail_delete(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  delete_error_ = std::move(error);
}

}  // namespace parlix::keyring
