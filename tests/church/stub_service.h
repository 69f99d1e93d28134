// A scriptable church service on loopback for the client's and the coordinator's tests: it records
// every request and answers each operation ("pair", "heartbeat") as the test says.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belvane::testing {

// Runs an HTTP server on its own thread, on a free loopback port, and treats the last segment of
// each request path as the operation's name. A request is first recorded under that name and then
// answered by the handler registered for it, or with 404 if there is none. The handler table and
// the records are shared between the server's threads and the test, so both are used under one
// mutex.
struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
  // Gives "" both for a missing header and for an empty one; has() tells them apart.
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  Answer(int status, std::string body, std::string contentType = "application/json",
         std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status),
        body(std::move(body)),
        contentType(std::move(contentType)),
        headers(std::move(headers)) {}
  int status;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
};

class StubService {
 public:
  // Handlers may block; they are called without the stub's lock.
  using Handler = std::function<Answer(const SeenRequest&)>;

  StubService() {
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.body, {}};
      for (const auto& [k, v] : req.headers) {
        std::string lower = k;
        // The cast matters because std::tolower is undefined for negative values, which a plain
        // char can hold.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        seen.headers[lower] = v;
      }
      // "/account/api/comms/bridge/pair" gives "pair". Without any slash, npos + 1 wraps to 0 and
      // the whole path is the name.
      std::string op = req.path.substr(req.path.rfind('/') + 1);
      Handler h;
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test can see a request whose answer is still held
        // back.
        seen_[op].push_back(seen);
        auto it = handlers_.find(op);
        // Copied so that it can run after the lock is released, even if the test replaces it
        // meanwhile.
        if (it != handlers_.end()) h = it->second;
      }
      cv_.notify_all();
      Answer a = h ? h(seen) : Answer{404, R"({"error":"no handler"})"};
      res.status = a.status;
      for (const auto& [k, v] : a.headers) res.set_header(k, v);
      if (!a.body.empty()) res.set_content(a.body, a.contentType.c_str());
    };
    server_.Post(".*", serve);
    server_.Get(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~StubService() { stop(); }

  void stop() {
    server_.stop();
    // The check makes a second stop() harmless, as when the destructor follows a test's own call.
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void on(const std::string& op, Handler h) {
    std::lock_guard lock(mu_);
    handlers_[op] = std::move(h);
  }
  void answer(const std::string& op, int status, std::string body,
              std::string contentType = "application/json") {
    // Captures copies, since the handler runs later on a server thread.
    on(op, [=](const SeenRequest&) { return Answer(status, body, contentType); });
  }

  std::vector<SeenRequest> seen(const std::string& op) {
    std::lock_guard lock(mu_);
    return seen_[op];
  }
  size_t count(const std::string& op) { return seen(op).size(); }

  // Waits until `op` has been requested at least `n` times.
  bool waitFor(const std::string& op, size_t n,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    // Requests that arrived before the call count too; false means the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return seen_[op].size() >= n; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<SeenRequest>> seen_;
};

}  // namespace belvane::testing
