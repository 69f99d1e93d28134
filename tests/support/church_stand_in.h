// Runs tools/church_service.py (the stand-in church service) on loopback for a test, and talks to
// its control API. The process is killed when this object goes.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/scope.h"
#include "support/netns.h"
#include "support/wait.h"

namespace belvane::testsupport {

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
    const std::string line = readLineWithin(proc_->stdoutFd());
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) error_ = "the stand-in printed no port: " + line;
  }

  // The service started inside `ns`, listening on that namespace's loopback.
  static std::unique_ptr<ChurchStandIn> Inside(const NetNamespace& ns,
                                               std::vector<std::string> args = {}) {
    auto service = ns.run([&] { return std::make_unique<ChurchStandIn>(std::move(args)); });
    service->ns_ = &ns;
    return service;
  }

  ~ChurchStandIn() { scope_.cancel(); }

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Result<Json> control(const std::string& method, const std::string& path,
                       const std::string& body = "") {
    HttpRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = body;
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    const HttpOptions options{std::chrono::seconds(10), 10};
    auto resp = ns_ != nullptr ? ns_->run([&] { return httpDo(Scope::background(), req, options); })
                               : httpDo(Scope::background(), req, options);
    if (!resp.ok()) return resp.error();
    if (resp->status != 200) return Error("control answered " + std::to_string(resp->status));
    return readFirstJson(resp->body);
  }

 private:
  Scope scope_ = Scope::background().child();
  const NetNamespace* ns_ = nullptr;  // where the service listens, when not here
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string error_;
};

}  // namespace belvane::testsupport
