#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/llm_peer.hpp"

namespace parlix::testing {

// How one answer of the object-storage peer differs from the honest one. Each field left at
// its default keeps the honest behaviour.
struct ObjectFault {
  // Answer with this status, no body and the `headers` below instead of the object.
  std::optional<int> status;
  // Answer 200 with the whole object although a range was asked for.
  bool ignore_range = false;
  // Replaces the Content-Range or ETag header of the answer; an empty text leaves it out.
  std::optional<std::string> content_range;
  std::optional<std::string> etag;
  // Leaves Content-Length out: the body ends with the connection.
  bool no_content_length = false;
  // Sends the body in chunks, Content-Length still announced unless left out; a drop then
  // never sends the last chunk, so the client sees an unfinished body after the last byte.
  bool chunked = false;
  // Closes the connection once this many body bytes went out.
  std::optional<std::uint64_t> drop_after;
  // Holds the answer back until `release` or the peer's end: before the headers, or after
  // this many body bytes.
  bool stall = false;
  std::optional<std::uint64_t> stall_after;
  // Bytes sent after the object's own (beyond Content-Length with `chunked`).
  std::string extra;
  std::vector<std::pair<std::string, std::string>> headers;

  // The same fault with one more change, so scripts read as sentences.
  ObjectFault answering(int code) const {
    return with([&](ObjectFault& f) { f.status = code; });
  }
  ObjectFault ignoring_range() const {
    return with([](ObjectFault& f) { f.ignore_range = true; });
  }
  ObjectFault with_content_range(std::string value) const {
    return with([&](ObjectFault& f) { f.content_range = std::move(value); });
  }
  ObjectFault with_etag(std::string value) const {
    return with([&](ObjectFault& f) { f.etag = std::move(value); });
  }
  ObjectFault without_content_length() const {
    return with([](ObjectFault& f) { f.no_content_length = true; });
  }
  ObjectFault in_chunks() const {
    return with([](ObjectFault& f) { f.chunked = true; });
  }
  ObjectFault dropping_after(std::uint64_t bytes) const {
    return with([&](ObjectFault& f) { f.drop_after = bytes; });
  }
  ObjectFault stalling() const {
    return with([](ObjectFault& f) { f.stall = true; });
  }
  ObjectFault stalling_after(std::uint64_t bytes) const {
    return with([&](ObjectFault& f) { f.stall_after = bytes; });
  }
  ObjectFault with_extra(std::string bytes) const {
    return with([&](ObjectFault& f) { f.extra = std::move(bytes); });
  }
  ObjectFault with_header(std::string name, std::string value) const {
    return with([&](ObjectFault& f) { f.headers.emplace_back(std::move(name), std::move(value)); });
  }

 private:
  template <class F>
  ObjectFault with(F change) const {
    ObjectFault copy = *this;
    change(copy);
    return copy;
  }
};

// The object-storage host of the model files on 127.0.0.1 (a free port of its own) over TLS
// with a certificate made for it at start-up, on plain sockets and OpenSSL so that an answer
// can break anywhere. Objects are files in a folder of its own. Honest answers: 200 with the
// object, "Content-Length" and a strong "ETag"; "Range: bytes=N-" gives 206 with
// "Content-Range", or 416 "bytes */size" at or past the end; an "If-Match" that is not the
// object's tag gives 412; an unknown path 404 (a query is no part of the object's path).
// Connections are kept alive. Scripted faults apply to the next requests in order, whatever their
// path. Every request is recorded. Stops when it goes away, held answers released first.
class ObjectStoragePeer {
 public:
  ObjectStoragePeer();
  ~ObjectStoragePeer();
  ObjectStoragePeer(const ObjectStoragePeer&) = delete;
  ObjectStoragePeer& operator=(const ObjectStoragePeer&) = delete;

  // Stores `bytes` under `path` ("/parlix-models/gguf/m.gguf") with a new strong tag.
  void put(const std::string& path, std::string_view bytes);
  // The object's tag; `set_etag` replaces it (a weak "W/..." one included).
  std::string etag(const std::string& path) const;
  void set_etag(const std::string& path, std::string tag);

  // Faults for the next requests, one each, after those already scripted.
  void script(std::vector<ObjectFault> faults);

  // "https://127.0.0.1:<port>", and that followed by `path`.
  std::string origin() const;
  std::string url(std::string_view path) const;
  const std::filesystem::path& ca_file() const;

  std::vector<PeerRequest> requests() const;
  // True once at least `count` requests arrived within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Lets held answers go on.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace parlix::testing
