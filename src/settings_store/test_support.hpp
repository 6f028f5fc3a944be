#pragma once

// Fixtures of the settings store's tests: a data directory of its own, the application handle
// over it, a provider store double, a file-operation hook and captured log records.

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "logging.hpp"
#include "platform/shell/headless.hpp"
#include "providers/keychain.hpp"
#include "settings_store/provider_store.hpp"
#include "settings_store/section.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace parlix::settings_store::testing {

using parlix::testing::LogCapture;
using parlix::testing::LogRecord;

// Installs a file-operation hook for the life of the guard.
class FileHookGuard {
 public:
  explicit FileHookGuard(FileHook hook) { set_file_hook(std::move(hook)); }
  ~FileHookGuard() { set_file_hook({}); }
  FileHookGuard(const FileHookGuard&) = delete;
  FileHookGuard& operator=(const FileHookGuard&) = delete;
};

// Counts the section store's file operations by kind, without failing any.
class FileOpCounter {
 public:
  FileOpCounter()
      : guard_([this](FileOp op, const std::filesystem::path& path) -> std::optional<std::string> {
          std::lock_guard lock(mutex_);
          ops_.emplace_back(op, path);
          return std::nullopt;
        }) {}

  std::size_t count(FileOp op) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [o, p] : ops_) n += o == op ? 1 : 0;
    return n;
  }
  std::vector<std::filesystem::path> paths(FileOp op) const {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& [o, p] : ops_) {
      if (o == op) out.push_back(p);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<FileOp, std::filesystem::path>> ops_;
  FileHookGuard guard_;
};

// The Keychain provider store as the settings store sees it.
class FakeProviderStore final : public ProviderStoreLike {
 public:
  std::vector<providers::ProviderConfig> load_configs() override { return configs; }
  std::expected<std::vector<providers::ProviderConfig>, std::string> try_load_configs() override {
    if (load_error) return std::unexpected(*load_error);
    return configs;
  }
  std::expected<void, std::string> save_all(std::span<const providers::Provider> list) override {
    if (save_error) return std::unexpected(*save_error);
    saved.emplace_back(list.begin(), list.end());
    return {};
  }
  std::expected<void, std::string> save_all_with_api_key(
      std::span<const providers::Provider> list,
      std::optional<std::pair<std::string_view, std::string_view>> api_key) override {
    if (auto done = save_all(list); !done) return done;
    if (api_key) keys.emplace_back(api_key->first, api_key->second);
    return {};
  }
  std::expected<void, std::string> restore_configs(
      std::vector<providers::ProviderConfig> list) override {
    restored.push_back(list);
    configs = std::move(list);
    return {};
  }
  std::string get_api_key(std::string_view provider_id) override {
    return providers::api_key_in(configs, provider_id);
  }
  std::expected<void, std::string> delete_api_key(std::string_view provider_id) override {
    if (delete_error) return std::unexpected(*delete_error);
    for (auto& config : configs) {
      if (config.id == provider_id) config.api_key.clear();
    }
    return {};
  }

  std::vector<providers::ProviderConfig> configs;
  std::optional<std::string> save_error;
  std::optional<std::string> load_error;
  std::optional<std::string> delete_error;
  std::vector<std::vector<providers::Provider>> saved;
  std::vector<std::vector<providers::ProviderConfig>> restored;
  // The (id, key) pairs written with save_all_with_api_key.
  std::vector<std::pair<std::string, std::string>> keys;
};

// The file names in `dir`, sorted; empty when it does not exist.
inline std::set<std::string> file_names(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    out.insert(entry.path().filename().string());
  }
  return out;
}

// A data directory of its own ($XDG_DATA_HOME/com.parlix inside a temporary folder; each test
// case runs in its own process) and the application handle over a fresh state.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    std::filesystem::create_directories(dir_);
    state_.provider_store = providers_;
  }

  std::string read(std::string_view name) const { return parlix::testing::read_file(dir_ / name); }
  void write(std::string_view name, std::string_view text) const {
    parlix::testing::write_file(dir_ / name, text);
  }
  bool exists(std::string_view name) const { return std::filesystem::exists(dir_ / name); }
  // A directory where the store expects a file makes its operations on it fail, also as root.
  void block(std::string_view name) const { std::filesystem::create_directories(dir_ / name); }
  void unblock(std::string_view name) const { std::filesystem::remove_all(dir_ / name); }

  parlix::testing::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path() / "com.parlix";
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  std::shared_ptr<FakeProviderStore> providers_ = std::make_shared<FakeProviderStore>();
};

}  // namespace parlix::settings_store::testing
