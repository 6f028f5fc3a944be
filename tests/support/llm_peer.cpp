/*
 * Plays a fixed list of replies over HTTP or HTTPS and records the requests it receives, on top of
 * cpp-httplib. The constructor prepares the certificate if TLS is asked for, binds a port and
 * starts the server thread; from then on the handler picks a reply by the number of requests seen
 * so far. The mutex in the state covers the request log and the release flag, and one condition
 * variable wakes both waiting tests and stalled replies. The certificate maker here is shared with
 * other peers, and a small class holds a port that refuses connections.
 */
#include "support/llm_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/temp_dir.hpp"

namespace parlix::testing {

namespace {

bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: `tolower` is undefined for negative values, which a plain char above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
// A unique_ptr skips its deleter when it holds null, so `fclose` never sees the null of a failed
// `fopen`.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject because it signs itself; the "hash" key
  // identifier is worked out from the subject given here.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("test certificate extension");
  // Adds a copy at the end (-1), so the extension made above is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, valid for a day, written as "cert.pem" and
// "key.pem" into `dir`.
void make_certificate(const std::filesystem::path& dir) {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("test certificate");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts a minute in the past, so that a small clock difference does not make it not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Points into the certificate, which keeps ownership; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Marked as a CA so that a client can take this one file as its trust root.
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_subject_key_identifier, "hash");
  // Clients that connect to an IP address look for it among the IP alternative names, not just in
  // the common name.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
  // The signature covers the fields and extensions set above, so it has to come last.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("test certificate signature");
  }
  // Both files are closed, and so flushed, when the function returns; a server can load them right
  // after.
  std::unique_ptr<std::FILE, FileCloser> cert_file(std::fopen((dir / "cert.pem").c_str(), "w"));
  std::unique_ptr<std::FILE, FileCloser> key_file(std::fopen((dir / "key.pem").c_str(), "w"));
  if (!cert_file || !key_file || PEM_write_X509(cert_file.get(), cert.get()) == 0 ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
    throw std::runtime_error("test certificate files");
  }
}

// Headers cpp-httplib adds on its own to what the client sent.
bool added_by_server(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

void make_loopback_certificate(const std::filesystem::path& dir) { make_certificate(dir); }

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ci(key, name)) return value;
  }
  return {};
}

struct LlmPeer::State {
  std::vector<PeerReply> script;
  Transport transport = Transport::Http;
  TempDir dir;
  std::filesystem::path ca_file;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  // Guards `requests` and `released`. The script is fixed before the server thread starts.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<PeerRequest> requests;
  bool released = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    PeerRequest seen{req.method, req.path, req.body, {}, {}};
    for (const auto& [name, value] : req.headers) {
      if (!added_by_server(name)) seen.headers.emplace_back(name, value);
    }
    PeerReply reply;
    {
      std::unique_lock lock(mutex);
      // Taken before this request is logged. With two replies, requests 1, 2 and 3 see sizes 0, 1
      // and 2 and get indexes 0, 1 and 1. The script is never empty, so the subtraction cannot
      // wrap.
      const std::size_t index = std::min(requests.size(), script.size() - 1);
      reply = script[index];
      requests.push_back(std::move(seen));
      changed.notify_all();
      // Waiting frees the mutex, so further requests are still logged and answered with their own
      // replies.
      if (reply.stall) changed.wait(lock, [&] { return released; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.body_break == PeerReply::BodyBreak::None) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // Rounded down: a body of 5 bytes sends 2, then breaks, with 3 left. The full size is
    // announced either way, so the client knows that bytes are missing.
    const std::size_t half = reply.body.size() / 2;
    // The library calls this after `handle` has returned, with `offset` at the bytes sent so far,
    // so the body is captured by value. The first call writes the first half and the next one, at
    // `offset == half`, plays the break.
    res.set_content_provider(reply.body.size(), reply.content_type,
                             [this, body = reply.body, half, brk = reply.body_break](
                                 std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset < half) return sink.write(body.data(), half);
                               // False makes the library give up the answer and close the
                               // connection with the body incomplete.
                               if (brk == PeerReply::BodyBreak::Close) return false;
                               {
                                 std::unique_lock lock(mutex);
                                 changed.wait(lock, [&] { return released; });
                               }
                               return sink.write(body.data() + half, body.size() - half);
                             });
  }
};

LlmPeer::LlmPeer(std::vector<PeerReply> script, Transport transport)
    : state_(std::make_unique<State>()) {
  // An empty script becomes one default reply: status 200 with an empty JSON-typed body.
  if (script.empty()) script.push_back(PeerReply{});
  state_->script = std::move(script);
  state_->transport = transport;
  if (transport == Transport::Https) {
    make_certificate(state_->dir.path());
    state_->ca_file = state_->dir / "cert.pem";
    state_->server = std::make_unique<httplib::SSLServer>((state_->dir / "cert.pem").c_str(),
                                                          (state_->dir / "key.pem").c_str());
  } else {
    state_->server = std::make_unique<httplib::Server>();
  }
  // Idle keep-alive connections must not hold up the stop for long.
  state_->server->set_keep_alive_timeout(1);
  State* state = state_.get();
  const auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->handle(req, res);
  };
  // GET and POST share one handler, so they use up the same script in order of arrival.
  state_->server->Get(".*", handler);
  state_->server->Post(".*", handler);
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  if (state_->port <= 0) throw std::runtime_error("test peer could not bind");
  // `listen_after_bind` blocks until the server is stopped, hence the thread. The port is known
  // already, as binding came first.
  state_->thread = std::thread([state] { state->server->listen_after_bind(); });
  // A stop before the accept loop runs would be missed, and the join would hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!state_->server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LlmPeer::~LlmPeer() {
  // Before the stop: a handler or body still waiting for the release would keep the server thread
  // from finishing, and the join with it.
  release();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string LlmPeer::origin() const {
  const char* scheme = state_->transport == Transport::Https ? "https" : "http";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(state_->port);
}

int LlmPeer::port() const { return state_->port; }

const std::filesystem::path& LlmPeer::ca_file() const { return state_->ca_file; }

// Returns a copy, since server threads may append to the log at any moment.
std::vector<PeerRequest> LlmPeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t LlmPeer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

bool LlmPeer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

// Lasting: replies that would stall after this call are no longer held back.
void LlmPeer::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the kernel pick a free one; `getsockname` then reads back which
  // it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // There is no `listen` on purpose: the bound socket keeps the port from being handed to others,
  // while the kernel refuses connections to it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("refusing port");
  }
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace parlix::testing
