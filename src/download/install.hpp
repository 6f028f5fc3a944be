#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "download/artifact.hpp"
#include "operation.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

// Installing a verified download in place of what may be installed already, and the speech
// model's download: its staging directory "stt/.<id>.<n>.staging" (the file and its receipt)
// becomes "stt/<id>" in one rename, an older installation moved to "stt/.<id>.<n>.backup" for
// the swap and put back if it fails. The start-up recovery relies on these names.
namespace parlix::download {

// The catalog entry whose id is `id` byte for byte; null when there is none.
template <class Entry>
const Entry* find_catalog_entry(const std::vector<Entry>& catalog, std::string_view id) {
  for (const auto& entry : catalog) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// The verified download of a registered download's file: the time-outs of the settings, and
// the progress, hashing included, through the registry under `operation`.
std::expected<VerifiedArtifact, std::string> download_registered_artifact(
    shell::App& app, const OperationContext& operation, const std::string& model_id,
    const std::string& url, const std::optional<std::string>& sha256,
    const std::filesystem::path& destination, std::uint64_t max_bytes);

struct SttInstallPaths {
  std::filesystem::path staging;
  std::filesystem::path backup;
  std::filesystem::path final;
};

// Under "<base>/stt", with the next artifact number.
SttInstallPaths stt_install_paths(const std::filesystem::path& base, std::string_view id);

// The model id of an artifact name "." + id + "." + digits (possibly none) + `suffix`
// (".staging", ".backup", ".gguf.backup"), as the installs write them; none for any other name
// or an unsafe id.
std::optional<std::string> artifact_model_id(std::string_view name, std::string_view suffix);

// Deletes a replaced backup: a directory tree for speech models, a file for language models.
using RemoveBackup = std::function<std::error_code(const std::filesystem::path&)>;
std::error_code remove_directory_tree(const std::filesystem::path& path);
std::error_code remove_file(const std::filesystem::path& path);

// Moves `staged` to `target`; an existing target goes to `backup` first and comes back when
// the second rename fails, so `target` always names a whole installation, old or new. The
// staged file (or each file of a staged folder, then the folder) is flushed to the disk before
// the first rename, and the folder of `target` after the last one. True when something was
// replaced (its backup then removed, a failure only logged). Errors: "Не удалось установить
// проверенную модель: {}" (also when the staged model cannot be flushed), "Не удалось
// подготовить обновление модели: {}", "Не удалось установить обновление модели: {}" (with
// "; rollback failed: {}" when the old one could not be put back).
std::expected<bool, std::string> install_staged_path(const std::filesystem::path& staged,
                                                     const std::filesystem::path& target,
                                                     const std::filesystem::path& backup,
                                                     const RemoveBackup& remove);

// Removes the staging directory, whatever is in it, when it goes; after an install there is
// nothing left to remove.
class DownloadArtifactsGuard {
 public:
  explicit DownloadArtifactsGuard(std::filesystem::path staging) : staging_(std::move(staging)) {}
  ~DownloadArtifactsGuard();
  DownloadArtifactsGuard(const DownloadArtifactsGuard&) = delete;
  DownloadArtifactsGuard& operator=(const DownloadArtifactsGuard&) = delete;

 private:
  std::filesystem::path staging_;
};

// Downloads the speech catalog's model `model_id` and installs it as "<data>/stt/<id>";
// registered under the id while it runs, and cancelled by `stop` (the runtime's shutdown) too. A
// replaced installation stops the speech worker so that its next use loads the new files. The
// installed directory, or the error text
// ("download.cancelled: Download cancelled" while the catalog is fetched, "Unknown model: {}",
// "operation.cancelled: Operation cancelled", the download's and the install's texts).
// Blocks the calling thread; run it on the blocking pool.
std::expected<std::string, std::string> download_stt_model(shell::App& app,
                                                           std::string_view model_id,
                                                           std::stop_token stop = {});

}  // namespace parlix::download
