// A test stand-in for parlix-llama-server that honours the server's command line, environment,
// bearer token and the routes the application uses: "/health", "/v1/models" and
// "/v1/chat/completions" (an echo of the last message with token counts).
//
// It exits 2 unless it gets exactly the 26 arguments in order, an existing "--model" file, a
// "LLAMA_API_KEY" of 64 lowercase hexadecimal digits and no other "LLAMA_" variable. Every
// request without "Authorization: Bearer <token>" is answered 401.
//
// PARLIX_LLAMA_TEST_REPORT names a file it appends lines to:
//   start pid=<pid> port=<port> alias=<alias> ctx=<size>
//   request <method> <path> auth=<yes|no>
//   sigterm
// PARLIX_LLAMA_TEST_SCRIPT names a file of key=value lines that change its behaviour:
//   health_503_ms=N        "/health" answers 503 for the first N ms after the start
//   exit_at_start=N        exits with status N before it binds
//   crash_after_ready_ms=N dies by SIGKILL N ms after its first 2xx "/health"
//   hang=1                 "/health" never answers
//   refuse_models=1        "/v1/models" answers 401 even with the token
//   ignore_term=1          SIGTERM is noted and ignored
//   stderr_flood=N         writes N bytes to standard error before it binds
//   never_bind=1           never listens; waits to be killed
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

constexpr int kBadStart = 2;
constexpr int kBindFailed = 3;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::map<std::string, std::string> read_script() {
  std::map<std::string, std::string> out;
  const std::string path = env_or_empty("PARLIX_LLAMA_TEST_SCRIPT");
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

long script_number(const std::map<std::string, std::string>& script, const std::string& key) {
  const auto it = script.find(key);
  return it == script.end() ? 0 : std::strtol(it->second.c_str(), nullptr, 10);
}

// One line per write, so lines of several threads never interleave.
void report(const std::string& line) {
  static const std::string path = env_or_empty("PARLIX_LLAMA_TEST_REPORT");
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool is_number(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

bool is_token(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

struct Start {
  std::string model;
  std::string alias;
  int port = 0;
  std::string ctx;
};

// The arguments in the server's order; "" marks a value filled in per start.
bool read_args(int argc, char** argv, Start& start) {
  const std::vector<std::string> shape = {"--model",
                                          "",
                                          "--alias",
                                          "",
                                          "--host",
                                          "127.0.0.1",
                                          "--port",
                                          "",
                                          "--no-webui",
                                          "--no-slots",
                                          "--ctx-size",
                                          "",
                                          "--parallel",
                                          "4",
                                          "--kv-unified",
                                          "--gpu-layers",
                                          "99",
                                          "-ctk",
                                          "q8_0",
                                          "-ctv",
                                          "q8_0",
                                          "--cache-ram",
                                          "0",
                                          "--threads-http",
                                          "2",
                                          "--jinja"};
  if (argc != static_cast<int>(shape.size()) + 1) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const std::string arg = argv[i + 1];
    if (!shape[i].empty() && arg != shape[i]) return false;
  }
  start.model = argv[2];
  start.alias = argv[4];
  const std::string port = argv[8];
  start.ctx = argv[12];
  if (start.alias.empty() || !is_number(port) || !is_number(start.ctx)) return false;
  start.port = std::atoi(port.c_str());
  if (start.port <= 0 || start.port > 65535) return false;
  struct stat st {};
  return ::stat(start.model.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_environment(std::string& token) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("LLAMA_API_KEY=", 0) == 0) {
      token = text.substr(std::strlen("LLAMA_API_KEY="));
    } else if (text.rfind("LLAMA_", 0) == 0) {
      return false;
    }
  }
  return is_token(token);
}

std::size_t word_count(const std::string& text) {
  std::istringstream in(text);
  std::size_t n = 0;
  std::string word;
  while (in >> word) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Start start;
  std::string token;
  if (!read_args(argc, argv, start) || !read_environment(token)) return kBadStart;
  const auto script = read_script();
  const auto started = std::chrono::steady_clock::now();
  report("start pid=" + std::to_string(::getpid()) + " port=" + std::to_string(start.port) +
         " alias=" + start.alias + " ctx=" + start.ctx);

  if (const long code = script_number(script, "exit_at_start"); code != 0)
    return static_cast<int>(code);

  // SIGTERM is taken by one thread only, so that it can be noted (and ignored) safely.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  const bool ignore_term = script_number(script, "ignore_term") != 0;
  std::thread([term, ignore_term] {
    for (;;) {
      int signo = 0;
      if (sigwait(&term, &signo) != 0) continue;
      report("sigterm");
      if (!ignore_term) ::_exit(0);
    }
  }).detach();

  if (const long flood = script_number(script, "stderr_flood"); flood > 0) {
    const std::string chunk(4096, 'x');
    for (long written = 0; written < flood; written += static_cast<long>(chunk.size())) {
      if (::write(2, chunk.data(), chunk.size()) < 0) break;
    }
  }

  if (script_number(script, "never_bind") != 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  const long health_503_ms = script_number(script, "health_503_ms");
  const long crash_after_ready_ms = script_number(script, "crash_after_ready_ms");
  const bool hang = script_number(script, "hang") != 0;
  const bool refuse_models = script_number(script, "refuse_models") != 0;
  std::atomic<bool> crash_armed{false};

  httplib::Server server;
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    const bool auth = req.get_header_value("Authorization") == "Bearer " + token;
    report("request " + req.method + " " + req.path + " auth=" + (auth ? "yes" : "no"));
    if (auth) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 401;
    res.set_content(R"({"error":{"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    if (hang) {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (since.count() < health_503_ms) {
      res.status = 503;
      res.set_content(R"({"error":{"message":"Loading model","code":503}})", "application/json");
      return;
    }
    res.set_content(R"({"status":"ok"})", "application/json");
    if (crash_after_ready_ms > 0 && !crash_armed.exchange(true)) {
      std::thread([crash_after_ready_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(crash_after_ready_ms));
        ::kill(::getpid(), SIGKILL);
      }).detach();
    }
  });
  server.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    if (refuse_models) {
      res.status = 401;
      res.set_content(R"({"error":{"message":"refused"}})", "application/json");
      return;
    }
    const nlohmann::json body = {{"object", "list"},
                                 {"data", {{{"id", start.alias}, {"object", "model"}}}}};
    res.set_content(body.dump(), "application/json");
  });
  server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string last;
    std::size_t prompt_words = 0;
    if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
      for (const auto& message : body["messages"]) {
        if (!message.is_object() || !message.contains("content") ||
            !message["content"].is_string()) {
          continue;
        }
        last = message["content"].get<std::string>();
        prompt_words += word_count(last);
      }
    } else {
      res.status = 400;
      res.set_content(R"({"error":{"message":"messages missing"}})", "application/json");
      return;
    }
    const std::size_t completion_words = word_count(last);
    const nlohmann::json reply = {{"id", "chatcmpl-parlix-test"},
                                  {"object", "chat.completion"},
                                  {"model", start.alias},
                                  {"choices",
                                   {{{"index", 0},
                                     {"message", {{"role", "assistant"}, {"content", last}}},
                                     {"finish_reason", "stop"}}}},
                                  {"usage",
                                   {{"prompt_tokens", prompt_words},
                                    {"completion_tokens", completion_words},
                                    {"total_tokens", prompt_words + completion_words}}}};
    res.set_content(reply.dump(), "application/json");
  });

  if (!server.bind_to_port("127.0.0.1", start.port)) return kBindFailed;
  server.listen_after_bind();
  return 0;
}
