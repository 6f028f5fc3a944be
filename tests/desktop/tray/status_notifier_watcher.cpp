/*
 * Plays the desktop's tray watcher on a bus: it exports the watcher object, asks for the
 * well-known name, and keeps a list of the items that register, which it reads back through a
 * property and a signal. The constructor only starts this; the name and the incoming calls arrive
 * later as callbacks that get the watcher itself as user data. A user therefore checks for an
 * error, runs the loop until the name is owned, and only then lets a tray item appear. Calls to
 * the items go out over the same connection and wait in the caller's own loop.
 */
#include "status_notifier_watcher.hpp"

namespace parlix::testing {

namespace {

// GDBus checks incoming calls against this description before it calls the handlers, so an
// undeclared method or a wrong argument type does not reach them.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address) {
  GError* failure = nullptr;
  // The message bus flag makes GDBus introduce itself to the bus and get a unique name, without
  // which no well-known name could be owned.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &failure);
  if (connection_ == nullptr) {
    error_ = failure != nullptr ? failure->message : "no connection";
    if (failure != nullptr) g_error_free(failure);
    return;
  }
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // The empty third slot is the property setter: the properties in the XML are read-only.
  static const GDBusInterfaceVTable vtable{
      &StatusNotifierWatcher::on_method, &StatusNotifierWatcher::on_property, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name appear finds the
  // object already there.
  registration_ =
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                        &vtable, this, nullptr, &failure);
  if (registration_ == 0) {
    error_ = failure != nullptr ? failure->message : "not registered";
    if (failure != nullptr) g_error_free(failure);
    return;
  }
  // Returns at once. The flag is set only when the main context runs the callback, so a loop has
  // to run before the name counts as owned.
  owner_ = g_bus_own_name_on_connection(
      connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusNotifierWatcher*>(self)->owned_ = true;
      },
      nullptr, this, nullptr);
}

// Undoes the constructor in reverse. The constructor may have returned early, so each step first
// checks for the zero or null that means it was not reached.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  if (owner_ != 0) g_bus_unown_name(owner_);
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
  if (node_ != nullptr) g_dbus_node_info_unref(node_);
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

void StatusNotifierWatcher::on_method(GDBusConnection* connection, const gchar* sender,
                                      const gchar*, const gchar*, const gchar* method,
                                      GVariant* parameters, GDBusMethodInvocation* call,
                                      gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* given = nullptr;
    // The string is borrowed from the parameters and is valid only during this call; the item
    // keeps its own copy.
    g_variant_get(parameters, "(&s)", &given);
    // An item names its object path or its bus name.
    Item item{sender, "/StatusNotifierItem"};
    // From sender ":1.7", "/tray/a" gives ":1.7" with "/tray/a", while "org.example.Item" gives
    // that name with the default path "/StatusNotifierItem".
    if (given != nullptr && given[0] == '/') {
      item.path = given;
    } else if (given != nullptr) {
      item.bus_name = given;
    }
    self->items_.push_back(item);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (item.bus_name + item.path).c_str()),
                                  nullptr);
  }
  // A host's registration also ends here and gets the same empty reply, with nothing recorded.
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*,
                                             const gchar*, const gchar* property, GError**,
                                             gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // The list of items is the one declared property left. Each entry is bus name and path joined,
  // such as ":1.7/StatusNotifierItem", the same text the signal carries.
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (const auto& item : self->items_) {
    g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
  }
  return g_variant_builder_end(&names);
}

GVariant* StatusNotifierWatcher::call(const std::string& bus_name, const std::string& path,
                                      const std::string& iface, const std::string& method,
                                      GVariant* parameters, const Pump& pump, std::string* error) {
  // Lives on the heap because the callback may run after this function has given up waiting.
  struct Pending {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  };
  auto* pending = new Pending;
  g_dbus_connection_call(
      connection_, bus_name.c_str(), path.c_str(), iface.c_str(), method.c_str(), parameters,
      nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        GError* failure = nullptr;
        p->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
        if (failure != nullptr) {
          p->error = failure->message;
          g_error_free(failure);
        }
        // Set on failure too, so an error ends the wait at once, with a null reply and the message
        // in the record.
        p->done = true;
      },
      pending);
  if (!pump([pending] { return pending->done; })) {
    // The reply may still come: the record stays for it.
    if (error != nullptr) *error = "no reply in time";
    return nullptr;
  }
  GVariant* reply = pending->reply;
  if (error != nullptr) *error = pending->error;
  delete pending;
  return reply;
}

}  // namespace parlix::testing
