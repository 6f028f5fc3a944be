#include "platform/shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "commands/dispatch.hpp"
#include "logging.hpp"
#include "platform/dialog/dialog.hpp"
#include "platform/dialog/file_chooser.hpp"
#include "platform/shell/bridge.hpp"
#include "platform/shell/indicator.hpp"
#include "platform/shell/log_stream.hpp"
#include "platform/shell/shell_ops.hpp"
#include "platform/shell/x11_pointer.hpp"
#include "platform/shell/x11_session.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace parlix::shell {
namespace {

constexpr std::string_view kLog = "parlix_lib::shell";
// Sent to a window whose close the window manager asked for, when its page listens.
constexpr std::string_view kCloseRequestedEvent = "close-requested";
constexpr auto kQueryTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxLoggedUri = 200;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Set once, before any other thread can reach the shell.
std::thread::id g_loop_thread;

bool on_loop_thread() { return std::this_thread::get_id() == g_loop_thread; }

// Queued on the default main context, which is safe from any thread; tasks run in the order
// they were posted.
void post_later(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // A task failing must not take the event loop down with it.
        }
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void on_loop(std::function<void()> task) {
  if (on_loop_thread()) {
    task();
  } else {
    post_later(std::move(task));
  }
}

std::string cut(std::string_view text) {
  return json::utf8_lossy(text.substr(0, std::min(text.size(), kMaxLoggedUri)));
}

void evaluate_script(WebKitWebView* view, const std::string& script) {
  if (view == nullptr || script.empty()) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

Monitor to_monitor(GdkMonitor* monitor) {
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model != nullptr ? model : "";
  m.geometry =
      Rect{double(geometry.x), double(geometry.y), double(geometry.width), double(geometry.height)};
  m.work_area = Rect{double(work.x), double(work.y), double(work.width), double(work.height)};
  m.scale_factor = gdk_monitor_get_scale_factor(monitor);
  m.primary = gdk_monitor_is_primary(monitor);
  return m;
}

// The monitor whose whole rectangle holds the point.
std::optional<Monitor> monitor_containing(Point point) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    const Monitor m = to_monitor(gdk_display_get_monitor(display, i));
    const Rect& g = m.geometry;
    if (point.x >= g.x && point.x < g.x + g.width && point.y >= g.y && point.y < g.y + g.height) {
      return m;
    }
  }
  return std::nullopt;
}

GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

}  // namespace

// One window and its page. The GTK pointers and `listening` belong to the event-loop thread;
// `generation`, `app_page` and `closed` are read by channels and answers on any thread.
struct ShellWindow {
  std::string label;
  app_context::WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Our own reference, dropped when the window goes.
  WebKitUserContentManager* content = nullptr;
  GtkShell::Impl* impl = nullptr;
  // Raised at every committed page load: answers and channel messages of an earlier page are
  // dropped, never delivered to the next one.
  std::atomic<std::uint64_t> generation{0};
  std::atomic<bool> app_page{false};
  std::atomic<bool> closed{false};
  // Given to the top frame's bridge script alone; a message without it came from elsewhere.
  std::string page_key = bridge::new_page_key();
  std::set<std::string, std::less<>> listening;
  bool keep_above = false;
  bool sticky = false;
  // Window events go to these, on the loop.
  std::map<ListenerId, WindowListener> listeners;
  // The frame's top-left as last reported by a configure event.
  std::optional<Point> last_position;
  // The corner radius of the window's shape (0: none) and the size the shape was made for.
  double corner_radius = 0;
  int shaped_width = 0;
  int shaped_height = 0;
  // A transparent window with an RGBA visual, and the parts its page draws: without a
  // compositing manager its other pixels would show black, so it is shaped to these then.
  bool translucent = false;
  std::vector<RoundedRect> panels;
  // The window's X shape is the panels' (set at realize again: a new X window has none).
  bool x_shaped = false;
  // A window that is not resizable is held at `width` x `height` by its size hints; GTK's own
  // non-resizable mode would size it to what the page asks for instead.
  bool resizable = true;
  int width = 1;
  int height = 1;
  // The unseen first draw of a `warm_up` window: started at most once, and while it runs the
  // window is mapped outside the screen; `warm_up_token` tells its own callbacks from a later
  // one's.
  bool warm_up_started = false;
  bool warming = false;
  std::uint64_t warm_up_token = 0;
  Point warm_up_saved_position;
  std::optional<Point> warm_up_saved_last_position;
  std::chrono::steady_clock::time_point warm_up_began;
};

namespace {

void apply_size_hints(const ShellWindow& e) {
  GdkGeometry hints{};
  int mask = 0;
  if (!e.resizable) {
    hints.min_width = hints.max_width = e.width;
    hints.min_height = hints.max_height = e.height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    const auto& c = e.config;
    if (c.min_width || c.min_height) {
      hints.min_width = static_cast<int>(c.min_width.value_or(0));
      hints.min_height = static_cast<int>(c.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
      hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXINT16));
      hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXINT16));
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, mask != 0 ? &hints : nullptr,
                                static_cast<GdkWindowHints>(mask));
  // GTK holds new hints back while an earlier geometry request still waits for the window
  // manager's answer, so they also go to the X window directly.
  if (GdkWindow* gdk = gtk_widget_get_window(e.window); gdk != nullptr) {
    gdk_window_set_geometry_hints(gdk, &hints, static_cast<GdkWindowHints>(mask));
  }
}

}  // namespace

namespace {

int g_xi_opcode = -1;

bool primary_release(const GdkXEvent* raw) {
  const auto* event = static_cast<const XEvent*>(raw);
  if (event->type == ButtonRelease) return event->xbutton.button == Button1;
  if (event->type != GenericEvent || g_xi_opcode < 0) return false;
  const XGenericEventCookie& cookie = event->xcookie;
  if (cookie.extension != g_xi_opcode || cookie.evtype != XI_ButtonRelease ||
      cookie.data == nullptr) {
    return false;
  }
  return static_cast<const XIDeviceEvent*>(cookie.data)->detail == 1;
}

// The rounded rectangle as rows: each corner row inset by the circle's width at its middle.
cairo_region_t* rounded_region(int width, int height, double radius) {
  const double r = std::min({radius, width / 2.0, height / 2.0});
  const int rows = static_cast<int>(std::ceil(r));
  cairo_region_t* region = cairo_region_create();
  for (int row = 0; row < rows; ++row) {
    const double dy = r - (row + 0.5);
    const double dx = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
    const int inset = static_cast<int>(std::lround(dx));
    const cairo_rectangle_int_t top{inset, row, width - 2 * inset, 1};
    const cairo_rectangle_int_t bottom{inset, height - 1 - row, width - 2 * inset, 1};
    if (top.width > 0) {
      cairo_region_union_rectangle(region, &top);
      cairo_region_union_rectangle(region, &bottom);
    }
  }
  const cairo_rectangle_int_t middle{0, rows, width, height - 2 * rows};
  if (middle.height > 0) cairo_region_union_rectangle(region, &middle);
  return region;
}

bool composited(const ShellWindow& e) {
  return gdk_screen_is_composited(gtk_widget_get_screen(e.window)) != FALSE;
}

// The panels in whole pixels, each grown outwards to the pixels it touches, so that its
// antialiased edge stays inside the shape.
cairo_region_t* panels_region(const std::vector<RoundedRect>& panels) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& [rect, radius] : panels) {
    const int left = static_cast<int>(std::floor(rect.x));
    const int top = static_cast<int>(std::floor(rect.y));
    const int right = static_cast<int>(std::ceil(rect.x + rect.width));
    const int bottom = static_cast<int>(std::ceil(rect.y + rect.height));
    if (right <= left || bottom <= top) continue;
    cairo_region_t* panel = rounded_region(right - left, bottom - top, radius);
    cairo_region_translate(panel, left, top);
    cairo_region_union(region, panel);
    cairo_region_destroy(panel);
  }
  return region;
}

// Without a compositing manager a translucent window is cut to its panels with the shape
// extension directly. GDK's own shape (the rounded corners' `gtk_widget_shape_combine_region`)
// is not taken for this: the bar given a GDK shape of its panels showed none of WebKit's
// drawing (every pixel of the window transparent, black on the screen); cut by X without GDK
// knowing, it draws as before.
void apply_x_shape(ShellWindow& e, const std::vector<RoundedRect>* panels) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* display = GDK_WINDOW_XDISPLAY(gdk);
  const ::Window xid = GDK_WINDOW_XID(gdk);
  if (panels == nullptr) {
    XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
    return;
  }
  cairo_region_t* region = panels_region(*panels);
  std::vector<XRectangle> rects;
  for (int i = 0, n = cairo_region_num_rectangles(region); i < n; ++i) {
    cairo_rectangle_int_t r;
    cairo_region_get_rectangle(region, i, &r);
    rects.push_back({static_cast<short>(r.x), static_cast<short>(r.y),
                     static_cast<unsigned short>(r.width), static_cast<unsigned short>(r.height)});
  }
  cairo_region_destroy(region);
  XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(),
                          static_cast<int>(rects.size()), ShapeSet, YXBanded);
}

