// A scripted stand-in for parlix-voice-worker, for the supervisor's tests. It serves "--fd <n>"
// like the real worker, one request at a time, and reads its script from
// "$TMPDIR/fake-worker.conf" (the worker's environment is cleared, TMPDIR passes): lines of
// key=value.
//
//   crash_starts=N        the first N starts exit at once with status 3
//   dump_env=1            writes its environment, open descriptors and arguments to
//                         fake-worker.env
//   log_lines=1           writes worker log lines and lines that are not, at start, the last
//                         one without a line break
//   log_flood=N           writes N accepted log lines at start (92 bytes each re-logged)
//   record=1              appends one line per request to fake-worker.requests
//   text=...              the text of Completed
//   segment_indices=0,2,1 the indices of a live session's segment texts, in order (then on
//                         from the count of audio pieces)
//   ignore_term=1         ignores SIGTERM
//   coverage=tft          the inserted answers of CheckTermCoverage, the pattern repeated over
//                         the forms of each request (default: all true)
//   on_<Request>=action   for Begin, Segment, End, Cancel, Preload, CheckTermCoverage,
//                         EnhanceClip, Unload, Shutdown:
//                         crash | malformed | hang | ignore | delay:<ms> | reject:<reason> |
//                         segment_accepted | exit
//
// Every start adds one to fake-worker.starts.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voice-protocol/msg.hpp"
#include "worker-channel/envelope.hpp"
#include "worker-channel/frame.hpp"

// Plays a speech worker whose answers come from a small script, so that a test can provoke
// crashes, delays, refusals and broken messages at will. main reads the script, counts the start,
// performs the start-up effects and hands the descriptor to Fake, whose loop finishes one request
// before it reads the next. A request is recorded first, then checked for a scripted action, and
// is served normally only if no action ended it. Session state lives in Fake from Begin to End or
// Cancel. Replies name the request they answer, events do not.
extern char** environ;

namespace {

namespace frame = parlix::worker_channel::frame;
namespace msg = parlix::msg;

std::string dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr ? tmp : "/tmp";
}

// Splits at the first '=' only, so a value may contain one: text=a=b gives the key text and the
// value a=b. Nothing is trimmed, a line without '=' is skipped and a repeated key keeps its last
// value. A missing file yields an empty script, which means default behaviour.
std::map<std::string, std::string> read_script() {
  std::map<std::string, std::string> out;
  std::ifstream in(dir() + "/fake-worker.conf");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

int count_start() {
  const std::string path = dir() + "/fake-worker.starts";
  // The count lives in a file because each start is a new process. With no file yet n stays 0 and
  // the first start becomes number 1.
  int n = 0;
  {
    std::ifstream in(path);
    in >> n;
  }
  ++n;
  // The temporary stream closes at the end of this statement, so the count is written out before
  // main can reach an _Exit, which would not flush it.
  std::ofstream(path) << n;
  return n;
}

void dump_env(int argc, char** argv) {
  // The descriptors are listed before the dump file is opened, so it is not among them.
  std::vector<std::string> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // Listing the directory takes a descriptor of its own, which is left out because the worker
    // did not inherit it.
    const int own = ::dirfd(d);
    while (const dirent* entry = ::readdir(d)) {
      const std::string name = entry->d_name;
      // The dot entries are tested first, as std::stoi would throw on them.
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      fds.push_back(name);
    }
    ::closedir(d);
  }
  std::ofstream out(dir() + "/fake-worker.env");
  for (char** e = environ; *e != nullptr; ++e) out << "env " << *e << "\n";
  for (const auto& fd : fds) out << "fd " << fd << "\n";
  for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
}

void stderr_line(const std::string& text) {
  // Text and line break go out in one unbuffered write, so nothing is lost when the process ends
  // through _Exit.
  const std::string line = text + "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
}

std::string request_name(const msg::Request& r) {
  // Indexed by the active alternative of the request variant, so the order here must follow the
  // order of its alternatives. The names also form the on_<Request> keys.
  static const char* names[] = {"Begin",       "Segment", "End",
                                "Cancel",      "Preload", "CheckTermCoverage",
                                "EnhanceClip", "Unload",  "Shutdown"};
  return names[r.value.index()];
}

class Fake {
 public:
  Fake(int fd, std::map<std::string, std::string> script)
      : fd_(fd), script_(std::move(script)), reader_(fd), writer_(fd) {}

  int run() {
    for (;;) {
      auto f = reader_.read_frame();
      // A failed read and a read without a frame both end the loop as a normal exit; a frame that
      // cannot be read as a request gives status 1.
      if (!f || !*f) return 0;
      auto envelope = msg::RequestEnvelope::from_frame(std::move(**f));
      if (!envelope) return 1;
      handle(*envelope);
    }
  }

