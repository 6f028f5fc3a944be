#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace parlix::keyring {

// The secret store as the settings and provider code see it: one password per (service,
// account). The Linux implementation is the Secret Service; a locked or missing store is an
// error, never a fallback to a file. Errors are display texts.
class KeyringLike {
 public:
  virtual ~KeyringLike() = default;

  // The stored password, or the empty text when there is no such item.
  virtual std::expected<std::string, std::string> get_password(std::string_view service,
                                                               std::string_view account) const = 0;
  virtual std::expected<void, std::string> set_password(std::string_view service,
                                                        std::string_view account,
                                                        std::string_view password) = 0;
  virtual std::expected<void, std::string> delete_password(std::string_view service,
                                                           std::string_view account) = 0;
};

}  // namespace parlix::keyring
