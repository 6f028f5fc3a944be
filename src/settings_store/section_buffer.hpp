#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"
#include "json/json.hpp"
#include "record_bar_placement/record_bar_placement.hpp"

namespace parlix::shell {
class App;
}  // namespace parlix::shell

namespace parlix::settings_store {

// The placement's key/value store over the section files: "recordBarPlacement" (section
// "record_bar_placement", checked as a placement before it is written) and "settings" (section
// "settings", an untyped value). Both are loaded when the store is made (a missing file is
// null); a save writes only the keys changed since the last successful save, placement first.
// A deleted key is never written; any other key is buffered but never written.
//
// Built for one operation on one thread and dropped after it; its view of the files is the one
// it loaded.
class SectionBufferStore final : public record_bar_placement::RecordBarPlacementStore {
 public:
  // Never fails: damaged files are backed up and replaced by their copy or null.
  explicit SectionBufferStore(std::filesystem::path dir);
  ~SectionBufferStore() override;
  SectionBufferStore(const SectionBufferStore&) = delete;
  SectionBufferStore& operator=(const SectionBufferStore&) = delete;

  std::optional<json::Value> get_json(std::string_view key) const override;
  void set_json(std::string_view key, json::Value value) override;
  bool delete_json(std::string_view key) override;
  // "recordBarPlacement: {}" (reader message or write error) or "settings: {}" (write error)
  // as a Store error; the failing key and the keys after it stay marked.
  error::Result<void> save_json() override;

 private:
  struct Buffer;
  std::filesystem::path dir_;
  std::unique_ptr<Buffer> buffer_;
};

// The start-up placement read over the section files.
error::Result<record_bar_placement::RecordBarPlacement> load_or_reset_record_bar_placement(
    shell::App& app);

}  // namespace parlix::settings_store