void apply_shape(ShellWindow& e, int width, int height) {
  e.shaped_width = width;
  e.shaped_height = height;
  if (e.translucent && !e.panels.empty() && !composited(e)) {
    gtk_widget_shape_combine_region(e.window, nullptr);
    apply_x_shape(e, &e.panels);
    e.x_shaped = true;
    return;
  }
  if (e.x_shaped) {
    apply_x_shape(e, nullptr);
    e.x_shaped = false;
  }
  cairo_region_t* region = e.corner_radius > 0 && width > 0 && height > 0
                               ? rounded_region(width, height, e.corner_radius)
                               : nullptr;
  // None: the whole window.
  gtk_widget_shape_combine_region(e.window, region);
  if (region != nullptr) cairo_region_destroy(region);
}

// Tells the page whether its translucent pixels are blended: without a compositing manager it
// draws its panels opaque, since their glass would show the black behind it.
void tell_composited(const ShellWindow& e) {
  if (!e.translucent || !e.app_page.load()) return;
  evaluate_script(e.view, composited(e) ? "document.documentElement.dataset.composited='true'"
                                        : "document.documentElement.dataset.composited='false'");
}

// A window in its unseen first draw keeps its place off the screen and takes the new one when
// it is given back.
void move_to(ShellWindow& e, int x, int y) {
  if (e.warming) {
    e.warm_up_saved_position = Point{double(x), double(y)};
    return;
  }
  gtk_window_move(GTK_WINDOW(e.window), x, y);
}

// The window's size now: the X window's once mapped, else the one it is held at or asked for.
std::pair<int, int> current_size(const ShellWindow& e) {
  GdkWindow* gdk = gtk_widget_get_window(e.window);
  if (gdk != nullptr && gtk_widget_get_mapped(e.window)) {
    return {gdk_window_get_width(gdk), gdk_window_get_height(gdk)};
  }
  int width = e.width, height = e.height;
  if (e.resizable) gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
  return {width, height};
}

Atom x_atom(const char* name) { return gdk_x11_get_xatom_by_name(name); }

// A 32-bit property of `window`, or none.
std::vector<unsigned long> x_property(Display* display, Window window, const char* name,
                                      Atom type) {
  std::vector<unsigned long> values;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  const int status = XGetWindowProperty(display, window, x_atom(name), 0, 1024, False, type,
                                        &actual, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  if (status == Success && data != nullptr && format == 32 && actual == type) {
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data != nullptr) XFree(data);
  return values;
}

// Zero as the window's user time, on the window itself and on GDK's user-time window (which
// the window manager reads instead when there is one): mapping it then focuses nothing.
void zero_user_time(GdkWindow* gdk) {
  gdk_x11_window_set_user_time(gdk, 0);
  const long zero = 0;
  XChangeProperty(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), x_atom("_NET_WM_USER_TIME"),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&zero),
                  1);
}

}  // namespace

namespace {

// Answers one call of one page, once; a call dropped unanswered is rejected so the page's
// promise never hangs.
class PageResponder final : public Responder {
 public:
  PageResponder(std::weak_ptr<ShellWindow> entry, std::uint64_t generation, std::uint64_t call_id,
                std::string command)
      : entry_(std::move(entry)),
        generation_(generation),
        call_id_(call_id),
        command_(std::move(command)) {}
  ~PageResponder() override {
    if (!answered_.load()) {
      respond(
          AnswerError{json::Value(fmt::format("command {} ended without an answer", command_))});
    }
  }

  void respond(Answer answer) override {
    if (answered_.exchange(true)) return;
    std::string script = bridge::answer_script(call_id_, answer);
    on_loop([entry = entry_, generation = generation_, script = std::move(script)] {
      const auto e = entry.lock();
      if (!e || e->closed.load() || e->generation.load() != generation || !e->app_page.load()) {
        return;
      }
      evaluate_script(e->view, script);
    });
  }

 private:
  std::weak_ptr<ShellWindow> entry_;
  std::uint64_t generation_;
  std::uint64_t call_id_;
  std::string command_;
  std::atomic<bool> answered_{false};
};

class PageChannel final : public Channel {
 public:
  PageChannel(std::weak_ptr<ShellWindow> entry, std::uint64_t generation, std::uint32_t id)
      : entry_(std::move(entry)), generation_(generation), id_(id) {}

  std::uint32_t id() const override { return id_; }

  bool send(const json::Value& message) override {
    if (!alive()) return false;
    auto text = json::dump_compact(message);
    if (!text) return false;
    return send_text(*text);
  }

  bool send_ordered(const json::OrderedValue& message) override {
    if (!alive()) return false;
    auto text = json::dump_compact(message);
    if (!text) return false;
    return send_text(*text);
  }

 private:
  bool send_text(const std::string& text) {
    std::string script = bridge::channel_script(id_, next_.fetch_add(1), text);
    post_later([entry = entry_, generation = generation_, script = std::move(script)] {
      const auto e = entry.lock();
      if (!e || e->closed.load() || e->generation.load() != generation || !e->app_page.load()) {
        return;
      }
      evaluate_script(e->view, script);
    });
    return true;
  }

  bool alive() const {
    const auto e = entry_.lock();
    return e && !e->closed.load() && e->generation.load() == generation_;
  }

  std::weak_ptr<ShellWindow> entry_;
  std::uint64_t generation_;
  std::uint32_t id_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  const app_context::AppContext& context;
  app_state::AppState& state;
  ShellOptions options;
  GtkShell* facade = nullptr;
  InvokeHandler handler;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::atomic<bool> quit_requested{false};
  std::atomic<int> exit_code{0};
  std::atomic<std::uint64_t> refused{0};
  std::mutex run_event_mutex;
  std::shared_ptr<const RunEventHandler> run_event_handler;

  // On the loop: the handler hears the event first.
  RunEvent report(RunEvent event) {
    std::shared_ptr<const RunEventHandler> handler;
    {
      std::lock_guard lock(run_event_mutex);
      handler = run_event_handler;
    }
    if (handler && *handler && facade != nullptr) (*handler)(*facade, event);
    return event;
  }

  mutable std::mutex registry_mutex;
  std::map<std::string, std::shared_ptr<ShellWindow>, std::less<>> windows;
  RequestRefusals refusals;
  std::atomic<ListenerId> next_listener{0};
  // Event-loop thread only.
  std::map<std::string, std::unique_ptr<Indicator>, std::less<>> trays;

  Impl(const app_context::AppContext& c, app_state::AppState& s, ShellOptions o)
      : context(c), state(s), options(std::move(o)) {}

