// Runs tools/church_service.py (the stand-in church service) on loopback for a test, and talks to
// its control API. The process is killed when this object goes.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/scope.h"

namespace belvane::testing {

class ChurchStandIn {
 public:
  // Starts the service with `args` added to its command line; ok() tells whether it answered.
  explicit ChurchStandIn(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {lookPath("python3"),
                                     std::string(BELVANE_SOURCE_DIR) + "/tools/church_service.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    Invocation inv;
    inv.argv = std::move(argv);
    inv.stdoutMode = StdoutMode::Pipe;
    auto p = Process::start(scope_, std::move(inv));
    if (!p.ok()) {
      error_ = p.error().message();
      return;
    }
    proc_ = std::move(*p);
    std::string line;
    char c = 0;
    while (::read(proc_->stdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) error_ = "the stand-in printed no port: " + line;
  }

  ~ChurchStandIn() { scope_.cancel(); }

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Result<Json> control(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    auto resp = httpDo(Scope::background(), req, HttpOptions{std::chrono::seconds(10), 10});
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) return Error("control answered " + std::to_string(resp->status));
    return readFirstJson(resp->body);
  }

 private:
  Scope scope_ = Scope::background().child();
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string error_;
};

}  // namespace belvane::testing
