#pragma once

// The baseline of the download benchmarks: one GET with libcurl's defaults into a file.

#include <cstdio>
#include <filesystem>
#include <string>

#include <curl/curl.h>

namespace parlix::bench {

inline std::size_t bare_curl_to_file(char* data, std::size_t size, std::size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user)) * size;
}

// False when the transfer failed.
inline bool bare_curl_download(const std::string& url, const std::filesystem::path& ca,
                               const std::filesystem::path& file) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) return false;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, bare_curl_to_file);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, out);
  const CURLcode code = curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  std::fclose(out);
  return code == CURLE_OK;
}

}  // namespace parlix::bench
