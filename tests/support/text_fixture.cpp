// parlix-text-fixture: the receiving application of the text-output desktop tests.
//
// One GTK 3 window with a text view that takes the focus. It copies and pastes with GTK's own
// Ctrl+C / Ctrl+V (and owns PRIMARY while text is selected), so the tests see what a real
// application receives:
//
//   parlix-text-fixture [--text TEXT] [--select START END] [--text-file FILE] [--key-log FILE]
//                       [--class NAME] [--app-id ID] [--title TITLE]
//
//   --text       the view's text at start
//   --select     selects the characters START to END (0-based, END exclusive) once focused
//   --text-file  the whole text is written there at start and after every change (replaced
//                atomically, so a reader never sees half of it)
//   --key-log    one line per event: "ready <pid>" once the window has the focus, the window
//                manager names it the active window and the selection is made, "press <key name>"
//                for each key press with the held modifiers before it ("press ctrl+shift+v"),
//                "focus in" / "focus out"
//   --class      the program name in WM_CLASS (instance NAME, class NAME with a capital),
//                to stand in for another program such as a terminal
//   --app-id     sets _GTK_APPLICATION_ID on the window
//
// "ready <pid>" also goes to standard output.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace {

struct Options {
  std::string text;
  std::optional<std::pair<int, int>> select;
  std::string text_file;
  std::string key_log;
  std::string program_class = "parlix-text-fixture";
  std::string app_id;
  std::string title = "Parlix text fixture";
};

struct Fixture {
  Options options;
  GtkWidget* window = nullptr;
  GtkTextBuffer* buffer = nullptr;
  bool announced = false;
  // Polls left before "ready" is announced without the window manager's word (see on_focus_in).
  int active_polls_left = 150;
};

void append_log(const Fixture& fixture, const std::string& line) {
  if (fixture.options.key_log.empty()) return;
  std::ofstream out(fixture.options.key_log, std::ios::app);
  out << line << '\n';
}

void write_text(const Fixture& fixture) {
  if (fixture.options.text_file.empty()) return;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(fixture.buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(fixture.buffer, &start, &end, FALSE);
  const std::string temporary = fixture.options.text_file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), fixture.options.text_file.c_str());
  g_free(text);
}

void on_changed(GtkTextBuffer*, gpointer data) { write_text(*static_cast<Fixture*>(data)); }

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  const auto& fixture = *static_cast<Fixture*>(data);
  std::string mods;
  if (event->state & GDK_CONTROL_MASK) mods += "ctrl+";
  if (event->state & GDK_SHIFT_MASK) mods += "shift+";
  if (event->state & GDK_MOD1_MASK) mods += "alt+";
  if (event->state & GDK_SUPER_MASK) mods += "super+";
  const char* name = gdk_keyval_name(event->keyval);
  append_log(fixture, "press " + mods + (name != nullptr ? name : "unknown"));
  return FALSE;
}

// A window asking for the focus with an old or no user time can be refused it by the window
// manager's focus-stealing prevention, most often right after another fixture went away; asking
// with the X server's current time, once mapped, is never older than any user input.
gboolean on_map(GtkWidget* window, GdkEvent*, gpointer) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gdk_window));
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  append_log(*static_cast<Fixture*>(data), "focus out");
  return FALSE;
}

bool is_active_window(const Fixture& fixture) {
  // GTK 3 deprecates asking for the window manager's active window but offers nothing in its
  // place; the call reads _NET_ACTIVE_WINDOW, which is what the fixture must wait for.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkWindow* active = gdk_screen_get_active_window(gdk_screen_get_default());
  G_GNUC_END_IGNORE_DEPRECATIONS
  const bool ours = active != nullptr && active == gtk_widget_get_window(fixture.window);
  if (active != nullptr) g_object_unref(active);
  return ours;
}

void announce(Fixture& fixture) {
  // The selection is made only now: a selection made while the view was not realized would
  // not be offered as PRIMARY.
  if (fixture.options.select) {
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(fixture.buffer, &start, fixture.options.select->first);
    gtk_text_buffer_get_iter_at_offset(fixture.buffer, &end, fixture.options.select->second);
    gtk_text_buffer_select_range(fixture.buffer, &start, &end);
  }
  const std::string ready = "ready " + std::to_string(getpid());
  append_log(fixture, ready);
  std::printf("%s\n", ready.c_str());
  std::fflush(stdout);
}

