#include "platform/keyring/secret_service.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error.hpp"
#include "logging.hpp"

namespace parlix::keyring {

namespace {

constexpr std::string_view kTarget = "parlix_lib::keyring";

constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
// The path the service gives instead of a prompt when it needs none.
constexpr const char* kNoPrompt = "/";

constexpr std::string_view kLockedText =
    "the keyring is locked and the Secret Service wants a password to unlock it; unlock it "
    "(for example in Passwords and Keys) and try again";
constexpr std::string_view kNoDefaultCollectionText =
    "the Secret Service has no default keyring to keep it in; create one (for example in "
    "Passwords and Keys) and try again";

template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

using ItemPtr = GObjectPtr<SecretItem>;
using CollectionPtr = GObjectPtr<SecretCollection>;

// Which failure texts a call produces; the store's own text follows the prefix.
enum class Step { Entry, Read, Write, Delete };

std::string display(Step step, std::string_view store_error) {
  std::string_view prefix;
  switch (step) {
    case Step::Entry:
      prefix = "Keychain entry error: ";
      break;
    case Step::Read:
      prefix = "Keychain read error: ";
      break;
    case Step::Write:
      prefix = "Keychain write error: ";
      break;
    case Step::Delete:
      prefix = "Keychain delete error: ";
      break;
  }
  return error::AppError::Keyring(std::string(prefix) + std::string(store_error)).display();
}

// The error's message without GDBus's "GDBus.Error:<name>: " prefix.
std::string message_of(GError* raw) {
  ErrorPtr e(raw);
  if (!e) return "unknown error";
  g_dbus_error_strip_remote_error(e.get());
  return e->message != nullptr ? std::string(e->message) : std::string("unknown error");
}

bool is_locked_error(const GError* e) {
  return e != nullptr && g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
}

// A store failure, as the text that follows the "Keychain … error: " prefix.
struct Failure {
  std::string text;
};

Failure failure_of(GError* raw) {
  if (is_locked_error(raw)) {
    g_error_free(raw);
    return Failure{std::string(kLockedText)};
  }
  return Failure{message_of(raw)};
}

template <class T>
using Outcome = std::expected<T, Failure>;

const SecretSchema* schema() {
  static const SecretSchema value = [] {
    SecretSchema s{};
    s.name = kSecretSchema.data();
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {kServiceAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {kAccountAttribute.data(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &value;
}

// D-Bus strings are UTF-8 without NUL characters; anything else cannot name an item.
bool usable_attribute(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::expected<HashTablePtr, std::string> attributes_of(std::string_view service,
                                                       std::string_view account) {
  if (!usable_attribute(service) || !usable_attribute(account)) {
    return std::unexpected(display(
        Step::Entry, "the service and the account must be UTF-8 text without NUL characters"));
  }
  HashTablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup(kServiceAttribute.data()),
                      g_strdup(std::string(service).c_str()));
  g_hash_table_insert(table.get(), g_strdup(kAccountAttribute.data()),
                      g_strdup(std::string(account).c_str()));
  return table;
}

// One call's own main context and Secret Service session. The context is the thread's default
// while the call lives, so everything libsecret and GDBus attach to it (replies, signal
// subscriptions) belongs to this call and goes away with it. The service object is opened
// afresh rather than taken from libsecret's process-wide instance, so a restarted service is
// simply reached again and no call sees another thread's proxy state. (libsecret always uses
// the process's shared session-bus connection; it cannot be given one of ours.)
class Call {
 public:
  Call() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }

  ~Call() {
    service_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Outcome<void> open() {
    GError* raw = nullptr;
    service_.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &raw));
    if (!service_) {
      if (absent(raw)) return std::unexpected(unavailable(no_service(raw)));
      return std::unexpected(
          unavailable(Failure{"cannot reach the session bus (" + message_of(raw) + ")"}));
    }
    if (!secret_service_ensure_session_sync(service_.get(), nullptr, &raw)) {
      if (absent(raw)) return std::unexpected(unavailable(no_service(raw)));
      return std::unexpected(
          Failure{"the Secret Service refused a session (" + message_of(raw) + ")"});
    }
    return {};
  }

  SecretService* service() const { return service_.get(); }
  GDBusConnection* bus() const { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service())); }
  const gchar* bus_name() const { return g_dbus_proxy_get_name(G_DBUS_PROXY(service())); }

 private:
  static bool absent(const GError* e) {
    return e != nullptr && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                            g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
  }
  static Failure no_service(GError* raw) {
    return Failure{"no Secret Service on the session bus (" + message_of(raw) + ")"};
  }
  // The first time in a process, says in plain words what is missing: every feature that needs
  // a key fails with its own error, and none of those says why.
  static Failure unavailable(Failure failure) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      PARLIX_LOG_WARN(kTarget,
                      "API keys and sign-ins are kept in the desktop's Secret Service (such as "
                      "GNOME Keyring), and this session offers none: {}. Until one runs, Parlix "
                      "can neither save nor read them.",
                      failure.text);
    }
    return failure;
  }

