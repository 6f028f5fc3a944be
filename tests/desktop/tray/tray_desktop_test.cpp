// The tray icon of the GTK shell on a private X server and a private session bus, seen by a
// StatusNotifierWatcher of ours as a tray host sees it: the registered item, its properties and
// its dbusmenu.
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "history/test_entries.hpp"
#include "history_commands/test_commands.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/tray.hpp"
#include "runtime/runtime.hpp"
#include "status_notifier_watcher.hpp"
#include "support/eventually.hpp"
#include "support/secret_service_session.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"
#include "tray/tray.hpp"

namespace parlix::shell {
namespace tray_desktop_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A lookup with the wrong type finds nothing, so both plain strings and object paths are tried;
// the "Menu" property is an object path. A missing property gives an empty string.
std::string string_property(GVariant* properties, const char* name) {
  const gchar* value = nullptr;
  if (g_variant_lookup(properties, name, "&s", &value) && value != nullptr) return value;
  if (g_variant_lookup(properties, name, "&o", &value) && value != nullptr) return value;
  return {};
}

// One line per dbusmenu item, depth first: indent, label, "off" when disabled, "[x]" or "[ ]"
// for check items, and the item's dbusmenu id after "#".
void layout_lines(GVariant* node, int depth, std::vector<std::string>& out,
                  std::vector<std::pair<std::string, gint32>>& ids) {
  gint32 id = 0;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  // Each "@" hands out a new reference, which is released at the end of the function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &properties, &children);
  // The root stands for the menu as a whole: it gets no line, and its children start without
  // indent.
  if (depth > 0) {
    // A lookup leaves its variable alone when the property is absent, so these values stand for
    // what an item does not send: an item is enabled unless it says otherwise.
    const gchar* label = "";
    const gchar* type = "";
    const gchar* toggle = "";
    gboolean enabled = TRUE;
    gint32 state = -1;
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "toggle-type", "&s", &toggle);
    g_variant_lookup(properties, "enabled", "b", &enabled);
    g_variant_lookup(properties, "toggle-state", "i", &state);
    // An item at depth 1 gets no indent, one at depth 2 gets two spaces.
    std::string line(static_cast<std::size_t>(depth - 1) * 2, ' ');
    if (g_strcmp0(type, "separator") == 0) {
      line += "-";
    } else {
      line += label;
      // Only state 1 counts as checked; 0 and a missing state, still -1, both print "[ ]".
      if (g_strcmp0(toggle, "checkmark") == 0) line += state == 1 ? " [x]" : " [ ]";
      if (enabled == FALSE) line += " off";
    }
    out.push_back(line);
    // The bare label is stored, without indent or marks, so clicks can look items up by the text a
    // user sees. Separators are stored too, which keeps both lists the same length.
    ids.emplace_back(label, id);
  }
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    // Children come as an array of variants, so each one has to be unboxed before it can be read
    // as a node.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    layout_lines(child, depth + 1, out, ids);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(properties);
  g_variant_unref(children);
}

// The item's menu as GetLayout answers it: its lines and the dbusmenu ids by label.
struct MenuLayout {
  std::vector<std::string> lines;
  // A list of pairs and not a map: labels may repeat, and the menu's order is kept.
  std::vector<std::pair<std::string, gint32>> ids;
};
MenuLayout menu_layout(testing::StatusNotifierWatcher& watcher, const std::string& bus_name,
                       const std::string& menu_path, const testing::Pump& pump) {
  MenuLayout layout;
  std::string error;
  // Asks for the children of item 0, the root, to depth -1, meaning all levels; the empty name
  // list asks for all properties.
  GVariant* reply =
      watcher.call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                   g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), pump, &error);
  // A function that returns a value cannot use ASSERT, so the failure is recorded here and an
  // empty layout goes back.
  EXPECT_NE(reply, nullptr) << error;
  if (reply == nullptr) return layout;
  // The reply holds a revision number first and the root node second.
  GVariant* root = g_variant_get_child_value(reply, 1);
  layout_lines(root, 0, layout.lines, layout.ids);
  g_variant_unref(root);
  g_variant_unref(reply);
  return layout;
}

