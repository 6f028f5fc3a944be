// The record bar's cursor worker ticks every 16 ms while a drag runs and sleeps otherwise. A tick
// that finds no drag (one look at the controller, no pointer read) against a bare XQueryPointer
// round trip on the same private X server, in the same run; the counter "vs_bare" is the tick's
// cost over the bare round trip's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "platform/shell/headless.hpp"
#include "platform/shell/x11_pointer.hpp"
#include "support/x_session.hpp"
#include "window/drag.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace window_drag_bench {

namespace shell = parlix::shell;

// One Xvfb for both benchmarks, started at the first use and left to the end of the run.
parlix::testing::XSession& x_session() {
  static parlix::testing::XSession session(
      parlix::testing::XSession::Options{.window_manager = false, .screen = "1280x800x24"});
  return session;
}

// A bare client: its own connection and the root window.
class BareClient {
 public:
  BareClient() : display_(XOpenDisplay(nullptr)) {}
  ~BareClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  unsigned query() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }

 private:
  Display* display_;
};

// Nanoseconds per bare round trip over `count` of them.
double bare_round_trip_ns(BareClient& client, int count) {
  const auto start = std::chrono::steady_clock::now();
  unsigned sink = 0;
  for (int i = 0; i < count; ++i) sink += client.query();
  benchmark::DoNotOptimize(sink);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
             .count() /
         count;
}

void BM_BareXQueryPointerRoundTrip(benchmark::State& state) {
  if (!x_session().ok()) {
    state.SkipWithError(x_session().error().c_str());
    return;
  }
  BareClient client;
  if (!client.ok()) {
    state.SkipWithError("no X connection");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client.query());
}
BENCHMARK(BM_BareXQueryPointerRoundTrip);

// The worker's tick with no drag running, on the headless shell's state with the real pointer.
void BM_CursorWorkerIdleTick(benchmark::State& state) {
  if (!x_session().ok()) {
    state.SkipWithError(x_session().error().c_str());
    return;
  }
  const auto data = std::filesystem::temp_directory_path() / "parlix-window-bench";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  parlix::assets::EmbeddedAssets assets;
  auto context = parlix::app_context::build_app_context(assets);
  if (!context) {
    state.SkipWithError("no application context");
    return;
  }
  parlix::AppState app_state;
  shell::HeadlessApp app(*context, app_state);
  shell::X11PointerReader pointer;
  BareClient client;
  if (!pointer.read() || !client.ok()) {
    state.SkipWithError("no X connection");
    return;
  }
  constexpr int kSamples = 2000;
  const double bare_before = bare_round_trip_ns(client, kSamples);
  const auto start = std::chrono::steady_clock::now();
  std::int64_t ticks = 0;
  for (auto _ : state) {
    parlix::window::cursor_drag_worker_tick(app, 1, pointer);
    ++ticks;
  }
  const double tick_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(ticks > 0 ? ticks : 1);
  const double bare_after = bare_round_trip_ns(client, kSamples);
  const double bare = (bare_before + bare_after) / 2;
  state.counters["bare_ns"] = bare;
  state.counters["vs_bare"] = bare > 0 ? tick_ns / bare : 0;
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
}
BENCHMARK(BM_CursorWorkerIdleTick);

}  // namespace window_drag_bench
