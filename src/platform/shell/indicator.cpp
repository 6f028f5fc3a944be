#include "platform/shell/indicator.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"

// The indicator without the library's GtkStatusIcon fallback: with no StatusNotifier host the
// library would put up a legacy tray icon after a while, and that path crashed the program on a
// desktop without any tray. The item waits on the bus instead until a host appears.
extern "C" {
struct ParlixTrayIndicator {
  AppIndicator parent;
};
struct ParlixTrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(ParlixTrayIndicator, parlix_tray_indicator, APP_INDICATOR_TYPE)
static void parlix_tray_indicator_class_init(ParlixTrayIndicatorClass* klass) {
  klass->parent_class.fallback = nullptr;
  klass->parent_class.unfallback = nullptr;
}
static void parlix_tray_indicator_init(ParlixTrayIndicator*) {}
}

namespace parlix::shell {

namespace {

constexpr std::string_view kIndicatorLog = "parlix_lib::shell";
constexpr const char* kIndicatorItemId = "parlix-tray-item";

// Written beside nothing else of ours: a file per icon, replaced whole so a host never reads
// half of it.
Result<void> write_indicator_png(const app_context::Icon& icon, const std::filesystem::path& dir,
                                 const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(fmt::format("tray icon directory {}: {}", dir.string(), ec.message()));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, app_context::Icon::kWidth,
      app_context::Icon::kHeight, app_context::Icon::kWidth * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return std::unexpected(std::string("tray icon: cannot make the image"));
  const std::filesystem::path target = dir / (name + ".png");
  const std::filesystem::path partial = dir / (name + ".png.part");
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, partial.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved == FALSE) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(fmt::format("tray icon {}: {}", target.string(), text));
  }
  std::filesystem::rename(partial, target, ec);
  if (ec) return std::unexpected(fmt::format("tray icon {}: {}", target.string(), ec.message()));
  return {};
}

// The indicator falls back silently when nobody hosts tray items; say so once at creation.
void log_indicator_host(const std::string& id) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    PARLIX_LOG_INFO(kIndicatorLog, "tray icon {}: no session bus ({}); no tray host will show it",
                    id, error != nullptr ? error->message : "unknown error");
    if (error != nullptr) g_error_free(error);
    return;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  if (owned == FALSE) {
    PARLIX_LOG_INFO(kIndicatorLog,
                    "tray icon {}: no StatusNotifier host on the session bus; it registers when "
                    "one appears",
                    id);
  }
  g_object_unref(bus);
}

}  // namespace

struct Indicator::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::shared_ptr<const TrayClickHandler> on_click;

  ~Impl() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) g_object_unref(menu);
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    const auto* self = static_cast<Impl*>(data);
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIndicatorItemId));
    if (id == nullptr || !self->on_click || !*self->on_click) return;
    // The handler may replace this very menu: keep it alive until the call returns.
    const auto handler = self->on_click;
    (*handler)(id);
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    const auto* self = static_cast<Impl*>(data);
    if (connected != FALSE) {
      PARLIX_LOG_INFO(kIndicatorLog, "tray icon {} registered with the tray host", self->id);
    } else {
      PARLIX_LOG_INFO(kIndicatorLog,
                      "tray icon {}: no StatusNotifier host on the session bus; it registers "
                      "when one appears",
                      self->id);
    }
  }

  // The states are set before the handlers are connected, so building never reports a click.
  GtkWidget* build(const Menu& items) {
    GtkWidget* shell_menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case MenuItem::Kind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuItem::Kind::Submenu:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build(item.items));
          break;
        case MenuItem::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
          break;
        case MenuItem::Kind::Action:
          widget = gtk_menu_item_new_with_label(item.label.c_str());
          break;
      }
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (!item.id.empty() && item.kind != MenuItem::Kind::Submenu) {
        g_object_set_data_full(G_OBJECT(widget), kIndicatorItemId, g_strdup(item.id.c_str()),
                               g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&Impl::on_activate), this);
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu), widget);
    }
    return shell_menu;
  }
};

Indicator::Indicator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Indicator::~Indicator() = default;

Result<std::unique_ptr<Indicator>> Indicator::create(const TrayIconSpec& spec,
                                                     TrayClickHandler on_click) {
  const std::string icon_name = "parlix-" + spec.id;
  if (auto written = write_indicator_png(spec.icon, spec.icon_dir, icon_name); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto impl = std::make_unique<Impl>();
  impl->id = spec.id;
  impl->on_click = std::make_shared<const TrayClickHandler>(std::move(on_click));
  impl->indicator =
      APP_INDICATOR(g_object_new(parlix_tray_indicator_get_type(), "id", spec.id.c_str(),
                                 "category", "ApplicationStatus", nullptr));
  if (impl->indicator == nullptr) {
    return std::unexpected(fmt::format("tray icon {}: the indicator was not created", spec.id));
  }
  app_indicator_set_icon_theme_path(impl->indicator, spec.icon_dir.c_str());
  app_indicator_set_icon_full(impl->indicator, icon_name.c_str(), spec.tooltip.c_str());
  g_signal_connect(impl->indicator, "connection-changed", G_CALLBACK(&Impl::on_connection_changed),
                   impl.get());
  app_indicator_set_title(impl->indicator, spec.tooltip.c_str());
  impl->menu = impl->build(spec.menu);
  g_object_ref_sink(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  log_indicator_host(spec.id);
  return std::unique_ptr<Indicator>(new Indicator(std::move(impl)));
}

void Indicator::set_title(const std::string& title) {
  app_indicator_set_title(impl_->indicator, title.c_str());
}

Result<void> Indicator::set_menu(const Menu& menu) {
  GtkWidget* built = impl_->build(menu);
  g_object_ref_sink(built);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(built));
  if (impl_->menu != nullptr) g_object_unref(impl_->menu);
  impl_->menu = built;
  return {};
}

}  // namespace parlix::shell