// Clicks, as a tray host does, the first item whose label is one of `labels`.
::testing::AssertionResult click_label(testing::StatusNotifierWatcher& watcher,
                                       const std::string& bus_name, const std::string& menu_path,
                                       const MenuLayout& layout,
                                       std::initializer_list<std::string_view> labels,
                                       const testing::Pump& pump) {
  // The ids are in depth-first order, so with equal labels the upper one is clicked.
  const auto found = std::ranges::find_if(layout.ids, [&](const auto& entry) {
    return std::ranges::find(labels, entry.first) != labels.end();
  });
  if (found == layout.ids.end()) {
    return ::testing::AssertionFailure()
           << "no item with that label among " << layout.lines.size() << " lines";
  }
  std::string error;
  // The arguments are the item's id, the event's name, its data, which is a dummy here, and a
  // timestamp of 0.
  GVariant* reply = watcher.call(
      bus_name, menu_path, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", found->second, "clicked", g_variant_new_int32(0), 0u), pump, &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << error;
  g_variant_unref(reply);
  // Success means the event was answered. What the click causes may come later, so callers still
  // pump for it.
  return ::testing::AssertionSuccess();
}

// Runs the shell inside the test process. The shell's loop also serves the watcher's connection,
// so one pump moves both ends of the conversation; a plain blocking call to the item would leave
// it no chance to answer.
class TrayOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    // Built after the runtime directory is set, so a lookup of it from here on gives the temporary
    // directory.
    context_ = *app_context::build_app_context(assets_);
    auto shell = GtkShell::create(context_, state_);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    watcher_.emplace(bus_.address());
    ASSERT_TRUE(watcher_->ok()) << watcher_->error();
    // Tests create their tray icon only after this, so the watcher is already on the bus when the
    // item looks for it.
    ASSERT_TRUE(pump([this] { return watcher_->owns_name(); }));
  }
  // The shell is destroyed here and not with the other members: a derived fixture's members die
  // before this class's, and the shell must not outlive the runtime and history it may use through
  // the state.
  void TearDown() override {
    watcher_.reset();
    shell_.reset();
  }

  // Longer than the watcher's 10 second call limit, so an unanswered call ends with the bus's own
  // error and not with a pump timeout.
  bool pump(const std::function<bool()>& done) { return shell_->run_until(done, 30s); }
  testing::Pump pumper() {
    return [this](const std::function<bool()>& done) { return pump(done); };
  }

  // The id and the tooltip come back over the bus as the item's "Id" and "Title". Needs the
  // context from SetUp for the icon.
  TrayIconSpec spec(Menu menu) {
    return TrayIconSpec{.id = "main-tray",
                        .icon = *context_.default_window_icon,
                        .icon_dir = dir_.path() / "tray",
                        .tooltip = "Parlix — model not set",
                        .menu = std::move(menu)};
  }

  // The item's properties and its menu.
  struct Seen {
    std::string id;
    std::string title;
    std::string icon_file;
    std::string menu_path;
    MenuLayout menu;
  };
  // Takes two round trips: one for all the properties, then one for the menu at the path they
  // name. If the first fails, the result is empty and the test has already been marked as failed.
  Seen look(const testing::StatusNotifierWatcher::Item& item) {
    Seen seen;
    std::string error;
    GVariant* all =
        watcher_->call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", "org.kde.StatusNotifierItem"), pumper(), &error);
    EXPECT_NE(all, nullptr) << error;
    if (all == nullptr) return seen;
    GVariant* properties = g_variant_get_child_value(all, 0);
    seen.id = string_property(properties, "Id");
    seen.title = string_property(properties, "Title");
    // The item publishes a directory and a name without extension: "/tmp/t/tray" and "icon" make
    // "/tmp/t/tray/icon.png".
    seen.icon_file = string_property(properties, "IconThemePath") + "/" +
                     string_property(properties, "IconName") + ".png";
    seen.menu_path = string_property(properties, "Menu");
    g_variant_unref(properties);
    g_variant_unref(all);
    seen.menu = menu_layout(*watcher_, item.bus_name, seen.menu_path, pumper());
    return seen;
  }

  // The display and the bus are declared first, so they exist before the other members and SetUp,
  // and go away last.
  parlix::testing::XSession x_;
  parlix::testing::SecretServiceSession bus_;
  parlix::testing::TempDir dir_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  app_state::AppState state_;
  std::unique_ptr<GtkShell> shell_;
  std::optional<testing::StatusNotifierWatcher> watcher_;
};