  std::shared_ptr<ShellWindow> find(std::string_view label) const {
    std::lock_guard lock(registry_mutex);
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  // A window in its unseen first draw is given back first to whatever shows, hides, moves or
  // focuses it: they meet the window as it was before. Its size, shape, window-manager hints
  // and place (`move_to`) change alike either way, and its state reads as the hidden window's
  // (`state_of`).
  std::shared_ptr<ShellWindow> settled(std::string_view label, WindowRequest request) const {
    auto entry = find(label);
    if (!entry || !entry->warming) return entry;
    switch (request) {
      case WindowRequest::Move:
      case WindowRequest::Resize:
      case WindowRequest::AlwaysOnTop:
      case WindowRequest::AllWorkspaces:
      case WindowRequest::SkipTaskbar:
      case WindowRequest::Shape:
        return entry;
      default:
        end_warm_up(*entry, fmt::format("interrupted by request {}", static_cast<int>(request)));
        return entry;
    }
  }

  std::vector<std::shared_ptr<ShellWindow>> entries() const {
    std::lock_guard lock(registry_mutex);
    std::vector<std::shared_ptr<ShellWindow>> out;
    for (const auto& [label, entry] : windows) out.push_back(entry);
    return out;
  }

  // Runs `action` on the loop with the live window, if it still exists then; `later` defers it
  // even on the loop (a window is never destroyed inside its own page's callbacks).
  Result<void> act(std::string_view label, WindowRequest request,
                   std::function<void(Impl&, ShellWindow&)> action, bool later = false) {
    if (!find(label)) return std::unexpected(window_not_found(label));
    if (auto refused = refusals.find(label, request)) return std::unexpected(std::move(*refused));
    auto task = [weak = weak_from_this(), label = std::string(label), request,
                 action = std::move(action)] {
      const auto self = weak.lock();
      if (!self) return;
      const auto entry = self->settled(label, request);
      if (!entry || entry->window == nullptr) return;
      action(*self, *entry);
    };
    if (later) {
      post_later(std::move(task));
    } else {
      on_loop(std::move(task));
    }
    return {};
  }

  template <class T>
  Result<T> ask(std::function<Result<T>(Impl&)> query) {
    if (on_loop_thread()) return query(*this);
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    post_later([weak = weak_from_this(), promise, query = std::move(query)] {
      const auto self = weak.lock();
      promise->set_value(self ? query(*self) : Result<T>(std::unexpected("the shell has ended")));
    });
    if (future.wait_for(kQueryTimeout) != std::future_status::ready) {
      return std::unexpected("the event loop did not answer in time");
    }
    return future.get();
  }

  // ---- Serving the application origin ---------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::expected<assets::AssetResponse, assets::AssetError> answer =
        std::unexpected(assets::AssetError{assets::AssetError::Kind::NotFound, "not found"});
    if (uri != nullptr && bridge::is_app_page(uri)) {
      try {
        answer = options.serve(path != nullptr ? path : "/");
      } catch (const std::exception& e) {
        answer = std::unexpected(assets::AssetError{assets::AssetError::Kind::Corrupt, e.what()});
      }
    }
    assets::AssetResponse response;
    if (answer) {
      response = std::move(*answer);
    } else {
      const bool missing = answer.error().kind == assets::AssetError::Kind::NotFound;
      PARLIX_LOG_WARN(kLog, "cannot serve {}: {}", cut(uri != nullptr ? uri : ""),
                      answer.error().message);
      response.status = missing ? 404 : 500;
      response.content_type = "text/plain";
      const std::string& text = answer.error().message;
      response.body.assign(text.begin(), text.end());
    }
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GPtr<WebKitURISchemeResponse> reply(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response.body.size())));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(reply.get(), response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
  }

  // ---- Windows ---------------------------------------------------------------------------

  // A view whose web process a new window's page joins; none before the first window.
  WebKitWebView* process_peer() {
    std::lock_guard lock(registry_mutex);
    for (const auto& [label, entry] : windows) {
      if (entry->view != nullptr && !entry->closed.load()) return entry->view;
    }
    return nullptr;
  }

