/*
 * Serves stored objects over TLS with a hand-written HTTP/1.1 loop on raw sockets, so that answers
 * can be broken in ways a library server would not allow. One thread accepts connections and
 * starts a worker for each; a worker reads request heads and answers them until the connection
 * ends. Objects, scripted faults, the request log and the open sockets sit behind one mutex, and a
 * condition variable wakes stalled answers and waiting tests. Faults are used up in order, one per
 * request, whatever path is asked for. The destructor wakes the blocked threads and joins them
 * before it frees what they use.
 */
#include "support/object_storage_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/temp_dir.hpp"

namespace parlix::testing {

namespace object_storage_peer {

// Folds ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 404:
      return "Not Found";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    default:
      return "Scripted";
  }
}

// "bytes=N-" gives N; anything else none.
std::optional<std::uint64_t> range_start(std::string_view value) {
  if (!value.starts_with("bytes=") || !value.ends_with('-')) return std::nullopt;
  // Cuts off "bytes=" (6) and the final "-": "bytes=5-" has 8 characters, so 1 is kept, "5". The
  // shortest text that passes the check above has 7, so the length cannot go below zero.
  const std::string_view digits = value.substr(6, value.size() - 7);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Overflow, stray characters and a missing number count as no range, and the whole object is
  // sent, as it is for "bytes=2-5" or "bytes=-5".
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return n;
}

struct Object {
  std::filesystem::path file;
  std::uint64_t size = 0;
  std::string etag;
};

}  // namespace object_storage_peer

// What the acceptor, the workers and the test thread share. The TLS context, the listening socket
// and the port are set before the acceptor starts; the fields below the mutex are touched only
// with it held.
struct ObjectStoragePeer::State {
  using Object = object_storage_peer::Object;

  TempDir dir;
  std::filesystem::path ca_file;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, Object, std::less<>> objects;
  std::deque<ObjectFault> faults;
  std::vector<PeerRequest> requests;
  std::uint64_t versions = 0;
  bool released = false;
  bool stopping = false;
  // The sockets of live connections, kept so that the destructor can shut them down and wake their
  // workers.
  std::set<int> connections;
  std::vector<std::thread> workers;