TEST_F(TrayOnX, TheItemRegistersWithItsMenuAndReportsClicks) {
  // Covers the forms the line format tells apart: both check states, a disabled submenu without
  // children, a separator, and a disabled action inside an enabled submenu.
  const Menu menu{
      MenuItem::submenu(
          "Voice engine",
          {MenuItem::check("tray-voice-engine:voice", "Sound server voice processing", false),
           MenuItem::check("tray-voice-engine:raw", "Raw input, straight from the device", true)},
          true),
      MenuItem::submenu("LLM provider", {}, false), MenuItem::separator(),
      MenuItem::submenu("Last message",
                        {MenuItem::action("tray-last-message-copy", "Copy to clipboard", false)},
                        true),
      MenuItem::action("settings", "Open Settings")};
  std::vector<std::string> clicks;
  ASSERT_TRUE(
      shell_->create_tray_icon(spec(menu), [&](std::string_view id) { clicks.emplace_back(id); }));
  ASSERT_TRUE(shell_->has_tray_icon("main-tray"));
  // Building the menu with its check states clicked nothing.
  EXPECT_TRUE(clicks.empty());
  ASSERT_TRUE(pump([this] { return !watcher_->items().empty(); }));

  const auto item = watcher_->items().front();
  auto seen = look(item);
  EXPECT_EQ(seen.id, "main-tray");
  EXPECT_EQ(seen.title, "Parlix — model not set");
  EXPECT_TRUE(fs::exists(seen.icon_file)) << seen.icon_file;
  EXPECT_EQ(seen.menu.lines, (std::vector<std::string>{
                                 "Voice engine", "  Sound server voice processing [ ]",
                                 "  Raw input, straight from the device [x]", "LLM provider off",
                                 "-", "Last message", "  Copy to clipboard off", "Open Settings"}));

  ASSERT_TRUE(click_label(*watcher_, item.bus_name, seen.menu_path, seen.menu, {"Open Settings"},
                          pumper()));
  ASSERT_TRUE(pump([&] { return !clicks.empty(); }));
  // The callback gets the item's id and not its label, and gets it exactly once.
  EXPECT_EQ(clicks, std::vector<std::string>{"settings"});

  // A new menu and tooltip replace the old ones on the bus.
  ASSERT_TRUE(shell_->set_tray_tooltip("main-tray", "Parlix — whisper-small"));
  ASSERT_TRUE(shell_->set_tray_menu("main-tray", Menu{MenuItem::action("quit", "Quit Parlix")}));
  // The indicator sends its updates from the loop: look again until they have gone out.
  Seen now;
  // Up to 100 looks, with a pause of up to 100 ms after each that keeps the loop running. The
  // title and the menu are separate updates, so the wait ends only when both are new.
  for (int attempt = 0; attempt < 100; ++attempt) {
    now = look(item);
    if (now.title == "Parlix — whisper-small" && now.menu.lines.size() == 1) break;
    (void)shell_->run_until([] { return false; }, 100ms);
  }
  EXPECT_EQ(now.title, "Parlix — whisper-small");
  EXPECT_EQ(now.menu.lines, std::vector<std::string>{"Quit Parlix"});
}

