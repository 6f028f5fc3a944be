/*
 * Keeps two settings sections as JSON values in memory and writes the changed ones back on
 * request. The constructor loads both; later reads and edits touch only the buffer and its set of
 * changed keys, and save_json turns that set into section writes, clearing each mark as its key
 * gets through. The start-up function at the end builds such a buffer for one placement read and
 * then drops it.
 */
#include "settings_store/section_buffer.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings_store/section.hpp"
#include "settings_store/store.hpp"

namespace parlix::settings_store {

namespace rbp = record_bar_placement;

struct SectionBufferStore::Buffer {
  // A key without a value is a deleted one.
  std::unordered_map<std::string, std::optional<json::Value>> values;
  std::unordered_set<std::string> dirty;
};

SectionBufferStore::SectionBufferStore(std::filesystem::path dir)
    : dir_(std::move(dir)), buffer_(std::make_unique<Buffer>()) {
  // Recoveries are reported by the start-up of the store, not by each user of the buffer.
  buffer_->values.emplace(rbp::kPlacementKey,
                          load_section<json::Value>(dir_, kRecordBarPlacementSection).value);
  buffer_->values.emplace(rbp::kSettingsKey,
                          load_section<json::Value>(dir_, kSettingsSection).value);
}

SectionBufferStore::~SectionBufferStore() = default;

std::optional<json::Value> SectionBufferStore::get_json(std::string_view key) const {
  const auto found = buffer_->values.find(std::string(key));
  if (found == buffer_->values.end()) return std::nullopt;
  return found->second;
}

void SectionBufferStore::set_json(std::string_view key, json::Value value) {
  buffer_->values.insert_or_assign(std::string(key), std::move(value));
  buffer_->dirty.emplace(key);
}

bool SectionBufferStore::delete_json(std::string_view key) {
  // Indexing creates an empty slot for a key not seen before, so deleting an unknown key returns
  // false but still marks it as changed.
  auto& slot = buffer_->values[std::string(key)];
  const bool had = slot.has_value();
  slot.reset();
  buffer_->dirty.emplace(key);
  return had;
}

error::Result<void> SectionBufferStore::save_json() {
  for (const auto key : {rbp::kPlacementKey, rbp::kSettingsKey}) {
    const std::string name(key);
    if (!buffer_->dirty.contains(name)) continue;
    const auto found = buffer_->values.find(name);
    // A deleted key has an empty slot, so it skips the writes and only loses its mark below; its
    // file stays as it is.
    if (found != buffer_->values.end() && found->second) {
      const json::Value& value = *found->second;
      if (key == rbp::kPlacementKey) {
        // The typed reader runs first, so the file gets the placement's own form, and a value it
        // rejects ends the save before the settings are tried.
        auto placement = rbp::read_record_bar_placement(value);
        if (!placement) {
          return std::unexpected(
              AppError::Store(fmt::format("recordBarPlacement: {}", placement.error().message)));
        }
        if (auto saved = save_section(dir_, kRecordBarPlacementSection, *placement); !saved) {
          return std::unexpected(
              AppError::Store(fmt::format("recordBarPlacement: {}", saved.error().debug())));
        }
      } else if (auto saved = save_section(dir_, kSettingsSection, value); !saved) {
        return std::unexpected(AppError::Store(fmt::format("settings: {}", saved.error().debug())));
      }
    }
    // Reached only when this key was written or is a deleted one; the early returns above keep the
    // mark for the next save.
    buffer_->dirty.erase(name);
  }
  return {};
}

error::Result<rbp::RecordBarPlacement> load_or_reset_record_bar_placement(shell::App& app) {
  auto dir = store::ensure_models_dir(app);
  if (!dir) return std::unexpected(AppError::Store(std::move(dir.error())));
  SectionBufferStore store(std::move(*dir));
  return rbp::load_or_reset_record_bar_placement_from_store(store);
}

}  // namespace parlix::settings_store