  // Holds the calling connection until released; false when the peer stops meanwhile.
  bool hold() {
    std::unique_lock lock(mutex);
    // `released` stays set, so later holds pass straight through. The caller must not hold the
    // mutex, which is not recursive.
    changed.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left early is no reason to stop; other errors, such
        // as the one after the destructor shuts the socket down, end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex);
      // Checked under the lock the destructor takes to set it: a new connection is either
      // registered in time to be shut down there, or turned away here. None can slip between and
      // leave a worker blocked.
      if (stopping) {
        ::close(fd);
        return;
      }
      connections.insert(fd);
      workers.emplace_back([this, fd] { serve_connection(fd); });
    }
  }

  void serve_connection(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool clean_close = false;
    if (SSL_accept(ssl) == 1) {
      // Lives as long as the connection, since one read may bring the start of the next request
      // along.
      std::string buffer;
      for (;;) {
        auto request = read_request(ssl, buffer);
        if (!request) break;
        const auto outcome = answer(ssl, *request);
        if (outcome == Outcome::KeepAlive) continue;
        clean_close = outcome == Outcome::CloseCleanly;
        break;
      }
    }
    // Sends the TLS close notice, which tells the client that a body without a length is complete.
    // A dropped answer leaves it out and looks cut off.
    if (clean_close) SSL_shutdown(ssl);
    SSL_free(ssl);
    // Everything written goes out before the end of the stream, never lost to a reset.
    ::shutdown(fd, SHUT_WR);
    {
      std::lock_guard lock(mutex);
      // Before the close: once closed, the number may be given to another socket, which the
      // destructor would then shut down by mistake.
      connections.erase(fd);
    }
    ::close(fd);
  }

  // Reads up to the blank line that ends the head and takes just that from `buffer`; the body
  // field stays empty. Gives none when the connection ends or the request line lacks its two
  // spaces.
  std::optional<PeerRequest> read_request(SSL* ssl, std::string& buffer) {
    std::size_t end = buffer.find("\r\n\r\n");
    while (end == std::string::npos) {
      char chunk[4096];
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, static_cast<std::size_t>(n));
      end = buffer.find("\r\n\r\n");
    }
    const std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    PeerRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view first(head.data(), std::min(line_end, head.size()));
    const std::size_t space = first.find(' ');
    const std::size_t space2 = first.find(' ', space + 1);
    if (space == std::string_view::npos || space2 == std::string_view::npos) return std::nullopt;
    request.method = std::string(first.substr(0, space));
    request.path = std::string(first.substr(space + 1, space2 - space - 1));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      // The last header has no line break after it in `head`, so it runs to the end of the text.
      const std::string_view line(head.data() + start,
                                  (line_end == std::string::npos ? head.size() : line_end) - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      request.headers.emplace_back(std::string(object_storage_peer::trim(line.substr(0, colon))),
                                   std::string(object_storage_peer::trim(line.substr(colon + 1))));
    }
    // Copied before the sort below, which loses the order sent.
    request.headers_in_order = request.headers;
    // Stable, so repeated headers keep their order and a lookup by name finds the one sent first.
    std::stable_sort(
        request.headers.begin(), request.headers.end(), [](const auto& a, const auto& b) {
          return std::lexicographical_compare(
              a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), [](char x, char y) {
                return object_storage_peer::lower(x) < object_storage_peer::lower(y);
              });
        });
    return request;
  }

  // How the connection goes on after an answer: wait for the next request, end with a TLS close
  // notice, or end without one.
  enum class Outcome { KeepAlive, CloseCleanly, Drop };

  static bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
      // Capped at 1 MiB because the length is an int; the loop sends the rest.
      const int n = SSL_write(ssl, bytes.data(),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Picks the status and headers from the object and the request, lets the fault override them,
  // then streams the body from the object's file. The fault's byte counts refer to body bytes,
  // without head or chunk framing.
  Outcome answer(SSL* ssl, const PeerRequest& request) {
    ObjectFault fault;
    std::optional<Object> object;
    {
      std::lock_guard lock(mutex);
      // Logged before any stall, so a test can wait for a request that is being held.
      requests.push_back(request);
      if (!faults.empty()) {
        fault = std::move(faults.front());
        faults.pop_front();
      }
      // The query names no other object.
      const std::string_view path =
          std::string_view(request.path).substr(0, request.path.find('?'));
      // A copy, so the answer goes on with this version even if `put` replaces the object
      // meanwhile.
      if (const auto it = objects.find(path); it != objects.end()) object = it->second;
    }
    changed.notify_all();
    if (fault.stall && !hold()) return Outcome::Drop;

    std::vector<std::pair<std::string, std::string>> headers;
    int status = 200;
    std::uint64_t from = 0;
    std::uint64_t length = 0;
    // A scripted status skips the lookup and the conditions, and is sent without a body.
    if (fault.status) {
      status = *fault.status;
    } else if (!object) {
      status = 404;
    } else {
      const std::string if_match = request.header("If-Match");
      const auto start = object_storage_peer::range_start(request.header("Range"));
      // Comes before the range: a client resuming an older version gets 412, not bytes of the new
      // one.
      if (!if_match.empty() && if_match != "*" && if_match != object->etag) {
        status = 412;
      } else if (start && !fault.ignore_range) {
        if (*start >= object->size) {
          status = 416;
          headers.emplace_back("Content-Range", "bytes */" + std::to_string(object->size));
        } else {
          status = 206;
          from = *start;
          length = object->size - from;
          headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(object->size - 1) + "/" +
                                                    std::to_string(object->size));
        }
      } else {
        length = object->size;
      }
      if (status == 200 || status == 206) headers.emplace_back("ETag", object->etag);
    }
    // No value leaves the header as it is, an empty one removes it, and any other takes its place.
    const auto replace = [&](std::string_view name, const std::optional<std::string>& value) {
      if (!value) return;
      std::erase_if(headers,
                    [&](const auto& h) { return object_storage_peer::equals_ci(h.first, name); });
      if (!value->empty()) headers.emplace_back(std::string(name), *value);
    };
    replace("Content-Range", fault.content_range);
    replace("ETag", fault.etag);
    for (const auto& h : fault.headers) headers.push_back(h);
    const bool with_body = (status == 200 || status == 206) && !fault.status;
    // Counts the object's bytes only; extra bytes of the fault go out beyond the announced length.
    if (!fault.no_content_length) headers.emplace_back("Content-Length", std::to_string(length));
    if (fault.chunked) headers.emplace_back("Transfer-Encoding", "chunked");
    // With neither a length nor chunks, the end of the connection marks the end of the body.
    if (fault.no_content_length && !fault.chunked) headers.emplace_back("Connection", "close");

    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + object_storage_peer::reason(status) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!write_all(ssl, head)) return Outcome::Drop;
    if (!with_body) {
      if (!fault.chunked) return Outcome::KeepAlive;
      return write_all(ssl, "0\r\n\r\n") ? Outcome::KeepAlive : Outcome::Drop;
    }

    std::ifstream in(object->file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::uint64_t sent = 0;
    std::string piece;
    const std::uint64_t total = length + fault.extra.size();
    bool stalled = false;
    while (sent < total) {
      // Pieces of at most 64 KiB, shortened to end exactly at a drop or stall point. With a drop
      // after 100000 bytes the pieces are 65536 and 34464, and the next round drops the
      // connection.
      std::uint64_t want = std::min<std::uint64_t>(total - sent, 64 * 1024);
      if (fault.drop_after)
        want = std::min(want, *fault.drop_after - std::min(*fault.drop_after, sent));
      if (fault.stall_after && !stalled) {
        want = std::min(want, *fault.stall_after - std::min(*fault.stall_after, sent));
      }
      // Before the drop check, so a stall and a drop at the same byte hold first and drop after
      // the release. The next round works out `want` afresh, as it is 0 here.
      if (fault.stall_after && !stalled && sent >= *fault.stall_after) {
        stalled = true;
        if (!hold()) return Outcome::Drop;
        continue;
      }
      if (fault.drop_after && sent >= *fault.drop_after) return Outcome::Drop;
      piece.resize(static_cast<std::size_t>(want));
      std::uint64_t filled = 0;
      if (sent < length) {
        // A piece may span the end of the object. With 10 bytes left and 3 extra, `want` is 13: 10
        // come from the file and the loop below adds extra bytes 0 to 2.
        const std::uint64_t from_file = std::min(want, length - sent);
        in.read(piece.data(), static_cast<std::streamsize>(from_file));
        filled = from_file;
      }
      for (; filled < want; ++filled) {
        piece[static_cast<std::size_t>(filled)] =
            fault.extra[static_cast<std::size_t>(sent + filled - length)];
      }
      if (fault.chunked) {
        char size_line[32];
        // The size is in hex and taken before the line break is added to the piece: 65536 bytes
        // give "10000".
        const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
        if (!write_all(ssl, std::string_view(size_line, static_cast<std::size_t>(n)))) {
          return Outcome::Drop;
        }
        piece += "\r\n";
      }
      if (!write_all(ssl, piece)) return Outcome::Drop;
      // Adds `want`, not the piece's size, which may include chunk framing.
      sent += want;
    }
    // Catches a drop point equal to the body's length, where the loop ends before its own check.
    if (fault.drop_after && sent >= *fault.drop_after) return Outcome::Drop;
    if (fault.chunked && !write_all(ssl, "0\r\n\r\n")) return Outcome::Drop;
    if (fault.no_content_length && !fault.chunked) return Outcome::CloseCleanly;
    return Outcome::KeepAlive;
  }
};