// The application's tray on the GTK shell: the configured windows, a runtime for the clicks'
// tasks and a history owner over a temporary store.
class TrayAppOnX : public TrayOnX {
 protected:
  // The variables are set before the base SetUp, which builds the context and the shell, so their
  // files land in the temporary directory.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_.path() / "cache").c_str(), 1);
    TrayOnX::SetUp();
    // The runtime is in place before the windows are created and before any click can need it.
    state_.runtime = &runtime_;
    ASSERT_TRUE(shell_->create_configured_windows());
  }
  // Tasks may use the history and the shell, so the runtime stops first, then the history, and the
  // shell goes last in the base TearDown.
  void TearDown() override {
    runtime_.shutdown();
    history_.stop();
    TrayOnX::TearDown();
  }

  // The clipboard's text as xclip reads it; empty while nobody owns the clipboard yet.
  std::string xclip_out() {
    const auto file = dir_.path() / "clipboard.txt";
    // Without this, a paste that fails could be mistaken for the text of an earlier one.
    fs::remove(file);
    const int status = parlix::testing::run_program(
        {"sh", "-c",
         "xclip -selection clipboard -t UTF8_STRING -o > '" + file.string() + "' 2>/dev/null"});
    return status == 0 && fs::exists(file) ? parlix::testing::read_file(file) : std::string();
  }

  runtime::Runtime runtime_{runtime::RuntimeOptions{.workers = 2}};
  history_commands::testing::SeededHistory history_{state_, dir_.path() / "history"};
};

TEST_F(TrayAppOnX, TheMenuOfTheStoredConfigurationOpensTheSettingsWindow) {
  ASSERT_TRUE(tray::build_tray(*shell_));
  ASSERT_TRUE(pump([this] { return !watcher_->items().empty(); }));
  const auto seen = look(watcher_->items().front());
  EXPECT_EQ(seen.id, "main-tray");
  EXPECT_EQ(seen.title, "Parlix — model not set");
  EXPECT_TRUE(fs::exists(seen.icon_file)) << seen.icon_file;
  // Looks for single lines and not the whole menu, so their order and any further lines are left
  // open.
  for (const std::string line :
       {"Voice engine", "  Sound server voice processing [ ]",
        "  Raw input, straight from the device [x]", "Voice scenario", "Last message",
        "  Copy to clipboard off", "Open Settings", "Quit Parlix"}) {
    EXPECT_NE(std::ranges::find(seen.menu.lines, line), seen.menu.lines.end()) << line;
  }
  // Only separators at the top level match; one inside a submenu would be indented as "  -".
  EXPECT_EQ(std::ranges::count(seen.menu.lines, std::string("-")), 5);

  ASSERT_TRUE(click_label(*watcher_, watcher_->items().front().bus_name, seen.menu_path, seen.menu,
                          {"Open Settings"}, pumper()));
  // There may be no state to read at first, which counts as not visible yet.
  ASSERT_TRUE(pump([this] {
    auto state = shell_->window_state("settings");
    return state && state->visible;
  }));
}

TEST_F(TrayAppOnX, CopyPutsTheNewestLiveTextOnTheClipboard) {
  auto entry = history_commands::testing::fixture_entry(1);
  history::Run run = history::testing::test_run();
  run.id = "u1";
  // A result of nothing but whitespace must not be what gets copied: the paste below has to be
  // "запись 1".
  run.result = "  \n";
  entry.runs = {run};
  // The entry expected on the clipboard is seeded second, so the first one stored cannot pass for
  // it. Both are stored before the history starts.
  history_.seed(history_commands::testing::fixture_entry(5));
  history_.seed(entry);
  history_.start();
  ASSERT_TRUE(tray::build_tray(*shell_));
  // Calls the click handler directly, without the bus. The copy may finish later on the runtime,
  // so the clipboard is polled until the text is there.
  tray::handle_tray_click(*shell_, "tray-last-message-copy");
  EXPECT_TRUE(parlix::testing::eventually([&] { return xclip_out() == "запись 1"; }))
      << xclip_out();
}

}  // namespace tray_desktop_test
}  // namespace parlix::shell