  GMainContext* context_;
  GObjectPtr<SecretService> service_;
};

std::string path_of(gpointer proxy) {
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(proxy));
  return path != nullptr ? std::string(path) : std::string();
}

struct Found {
  std::vector<ItemPtr> unlocked;
  std::vector<ItemPtr> locked;
};

// Every item of our schema with these attributes, in all collections; never prompts.
Outcome<Found> search(const Call& call, GHashTable* attributes) {
  GError* raw = nullptr;
  GList* list = secret_service_search_sync(call.service(), schema(), attributes, SECRET_SEARCH_ALL,
                                           nullptr, &raw);
  if (list == nullptr && raw != nullptr) return std::unexpected(failure_of(raw));
  Found found;
  for (GList* l = list; l != nullptr; l = l->next) {
    ItemPtr item(SECRET_ITEM(l->data));
    if (secret_item_get_locked(item.get())) {
      found.locked.push_back(std::move(item));
    } else {
      found.unlocked.push_back(std::move(item));
    }
  }
  g_list_free(list);
  return found;
}

// The collection behind the "default" alias; none when the alias is not set.
Outcome<CollectionPtr> default_collection(const Call& call) {
  GError* raw = nullptr;
  CollectionPtr collection(secret_collection_for_alias_sync(
      call.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
  if (!collection && raw != nullptr) return std::unexpected(failure_of(raw));
  return collection;
}

// Asks the service to unlock the objects without a prompt. True when it did; false when it
// wants a prompt, which is dismissed unseen: a call that blocks on a password dialog nobody
// may be looking at would hang its caller.
Outcome<bool> unlock_without_prompt(const Call& call, const std::vector<std::string>& paths) {
  std::vector<const gchar*> objects;
  objects.reserve(paths.size());
  for (const auto& path : paths) objects.push_back(path.c_str());
  GVariant* list = g_variant_new_objv(objects.data(), static_cast<gssize>(objects.size()));
  GError* raw = nullptr;
  VariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(call.service()), "Unlock",
                                          g_variant_new("(@ao)", list), G_DBUS_CALL_FLAGS_NONE, -1,
                                          nullptr, &raw));
  if (!reply) return std::unexpected(failure_of(raw));
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(aoo)"))) {
    return std::unexpected(Failure{"the Secret Service gave a malformed answer to Unlock"});
  }
  VariantPtr unlocked(g_variant_get_child_value(reply.get(), 0));
  const gchar* prompt = nullptr;
  g_variant_get_child(reply.get(), 1, "&o", &prompt);
  if (std::strcmp(prompt, kNoPrompt) != 0) {
    VariantPtr dismissed(g_dbus_connection_call_sync(call.bus(), call.bus_name(), prompt,
                                                     kPromptInterface, "Dismiss", nullptr, nullptr,
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr));
    return false;
  }
  return g_variant_n_children(unlocked.get()) >= paths.size();
}

std::vector<std::string> paths_of(const std::vector<ItemPtr>& items) {
  std::vector<std::string> paths;
  paths.reserve(items.size());
  for (const auto& item : items) paths.push_back(path_of(item.get()));
  return paths;
}

Outcome<std::string> read_secret(SecretItem* item) {
  GError* raw = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &raw)) return std::unexpected(failure_of(raw));
  ValuePtr value(secret_item_get_secret(item));
  // The service gives no secret for an item that was locked again in the meantime.
  if (!value) return std::unexpected(Failure{std::string(kLockedText)});
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  return std::string(data, length);
}

// Among several readable copies (another default collection was chosen since one was
// written), the one in the default collection, which is the one writes replace.
Outcome<SecretItem*> preferred(const Call& call, const std::vector<ItemPtr>& items) {
  if (items.size() == 1) return items.front().get();
  auto collection = default_collection(call);
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (*collection) {
    const std::string prefix = path_of(collection->get()) + "/";
    for (const auto& item : items) {
      if (path_of(item.get()).starts_with(prefix)) return item.get();
    }
  }
  return items.front().get();
}

Outcome<std::string> get_item(GHashTable* attributes) {
  Call call;
  if (auto opened = call.open(); !opened) return std::unexpected(std::move(opened.error()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = search(call, attributes);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->unlocked.empty()) {
      auto item = preferred(call, found->unlocked);
      if (!item) return std::unexpected(std::move(item.error()));
      return read_secret(*item);
    }
    if (found->locked.empty()) return std::string();
    if (attempt > 0) break;
    auto unlocked = unlock_without_prompt(call, paths_of(found->locked));
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    if (!*unlocked) break;
  }
  return std::unexpected(Failure{std::string(kLockedText)});
}