ObjectStoragePeer::ObjectStoragePeer() : state_(std::make_unique<State>()) {
  // A client that goes away mid-answer must end the write, not the test program.
  ::signal(SIGPIPE, SIG_IGN);
  make_loopback_certificate(state_->dir.path());
  state_->ca_file = state_->dir / "cert.pem";
  state_->ctx = SSL_CTX_new(TLS_server_method());
  if (state_->ctx == nullptr ||
      SSL_CTX_use_certificate_file(state_->ctx, (state_->dir / "cert.pem").c_str(),
                                   SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->ctx, (state_->dir / "key.pem").c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("object storage peer: TLS set-up failed");
  }
  state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the address lets the kernel choose; `getsockname` fills in the real one.
  socklen_t len = sizeof addr;
  if (state_->listen_fd < 0 ||
      ::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(state_->listen_fd, 64) != 0 ||
      ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("object storage peer could not bind");
  }
  state_->port = ntohs(addr.sin_port);
  // Last, since the thread uses the context and the socket at once. Clients that connect before it
  // runs wait in the listen queue, so no wait for the start is needed.
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

// The order matters: set the flag and shut the sockets down, wake the held answers, join the
// acceptor, then the workers. The socket and the context go last because those threads use them.
ObjectStoragePeer::~ObjectStoragePeer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    // Wakes accept() and every read or write under way.
    ::shutdown(state_->listen_fd, SHUT_RDWR);
    for (const int fd : state_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  // Only the acceptor adds workers, so after this join the list is final.
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mutex);
    // Moved out so that the joins run without the mutex, which a worker needs to take its socket
    // off the list.
    workers = std::move(state_->workers);
  }
  for (auto& worker : workers) worker.join();
  ::close(state_->listen_fd);
  SSL_CTX_free(state_->ctx);
}

