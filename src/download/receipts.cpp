/*
 * Reads the digest stored for an installed model and accepts a file only if it holds exactly one
 * digest. Both readers end in read_model_receipt, so a speech model's two file names pass the same
 * checks. A refusal comes back as an empty optional without a reason.
 */
#include "download/receipts.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "json/json.hpp"

namespace parlix::download {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReceiptReadLimit = 4096;

bool is_receipt_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> read_model_receipt(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // A digest with some white space is far shorter: a larger file is never read whole.
  std::string text(kReceiptReadLimit + 1, '\0');
  // Asking for one byte above the limit tells a file of 4096 bytes, which may pass, from a longer
  // one, whose count reaches 4097. A short file sets the stream's fail bit but not its bad bit, so
  // it is no error here.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || in.gcount() > static_cast<std::streamsize>(kReceiptReadLimit)) {
    return std::nullopt;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!json::is_utf8(text)) return std::nullopt;
  const auto digest = json::trim_white_space(text);
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), is_receipt_hex_digit)) {
    return std::nullopt;
  }
  return std::string(digest);
}

std::optional<std::string> read_stt_model_receipt(const fs::path& model_dir) {
  // A malformed current receipt also falls through to the older name, not just an absent one.
  if (auto digest = read_model_receipt(model_dir / kSttReceiptName)) return digest;
  return read_model_receipt(model_dir / kLegacySttReceiptName);
}

fs::path llm_receipt_path(const fs::path& dir, std::string_view id) {
  return dir / (std::string(id) + ".sha256");
}

}  // namespace parlix::download
