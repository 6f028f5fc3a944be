#pragma once

// The shell's self-updater: reads the signed update feed, decides whether it offers a newer
// version, downloads the package to a file beside the installed program folder, verifies its
// minisign signature and swaps the folder for the package's contents.
//
// The package is a gzip'd tar of the whole program folder (the folder that holds the running
// executable). Nothing of a failed call stays behind: the temporary file and the staging folder
// are removed, and the program folder is only ever replaced by one atomic exchange.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/app_context.hpp"

namespace parlix::shell {

class App;

// The platform key of this build in a feed's "platforms".
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";
// Redirects the package download follows, each to https only.
inline constexpr long kUpdaterMaxRedirects = 5;

// A publication date as the feed gave it, with its offset from UTC.
struct FeedDate {
  std::int32_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  // East of UTC positive.
  std::int32_t offset_seconds = 0;

  friend bool operator==(const FeedDate&, const FeedDate&) = default;
};

// An RFC 3339 date-time ("2026-01-15T14:05:07.25+03:00", "2026-01-15T09:30:00Z").
std::optional<FeedDate> parse_feed_date(std::string_view text);

struct UpdateHeader {
  std::string name;
  std::string value;

  friend bool operator==(const UpdateHeader&, const UpdateHeader&) = default;
};

// What a feed offers.
struct UpdateRecord {
  // The running version, as the updater was built with it.
  std::string current_version;
  std::string version;
  std::optional<FeedDate> date;
  std::optional<std::string> notes;
  std::string download_url;
  // Base64 of the minisign signature file.
  std::string signature;
  // The updater's headers, sent with the download too.
  std::vector<UpdateHeader> headers;
};

// The offer of a feed document, the body of a successful reply: none when its version is not
// newer than `current_version`; the headers are left empty. The error is the reason the
// document is refused ("feed document: …", "the feed offers no package for …").
std::expected<std::optional<UpdateRecord>, std::string> read_feed_document(
    std::string_view body, const app_context::SemVer& current_version);

// The updater's settings: the application context's updater configuration, whose `program`
// (none: the running one) is what the package replaces, and whose endpoints give way to the
// builder's.
struct UpdaterSettings {
  app_context::SemVer current_version;
  app_context::UpdaterConfig config;
};

// A downloaded package: a file beside the program folder, removed when the value goes.
class DownloadedPackage {
 public:
  DownloadedPackage(std::filesystem::path file, std::vector<std::uint8_t> prehash,
                    std::uint64_t size);
  ~DownloadedPackage();
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // BLAKE2b-512 of the bytes, computed while they arrived.
  const std::vector<std::uint8_t>& prehash() const { return prehash_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path file_;
  std::vector<std::uint8_t> prehash_;
  std::uint64_t size_ = 0;
};

class Updater {
 public:
  // Per received chunk: its length and the announced length (none when the response gave no
  // decimal "Content-Length").
  using ChunkCallback =
      std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> content_length)>;
  // Once, when the whole body arrived.
  using FinishCallback = std::function<void()>;

  class Builder {
   public:
    explicit Builder(UpdaterSettings settings);
    // Fails on a name that is no HTTP token or a value with a line break or control character.
    std::expected<void, std::string> header(std::string_view name, std::string_view value);
    // Absolute https addresses; the first one is asked.
    std::expected<void, std::string> endpoints(std::vector<std::string> urls);
    std::expected<Updater, std::string> build();

   private:
    UpdaterSettings settings_;
    std::vector<UpdateHeader> headers_;
    std::vector<std::string> endpoints_;
  };

  // The feed: none for 204 or for a version whose semantic-version precedence is not above the
  // running one; an error for any other non-success status, a malformed document or a feed
  // without a package for this platform.
  std::expected<std::optional<UpdateRecord>, std::string> check() const;

  // Whether the program folder lies below one of the package manager's prefixes: its files
  // are the package's, updated through the package manager and never written by us.
  bool package_managed() const;

  // Refuses a program that is no installed one (a development build) or one whose folder cannot
  // be replaced; called before anything is downloaded, after `package_managed`, which the caller
  // asks first so that it can send the user to the package manager.
  std::expected<void, std::string> ready_to_install() const;

  // Streams the package to a temporary file beside the program folder; both callbacks run on
  // the calling thread, in order, before it returns. A failed status gives
  // "`Download request failed with status: <code> <reason>`".
  std::expected<DownloadedPackage, std::string> download(const UpdateRecord& update,
                                                         const ChunkCallback& on_chunk,
                                                         const FinishCallback& on_finish) const;

  // The prehashed minisign signature of `update` against the configured key; the trusted
  // comment must name the offered version ("version:<version>").
  std::expected<void, std::string> verify(const UpdateRecord& update,
                                          const DownloadedPackage& package) const;

  // Extracts the package into a staging folder beside the program folder, exchanges the two
  // and removes the old tree.
  std::expected<void, std::string> install(const DownloadedPackage& package) const;

  const std::vector<UpdateHeader>& headers() const { return headers_; }
  const std::vector<std::string>& endpoints() const { return endpoints_; }

 private:
  Updater(UpdaterSettings settings, std::vector<UpdateHeader> headers,
          std::vector<std::string> endpoints);

  std::expected<std::filesystem::path, std::string> program_folder() const;

  UpdaterSettings settings_;
  std::vector<UpdateHeader> headers_;
  std::vector<std::string> endpoints_;
};

// The builder of `app`, carrying its context's updater configuration and the running version.
Updater::Builder updater_builder(App& app);

}  // namespace parlix::shell
