#pragma once

// A StatusNotifierWatcher of our own for tray tests: owns "org.kde.StatusNotifierWatcher" on
// the session bus at `address`, says a host is there, and records every item that registers.
// Everything runs on the default main context, so the test's event loop must run for the
// watcher to hear anything; calls to the items are made asynchronously for the same reason.

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlix::testing {

// Runs the event loop until `done` holds or the limit passed; true when it held.
using Pump = std::function<bool(const std::function<bool()>& done)>;

class StatusNotifierWatcher {
 public:
  struct Item {
    // The unique name of the registering connection.
    std::string bus_name;
    std::string path;
  };

  explicit StatusNotifierWatcher(const std::string& address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  bool owns_name() const { return owned_; }
  std::vector<Item> items() const { return items_; }

  // A method call on the bus; the reply (owned by the caller, g_variant_unref) or null with
  // `error` set.
  GVariant* call(const std::string& bus_name, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* parameters, const Pump& pump,
                 std::string* error = nullptr);

 private:
  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* call,
                        gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer self);

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  std::vector<Item> items_;
  std::string error_;
};

}  // namespace parlix::testing
