#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Receipts: the SHA-256 of an installed model's file, written by the download that installed
// it, so that the front end can tell an installed model from a published update.
namespace parlix::download {

// Inside a speech model's directory; the older name is still read.
inline constexpr std::string_view kSttReceiptName = ".parlix.sha256";
inline constexpr std::string_view kLegacySttReceiptName = ".corvella.sha256";

// The digest of a receipt file: 64 hexadecimal digits (either case, returned as read) once
// white space is trimmed at both ends; anything else, a file above 4 KiB or no readable
// file gives none.
std::optional<std::string> read_model_receipt(const std::filesystem::path& file);

// A speech model directory's digest: its receipt, else the older one.
std::optional<std::string> read_stt_model_receipt(const std::filesystem::path& model_dir);

// "<dir>/<id>.sha256", beside the language model "<dir>/<id>.gguf".
std::filesystem::path llm_receipt_path(const std::filesystem::path& dir, std::string_view id);

}  // namespace parlix::download