  Result<void> create_now(const app_context::WindowConfig& config) {
    {
      std::lock_guard lock(registry_mutex);
      if (windows.contains(config.label)) {
        return std::unexpected(fmt::format("a window labelled `{}` already exists", config.label));
      }
    }
    auto entry = std::make_shared<ShellWindow>();
    entry->label = config.label;
    entry->config = config;
    entry->impl = this;
    entry->keep_above = config.always_on_top;
    entry->sticky = config.visible_on_all_workspaces;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, config.title.c_str());
    gtk_window_set_role(w, config.label.c_str());
    const int width = std::max(1, static_cast<int>(config.width));
    const int height = std::max(1, static_cast<int>(config.height));
    gtk_window_set_default_size(w, width, height);
    gtk_window_set_decorated(w, config.decorations);
    gtk_window_set_deletable(w, config.closable);
    gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(w, config.skip_taskbar);
    gtk_window_set_keep_above(w, config.always_on_top);
    gtk_window_set_keep_below(w, config.always_on_bottom);
    if (config.visible_on_all_workspaces) gtk_window_stick(w);
    gtk_window_set_accept_focus(w, config.focusable);
    gtk_window_set_focus_on_map(w, config.focus);
    if (config.transparent && context.config.security.transparent_windows) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
        gtk_widget_set_visual(window, rgba);
        entry->translucent = true;
      }
      gtk_widget_set_app_paintable(window, TRUE);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::parlix", G_CALLBACK(on_script_message),
                     entry.get());
    webkit_user_content_manager_register_script_message_handler(content,
                                                                bridge::kHandlerName.data());
    const std::string allow = app_context::app_origin() + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string source = bridge::page_script(config.label, entry->page_key);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The drawing path is chosen before the view makes its page, so the page never starts on
    // the other one.
    GPtr<WebKitSettings> own_settings(webkit_settings_new());
    WebKitSettings* settings = own_settings.get();
    webkit_settings_set_hardware_acceleration_policy(
        settings, config.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Every window's page runs in the web process of the windows before it: one process holds
    // the engine, the style sheets and the fonts once instead of once per window. The settings
    // and the content manager stay the window's own; a related view brings its context along.
    WebKitWebView* peer = process_peer();
    auto* view = WEBKIT_WEB_VIEW(
        peer != nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", peer, "settings",
                                       settings, "user-content-manager", content, nullptr)
                        : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                                       settings, "user-content-manager", content, nullptr));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (g_getenv("PARLIX_WEBVIEW_CONSOLE") != nullptr) {
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    if (config.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    if (!config.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), entry.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), entry.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     entry.get());
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), entry.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), entry.get());
    g_signal_connect_after(window, "realize", G_CALLBACK(on_realize), entry.get());
    g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), entry.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    entry->window = window;
    entry->view = view;
    entry->content = content;
    entry->resizable = config.resizable;
    entry->width = width;
    entry->height = height;
    apply_size_hints(*entry);

    if (config.center) {
      if (GdkMonitor* monitor = primary_gdk_monitor()) {
        const Point at = centred_on(to_monitor(monitor), Size{double(width), double(height)});
        gtk_window_move(w, static_cast<int>(at.x), static_cast<int>(at.y));
      }
    } else if (config.x && config.y) {
      gtk_window_move(w, static_cast<int>(*config.x), static_cast<int>(*config.y));
    }
    if (config.maximized) gtk_window_maximize(w);
    if (config.fullscreen) gtk_window_fullscreen(w);

    {
      std::lock_guard lock(registry_mutex);
      windows.emplace(config.label, entry);
    }
    webkit_web_view_load_uri(view, app_context::app_url(config.url).c_str());
    if (config.visible) gtk_widget_show(window);
    PARLIX_LOG_INFO(kLog, "window {} created ({}x{}, {})", config.label, width, height,
                    config.visible ? "visible" : "hidden");
    return {};
  }

  // The window manager's close (its button, Alt+F4, a client's WM_DELETE_WINDOW). A page that
  // listens for "close-requested" decides itself: it runs its close sequence, which may keep
  // the window open. A window of the configuration is never destroyed here, since nothing
  // could create it again: without a listening page it is hidden.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* entry = static_cast<ShellWindow*>(data);
    if (!entry->config.closable) return TRUE;
    if (entry->app_page.load() && entry->listening.contains(kCloseRequestedEvent)) {
      entry->impl->deliver_event(entry->label, std::string(kCloseRequestedEvent),
                                 bridge::event_script(kCloseRequestedEvent, "null"));
      return TRUE;
    }
    if (app_context::find_window(entry->impl->context.config, entry->label) != nullptr) {
      PARLIX_LOG_INFO(kLog, "window {}: close requested without a page to take it; hidden",
                      entry->label);
      gtk_widget_hide(widget);
      return TRUE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* raw = static_cast<ShellWindow*>(data);
    g_signal_handlers_disconnect_by_data(widget, raw);
    Impl* impl = raw->impl;
    std::shared_ptr<ShellWindow> entry;
    {
      std::lock_guard lock(impl->registry_mutex);
      const auto it = impl->windows.find(raw->label);
      if (it != impl->windows.end() && it->second.get() == raw) {
        entry = it->second;
        impl->windows.erase(it);
      }
    }
    raw->closed.store(true);
    raw->generation.fetch_add(1);
    auto listeners = std::exchange(raw->listeners, {});
    for (const auto& [id, listener] : listeners) {
      listener(WindowEvent{WindowEvent::Kind::Destroyed, {}, 1});
    }
    if (raw->view != nullptr) g_signal_handlers_disconnect_by_data(raw->view, raw);
    if (raw->content != nullptr) {
      g_signal_handlers_disconnect_by_data(raw->content, raw);
      webkit_user_content_manager_unregister_script_message_handler(raw->content,
                                                                    bridge::kHandlerName.data());
      g_object_unref(raw->content);
    }
    raw->window = nullptr;
    raw->view = nullptr;
    raw->content = nullptr;
    PARLIX_LOG_DEBUG(kLog, "window {} closed", raw->label);
  }

  static void dispatch(ShellWindow& e, const WindowEvent& event) {
    // A listener may remove itself, or others, while it runs.
    std::vector<WindowListener> listeners;
    for (const auto& [id, listener] : e.listeners) listeners.push_back(listener);
    for (const auto& listener : listeners) listener(event);
  }

  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* e = static_cast<ShellWindow*>(data);
    if (e->window == nullptr) return FALSE;
    if ((e->corner_radius > 0 || e->translucent) &&
        (event->width != e->shaped_width || event->height != e->shaped_height)) {
      apply_shape(*e, event->width, event->height);
    }
    // Outside the screen for the unseen first draw: no move of the window's own.
    if (e->warming) return FALSE;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    const Point position{double(x), double(y)};
    if (e->last_position != position) {
      e->last_position = position;
      dispatch(*e, WindowEvent{WindowEvent::Kind::Moved, position,
                               double(gtk_widget_get_scale_factor(widget))});
    }
    return FALSE;
  }

  // The primary button's release reaches the window's X window wherever the pointer is while
  // a press on it holds the implicit grab, also when the page inside took the event itself;
  // hence a filter on the X events rather than a widget signal.
  static GdkFilterReturn on_x_event(GdkXEvent* raw, GdkEvent*, gpointer data) {
    auto* e = static_cast<ShellWindow*>(data);
    if (primary_release(raw) && !e->listeners.empty()) {
      post_later([weak = e->impl->weak_from_this(), label = e->label, e] {
        const auto self = weak.lock();
        if (!self) return;
        const auto entry = self->find(label);
        if (entry.get() != e) return;
        dispatch(*entry, WindowEvent{WindowEvent::Kind::PrimaryButtonReleased, {}, 1});
      });
    }
    return GDK_FILTER_CONTINUE;
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      gdk_window_add_filter(gdk, on_x_event, data);
    }
    auto* e = static_cast<ShellWindow*>(data);
    if (e->translucent) {
      e->x_shaped = false;
      const auto [width, height] = current_size(*e);
      apply_shape(*e, width, height);
    }
  }

  static void on_unrealize(GtkWidget* widget, gpointer data) {
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
      gdk_window_remove_filter(gdk, on_x_event, data);
    }
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<ShellWindow*>(data);
    if (event == WEBKIT_LOAD_FINISHED) {
      tell_composited(*entry);
      if (entry->config.warm_up && entry->app_page.load()) schedule_warm_up(*entry);
      return;
    }
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    entry->generation.fetch_add(1);
    entry->listening.clear();
    entry->app_page.store(uri != nullptr && bridge::is_app_page(uri));
  }

  // ---- The unseen first draw ------------------------------------------------------------
  //
  // Mesa's software GL (llvmpipe) compiles WebKit's compositing shaders at a page's first
  // composited frame: 1-2 s on a new user's empty shader cache, which would otherwise be the
  // record bar's first show. A `warm_up` window draws its page once soon after it loads, where
  // nobody can see it: mapped override-redirect (no window manager takes it, so it gets no
  // focus, no taskbar entry, no frame and no placement of its own) entirely outside the root
  // window, for a few frames of the page, then unmapped and given back to the window manager
  // at the position it had. Anything asked of the window meanwhile ends it first (`settled`).

  static constexpr auto kWarmUpDelay = std::chrono::milliseconds(300);
  // The page's own frames prove the compositor drew; a view WebKit keeps from drawing still
  // ends its draw here. Generous: a loaded machine took over 4 s, and anything asked of the
  // window ends the draw before its time anyway.
  static constexpr auto kWarmUpLimit = std::chrono::milliseconds(10000);
  static constexpr int kWarmUpFrames = 3;

  static void schedule_warm_up(ShellWindow& e) {
    if (e.warm_up_started) return;
    e.warm_up_started = true;
    const std::uint64_t token = ++e.warm_up_token;
    e.impl->after(kWarmUpDelay, e.label, token,
                  [](Impl&, ShellWindow& entry) { begin_warm_up(entry); });
  }

  // Runs `action` on the loop after `delay` if the window is still the one the token names.
  void after(std::chrono::milliseconds delay, const std::string& label, std::uint64_t token,
             std::function<void(Impl&, ShellWindow&)> action) {
    struct Pending {
      std::weak_ptr<Impl> impl;
      std::string label;
      std::uint64_t token;
      std::function<void(Impl&, ShellWindow&)> action;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
          auto* pending = static_cast<Pending*>(data);
          const auto self = pending->impl.lock();
          if (!self) return G_SOURCE_REMOVE;
          const auto entry = self->find(pending->label);
          if (entry && entry->window != nullptr && entry->warm_up_token == pending->token) {
            pending->action(*self, *entry);
          }
          return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), label, token, std::move(action)},
        [](gpointer data) { delete static_cast<Pending*>(data); });
  }

  static void begin_warm_up(ShellWindow& e) {
    // Shown, or asked to be, before the draw began: its first show does the compiling.
    if (gtk_widget_get_visible(e.window)) return;
    gtk_widget_realize(e.window);
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
    GtkWindow* w = GTK_WINDOW(e.window);
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    e.warm_up_saved_position = Point{double(x), double(y)};
    e.warm_up_saved_last_position = e.last_position;
    e.warming = true;
    e.warm_up_began = std::chrono::steady_clock::now();
    const std::uint64_t token = ++e.warm_up_token;
    gdk_window_set_override_redirect(gdk, TRUE);
    // Root coordinates are never negative: left of and above the origin is off every monitor.
    const int away_x = -(e.width + 1000), away_y = -(e.height + 1000);
    gtk_window_move(w, away_x, away_y);
    // GTK applies a toplevel's move at its next layout, after the map: the X window is moved
    // now, so it is never mapped where it stood.
    gdk_window_move(gdk, away_x, away_y);
    gtk_widget_show(e.window);
    e.impl->after(kWarmUpLimit, e.label, token,
                  [](Impl&, ShellWindow& entry) { end_warm_up(entry, "time limit"); });
    static constexpr std::string_view kFrames =
        "return new Promise((done) => { let n = 0; const frame = () => "
        "(++n >= frames ? done(n) : requestAnimationFrame(frame)); "
        "requestAnimationFrame(frame); });";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "frames", "i", kWarmUpFrames);
    struct Waiting {
      std::weak_ptr<Impl> impl;
      std::string label;
      std::uint64_t token;
    };
    webkit_web_view_call_async_javascript_function(
        e.view, kFrames.data(), static_cast<gssize>(kFrames.size()), g_variant_dict_end(&args),
        nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Waiting> waiting(static_cast<Waiting*>(data));
          GError* raw_error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(object), result, &raw_error);
          GErrorPtr error(raw_error);
          if (value != nullptr) g_object_unref(value);
          const auto self = waiting->impl.lock();
          if (!self) return;
          const auto entry = self->find(waiting->label);
          if (!entry || entry->window == nullptr || entry->warm_up_token != waiting->token) return;
          end_warm_up(*entry, error ? "page frames failed" : "drawn");
        },
        new Waiting{e.impl->weak_from_this(), e.label, token});
  }

  static void end_warm_up(ShellWindow& e, std::string_view how) {
    if (!e.warming) return;
    e.warming = false;
    ++e.warm_up_token;
    gtk_widget_hide(e.window);
    const int x = static_cast<int>(e.warm_up_saved_position.x);
    const int y = static_cast<int>(e.warm_up_saved_position.y);
    if (GdkWindow* gdk = gtk_widget_get_window(e.window)) {
      // GTK applies a toplevel's position only at its layout after the next map, so the X
      // window would be mapped outside the screen, where the window manager may take it and
      // let it go unseen; it goes back while the manager still has no say over it.
      gdk_window_move(gdk, x, y);
      gdk_window_set_override_redirect(gdk, FALSE);
    }
    gtk_window_move(GTK_WINDOW(e.window), x, y);
    e.last_position = e.warm_up_saved_last_position;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - e.warm_up_began);
    PARLIX_LOG_INFO(kLog, "window {} drawn unseen ({}, {} ms)", e.label, how, took.count());
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* entry = static_cast<ShellWindow*>(data);
    entry->generation.fetch_add(1);
    entry->listening.clear();
    PARLIX_LOG_WARN(kLog, "the page of window {} ended ({})", entry->label,
                    reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "killed");
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* entry = static_cast<ShellWindow*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri != nullptr ? uri : "";
    const bool own = bridge::is_app_page(target);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Pages open no windows of their own; a link meant for a new window goes to the browser.
      if (!own) entry->impl->open_from_page(*entry, target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (own || webkit_navigation_action_get_navigation_type(action) !=
                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      return FALSE;
    }
    entry->impl->open_from_page(*entry, target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A link clicked in a page: opened through the URL opener under the window's grants.
  void open_from_page(const ShellWindow& entry, const std::string& url) {
    auto scope = context.authority.check("opener.open_url", entry.label,
                                         app_context::ExecutionContext::Local);
    if (!scope || *scope == nullptr || !(*scope)->allows("url", url)) {
      PARLIX_LOG_INFO(kLog, "link {} not opened from window {}: not allowed", cut(url),
                      entry.label);
      return;
    }
    if (auto opened = facade->open_url(url); !opened) {
      PARLIX_LOG_WARN(kLog, "link not opened: {}", opened.error());
    }
  }

  // ---- The bridge ------------------------------------------------------------------------

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* raw = static_cast<ShellWindow*>(data);
    raw->impl->receive(*raw, result);
  }

  void receive(ShellWindow& raw, WebKitJavascriptResult* result) {
    const auto entry = find(raw.label);
    if (!entry || entry.get() != &raw || raw.view == nullptr) return;
    // Only the application's own pages reach commands and shell operations; a page of any
    // other origin shown in the same web view is refused before its message is read.
    const char* uri = webkit_web_view_get_uri(raw.view);
    if (uri == nullptr || !bridge::is_app_page(uri) || !raw.app_page.load()) {
      refused.fetch_add(1);
      PARLIX_LOG_WARN(kLog, "refused a message to window {} from {}", raw.label,
                      cut(uri != nullptr ? uri : "an unknown page"));
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) {
      PARLIX_LOG_WARN(kLog, "dropped a message of window {} that is not a text", raw.label);
      return;
    }
    char* chars = jsc_value_to_string(value);
    const std::string text = chars != nullptr ? chars : "";
    g_free(chars);
    // The handler answers every frame of the page; a frame of another origin inside an app page
    // passes the check above, but only the top frame's bridge script holds the key.
    const auto message = bridge::message_behind_key(text, raw.page_key);
    if (!message) {
      refused.fetch_add(1);
      PARLIX_LOG_WARN(kLog, "refused a message to window {} from a frame without the page's key",
                      raw.label);
      return;
    }
    handle(entry, std::string(*message));
  }

  void handle(const std::shared_ptr<ShellWindow>& entry, const std::string& text) {
    const std::uint64_t generation = entry->generation.load();
    auto request = bridge::parse_message(text);
    if (!request) {
      if (request.error().call_id) {
        PageResponder(entry, generation, *request.error().call_id, "")
            .respond(AnswerError{json::Value(request.error().message)});
      } else {
        PARLIX_LOG_WARN(kLog, "window {}: {}", entry->label, request.error().message);
      }
      return;
    }
    if (auto* invoke = std::get_if<bridge::InvokeRequest>(&*request)) {
      handle_invoke(entry, generation, std::move(*invoke));
    } else {
      handle_shell(entry, generation, std::get<bridge::ShellRequest>(*request));
    }
  }

  void handle_invoke(const std::shared_ptr<ShellWindow>& entry, std::uint64_t generation,
                     bridge::InvokeRequest request) {
    auto responder =
        std::make_shared<PageResponder>(entry, generation, request.call_id, request.command);
    Invocation call;
    call.command = request.command;
    call.payload = std::move(request.payload);
    call.window = entry->label;
    call.app = facade;
    call.responder = responder;
    call.open_channel = [weak = std::weak_ptr<ShellWindow>(entry),
                         generation](std::uint32_t id) -> std::shared_ptr<Channel> {
      return std::make_shared<PageChannel>(weak, generation, id);
    };
    bool taken = false;
    try {
      taken = handler && handler(call);
    } catch (const std::exception& e) {
      responder->respond(
          AnswerError{json::Value(commands::command_failed(request.command, e.what()))});
      return;
    } catch (...) {
      responder->respond(
          AnswerError{json::Value(commands::command_failed(request.command, "unknown exception"))});
      return;
    }
    if (!taken)
      responder->respond(AnswerError{json::Value(commands::command_not_found(request.command))});
  }

  void handle_shell(const std::shared_ptr<ShellWindow>& entry, std::uint64_t generation,
                    const bridge::ShellRequest& request) {
    ShellWindow* raw = entry.get();
    auto responder =
        std::make_shared<PageResponder>(entry, generation, request.call_id, request.operation);
    PageCaller caller{
        entry->label,
        [raw](std::string_view event) { raw->listening.emplace(event); },
        [raw](std::string_view event) {
          if (const auto it = raw->listening.find(event); it != raw->listening.end()) {
            raw->listening.erase(it);
          }
        },
        [responder](Answer answer) { responder->respond(std::move(answer)); },
    };
    if (auto answer = run_shell_operation(*facade, caller, request.operation, request.args)) {
      responder->respond(std::move(*answer));
    }
  }

  void deliver_event(const std::optional<std::string>& window, const std::string& event,
                     const std::string& script) {
    for (const auto& entry : entries()) {
      if (window && entry->label != *window) continue;
      if (entry->view == nullptr || !entry->app_page.load() || !entry->listening.contains(event)) {
        continue;
      }
      evaluate_script(entry->view, script);
    }
  }

  // Runs on the loop; logs nothing, or every record it delivers would make another.
  void deliver_log_records() {
    auto records = LogStream::instance().drain();
    if (records.empty()) return;
    for (const auto& record : records) {
      json::Value payload = {{"level", std::string(level_name(record.level))},
                             {"message", json::utf8_lossy(record.line)}};
      auto text = json::dump_compact(payload);
      if (!text) continue;
      deliver_event(std::nullopt, "log://log", bridge::event_script("log://log", *text));
    }
  }

  std::expected<void, std::string> emit(std::optional<std::string> window, std::string_view event,
                                        const json::Value& payload) {
    if (!valid_event_name(event)) {
      return std::unexpected(fmt::format("invalid event name {}", json::debug_quoted(event)));
    }
    if (window && !find(*window)) return std::unexpected(window_not_found(*window));
    auto text = json::dump_compact(payload);
    if (!text) return std::unexpected(text.error().message);
    std::string script = bridge::event_script(event, *text);
    on_loop([weak = weak_from_this(), window = std::move(window), event = std::string(event),
             script = std::move(script)] {
      if (const auto self = weak.lock()) self->deliver_event(window, event, script);
    });
    return {};
  }

  WindowState state_of(const ShellWindow& e) const {
    WindowState s;
    s.label = e.label;
    GtkWindow* w = GTK_WINDOW(e.window);
    s.title = gtk_window_get_title(w) != nullptr ? gtk_window_get_title(w) : "";
    s.visible = gtk_widget_get_visible(e.window) && !e.warming;
    s.focused = gtk_window_is_active(w);
    if (GdkWindow* gdk = gtk_widget_get_window(e.window)) {
      s.minimized = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    s.decorated = gtk_window_get_decorated(w);
    s.resizable = e.resizable;
    s.always_on_top = e.keep_above;
    s.visible_on_all_workspaces = e.sticky;
    s.skip_taskbar = gtk_window_get_skip_taskbar_hint(w);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(w, &x, &y);
    if (e.warming) {
      x = static_cast<int>(e.warm_up_saved_position.x);
      y = static_cast<int>(e.warm_up_saved_position.y);
    }
    if (e.resizable) {
      gtk_window_get_size(w, &width, &height);
    } else {
      // Held at this size by its hints; a size just asked for is not reported by the window
      // manager yet, and callers place the window for the size it is about to have.
      width = e.width;
      height = e.height;
    }
    s.position = Point{double(x), double(y)};
    s.size = Size{double(width), double(height)};
    s.scale_factor = gtk_widget_get_scale_factor(e.window);
    const char* uri = e.view != nullptr ? webkit_web_view_get_uri(e.view) : nullptr;
    s.url = uri != nullptr ? uri : "";
    return s;
  }

  // A compositing manager started or stopped: the translucent windows take their whole shape
  // back, or their panels' shape, and their pages draw accordingly.
  static void on_composited_changed(GdkScreen*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    for (const auto& entry : self->entries()) {
      if (entry->window == nullptr || !entry->translucent) continue;
      PARLIX_LOG_INFO(kLog, "window {}: screen {}", entry->label,
                      composited(*entry) ? "composited" : "not composited");
      const auto [width, height] = current_size(*entry);
      apply_shape(*entry, width, height);
      tell_composited(*entry);
    }
  }

  void close_all() {
    for (const auto& entry : entries()) {
      if (entry->window != nullptr) gtk_widget_destroy(entry->window);
    }
  }
};

// ---- GtkShell ------------------------------------------------------------------------------

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void prefer_cpu_painting() {
  // Without overwriting: a choice the user's environment makes stands.
  ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
}

Result<std::unique_ptr<GtkShell>> GtkShell::create(const app_context::AppContext& context,
                                                   app_state::AppState& state,
                                                   ShellOptions options) {
  prefer_cpu_painting();
  if (!options.serve) {
    if (context.assets == nullptr) return std::unexpected("the application context has no assets");
    const assets::EmbeddedAssets* table = context.assets;
    options.serve =
        [table, policy = assets::parse_csp(context.config.security.csp)](std::string_view path) {
          return assets::serve_asset(*table, path, policy);
        };
  }
  g_set_prgname(context.package_info.program_name.c_str());
  g_set_application_name(context.config.product_name.c_str());
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(no_x_display_message(g_getenv("DISPLAY"), g_getenv("WAYLAND_DISPLAY")));
  }
  // Created once per process, so the note is given once.
  if (const auto note = xwayland_note(g_getenv("WAYLAND_DISPLAY"))) {
    PARLIX_LOG_WARN(kLog, "{}", *note);
  }
  g_loop_thread = std::this_thread::get_id();
  ::parlix::platform::dialog::provide_native(::parlix::platform::dialog::make_gtk_dialogs());
  ::parlix::platform::dialog::provide_native_file_chooser(
      ::parlix::platform::dialog::make_gtk_file_chooser());
  {
    int event = 0, error = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), "XInputExtension",
                         &g_xi_opcode, &event, &error)) {
      g_xi_opcode = -1;
    }
  }

  auto impl = std::make_shared<Impl>(context, state, std::move(options));
  impl->loop = g_main_loop_new(nullptr, FALSE);
  if (impl->options.web_data_dir) {
    const std::string data = (*impl->options.web_data_dir / "data").string();
    const std::string cache = (*impl->options.web_data_dir / "cache").string();
    GPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    impl->web_context = webkit_web_context_new_with_website_data_manager(manager.get());
  } else {
    impl->web_context = webkit_web_context_new_ephemeral();
  }
  // The pages come from the program's own memory through the scheme handler and never go
  // back and forth in a history: WebKit's resource and page caches would only hold copies.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl->web_context,
                                         std::string(app_context::kAppScheme).c_str(),
                                         &Impl::on_scheme_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // Secure so module scripts and other secure-context features work; CORS-enabled so the
  // pages' module scripts load from their own origin.
  webkit_security_manager_register_uri_scheme_as_secure(
      security, std::string(app_context::kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      security, std::string(app_context::kAppScheme).c_str());

  if (context.default_window_icon) {
    const auto& icon = *context.default_window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, app_context::Icon::kWidth,
        app_context::Icon::kHeight, app_context::Icon::kWidth * 4, nullptr, nullptr);
    GPtr<GdkPixbuf> copy(gdk_pixbuf_copy(pixbuf));
    g_object_unref(pixbuf);
    gtk_window_set_default_icon(copy.get());
  }

  g_signal_connect(gdk_screen_get_default(), "composited-changed",
                   G_CALLBACK(&Impl::on_composited_changed), impl.get());
  std::unique_ptr<GtkShell> shell(new GtkShell(impl));
  impl->facade = shell.get();
  if (impl->options.log_stream) {
    LogStream::instance().set_wake([weak = std::weak_ptr<Impl>(impl)] {
      // Always later: the stream wakes us from inside the logging outputs.
      post_later([weak] {
        if (const auto self = weak.lock()) self->deliver_log_records();
      });
    });
  }
  return shell;
}

