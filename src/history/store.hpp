#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "history/entry_id.hpp"
#include "history/model.hpp"
#include "mic_preview/mic_preview.hpp"

// The dictation history on disk, under a store root ("history" in the application-data
// directory):
//
//   entries/<id>/meta.json        the entry record, replaced whole through a temporary file
//   entries/<id>/audio.wav        16 kHz mono 16-bit PCM, 44-byte header, written before meta.json
//                                 (mic_preview::encode_wav_i16 / decode_wav_i16)
//   entries/<id>/*.tmp            temporary files; leftovers are removed by the start-up scan
//   entries/<id>/meta.json.corrupted  copy of a damaged meta.json, made once
//   trash/<id>, trash/entries-<ms>    removed data, deleted by the next purge
//
// Plain synchronous file operations without state or locks: only the history owner thread
// calls them, one at a time. Nothing here follows a symbolic link inside the store: items are
// classified without following links, a link is removed as a link, and a removal never
// descends through one.
namespace parlix::history::store {

// write_meta of an entry whose directory does not exist.
inline constexpr std::string_view kEntryNotFound = "history.entry_not_found";
// What reading audio that is not the canonical 16 kHz mono 16-bit file answers.
inline constexpr std::string_view kAudioFormatError = mic_preview::kAudioFormatError;
inline constexpr std::uint32_t kSampleRate = mic_preview::kWavSampleRate;

std::filesystem::path entries_dir(const std::filesystem::path& root);
std::filesystem::path trash_dir(const std::filesystem::path& root);
std::filesystem::path entry_dir(const std::filesystem::path& root, const EntryId& id);

// What the start-up scan read back.
struct Scan {
  // In directory-listing order.
  std::vector<HistoryEntry> entries;
  // Entry directories whose meta.json was unreadable or damaged.
  std::uint32_t corrupted = 0;
  // Entries left alone because their "schemaVersion" is above the one this version writes.
  std::uint32_t skipped_newer = 0;
};

// "<operation> <path>: <system message> (os error <n>)"; the operation words are "create",
// "read", "write", "rename", "remove" and "trash".
std::string io_err(std::string_view operation, const std::filesystem::path& path,
                   const std::error_code& error);

// Makes the entry directory, writes audio.wav when samples are given and the entry keeps
// audio (setting its audio reference), then meta.json. When a step after making the directory
// fails, the directory is removed again.
std::expected<void, std::string> create(const std::filesystem::path& root, HistoryEntry& entry,
                                        std::optional<std::span<const float>> samples);
// Replaces meta.json of an entry whose directory exists; never creates it.
std::expected<void, std::string> write_meta(const std::filesystem::path& root,
                                            const HistoryEntry& entry);
std::expected<std::vector<std::uint8_t>, std::string> read_audio(const std::filesystem::path& root,
                                                                 const EntryId& id);
// A missing audio.wav counts as deleted.
std::expected<void, std::string> delete_audio(const std::filesystem::path& root, const EntryId& id);
// Moves the entry directory into the trash.
std::expected<void, std::string> delete_entry(const std::filesystem::path& root, const EntryId& id);
// Moves all of "entries" into the trash and makes a new empty one.
std::expected<void, std::string> clear(const std::filesystem::path& root);
// Deletes everything in the trash; failures are only logged.
void purge_trash(const std::filesystem::path& root);
// The start-up scan: makes "entries", purges the trash, removes temporary leftovers and
// orphan directories, and reads every entry back. Fails only when "entries" cannot be made or
// listed.
std::expected<Scan, std::string> recover_and_scan(const std::filesystem::path& root);

namespace detail {

// Removes `path`: a directory with everything in it, anything else (a symbolic link included)
// as itself. Links are never followed, and a link met inside is removed, not entered.
std::error_code remove_tree(const std::filesystem::path& path);

enum class FileOp { Create, Read, Write, Rename, Remove, Trash };
// Asked before each file operation of the store when set; an error it returns fails that
// operation as if the system had returned it. Tests use it where a directory in a file's
// place cannot stand in (they run as root). Process-wide; an empty function clears it.
using FileHook =
    std::function<std::optional<std::error_code>(FileOp op, const std::filesystem::path& path)>;
void set_file_hook(FileHook hook);

}  // namespace detail

}  // namespace parlix::history::store
