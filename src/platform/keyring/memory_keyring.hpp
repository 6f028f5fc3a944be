#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keyring/keyring_like.hpp"

namespace parlix::keyring {

// The secret store held in memory, for tests. Each operation can be told to fail with a given
// text; reads are counted so a test can show that a cached value was served without the store.
// All members are guarded by one mutex, so the double may be shared between threads.
class MemoryKeyring final : public KeyringLike {
 public:
  std::expected<std::string, std::string> get_password(std::string_view service,
                                                       std::string_view account) const override;
  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override;
  std::expected<void, std::string> delete_password(std::string_view service,
                                                   std::string_view account) override;

  // The stored value, without counting a read; none when there is no item.
  std::optional<std::string> stored(std::string_view service, std::string_view account) const;
  std::size_t item_count() const;
  std::size_t read_count() const;

  // Until cleared with std::nullopt, the operation fails with `error` and changes nothing.
  void fail_get(std::optional<std::string> error);
  void fail_set(std::optional<std::string> error);
  void fail_delete(std::optional<std::string> error);

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, std::string, std::less<>> items_;
  mutable std::size_t reads_ = 0;
  std::optional<std::string> get_error_;
  std::optional<std::string> set_error_;
  std::optional<std::string> delete_error_;
};

}  // namespace parlix::keyring