GtkShell::~GtkShell() {
  g_signal_handlers_disconnect_by_data(gdk_screen_get_default(), impl_.get());
  if (impl_->options.log_stream) LogStream::instance().set_wake({});
  impl_->close_all();
  impl_->trays.clear();
  // Let WebKit finish tearing the pages down before its context goes.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  impl_->facade = nullptr;
  g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  g_main_loop_unref(impl_->loop);
  impl_->loop = nullptr;
}

void GtkShell::set_invoke_handler(InvokeHandler handler) { impl_->handler = std::move(handler); }

Result<void> GtkShell::create_configured_windows() {
  for (const auto& config : impl_->context.config.windows) {
    if (!config.create) continue;
    if (auto made = create_window(config); !made) return made;
  }
  return {};
}

int GtkShell::run() {
  if (impl_->quit_requested.load()) return impl_->exit_code.load();
  g_main_loop_run(impl_->loop);
  return impl_->exit_code.load();
}

bool GtkShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the loop now and then, so the deadline is seen without any event arriving.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

Result<void> GtkShell::navigate(std::string_view label, std::string_view uri) {
  return impl_->act(label, WindowRequest::Show, [uri = std::string(uri)](Impl&, ShellWindow& e) {
    webkit_web_view_load_uri(e.view, uri.c_str());
  });
}

