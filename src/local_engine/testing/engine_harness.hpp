#pragma once

// An application over a data directory of its own, with language models installed as files and
// a local engine that starts the test server (testing/llama_server.cpp) as its real child. The
// server's script and report live in the same temporary folder.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "local_engine/local_engine.hpp"
#include "parlix_test_paths.hpp"
#include "platform/shell/headless.hpp"
#include "providers/records.hpp"
#include "settings/settings.hpp"
#include "support/temp_dir.hpp"

namespace parlix::local_engine::testing {

// One start of the test server, as it reported it.
struct ServerStart {
  pid_t pid = -1;
  int port = 0;
  std::string alias;
  std::string ctx;
};

// One request the test server saw.
struct ServerRequest {
  pid_t pid = -1;
  std::string method;
  std::string path;
  bool authorised = false;
};

class EngineHarness {
 public:
  EngineHarness() : context_(*app_context::build_app_context(assets_)), app(context_, state) {
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    std::filesystem::create_directories(llm_dir());
    use_engine(options());
  }

  std::filesystem::path llm_dir() const { return tmp.path() / "com.parlix" / "llm"; }
  std::filesystem::path pid_file() const { return llm_dir() / kPidFileName; }
  std::filesystem::path report_file() const { return tmp.path() / "server-report"; }

  // A model file the test server accepts (any regular file).
  void install_model(const std::string& id, std::string_view content = "GGUF test model") {
    parlix::testing::write_file(llm_dir() / (id + ".gguf"), content);
  }

  // The test server's behaviour for every later start.
  void script(std::string_view lines) {
    parlix::testing::write_file(tmp.path() / "server-script", lines);
  }

  // The test server as the program, the test's environment plus the script and report
  // variables and one "LLAMA_" variable that must never reach the server.
  EngineOptions options() const {
    EngineOptions o;
    o.program = [](shell::App&) -> std::expected<std::filesystem::path, std::string> {
      return std::filesystem::path(PARLIX_LLAMA_SERVER_BIN);
    };
    const auto script_path = (tmp.path() / "server-script").string();
    const auto report_path = report_file().string();
    o.environment = [script_path, report_path] {
      auto env = process_environment();
      env.emplace_back("PARLIX_LLAMA_TEST_SCRIPT", script_path);
      env.emplace_back("PARLIX_LLAMA_TEST_REPORT", report_path);
      env.emplace_back("LLAMA_ARG_HOST", "0.0.0.0");
      return env;
    };
    o.health_poll = std::chrono::milliseconds(20);
    return o;
  }

  // Replaces the application's engine, under both of its members.
  void use_engine(EngineOptions o) {
    engine = LocalEngine::create(std::move(o));
    state.local_engine_owner = engine;
    state.local_engine = engine;
  }

  // The settings a command reads: a local-engine provider with `model` unless none is given.
  void settings_with(std::optional<std::string> model, std::uint32_t context_size = 4096,
                     std::uint64_t idle_secs = 0) {
    settings::Settings s;
    if (model) {
      providers::Provider local;
      local.id = "local-engine";
      local.name = "Local engine";
      local.api_kind = providers::ApiKind::LocalEngine;
      local.default_model = *model;
      s.providers.push_back(local);
    }
    s.llm_context_size = context_size;
    s.llm_idle_unload_secs = idle_secs;
    (void)state.settings_cache.write([&](auto& cache) { cache = s; });
  }

  std::vector<std::string> report_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(parlix::testing::read_file(report_file()));
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  std::vector<ServerStart> starts() const {
    std::vector<ServerStart> out;
    for (const auto& line : report_lines()) {
      ServerStart start;
      char alias[256] = {};
      char ctx[32] = {};
      if (std::sscanf(line.c_str(), "start pid=%d port=%d alias=%255s ctx=%31s", &start.pid,
                      &start.port, alias, ctx) == 4) {
        start.alias = alias;
        start.ctx = ctx;
        out.push_back(start);
      }
    }
    return out;
  }

  std::vector<ServerRequest> requests() const {
    std::vector<ServerRequest> out;
    for (const auto& line : report_lines()) {
      ServerRequest request;
      char method[16] = {};
      char path[256] = {};
      char auth[8] = {};
      if (std::sscanf(line.c_str(), "request %15s %255s auth=%7s", method, path, auth) == 3) {
        request.method = method;
        request.path = path;
        request.authorised = std::string_view(auth) == "yes";
        out.push_back(request);
      }
    }
    return out;
  }

  std::size_t count_lines(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : report_lines()) n += line == text;
    return n;
  }

  std::size_t health_requests() const {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.path == "/health";
    return n;
  }

  parlix::testing::TempDir tmp;

 private:
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;

 public:
  AppState state;
  shell::HeadlessApp app;
  std::shared_ptr<LocalEngine> engine;
};

// Whether a process of that id exists (a zombie counts).
inline bool process_exists(pid_t pid) {
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

}  // namespace parlix::local_engine::testing
