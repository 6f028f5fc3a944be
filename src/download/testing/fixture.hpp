#pragma once

// What the download tests share: random model files on the loopback object-storage peer, an
// application over a data directory of its own, the reconnect waits noted instead of waited,
// and the catalogs stamped fresh so that no refresh starts.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_context/app_context.hpp"
#include "app_state.hpp"
#include "assets/serve.hpp"
#include "download/catalog_entries.hpp"
#include "download/seams.hpp"
#include "download/testing/bytes.hpp"
#include "json/json.hpp"
#include "models_manifest/manifest.hpp"
#include "models_manifest/resolve.hpp"
#include "platform/shell/headless.hpp"
#include "stats_file.hpp"
#include "support/object_storage_peer.hpp"
#include "support/temp_dir.hpp"

namespace parlix::download::testing {

// The reconnect waits a download asked for, in order; none is waited.
class NotedSleeps {
 public:
  NotedSleeps() {
    seams::set_sleeper([this](std::chrono::seconds delay, const OperationContext&) {
      std::lock_guard lock(mutex_);
      delays_.push_back(delay);
      return true;
    });
  }
  ~NotedSleeps() { seams::set_sleeper(nullptr); }
  NotedSleeps(const NotedSleeps&) = delete;
  NotedSleeps& operator=(const NotedSleeps&) = delete;

  std::vector<std::chrono::seconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::seconds> delays_;
};

// The install renames, counted; those whose number (1-based) is listed fail as a busy device
// would, the others are real.
class FailingRenames {
 public:
  explicit FailingRenames(std::vector<int> failing) : failing_(std::move(failing)) {
    seams::set_rename([this](const std::filesystem::path& from,
                             const std::filesystem::path& to) -> std::error_code {
      const int n = ++count_;
      if (std::find(failing_.begin(), failing_.end(), n) != failing_.end()) {
        return std::make_error_code(std::errc::device_or_resource_busy);
      }
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec;
    });
  }
  ~FailingRenames() { seams::set_rename(nullptr); }
  FailingRenames(const FailingRenames&) = delete;
  FailingRenames& operator=(const FailingRenames&) = delete;

  int count() const { return count_; }

 private:
  std::vector<int> failing_;
  std::atomic<int> count_{0};
};

// The install's flushes and renames as they happened, in one list of "sync <path>" and
// "rename <from> -> <to>" lines (paths relative to `root`); both are real, except that the
// flush of `failing_sync` fails as a full disk would.
class DiskCalls {
 public:
  explicit DiskCalls(std::filesystem::path root,
                     std::optional<std::filesystem::path> failing_sync = std::nullopt)
      : root_(std::move(root)), failing_sync_(std::move(failing_sync)) {
    seams::set_sync([this](const std::filesystem::path& path) -> std::error_code {
      note("sync " + relative(path));
      if (failing_sync_ && path == *failing_sync_) {
        return std::make_error_code(std::errc::no_space_on_device);
      }
      return stats_file::sync_path(path);
    });
    seams::set_rename([this](const std::filesystem::path& from,
                             const std::filesystem::path& to) -> std::error_code {
      note("rename " + relative(from) + " -> " + relative(to));
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return ec;
    });
  }
  ~DiskCalls() {
    seams::set_sync(nullptr);
    seams::set_rename(nullptr);
  }
  DiskCalls(const DiskCalls&) = delete;
  DiskCalls& operator=(const DiskCalls&) = delete;

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::string relative(const std::filesystem::path& path) const {
    return path.lexically_relative(root_).generic_string();
  }
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::filesystem::path root_;
  std::optional<std::filesystem::path> failing_sync_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An application over `<tmp>/com.parlix`, the object storage on a loopback peer.
class DownloadApp : public ::testing::Test {
 protected:
  DownloadApp() : context_(*app_context::build_app_context(assets_)), app_(context_, state_) {
    ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    models_manifest::set_object_storage({peer_.origin(), peer_.ca_file()});
  }
  ~DownloadApp() override {
    models_manifest::set_object_storage(
        {std::string(app_context::kObjectStorageEndpoint), std::nullopt});
  }

  std::filesystem::path data() const { return tmp_.path() / "com.parlix"; }

  // A random model file served at "/parlix-models/gguf/<name>".
  std::string publish(const std::string& name, std::size_t size, std::uint64_t seed) {
    const std::string bytes = random_bytes(size, seed);
    peer_.put(path_of(name), bytes);
    published_[name] = size;
    return bytes;
  }
  static std::string path_of(const std::string& name) { return "/parlix-models/gguf/" + name; }

  // A catalog entry (SttModel or LlmModel) for the file served as `file`.
  template <class Entry>
  Entry entry(const std::string& id, const std::string& file,
              std::optional<std::string> sha256) const {
    Entry entry;
    entry.id = id;
    entry.name = id;
    entry.description = "test model";
    // The sizes a catalog states for the file: they bound the download.
    const auto published = published_.find(file);
    const std::size_t size = published == published_.end() ? 1024 * 1024 : published->second;
    entry.size_mb = std::max(0.1, std::round(static_cast<double>(size) / (1024.0 * 102.4)) / 10.0);
    if constexpr (requires { entry.size_bytes; }) entry.size_bytes = size;
    entry.url = peer_.url(path_of(file));
    entry.sha256 = std::move(sha256);
    return entry;
  }
  // Fresh catalogs: used as they are, nothing fetched.
  void stamp_stt(std::vector<SttModel> entries) {
    **state_.stt_manifest_cache.lock() = {std::move(entries), models_manifest::now(), {}};
  }
  void stamp_llm(std::vector<LlmModel> entries) {
    **state_.llm_manifest_cache.lock() = {std::move(entries), models_manifest::now(), {}};
  }

  // The payloads of the events of that name, in order.
  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& e : app_.events().emitted(name)) out.push_back(*json::parse(e.payload));
    return out;
  }

  // Names in a folder, sorted; none when it does not exist.
  static std::vector<std::string> listing(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  parlix::testing::TempDir tmp_;
  parlix::testing::ObjectStoragePeer peer_;
  NotedSleeps sleeps_;
  assets::EmbeddedAssets assets_;
  app_context::AppContext context_;
  AppState state_;
  shell::HeadlessApp app_;
  // Size of each published file by name.
  std::map<std::string, std::size_t> published_;
};

}  // namespace parlix::download::testing