// Leaves only `kept` of our items for the pair, so a later read cannot find an older copy.
void remove_other_copies(const Call& call, GHashTable* attributes, const std::string& kept) {
  auto found = search(call, attributes);
  if (!found) {
    PARLIX_LOG_WARN(kTarget, "keyring: could not look for older copies of an item: {}",
                    found.error().text);
    return;
  }
  for (const auto& item : found->unlocked) {
    if (path_of(item.get()) == kept) continue;
    GError* raw = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &raw)) {
      PARLIX_LOG_WARN(kTarget, "keyring: could not remove an older copy of an item: {}",
                      failure_of(raw).text);
    }
  }
}

Outcome<void> set_item(std::string_view service, std::string_view account,
                       std::string_view password, GHashTable* attributes) {
  Call call;
  if (auto opened = call.open(); !opened) return std::unexpected(std::move(opened.error()));
  auto collection = default_collection(call);
  if (!collection) return std::unexpected(std::move(collection.error()));
  if (!*collection) return std::unexpected(Failure{std::string(kNoDefaultCollectionText)});
  if (secret_collection_get_locked(collection->get())) {
    auto unlocked = unlock_without_prompt(call, {path_of(collection->get())});
    if (!unlocked) return std::unexpected(std::move(unlocked.error()));
    if (!*unlocked) return std::unexpected(Failure{std::string(kLockedText)});
  }

  // Keyring managers show a text secret; anything else is kept as bytes all the same.
  const bool text = g_utf8_validate(password.data(), static_cast<gssize>(password.size()), nullptr);
  ValuePtr value(secret_value_new(password.empty() ? "" : password.data(),
                                  static_cast<gssize>(password.size()),
                                  text ? "text/plain" : "application/octet-stream"));
  const std::string label = secret_item_label(service, account);
  GError* raw = nullptr;
  ItemPtr item(secret_item_create_sync(collection->get(), schema(), attributes, label.c_str(),
                                       value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
  if (!item) return std::unexpected(failure_of(raw));
  remove_other_copies(call, attributes, path_of(item.get()));
  return {};
}

Outcome<void> delete_items(GHashTable* attributes) {
  Call call;
  if (auto opened = call.open(); !opened) return std::unexpected(std::move(opened.error()));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto found = search(call, attributes);
    if (!found) return std::unexpected(std::move(found.error()));
    // A locked copy would outlive the delete, so nothing is removed until all can be.
    if (!found->locked.empty()) {
      if (attempt > 0) break;
      auto unlocked = unlock_without_prompt(call, paths_of(found->locked));
      if (!unlocked) return std::unexpected(std::move(unlocked.error()));
      if (!*unlocked) break;
      continue;
    }
    for (const auto& item : found->unlocked) {
      GError* raw = nullptr;
      if (!secret_item_delete_sync(item.get(), nullptr, &raw)) {
        return std::unexpected(failure_of(raw));
      }
    }
    return {};
  }
  return std::unexpected(Failure{std::string(kLockedText)});
}

// Calls are few and short. Running one at a time means no two of them ever race in libsecret's
// process-wide state (its encryption set-up, the first opening of the shared bus connection).
std::mutex& call_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string secret_item_label(std::string_view service, std::string_view account) {
  return fmt::format("Parlix: {} ({})", service, account);
}

std::expected<std::string, std::string> SecretServiceKeyring::get_password(
    std::string_view service, std::string_view account) const {
  auto attributes = attributes_of(service, account);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  std::lock_guard lock(call_mutex());
  auto secret = get_item(attributes->get());
  if (!secret) return std::unexpected(display(Step::Read, secret.error().text));
  return std::move(*secret);
}

std::expected<void, std::string> SecretServiceKeyring::set_password(std::string_view service,
                                                                    std::string_view account,
                                                                    std::string_view password) {
  auto attributes = attributes_of(service, account);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  std::lock_guard lock(call_mutex());
  auto stored = set_item(service, account, password, attributes->get());
  if (!stored) return std::unexpected(display(Step::Write, stored.error().text));
  return {};
}

std::expected<void, std::string> SecretServiceKeyring::delete_password(std::string_view service,
                                                                       std::string_view account) {
  auto attributes = attributes_of(service, account);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  std::lock_guard lock(call_mutex());
  auto deleted = delete_items(attributes->get());
  if (!deleted) return std::unexpected(display(Step::Delete, deleted.error().text));
  return {};
}

}  // namespace parlix::keyring
