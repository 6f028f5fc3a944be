/*
 * Runs an HTTPS server on a thread of its own and answers GET requests from a table of replies
 * keyed by path. The test thread fills the table and reads the log of requested paths, while the
 * server's threads look up replies and append to that log, so both sides go through one mutex. A
 * condition variable serves two waits: a test waiting for requests to arrive, and a stalled reply
 * waiting for its release.
 */
#include "support/catalog_peer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/temp_dir.hpp"

namespace parlix::testing {

struct CatalogPeer::State {
  TempDir dir;
  std::filesystem::path ca_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards `replies`, `paths` and `released`; the other fields are set before the server thread
  // starts. Mutable because the const counters lock it too.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, PeerReply, std::less<>> replies;
  std::vector<std::string> paths;
  // Never goes back to false, so after the first release later stalled replies go out at once.
  bool released = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    PeerReply reply;
    reply.status = 404;
    reply.body = "not found";
    reply.content_type = "text/plain";
    {
      std::unique_lock lock(mutex);
      // Copied under the lock, so a later `serve` for this path does not change an answer already
      // held back.
      if (const auto it = replies.find(req.path); it != replies.end()) reply = it->second;
      // Logged before the stall, and for unknown paths too, so a test can wait for a request that
      // is still unanswered.
      paths.push_back(req.path);
      changed.notify_all();
      // The wait gives up the mutex, so other requests and the test's calls go on meanwhile.
      if (reply.stall) changed.wait(lock, [&] { return released; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, reply.content_type);
  }
};

CatalogPeer::CatalogPeer() : state_(std::make_unique<State>()) {
  make_loopback_certificate(state_->dir.path());
  state_->ca_file = state_->dir / "cert.pem";
  state_->server = std::make_unique<httplib::SSLServer>((state_->dir / "cert.pem").c_str(),
                                                        (state_->dir / "key.pem").c_str());
  state_->server->set_keep_alive_timeout(1);
  State* state = state_.get();
  state_->server->Get(".*", [state](const httplib::Request& req, httplib::Response& res) {
    state->handle(req, res);
  });
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("catalog peer could not bind");
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // A stop before the accept loop runs would be missed, and the join would hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state_->server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

CatalogPeer::~CatalogPeer() {
  // Must come first: a handler still waiting for `released` would keep the server thread from
  // ending, and the join would block.
  release();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void CatalogPeer::serve(std::string path, PeerReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.insert_or_assign(std::move(path), std::move(reply));
}

std::string CatalogPeer::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

const std::filesystem::path& CatalogPeer::ca_file() const { return state_->ca_file; }

std::size_t CatalogPeer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->paths.size();
}

std::size_t CatalogPeer::request_count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& p : state_->paths) n += p == path ? 1 : 0;
  return n;
}

bool CatalogPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts requests since the peer started, so ones that came before the call satisfy it at once.
  return state_->changed.wait_for(lock, limit, [&] { return state_->paths.size() >= count; });
}

void CatalogPeer::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

}  // namespace parlix::testing
