#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "support/llm_peer.hpp"

namespace parlix::testing {

// The object-storage host of the model catalogs on 127.0.0.1 (a free port of its own) over
// TLS, with a certificate made for it at start-up. Answers a GET of a served path with the
// reply set for it (status, body, content type; `stall` holds it back until `release` or the
// end of the peer, `body_break` is not played) and any other path with 404; counts the
// requests per path. Stops when it goes away, stalled requests released first.
class CatalogPeer {
 public:
  CatalogPeer();
  ~CatalogPeer();
  CatalogPeer(const CatalogPeer&) = delete;
  CatalogPeer& operator=(const CatalogPeer&) = delete;

  // Replaces what `path` answers from now on.
  void serve(std::string path, PeerReply reply);

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  const std::filesystem::path& ca_file() const;

  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;
  // True once at least `count` requests arrived within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Lets stalled requests answer.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlix::testing