 private:
  std::string option(const std::string& key, std::string fallback = "") const {
    const auto it = script_.find(key);
    return it == script_.end() ? fallback : it->second;
  }

  // Sends one envelope. A frame that cannot be built or written ends the process with status 0, so
  // a test that closes the channel first does not see a crash.
  void write(std::uint64_t id, std::optional<std::uint64_t> reply_to, msg::Outbound body) {
    msg::OutboundEnvelope e;
    e.message_id = id;
    e.reply_to = reply_to;
    e.body = std::move(body);
    auto f = std::move(e).to_frame();
    if (!f || !writer_.write_frame(*f)) std::_Exit(0);
  }
  void reply(std::uint64_t id, msg::Response r) { write(id, id, msg::Outbound(std::move(r))); }
  // Events are numbered from 1 on their own counter and may share a number with a request; the
  // absent reply_to tells them from replies.
  void event(msg::WorkerEvent e) { write(++events_, std::nullopt, msg::Outbound(std::move(e))); }

  // The scripted index of the current audio piece, else its count.
  std::uint32_t segment_index() const {
    // With 0,2,1 the first three pieces get the indices 0, 2 and 1; the fourth finds the list used
    // up and gets its count, 3.
    std::istringstream listed(option("segment_indices"));
    std::uint32_t n = 0;
    for (std::string index; std::getline(listed, index, ',');) {
      if (n++ == segments_) return static_cast<std::uint32_t>(std::stoul(index));
    }
    return segments_;
  }

  static msg::SttRuntime runtime() {
    return msg::SttRuntime::crispasr(msg::SttDevice::Cpu, "parakeet");
  }

  void record(const msg::Request& r, std::size_t payload) {
    if (option("record") != "1") return;
    // Opened and closed for each request, so the line is in the file before an action such as
    // crash ends the process.
    std::ofstream out(dir() + "/fake-worker.requests", std::ios::app);
    out << request_name(r);
    if (const auto* s = r.get_if<msg::Request::Segment>()) {
      // Four bytes count as one sample: a payload of 6400 bytes is recorded as samples=1600.
      out << " index=" << s->index << " samples=" << payload / 4
          << " high_band=" << (s->high_band_db ? 1 : 0);
    }
    if (const auto* b = r.get_if<msg::Request::Begin>()) out << " operation=" << b->operation;
    if (const auto* c = r.get_if<msg::Request::CheckTermCoverage>()) {
      out << " forms=" << c->forms.size() << " first=" << (c->forms.empty() ? "" : c->forms[0]);
    }
    out << "\n";
  }

  void handle(const msg::RequestEnvelope& e) {
    const msg::Request& r = e.body;
    record(r, e.payload.size());
    const std::string action = option("on_" + request_name(r));
    if (action == "crash") std::_Exit(9);
    if (action == "exit") std::_Exit(0);
    // No answer is sent, but the loop goes on and the next request is handled as usual.
    if (action == "hang" || action == "ignore") return;
    if (action == "malformed") {
      // The frame itself is well formed and only its content is broken, so a reader gets past the
      // framing and fails on the envelope.
      const std::string junk = "{not an envelope";
      auto f = frame::Frame::make(frame::Bytes(junk.begin(), junk.end()), {});
      if (f) (void)writer_.write_frame(*f);
      return;
    }
    if (action.starts_with("delay:")) {
      // Blocks the whole loop, so later requests wait too; afterwards this request is served
      // normally.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(action.substr(6))));
    }
    if (action.starts_with("reject:")) {
      reply(e.message_id, msg::Response::Rejected{action.substr(7), std::nullopt});
      return;
    }
    if (action == "segment_accepted") {
      // Sent whatever the request was and without touching the session, so a test can give Begin
      // an answer of the wrong kind.
      reply(e.message_id, msg::Response::SegmentAccepted{});
      return;
    }
    serve(e);
  }