gboolean announce_once_active(gpointer data) {
  auto& fixture = *static_cast<Fixture*>(data);
  if (!is_active_window(fixture) && --fixture.active_polls_left > 0) return G_SOURCE_CONTINUE;
  announce(fixture);
  return G_SOURCE_REMOVE;
}

// "ready" means the window has the keyboard focus and the window manager names it the active
// window (_NET_ACTIVE_WINDOW), which is what the front-application query reads. The window
// manager may set that property after the focus has arrived; on a loaded machine the two were
// far enough apart for a test to find no front application. After 3 s "ready" comes anyway.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& fixture = *static_cast<Fixture*>(data);
  append_log(fixture, "focus in");
  if (fixture.announced) return FALSE;
  fixture.announced = true;
  if (is_active_window(fixture)) {
    announce(fixture);
  } else {
    g_timeout_add(20, announce_once_active, &fixture);
  }
  return FALSE;
}

void on_realize(GtkWidget* window, gpointer data) {
  const auto& fixture = *static_cast<Fixture*>(data);
  if (fixture.options.app_id.empty()) return;
  const auto& id = fixture.options.app_id;
  gdk_property_change(gtk_widget_get_window(window),
                      gdk_atom_intern_static_string("_GTK_APPLICATION_ID"),
                      gdk_atom_intern_static_string("UTF8_STRING"), 8, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(id.data()), static_cast<gint>(id.size()));
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](int ahead) -> const char* {
      return i + ahead < argc ? argv[i + ahead] : nullptr;
    };
    if (arg == "--text" && value(1)) {
      options.text = argv[++i];
    } else if (arg == "--select" && value(1) && value(2)) {
      options.select = std::pair{std::atoi(argv[i + 1]), std::atoi(argv[i + 2])};
      i += 2;
    } else if (arg == "--text-file" && value(1)) {
      options.text_file = argv[++i];
    } else if (arg == "--key-log" && value(1)) {
      options.key_log = argv[++i];
    } else if (arg == "--class" && value(1)) {
      options.program_class = argv[++i];
    } else if (arg == "--app-id" && value(1)) {
      options.app_id = argv[++i];
    } else if (arg == "--title" && value(1)) {
      options.title = argv[++i];
    } else {
      std::fprintf(stderr, "parlix-text-fixture: unknown or incomplete argument %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Fixture fixture;
  if (!parse(argc, argv, fixture.options)) return 2;
  // Only X11: the tests run under Xvfb.
  gdk_set_allowed_backends("x11");
  g_set_prgname(fixture.options.program_class.c_str());
  int gtk_argc = 1;
  char** gtk_argv = argv;
  if (!gtk_init_check(&gtk_argc, &gtk_argv)) {
    std::fprintf(stderr, "parlix-text-fixture: cannot open the display\n");
    return 1;
  }

  fixture.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(fixture.window), fixture.options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(fixture.window), 480, 240);
  g_signal_connect(fixture.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(fixture.window, "realize", G_CALLBACK(on_realize), &fixture);

  GtkWidget* view = gtk_text_view_new();
  fixture.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_text_buffer_set_text(fixture.buffer, fixture.options.text.c_str(), -1);
  GtkTextIter end;
  gtk_text_buffer_get_end_iter(fixture.buffer, &end);
  gtk_text_buffer_place_cursor(fixture.buffer, &end);
  write_text(fixture);
  g_signal_connect(fixture.buffer, "changed", G_CALLBACK(on_changed), &fixture);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_key_press), &fixture);
  g_signal_connect(view, "focus-in-event", G_CALLBACK(on_focus_in), &fixture);
  g_signal_connect(view, "focus-out-event", G_CALLBACK(on_focus_out), &fixture);

  gtk_container_add(GTK_CONTAINER(fixture.window), view);
  g_signal_connect(fixture.window, "map-event", G_CALLBACK(on_map), nullptr);
  gtk_widget_show_all(fixture.window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(fixture.window));
  gtk_main();
  return 0;
}