void ObjectStoragePeer::put(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(state_->mutex);
  auto& object = state_->objects[path];
  // A new file per version: an answer under way keeps reading the old one undisturbed.
  object.file = state_->dir / ("object-" + std::to_string(++state_->versions));
  {
    std::ofstream out(object.file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("object storage peer: cannot store " + path);
  }
  object.size = bytes.size();
  // Holds the version number, so storing the same bytes again still changes the tag. A first
  // object of 5 bytes gets "v1-5", quotes included.
  object.etag =
      "\"v" + std::to_string(state_->versions) + "-" + std::to_string(bytes.size()) + "\"";
}

std::string ObjectStoragePeer::etag(const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  // Throws std::out_of_range for a path that was never stored.
  return state_->objects.at(path).etag;
}

void ObjectStoragePeer::set_etag(const std::string& path, std::string tag) {
  std::lock_guard lock(state_->mutex);
  // Changes the tag but not the bytes; the next `put` to this path sets a new one.
  state_->objects.at(path).etag = std::move(tag);
}

void ObjectStoragePeer::script(std::vector<ObjectFault> faults) {
  std::lock_guard lock(state_->mutex);
  // Added behind the faults not used yet, not in place of them.
  for (auto& fault : faults) state_->faults.push_back(std::move(fault));
}

std::string ObjectStoragePeer::origin() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

std::string ObjectStoragePeer::url(std::string_view path) const {
  return origin() + std::string(path);
}

const std::filesystem::path& ObjectStoragePeer::ca_file() const { return state_->ca_file; }

std::vector<PeerRequest> ObjectStoragePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ObjectStoragePeer::wait_for_requests(std::size_t count,
                                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The log is never emptied, so `count` is the total since the peer started.
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= count; });
}

void ObjectStoragePeer::release() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

}  // namespace parlix::testing
