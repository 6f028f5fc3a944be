#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parlix::testing {

// One request as the peer received it.
struct PeerRequest {
  std::string method;
  std::string path;
  std::string body;
  // Every header the client sent, sorted by name without regard to case (Host included).
  std::vector<std::pair<std::string, std::string>> headers;
  // The same headers in the order they were sent (filled by the object-storage peer).
  std::vector<std::pair<std::string, std::string>> headers_in_order;

  // The first header of that name (any case), or empty.
  std::string header(std::string_view name) const;
};

// What the peer answers one request with.
struct PeerReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Hold the answer back until the peer is released or goes away: a stalled server.
  bool stall = false;
  // After the headers and the first half of the body: hold the rest back as above, or close
  // the connection.
  enum class BodyBreak { None, Stall, Close };
  BodyBreak body_break = BodyBreak::None;
};

// A scripted OpenAI-compatible server on 127.0.0.1 (a free port of its own), plain or over TLS
// with a certificate made for it at start-up. The n-th request gets the n-th reply of the
// script, the last reply repeats. Stops when it goes away, stalled requests released first.
class LlmPeer {
 public:
  enum class Transport { Http, Https };

  explicit LlmPeer(std::vector<PeerReply> script, Transport transport = Transport::Http);
  ~LlmPeer();
  LlmPeer(const LlmPeer&) = delete;
  LlmPeer& operator=(const LlmPeer&) = delete;

  // "http://127.0.0.1:<port>" or "https://…".
  std::string origin() const;
  int port() const;
  // The certificate of the TLS peer in PEM, for a client to trust; empty for plain HTTP.
  const std::filesystem::path& ca_file() const;

  std::vector<PeerRequest> requests() const;
  std::size_t request_count() const;
  // True once at least `count` requests arrived within `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // Lets stalled requests answer.
  void release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A self-signed certificate for 127.0.0.1, valid for a day, written as "cert.pem" (also the
// file a client trusts) and "key.pem" into `dir`.
void make_loopback_certificate(const std::filesystem::path& dir);

// A TCP port on 127.0.0.1 that is bound but not listening, so a connection to it is refused;
// held for as long as the value lives.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace parlix::testing
