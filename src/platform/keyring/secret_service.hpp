#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/keyring/keyring_like.hpp"

namespace parlix::keyring {

// Items are found by these attributes (plus the schema name, which libsecret keeps in
// "xdg:schema"), so other Secret Service clients see one labelled password per pair.
inline constexpr std::string_view kSecretSchema = "com.parlix.Password";
inline constexpr std::string_view kServiceAttribute = "service";
inline constexpr std::string_view kAccountAttribute = "account";

// The label shown by keyring managers: "Parlix: <service> (<account>)".
std::string secret_item_label(std::string_view service, std::string_view account);

// The secret store of the desktop session: the Secret Service ("org.freedesktop.secrets") on
// the session bus, spoken to directly (never libsecret's file storage). New items go to the
// collection of the "default" alias. A locked collection is unlocked only when the service can
// do so without a password prompt; otherwise the call fails with a "locked" error. A missing
// bus, a missing service or a missing default collection is an error too: secrets never go to a
// file. Errors are the "Keyring: Keychain … error: …" display texts.
//
// Stateless: each call opens its own Secret Service session on a main context of its own, so a
// call may come from any thread and a restarted service is simply reached again. Calls block
// until the service answers (D-Bus time-out 25 s) and are serialised by one process-wide lock;
// run them where blocking is allowed, never on the GTK main thread. Secrets are never logged.
class SecretServiceKeyring final : public KeyringLike {
 public:
  std::expected<std::string, std::string> get_password(std::string_view service,
                                                       std::string_view account) const override;
  std::expected<void, std::string> set_password(std::string_view service, std::string_view account,
                                                std::string_view password) override;
  // Removes every matching item; a missing item counts as deleted.
  std::expected<void, std::string> delete_password(std::string_view service,
                                                   std::string_view account) override;
};

}  // namespace parlix::keyring