namespace parlix::shell {
namespace tray_desktop_test {

// The real program with our watcher on its session bus: the tray registers, and its "Quit" ends
// the program with status 0 when nothing runs.
class ProgramTray : public ::testing::Test {
 protected:
  // The temporary directory, display and bus are members and already exist here. The program
  // started later inherits these variables, which keeps its files away from the user's own.
  ProgramTray() {
    for (const auto* dir : {"home", "data", "config", "cache", "runtime"}) {
      fs::create_directories(tmp_.path() / dir);
    }
    // The XDG rules want the runtime directory open to its owner alone.
    fs::permissions(tmp_.path() / "runtime", fs::perms::owner_all);
    ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmp_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_.path() / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "runtime").c_str(), 1);
  }
  // The id is still positive only if the test stopped before it saw the program exit. The wait
  // after the kill collects the process, so no zombie is left.
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The default main context, iterated here: the watcher's connection dispatches there.
  static bool pump(const std::function<bool()>& done) {
    // There is no shell in this process, so the loop is turned by hand. The iteration does not
    // block, which lets the deadline be checked; the short sleep keeps an idle loop from spinning.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Added to failure messages to show what the program did; empty if it has not written a log yet.
  std::string log() const {
    const auto path = tmp_.path() / "data" / "com.parlix" / "logs" / "Parlix.log";
    return fs::exists(path) ? parlix::testing::read_file(path) : std::string();
  }

  parlix::testing::TempDir tmp_;
  parlix::testing::XSession x_;
  parlix::testing::SecretServiceSession bus_;
  pid_t pid_ = -1;
};

TEST_F(ProgramTray, RegistersMainTrayAndQuitEndsWithStatusZero) {
  ASSERT_TRUE(x_.ok()) << x_.error();
  ASSERT_TRUE(bus_.ok()) << bus_.error();
  testing::StatusNotifierWatcher watcher(bus_.address());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  // The program is started only once the name is owned, so its tray finds a watcher from the
  // beginning.
  ASSERT_TRUE(pump([&] { return watcher.owns_name(); }));
  pid_ = parlix::testing::start_program({PARLIX_PROGRAM});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(pump([&] { return !watcher.items().empty(); })) << log();
  const auto item = watcher.items().front();

  std::string error;
  GVariant* id =
      watcher.call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), pump, &error);
  ASSERT_NE(id, nullptr) << error;
  GVariant* boxed = nullptr;
  // "Get" wraps the value in a variant, so it is unboxed before the string is read.
  g_variant_get(id, "(v)", &boxed);
  EXPECT_STREQ(g_variant_get_string(boxed, nullptr), "main-tray");
  g_variant_unref(boxed);
  g_variant_unref(id);

  GVariant* menu =
      watcher.call(item.bus_name, item.path, "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), pump, &error);
  ASSERT_NE(menu, nullptr) << error;
  g_variant_get(menu, "(v)", &boxed);
  // Copied into a string because the pointer is gone once the variant is released.
  const std::string menu_path = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(menu);

  const auto layout = menu_layout(watcher, item.bus_name, menu_path, pump);
  // Either label will do, so the test does not depend on whether the program's interface is in
  // English or Russian.
  ASSERT_TRUE(
      click_label(watcher, item.bus_name, menu_path, layout, {"Quit Parlix", "Выйти"}, pump));
  int status = -1;
  // Polled without blocking, so the watcher's connection is still served while the program shuts
  // down. Clearing the id once the process is collected keeps TearDown from signalling a number
  // that may belong to another process by then.
  ASSERT_TRUE(pump([&] {
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  })) << log();
  // Checked first because a program killed by a signal has no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << log();
}

}  // namespace tray_desktop_test
}  // namespace parlix::shell