void GtkShell::evaluate(std::string_view label, std::string script,
                        std::function<void(Result<std::string>)> done) {
  using Finish = std::function<void(Result<std::string>)>;
  auto finish = std::make_shared<Finish>(std::move(done));
  auto started = impl_->act(
      label, WindowRequest::Show, [script = std::move(script), finish](Impl&, ShellWindow& e) {
        webkit_web_view_evaluate_javascript(
            e.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
              std::unique_ptr<std::shared_ptr<Finish>> held(
                  static_cast<std::shared_ptr<Finish>*>(data));
              GError* raw_error = nullptr;
              JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object),
                                                                           result, &raw_error);
              if (value == nullptr) {
                GErrorPtr error(raw_error);
                (**held)(std::unexpected(error ? error->message : "evaluation failed"));
                return;
              }
              char* text = jsc_value_to_string(value);
              std::string out = text != nullptr ? text : "";
              g_free(text);
              g_object_unref(value);
              (**held)(std::move(out));
            },
            new std::shared_ptr<Finish>(finish));
      });
  if (!started) (*finish)(std::unexpected(started.error()));
}

Result<void> GtkShell::save_screenshot(std::string_view label, const std::filesystem::path& png) {
  return impl_->ask<void>([label = std::string(label), png](Impl& impl) -> Result<void> {
    const auto entry = impl.find(label);
    if (!entry || entry->window == nullptr) return std::unexpected(window_not_found(label));
    GdkWindow* gdk = gtk_widget_get_window(entry->window);
    if (gdk == nullptr || !gtk_widget_get_visible(entry->window) || entry->warming) {
      return std::unexpected(fmt::format("window `{}` is not shown", label));
    }
    GPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                                      gdk_window_get_height(gdk)));
    if (!pixbuf) return std::unexpected("the window's pixels could not be read");
    // Outside its X shape a window's pixels are whatever its buffer last held there (a mirror
    // of the panel, for WebKit's): the picture shows them transparent, as the screen does not.
    if (entry->x_shaped) {
      if (!gdk_pixbuf_get_has_alpha(pixbuf.get())) {
        pixbuf.reset(gdk_pixbuf_add_alpha(pixbuf.get(), FALSE, 0, 0, 0));
      }
      cairo_region_t* shape = panels_region(entry->panels);
      guchar* data = gdk_pixbuf_get_pixels(pixbuf.get());
      const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
      const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
      for (int y = 0; y < gdk_pixbuf_get_height(pixbuf.get()); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf.get()); ++x) {
          if (cairo_region_contains_point(shape, x, y)) continue;
          std::fill_n(data + static_cast<std::ptrdiff_t>(y) * stride + x * channels, channels, 0);
        }
      }
      cairo_region_destroy(shape);
    }
    GError* raw_error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), png.c_str(), "png", &raw_error, nullptr)) {
      GErrorPtr error(raw_error);
      return std::unexpected(error ? std::string(error->message) : "the PNG was not written");
    }
    return {};
  });
}

std::uint64_t GtkShell::refused_messages() const { return impl_->refused.load(); }

const app_context::AppContext& GtkShell::context() const { return impl_->context; }
app_state::AppState& GtkShell::state() const { return impl_->state; }

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(impl_->registry_mutex);
  std::vector<std::string> labels;
  for (const auto& [label, entry] : impl_->windows) labels.push_back(label);
  return labels;
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