  void serve(const msg::RequestEnvelope& e) {
    const msg::Request& r = e.body;
    const std::uint64_t id = e.message_id;
    if (const auto* begin = r.get_if<msg::Request::Begin>()) {
      if (session_) {
        reply(id, msg::Response::Rejected{"session already active", std::nullopt});
        return;
      }
      session_ = begin->operation;
      // Reset here and not at End, which still reports samples_ after closing the session.
      samples_ = 0;
      segments_ = 0;
      reply(id, msg::Response::Accepted{});
    } else if (r.is<msg::Request::Segment>()) {
      if (!session_) {
        reply(id, msg::Response::Rejected{"no active session", std::nullopt});
        return;
      }
      samples_ += e.payload.size() / 4;
      if (*session_ == "live_pipeline") {
        // Taken before segments_ grows, and sent before the reply below, so the text of a piece
        // arrives ahead of its SegmentAccepted.
        const std::uint32_t index = segment_index();
        event(msg::WorkerEvent::SegmentText{index, "segment " + std::to_string(index)});
      }
      ++segments_;
      reply(id, msg::Response::SegmentAccepted{});
    } else if (r.is<msg::Request::End>()) {
      if (!session_) {
        reply(id, msg::Response::Rejected{"no active session", std::nullopt});
        return;
      }
      session_.reset();
      event(msg::WorkerEvent::Stage{1, msg::VoiceStage::Decoding});
      // 1600 samples are reported as 800 of 1600, then 1600 of 1600. End gets no reply of its own;
      // Completed closes the pass.
      event(msg::TranscribeProgress{samples_ / 2, samples_});
      event(msg::TranscribeProgress{samples_, samples_});
      event(msg::WorkerEvent::Completed{option("text", "fake transcript"), runtime(), {"fake"}});
    } else if (r.is<msg::Request::Cancel>()) {
      // Without a session nothing is sent, so a late Cancel stays silent.
      if (session_) {
        session_.reset();
        event(msg::WorkerEvent::Cancelled{});
      }
    } else if (r.is<msg::Request::Preload>()) {
      event(msg::WorkerEvent::Stage{1, msg::VoiceStage::Preloading});
      reply(id, msg::Response::PreloadCompleted{runtime(),
                                                {msg::BackendCaps{"parakeet", {"beam-search"}}}});
    } else if (const auto* check = r.get_if<msg::Request::CheckTermCoverage>()) {
      const std::string pattern = option("coverage", "t");
      std::vector<bool> inserted;
      for (std::size_t i = 0; i < check->forms.size(); ++i) {
        // The pattern wraps around: tft over four forms gives true, false, true, true.
        inserted.push_back(pattern[i % pattern.size()] == 't');
      }
      reply(id, msg::Response::TermCoverageChecked{true, std::move(inserted)});
    } else if (const auto* clip = r.get_if<msg::Request::EnhanceClip>()) {
      std::ifstream in(clip->input, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // The clip is copied unchanged, and the temporary stream closes the output before the reply
      // announces it. An input that cannot be opened gives an empty output and a count of 0.
      std::ofstream(clip->output, std::ios::binary) << bytes.str();
      reply(id, msg::Response::Enhanced{bytes.str().size() / 4});
    } else if (r.is<msg::Request::Unload>()) {
      reply(id, msg::Response::UnloadCompleted{});
    } else if (r.is<msg::Request::Shutdown>()) {
      reply(id, msg::Response::ShutdownAccepted{});
      std::_Exit(0);
    }
  }

  int fd_;
  std::map<std::string, std::string> script_;
  frame::FrameReader reader_;
  frame::FrameWriter writer_;
  std::uint64_t events_ = 0;
  // The operation of the open session; while it is empty Segment and End are refused.
  std::optional<std::string> session_;
  std::uint64_t samples_ = 0;
  std::uint32_t segments_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int fd = -1;
  // Stops one short of the end so that --fd has a value behind it; the last pair wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--fd") fd = std::atoi(argv[i + 1]);
  }
  if (fd < 0) return 2;
  const auto script = read_script();
  // Counted before the crash check, so crashing starts count too: with crash_starts=2 the first
  // and second end with status 3 and the third serves.
  const int start = count_start();
  const auto get = [&](const std::string& key) {
    const auto it = script.find(key);
    return it == script.end() ? std::string() : it->second;
  };
  if (get("dump_env") == "1") dump_env(argc, argv);
  if (get("ignore_term") == "1") ::signal(SIGTERM, SIG_IGN);
  if (!get("crash_starts").empty() && start <= std::stoi(get("crash_starts"))) std::_Exit(3);
  if (get("log_lines") == "1") {
    stderr_line("[INFO][voice_engine::engine] fake worker ready");
    stderr_line("[WARN][parlix_voice_worker] a warning");
    stderr_line("plain text from the speech library");
    stderr_line("[WARNING][voice_engine] wrong level word");
    stderr_line("[INFO][voice_enginex] not one of ours");
    // Written directly, as stderr_line would add the line break that must be absent here.
    const std::string unfinished = "[INFO][voice_protocol] unfinished last line";
    [[maybe_unused]] const auto n = ::write(2, unfinished.data(), unfinished.size());
  }
  if (!get("log_flood").empty()) {
    const std::string filler(70, 'x');
    for (int i = 0, n = std::stoi(get("log_flood")); i < n; ++i) {
      stderr_line("[INFO][voice_engine::flood] " + filler);
    }
  }
  return Fake(fd, script).run();
}
