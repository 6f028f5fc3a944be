/*
 * Runs HTTP requests through libcurl, and also parses URLs, names statuses and turns reply bodies
 * into UTF-8 text. A request borrows a session from a pool, is driven by a poll loop that a stop
 * token can wake, and gives the session back so its connection can be reused. During the loop
 * libcurl calls the header and body callbacks, which fill one Transfer record on the caller's
 * stack. The final step reads that record: a failure before the headers were complete becomes an
 * error, while a later one is attached to the reply, which keeps what had arrived.
 */
#include "llm/http.hpp"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "json/json.hpp"
#include "llm/client.hpp"

namespace parlix::llm {

namespace {

// libcurl's global set-up must happen once before any handle exists.
bool curl_ready() {
  // A local static is initialised once even when several threads arrive together. A failed set-up
  // is remembered as well, so later calls report false without trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Changes A to Z and nothing else, independent of the locale, so bytes of UTF-8 text pass through
// intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal would otherwise read past the end of a shorter
  // second text.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped at the back but not at the front. The result is a view into the
  // caller's text and lives no longer than that.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the callbacks of one transfer collect.
struct Transfer {
  // Status and headers belong to the latest response seen, as each status line wipes them. After a
  // redirect the first response therefore leaves nothing behind.
  HttpReply reply;
  // Streams the body instead of collecting it.
  const BodySink* sink = nullptr;
  // A 3xx with a Location is followed rather than answered.
  bool follows_redirects = false;
  // The status line and headers of the final (not 1xx, not followed) response are complete.
  bool headers_done = false;
  // A redirect was taken on the way.
  bool redirected = false;
  // The connection is made and the request about to be sent.
  bool connected = false;
  // Set when a chunk would pass kMaxBodyBytes. libcurl reports this and a stop by the sink with
  // the same write error, so the flags tell them apart.
  bool too_large = false;
  // The sink ended the exchange.
  bool sink_stopped = false;
};

// Valid once all headers of a response are in, as it looks for Location. A 304 without that header
// is an ordinary answer.
bool is_followed_redirect(const Transfer& transfer) {
  const auto status = transfer.reply.status;
  return transfer.follows_redirects && status >= 300 && status < 400 &&
         transfer.reply.header("Location").has_value();
}

// libcurl passes one header line per call, without a terminating NUL. Returning a number other
// than the byte count makes it abort the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each response (an interim 1xx one included) starts over.
    transfer.reply.headers.clear();
    // Cleared before parsing so that an unreadable line leaves 0 and not the status of the
    // response before it.
    transfer.reply.status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      // Takes up to three characters after the first space: "HTTP/1.1 204 No Content" gives 2, 20,
      // 204. A character that is not a digit turns the status into 0.
      const std::string_view code = line.substr(space + 1, 3);
      std::uint16_t status = 0;
      for (const char c : code) {
        if (c < '0' || c > '9') {
          status = 0;
          break;
        }
        status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
      }
      transfer.reply.status = status;
    }
    return bytes;
  }
  if (line.empty()) {
    // The blank line of an interim response ends nothing: the final response is still to come. A
    // status of 0 takes this path too, so its headers do not count as complete.
    if (transfer.reply.status < 200) return bytes;
    // Leaves headers_done false, which makes on_body drop the body of this response.
    if (is_followed_redirect(transfer)) {
      transfer.redirected = true;
      return bytes;
    }
    transfer.headers_done = true;
    // The sink sees status and headers before the first body byte. headers_done is already set
    // here, so a refusal still gives the caller the reply, with the failure in body_error.
    if (transfer.sink != nullptr && transfer.sink->on_head &&
        !transfer.sink->on_head(transfer.reply)) {
      transfer.sink_stopped = true;
      return 0;
    }
    return bytes;
  }
  // A line that starts with a blank continues the previous header: "a: x" followed by "  y" gives
  // the value "x y". Without a previous header it is parsed like any other line.
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.reply.headers.empty()) {
    auto& last = transfer.reply.headers.back().value;
    last += ' ';
    last += trim_blanks(line);
    return bytes;
  }
  // Splits at the first colon, so colons inside the value survive; a line without one is skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer.reply.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return bytes;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // The body of a redirect that is followed belongs to no answer.
  if (!transfer.headers_done) return bytes;
  if (transfer.sink != nullptr) {
    // The view points into libcurl's buffer and is valid during this call, so a sink that needs
    // the bytes later has to copy them.
    if (transfer.sink->on_data && !transfer.sink->on_data(std::string_view(data, bytes))) {
      transfer.sink_stopped = true;
      return 0;
    }
    return bytes;
  }
  // Subtracting avoids an overflow in the sum, and the stored body does not exceed the limit, so
  // the difference cannot wrap. With a limit of 100 and 90 bytes stored, 10 more fit, while 11 are
  // refused as a whole.
  if (bytes > kMaxBodyBytes - transfer.reply.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  transfer.reply.body.append(data, bytes);
  return bytes;
}