Result<void> GtkShell::create_window(const app_context::WindowConfig& config) {
  if (auto refused = impl_->refusals.find(config.label, WindowRequest::Create)) {
    return std::unexpected(std::move(*refused));
  }
  return impl_->ask<void>([config](Impl& impl) { return impl.create_now(config); });
}

Result<void> GtkShell::show_window(std::string_view label) {
  return impl_->act(label, WindowRequest::Show, [](Impl&, ShellWindow& e) {
    gtk_widget_show(e.window);
    if (e.config.focus) gtk_window_present(GTK_WINDOW(e.window));
  });
}

Result<void> GtkShell::hide_window(std::string_view label) {
  return impl_->act(label, WindowRequest::Hide,
                    [](Impl&, ShellWindow& e) { gtk_widget_hide(e.window); });
}

Result<void> GtkShell::focus_window(std::string_view label) {
  return impl_->act(label, WindowRequest::Focus, [](Impl&, ShellWindow& e) {
    gtk_window_present_with_time(GTK_WINDOW(e.window), GDK_CURRENT_TIME);
  });
}

Result<void> GtkShell::minimize_window(std::string_view label) {
  return impl_->act(label, WindowRequest::Hide,
                    [](Impl&, ShellWindow& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
}

Result<void> GtkShell::close_window(std::string_view label) {
  return impl_->act(
      label, WindowRequest::Hide, [](Impl&, ShellWindow& e) { gtk_widget_destroy(e.window); },
      true);
}

Result<void> GtkShell::center_window(std::string_view label) {
  return impl_->act(label, WindowRequest::Move, [](Impl& impl, ShellWindow& e) {
    const WindowState s = impl.state_of(e);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(e.window); gdk != nullptr && s.visible) {
      monitor = gdk_display_get_monitor_at_window(display, gdk);
    }
    if (monitor == nullptr) monitor = primary_gdk_monitor();
    if (monitor == nullptr) return;
    const Point at = centred_on(to_monitor(monitor), s.size);
    move_to(e, static_cast<int>(at.x), static_cast<int>(at.y));
  });
}

Result<void> GtkShell::set_window_position(std::string_view label, Point position) {
  return impl_->act(label, WindowRequest::Move, [position](Impl&, ShellWindow& e) {
    move_to(e, static_cast<int>(std::lround(position.x)),
            static_cast<int>(std::lround(position.y)));
  });
}

Result<void> GtkShell::set_window_size(std::string_view label, Size size) {
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > G_MAXINT16 ||
      size.height > G_MAXINT16) {
    return std::unexpected(fmt::format("invalid window size {}x{}", size.width, size.height));
  }
  return impl_->act(label, WindowRequest::Resize, [size](Impl&, ShellWindow& e) {
    e.width = static_cast<int>(std::lround(size.width));
    e.height = static_cast<int>(std::lround(size.height));
    apply_size_hints(e);
    // GTK keeps a window at least at its default size, so that moves too.
    gtk_window_set_default_size(GTK_WINDOW(e.window), e.width, e.height);
    gtk_window_resize(GTK_WINDOW(e.window), e.width, e.height);
    // An answer to this direct request also releases a geometry request GTK still holds back.
    if (GdkWindow* gdk = gtk_widget_get_window(e.window); gdk != nullptr) {
      gdk_window_resize(gdk, e.width, e.height);
    }
  });
}

Result<void> GtkShell::set_window_resizable(std::string_view label, bool resizable) {
  return impl_->act(label, WindowRequest::Resize, [resizable](Impl&, ShellWindow& e) {
    gtk_window_get_size(GTK_WINDOW(e.window), &e.width, &e.height);
    e.resizable = resizable;
    apply_size_hints(e);
  });
}

Result<void> GtkShell::set_always_on_top(std::string_view label, bool on_top) {
  return impl_->act(label, WindowRequest::AlwaysOnTop, [on_top](Impl&, ShellWindow& e) {
    e.keep_above = on_top;
    gtk_window_set_keep_above(GTK_WINDOW(e.window), on_top);
  });
}

Result<void> GtkShell::set_visible_on_all_workspaces(std::string_view label, bool all) {
  return impl_->act(label, WindowRequest::AllWorkspaces, [all](Impl&, ShellWindow& e) {
    e.sticky = all;
    if (all) {
      gtk_window_stick(GTK_WINDOW(e.window));
    } else {
      gtk_window_unstick(GTK_WINDOW(e.window));
    }
  });
}

Result<void> GtkShell::set_skip_taskbar(std::string_view label, bool skip) {
  return impl_->act(label, WindowRequest::SkipTaskbar, [skip](Impl&, ShellWindow& e) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(e.window), skip);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(e.window), skip);
  });
}

Result<void> GtkShell::start_dragging(std::string_view label) {
  return impl_->act(label, WindowRequest::Move, [](Impl&, ShellWindow& e) {
    Impl::end_warm_up(e, "interrupted by a drag");
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, x, y, GDK_CURRENT_TIME);
  });
}

Result<WindowState> GtkShell::window_state(std::string_view label) {
  if (auto refused = impl_->refusals.find(label, WindowRequest::State)) {
    return std::unexpected(std::move(*refused));
  }
  return impl_->ask<WindowState>([label = std::string(label)](Impl& impl) -> Result<WindowState> {
    const auto entry = impl.find(label);
    if (!entry || entry->window == nullptr) return std::unexpected(window_not_found(label));
    return impl.state_of(*entry);
  });
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  return impl_->ask<std::vector<Monitor>>([](Impl&) -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return impl_->ask<std::optional<Monitor>>([](Impl&) -> Result<std::optional<Monitor>> {
    GdkMonitor* monitor = primary_gdk_monitor();
    if (monitor == nullptr) return std::optional<Monitor>();
    return to_monitor(monitor);
  });
}

Result<std::optional<Monitor>> GtkShell::monitor_at_cursor() {
  auto cursor = cursor_position();
  if (!cursor) return std::unexpected(cursor.error());
  return monitor_at(*cursor);
}

Result<std::optional<Monitor>> GtkShell::monitor_at(Point point) {
  return impl_->ask<std::optional<Monitor>>(
      [point](Impl&) -> Result<std::optional<Monitor>> { return monitor_containing(point); });
}

Result<std::optional<Monitor>> GtkShell::window_monitor(std::string_view label) {
  return impl_->ask<std::optional<Monitor>>(
      [label = std::string(label)](Impl& impl) -> Result<std::optional<Monitor>> {
        const auto entry = impl.find(label);
        if (!entry || entry->window == nullptr) return std::unexpected(window_not_found(label));
        GdkDisplay* display = gdk_display_get_default();
        GdkWindow* gdk = gtk_widget_get_window(entry->window);
        if (gdk != nullptr && gtk_widget_get_visible(entry->window) && !entry->warming) {
          if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk)) {
            return std::optional<Monitor>(to_monitor(monitor));
          }
        }
        // A window that was never shown has no place on screen yet, only the one it was given.
        const WindowState s = impl.state_of(*entry);
        return monitor_containing(
            Point{s.position.x + s.size.width / 2, s.position.y + s.size.height / 2});
      });
}

Result<Point> GtkShell::cursor_position() {
  if (auto refused = impl_->refusals.find("", WindowRequest::Cursor)) {
    return std::unexpected(std::move(*refused));
  }
  return impl_->ask<Point>([](Impl&) -> Result<Point> {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return std::unexpected("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return Point{double(x), double(y)};
  });
}

Result<std::uint64_t> GtkShell::native_window_id(std::string_view label) {
  if (auto refused = impl_->refusals.find(label, WindowRequest::State)) {
    return std::unexpected(std::move(*refused));
  }
  return impl_->ask<std::uint64_t>(
      [label = std::string(label)](Impl& impl) -> Result<std::uint64_t> {
        const auto entry = impl.find(label);
        if (!entry || entry->window == nullptr) return std::unexpected(window_not_found(label));
        gtk_widget_realize(entry->window);
        GdkWindow* gdk = gtk_widget_get_window(entry->window);
        if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) {
          return std::unexpected(fmt::format("window `{}` has no X window", label));
        }
        return static_cast<std::uint64_t>(GDK_WINDOW_XID(gdk));
      });
}

