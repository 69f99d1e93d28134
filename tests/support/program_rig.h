// The whole program as a user runs it (no tray), started inside a test's network namespace, and
// the settings page it serves there, driven as the browser on that computer would drive it: the
// shared opening of the end-to-end tests that pair the program with the stand-in church service
// (support/church_stand_in.h) through that page.
//
//   auto program = testsupport::ProgramRig::Start(ns, scope, dir + "/data");
//   ASSERT_TRUE(program.ok() && (*program)->waitUp()) << ...;
//   ASSERT_TRUE((*program)->post("/quoril", "quoril=" + service.base()).ok());
//   ... (*program)->status(), (*program)->feedRow("R"), (*program)->comms()
//
// The program is killed when `scope` is cancelled; the object only talks to it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"
#include "support/files.h"
#include "support/netns.h"

namespace belvane::testsupport {

class ProgramRig {
 public:
  static constexpr const char* kPage = "http://127.0.0.1:4457";

  // `program` is the build's own unless a test runs another copy (the packed one, say).
  static Result<std::unique_ptr<ProgramRig>> Start(const NetNamespace& ns, const Scope& scope,
                                                   std::string dataDir,
                                                   std::string program = BELVANE_PROGRAM) {
    Invocation prog;
    prog.argv = {std::move(program), "-no-tray", "-data", dataDir};
    auto p = ns.start(scope, std::move(prog));
    if (!p) return p.error();
    return std::unique_ptr<ProgramRig>(new ProgramRig(ns, std::move(*p), std::move(dataDir)));
  }

  Process& process() { return *process_; }

  // A form posted to the settings page the way the browser on this computer sends it.
  Result<HttpResponse> post(const std::string& path, const std::string& body) const {
    return request("POST", path, body,
                   {{"Content-Type", "application/x-www-form-urlencoded"}, {"Origin", kPage}});
  }

  // The settings page's HTML; empty when it does not answer.
  std::string page() const {
    auto r = request("GET", "/", "", {});
    return r.ok() && r->status == 200 ? r->body : "";
  }

  // status.json; null when it does not answer.
  Json status() const {
    auto r = request("GET", "/status.json", "", {});
    if (!r.ok() || r->status != 200) return Json();
    auto v = readFirstJson(r->body);
    return v.ok() ? *v : Json();
  }

  // The status's row of the feed into `room`; null when there is none.
  Json feedRow(const std::string& room) const {
    const Json s = status();
    if (s.contains("feeds") && s["feeds"].is_array()) {
      for (const auto& f : s["feeds"]) {
        if (f.value("room", "") == room) return f;
      }
    }
    return Json();
  }

  // Whether the settings page answers within `limit` of the start.
  bool waitUp(Clock::duration limit = std::chrono::seconds(15)) const {
    const auto end = Clock::now() + limit;
    while (status().is_null()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The settings the program keeps in comms.json (the key and secret it handed the service among
  // them); an error when the file is missing or unreadable.
  Result<Json> comms() const { return readFirstJson(readText(dataDir_ + "/comms.json")); }

 private:
  ProgramRig(const NetNamespace& ns, std::unique_ptr<Process> process, std::string dataDir)
      : ns_(ns), process_(std::move(process)), dataDir_(std::move(dataDir)) {}

  Result<HttpResponse> request(const std::string& method, const std::string& path,
                               const std::string& body, HttpHeaders headers) const {
    HttpRequest req;
    req.method = method;
    req.url = std::string(kPage) + path;
    req.body = body;
    req.headers = std::move(headers);
    HttpOptions opt;
    opt.timeout = std::chrono::seconds(5);
    return ns_.run([&] { return httpDo(Scope::background(), req, opt); });
  }

  const NetNamespace& ns_;
  std::unique_ptr<Process> process_;
  const std::string dataDir_;
};

}  // namespace belvane::testsupport