// Runs after the connection is set up and before the request is sent. classify uses the flag to
// tell a connection that timed out from a server that answered too slowly.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

long to_millis(std::chrono::nanoseconds duration) {
  // 0 would mean "no limit" to libcurl.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  // Rounding up turns 1 ns into 1 ms, and zero or negative durations become 1 as well. The upper
  // bound matters where long has 32 bits.
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX));
}

// Turns libcurl's code into the kind callers act on. The flags in the transfer settle the codes
// that can have more than one cause.
TransferError::Kind classify(CURLcode code, const Transfer& transfer) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return TransferError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return transfer.connected ? TransferError::Kind::Timeout : TransferError::Kind::Connect;
    case CURLE_WRITE_ERROR:
      return transfer.too_large ? TransferError::Kind::TooLarge : TransferError::Kind::Other;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransferError::Kind::Redirect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      // After a redirect the bad address came from the server, for example a target that is not
      // https. Without one it is the caller's own.
      return transfer.redirected ? TransferError::Kind::Redirect : TransferError::Kind::Request;
    default:
      return TransferError::Kind::Other;
  }
}

// Returns the first charset parameter, without quotes, or an empty text when there is none. A type
// of text/html; a=b; Charset="koi8-r" gives koi8-r.
std::string charset_of(const HttpReply& reply) {
  const auto type = reply.header("Content-Type");
  if (!type) return {};
  std::string_view rest = *type;
  // Each round drops everything up to the next semicolon, so the media type itself is skipped and
  // the parameters are read in turn.
  for (std::size_t semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    rest = rest.substr(semi + 1);
    const std::string_view param = trim_blanks(rest.substr(0, rest.find(';')));
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !equals_ci(trim_blanks(param.substr(0, eq)), "charset")) {
      continue;
    }
    std::string_view value = trim_blanks(param.substr(eq + 1));
    // The length check keeps a single quote character from serving as both the opening and the
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

struct IconvCloser {
  void operator()(iconv_t cd) const { iconv_close(cd); }
};

// `bytes` in `charset` as UTF-8, every undecodable byte replaced by U+FFFD; none when the
// character set is unknown.
std::optional<std::string> decode(std::string_view bytes, const std::string& charset) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open signals failure with -1 and not with null, so this test has to come before the
  // owner below takes the handle.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> owner(cd);
  std::string out;
  std::vector<char> buffer(4096);
  // iconv wants a pointer to writable input, hence the copy.
  std::vector<char> input(bytes.begin(), bytes.end());
  char* in = input.data();
  std::size_t in_left = input.size();
  while (in_left > 0) {
    char* outp = buffer.data();
    std::size_t out_left = buffer.size();
    const std::size_t done = iconv(cd, &in, &in_left, &outp, &out_left);
    // Appended before the result is checked: iconv may have converted part of the input before it
    // stopped, and that part would be lost.
    out.append(buffer.data(), buffer.size() - out_left);
    if (done != static_cast<std::size_t>(-1)) break;
    // The output buffer was full. The input pointer has already moved past what was converted, so
    // the next round carries on from there.
    if (errno == E2BIG) continue;
    // An invalid or cut sequence: one byte becomes U+FFFD and decoding goes on after it.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    // Puts the converter back into its initial state, so a shift begun before the bad byte does
    // not affect the text after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  // With repeated headers the first one wins. The view points into this reply and must not outlive
  // it or a change to its headers.
  for (const auto& h : headers) {
    if (equals_ci(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_header_decimal(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here. A second sign, as in "++5" or
  // "+-5", still fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error code catches a value above 64 bits, and the end pointer catches trailing text: "5s"
  // stops after the 5 and is refused. Blanks are not trimmed.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A missing header and an unreadable one both give no value.
std::optional<std::uint64_t> HttpReply::content_length() const {
  const auto text = header("Content-Length");
  return text ? parse_header_decimal(*text) : std::nullopt;
}

// Gives the number with its reason phrase, such as "404 Not Found". A status outside the table,
// such as 299, gives the bare number.
std::string status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      text += ' ';
      text += reason;
      break;
    }
  }
  return text;
}

std::string reply_text(const HttpReply& reply) {
  const std::string charset = charset_of(reply);
  // With no charset or UTF-8 the bytes skip iconv. An unknown charset ends there too, because
  // decode then returns nothing.
  if (!charset.empty() && !equals_ci(charset, "utf-8") && !equals_ci(charset, "utf8")) {
    // iconv passes bytes it takes for UTF-8 through unchecked when a name it reads as UTF-8
    // ("UTF-8//", "utf\xd0-8") slips past the comparison above, code points past U+10FFFF
    // included: the result is checked like any other text.
    if (auto decoded = decode(reply.body, charset)) return json::utf8_lossy(*decoded);
  }
  return json::utf8_lossy(reply.body);
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Texts handed out by libcurl belong to its allocator and have to go back through curl_free.
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  // A part the address does not have is reported as an error code, which becomes an empty result
  // here.
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// An absolute URL as libcurl reads it; null when it does not parse.
std::unique_ptr<CURLU, UrlDeleter> curl_url_of(std::string_view text) {
  // libcurl reads a C string: a NUL inside would silently cut the address short.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return nullptr;
  // A string_view need not end in a NUL, while libcurl needs one.
  const std::string copy(text);
  // The flag lets schemes through that libcurl cannot transfer, so other addresses can be parsed
  // as well; perform restricts the protocols itself. No flag asks for a default or guessed scheme,
  // so an address without one is refused.
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

std::string lowered(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

}  // namespace

// Scheme and host ignore case and are lowered for comparison; the path keeps its case. HTTPS, Api
// and /V1 come out as https, api and /V1.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  auto url = curl_url_of(text);
  if (!url) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  auto path = url_part(url.get(), CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  return ParsedUrl{lowered(std::move(*scheme)), lowered(std::move(*host)), std::move(*path)};
}

// Writes the port out even when the address leaves it to the scheme, so an https address with :443
// and one without give the same origin. Without a given or default port there is no origin.
std::optional<std::string> url_origin(std::string_view text) {
  auto url = curl_url_of(text);
  if (!url) return std::nullopt;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      raw == nullptr || !scheme || !host) {
    // The port may have been read although another part is missing, and it has no owner yet at
    // this point.
    if (raw != nullptr) curl_free(raw);
    return std::nullopt;
  }
  std::unique_ptr<char, CurlTextDeleter> port(raw);
  return lowered(std::move(*scheme)) + "://" + lowered(std::move(*host)) + ":" + port.get();
}

// ---- HttpsClient --------------------------------------------------------------------------

// A multi handle with its one easy handle. The multi handle keeps the connection cache, so a
// session put back into the pool keeps its connection for the next request.
struct CurlSession {
  // Members are destroyed in reverse order, so the easy handle goes before the multi handle.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

struct HttpsClient::Pool {
  // Limits the sessions kept idle, not those in use: with 20 requests at once there are 20
  // sessions, and up to 8 stay afterwards.
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mutex;
  std::vector<std::unique_ptr<CurlSession>> idle;

  std::unique_ptr<CurlSession> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        // Takes the session returned last, whose connection has been idle for the shortest time.
        auto session = std::move(idle.back());
        idle.pop_back();
        return session;
      }
    }
    // Created outside the lock, so other threads do not wait for libcurl.
    auto session = std::make_unique<CurlSession>();
    session->multi.reset(curl_multi_init());
    session->easy.reset(curl_easy_init());
    if (!session->multi || !session->easy) return nullptr;
    return session;
  }

  void give_back(std::unique_ptr<CurlSession> session) {
    std::lock_guard lock(mutex);
    // When the pool is full the session is not stored, and its destructor closes the handles.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(session));
  }
};

HttpsClient::HttpsClient(Options options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

// Fills Options by position, so the order of its fields matters. This form has no read timeout,
// follows no redirects and does not insist on HTTP/1.1.
HttpsClient::HttpsClient(std::chrono::nanoseconds request_timeout,
                         std::chrono::seconds connect_timeout,
                         std::optional<std::filesystem::path> ca_file)
    : HttpsClient(Options{request_timeout, connect_timeout, std::nullopt, false, std::move(ca_file),
                          false, 10}) {}

// Defined after Pool, because destroying the pointer to it needs the complete type.
HttpsClient::~HttpsClient() = default;

std::expected<HttpReply, TransferError> HttpsClient::send(const HttpRequest& request,
                                                          std::stop_token stop) const {
  return perform(request, nullptr, std::move(stop));
}

// The sink is passed on by address and used until this call returns, not after.
std::expected<HttpReply, TransferError> HttpsClient::stream(const HttpRequest& request,
                                                            const BodySink& sink,
                                                            std::stop_token stop) const {
  return perform(request, &sink, std::move(stop));
}

std::expected<HttpReply, TransferError> HttpsClient::perform(const HttpRequest& request,
                                                             const BodySink* sink,
                                                             std::stop_token stop) const {
  using Kind = TransferError::Kind;
  // A stop that came earlier ends the call before a session is taken or a connection made.
  if (stop.stop_requested()) return std::unexpected(TransferError{Kind::Cancelled, "cancelled"});
  if (!curl_ready()) {
    return std::unexpected(TransferError{Kind::Other, "libcurl could not be initialised"});
  }
  // Handed to libcurl already parsed: given the bare text, it would guess a scheme for an
  // address without one ("api.example.com/v1" becomes plain http), while a request may carry a
  // key that its caller allowed only for the scheme the address names.
  const auto url = curl_url_of(request.url);
  if (!url) {
    return std::unexpected(
        TransferError{Kind::Request, "the address is not an absolute URL: " + request.url});
  }
  // Owned by this call until give_back. An early return before that destroys the session instead
  // of pooling it half configured.
  auto session = pool_->take();
  if (!session) return std::unexpected(TransferError{Kind::Other, "out of memory"});
  CURL* easy = session->easy.get();
  CURLM* multi = session->multi.get();
  // Clears the options of the previous request, such as its method or body, but leaves live
  // connections alone.
  curl_easy_reset(easy);

  Slist headers;
  for (const auto& h : request.headers) {
    const std::string line = h.name + ": " + h.value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(TransferError{Kind::Other, "out of memory"});
    // curl_slist_append returns the head of the list, which for a non-empty list is the old
    // pointer. A plain reset would free the list it has just been given.
    headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" round trip before a larger body.
  if (curl_slist* grown = curl_slist_append(headers.get(), "Expect:")) {
    headers.release();
    headers.reset(grown);
  }

  // libcurl keeps pointers to this record and to the error buffer, so both must live until the
  // transfer has left the multi handle.
  Transfer transfer;
  transfer.sink = sink;
  transfer.follows_redirects = options_.follow_https_redirects;
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_CURLU, url.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (options_.follow_https_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, options_.max_redirects);
    // The first request may be plain http, but a redirect may lead to https and nowhere else.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Zero means no overall limit. It has to be skipped here, since to_millis would turn it into 1
  // ms.
  if (options_.request_timeout > std::chrono::nanoseconds::zero()) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_millis(options_.request_timeout));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options_.connect_timeout));
  if (options_.read_timeout) {
    // Below one byte a second for the whole period counts as silence.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // At least 1, because 0 would switch the check off.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(options_.read_timeout->count(), 1)));
  }
  if (options_.http1_only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
  if (options_.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // An explicit size lets the body contain NUL bytes. libcurl does not copy the body, so the
    // request must stay unchanged until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected(TransferError{Kind::Other, "could not start the transfer"});
  }
  bool cancelled = false;
  std::optional<TransferError> multi_error;
  {
    // The progress callback runs only about once a second while a server is silent; waking
    // the poll lets a stop end the transfer at once.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multi_error = TransferError{Kind::Other, curl_multi_strerror(mc)};
        break;
      }
      // Tested before the stop, so a transfer that has already finished keeps its result even if a
      // stop arrives at the same moment.
      if (running == 0) break;
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
      // Returns on socket activity, on a wake-up or after a second at the latest.
      if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        multi_error = TransferError{Kind::Other, curl_multi_strerror(mc)};
        break;
      }
      if (stop.stop_requested()) {
        cancelled = true;
        break;
      }
    }
  }
  // The stop callback has been destroyed by now, and its destructor waits for a running call, so
  // no late wake-up can touch a handle that is back in the pool. The code stays CURLE_OK when the
  // loop ended before libcurl reported a result.
  CURLcode code = CURLE_OK;
  int queued = 0;
  // Has to run before the handle is removed, as the message does not survive the removal.
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) code = message->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  // The easy handle must not point at this frame's buffers once it is back in the pool.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  pool_->give_back(std::move(session));

  std::optional<TransferError> failure = multi_error;
  if (cancelled) {
    failure = TransferError{Kind::Cancelled, "cancelled"};
  } else if (!failure && code != CURLE_OK) {
    // The buffer holds the more exact text when libcurl wrote one; otherwise the general text for
    // the code is used.
    std::string message = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    if (transfer.sink_stopped) message = "the receiver ended the transfer";
    if (transfer.too_large) {
      message = "reply body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
    }
    failure = TransferError{classify(code, transfer), std::move(message)};
  }
  if (failure) {
    // Without complete headers there is no reply to hand out. After that point the caller gets
    // status, headers and the body so far, and must look at body_error to know that it is
    // incomplete.
    if (!transfer.headers_done) return std::unexpected(std::move(*failure));
    transfer.reply.body_error = std::move(failure);
  } else if (!transfer.headers_done) {
    // The transfer ended without an error, yet no final response was recorded.
    return std::unexpected(TransferError{Kind::Other, "the server sent no status line"});
  }
  // A member of a local object is not moved implicitly, so without std::move the whole body would
  // be copied.
  return std::move(transfer.reply);
}

}  // namespace parlix::llm