Result<void> GtkShell::set_overlay(std::string_view label) {
  return impl_->act(label, WindowRequest::Overlay, [](Impl&, ShellWindow& e) {
    GtkWindow* w = GTK_WINDOW(e.window);
    // Read by the window manager when it maps the window; a utility window is kept with its
    // application and never shown in the taskbar.
    if (!gtk_widget_get_mapped(e.window)) {
      gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    e.keep_above = true;
    gtk_window_set_keep_above(w, TRUE);
    e.sticky = true;
    gtk_window_stick(w);
    gtk_widget_realize(e.window);
    if (GdkWindow* gdk = gtk_widget_get_window(e.window)) zero_user_time(gdk);
  });
}

Result<void> GtkShell::show_without_activation(std::string_view label) {
  return impl_->act(label, WindowRequest::Show, [](Impl&, ShellWindow& e) {
    gtk_widget_realize(e.window);
    GdkWindow* gdk = gtk_widget_get_window(e.window);
    if (gdk != nullptr) zero_user_time(gdk);
    if (!gtk_widget_get_visible(e.window)) {
      // A hidden toplevel's new place reaches the X window only at GTK's layout after the
      // map, so the window manager would place the window where it last stood and move it a
      // moment later; it is put there first.
      if (gdk != nullptr) {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
        gdk_window_move(gdk, x, y);
      }
      // Maps and raises; a present would ask the window manager for the focus as well.
      gtk_widget_show(e.window);
    } else if (gdk != nullptr) {
      gdk_window_raise(gdk);
    }
  });
}

Result<OverlayState> GtkShell::overlay_state(std::string_view label) {
  if (auto refused = impl_->refusals.find(label, WindowRequest::State)) {
    return std::unexpected(std::move(*refused));
  }
  return impl_->ask<OverlayState>([label = std::string(label)](Impl& impl) -> Result<OverlayState> {
    const auto entry = impl.find(label);
    if (!entry || entry->window == nullptr) return std::unexpected(window_not_found(label));
    GdkWindow* gdk = gtk_widget_get_window(entry->window);
    if (gdk == nullptr) return OverlayState{};
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    OverlayState state;
    XWindowAttributes attributes{};
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    if (XGetWindowAttributes(display, xid, &attributes) != 0) {
      state.mapped = attributes.map_state != IsUnmapped && !entry->warming;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    for (const unsigned long atom : x_property(display, xid, "_NET_WM_STATE", XA_ATOM)) {
      state.above |= atom == x_atom("_NET_WM_STATE_ABOVE");
      state.sticky |= atom == x_atom("_NET_WM_STATE_STICKY");
      state.skip_taskbar |= atom == x_atom("_NET_WM_STATE_SKIP_TASKBAR");
      state.skip_pager |= atom == x_atom("_NET_WM_STATE_SKIP_PAGER");
    }
    const auto desktop = x_property(display, xid, "_NET_WM_DESKTOP", XA_CARDINAL);
    const auto current =
        x_property(display, DefaultRootWindow(display), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
    // Every desktop is sticky too: a window manager without the sticky state (openbox)
    // says it only so.
    const bool every_desktop = !desktop.empty() && (desktop.front() & 0xFFFFFFFFul) == 0xFFFFFFFFul;
    state.sticky |= every_desktop;
    if (!desktop.empty() && !current.empty()) {
      state.on_current_desktop = every_desktop || desktop.front() == current.front();
    }
    return state;
  });
}

Result<void> GtkShell::set_corner_radius(std::string_view label, double radius) {
  return impl_->act(label, WindowRequest::Shape, [radius](Impl&, ShellWindow& e) {
    e.corner_radius = radius > 0 ? radius : 0;
    const auto [width, height] = current_size(e);
    apply_shape(e, width, height);
  });
}

Result<void> GtkShell::set_window_panels(std::string_view label, std::vector<RoundedRect> panels) {
  return impl_->act(label, WindowRequest::Shape,
                    [panels = std::move(panels)](Impl&, ShellWindow& e) mutable {
                      if (e.panels == panels) return;
                      e.panels = std::move(panels);
                      const auto [width, height] = current_size(e);
                      apply_shape(e, width, height);
                    });
}

Result<ListenerId> GtkShell::add_window_listener(std::string_view label, WindowListener listener) {
  const ListenerId id = impl_->next_listener.fetch_add(1) + 1;
  auto added = impl_->act(label, WindowRequest::State,
                          [id, listener = std::move(listener)](Impl&, ShellWindow& e) {
                            e.listeners.emplace(id, listener);
                          });
  if (!added) return std::unexpected(added.error());
  return id;
}

void GtkShell::remove_window_listener(ListenerId id) {
  on_loop([weak = std::weak_ptr<Impl>(impl_), id] {
    if (const auto self = weak.lock()) {
      for (const auto& entry : self->entries()) entry->listeners.erase(id);
    }
  });
}

std::unique_ptr<PointerReader> GtkShell::open_pointer_reader() {
  return std::make_unique<X11PointerReader>();
}

void GtkShell::refuse_requests(std::string_view label, WindowRequest request,
                               std::optional<std::string> error) {
  impl_->refusals.set(label, request, std::move(error));
}

Result<void> GtkShell::create_tray_icon(TrayIconSpec spec, TrayClickHandler on_click) {
  auto shared = std::make_shared<std::pair<TrayIconSpec, TrayClickHandler>>(std::move(spec),
                                                                            std::move(on_click));
  return impl_->ask<void>([shared](Impl& impl) -> Result<void> {
    auto& [spec, on_click] = *shared;
    if (impl.trays.contains(spec.id)) {
      return std::unexpected(fmt::format("tray icon `{}` already exists", spec.id));
    }
    auto made = Indicator::create(spec, std::move(on_click));
    if (!made) return std::unexpected(std::move(made.error()));
    impl.trays.emplace(spec.id, std::move(*made));
    return {};
  });
}

bool GtkShell::has_tray_icon(std::string_view id) {
  auto found = impl_->ask<bool>(
      [id = std::string(id)](Impl& impl) -> Result<bool> { return impl.trays.contains(id); });
  return found && *found;
}

Result<void> GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  return impl_->ask<void>(
      [id = std::string(id), tooltip = std::move(tooltip)](Impl& impl) -> Result<void> {
        const auto tray = impl.trays.find(id);
        if (tray == impl.trays.end()) {
          return std::unexpected(fmt::format("tray icon `{}` not found", id));
        }
        tray->second->set_title(tooltip);
        return {};
      });
}

Result<void> GtkShell::set_tray_menu(std::string_view id, Menu menu) {
  return impl_->ask<void>(
      [id = std::string(id), menu = std::move(menu)](Impl& impl) -> Result<void> {
        const auto tray = impl.trays.find(id);
        if (tray == impl.trays.end()) {
          return std::unexpected(fmt::format("tray icon `{}` not found", id));
        }
        return tray->second->set_menu(menu);
      });
}

Result<void> GtkShell::open_url(std::string_view url) {
  return open_url_with(impl_->options.opener_program, url);
}

Result<void> GtkShell::run_on_main(std::function<void()> task) {
  if (auto refused = impl_->refusals.find("", WindowRequest::MainTask)) {
    return std::unexpected(std::move(*refused));
  }
  if (!task) return {};
  on_loop([weak = std::weak_ptr<Impl>(impl_), task = std::move(task)] {
    if (weak.lock()) task();
  });
  return {};
}

void GtkShell::exit(int code) {
  on_loop([weak = std::weak_ptr<Impl>(impl_), code] {
    const auto self = weak.lock();
    if (!self) return;
    const RunEvent event = self->report(
        RunEvent{.kind = RunEvent::Kind::ExitRequested, .code = code, .prevent_exit = false});
    if (event.prevent_exit) return;
    self->exit_code.store(code);
    self->quit_requested.store(true);
    g_main_loop_quit(self->loop);
  });
}

void GtkShell::request_reopen() {
  on_loop([weak = std::weak_ptr<Impl>(impl_)] {
    if (const auto self = weak.lock()) {
      (void)self->report(
          RunEvent{.kind = RunEvent::Kind::Reopen, .code = 0, .prevent_exit = false});
    }
  });
}

void GtkShell::set_run_event_handler(RunEventHandler handler) {
  std::lock_guard lock(impl_->run_event_mutex);
  impl_->run_event_handler = std::make_shared<const RunEventHandler>(std::move(handler));
}

std::expected<void, std::string> GtkShell::emit_json(std::string_view event,
                                                     const json::Value& payload) {
  return impl_->emit(std::nullopt, event, payload);
}

std::expected<void, std::string> GtkShell::emit_json_to(std::string_view window,
                                                        std::string_view event,
                                                        const json::Value& payload) {
  return impl_->emit(std::string(window), event, payload);
}

}  // namespace parlix::shell
