// A desktop's rtkit for a test: a D-Bus daemon of the test's own with
// tests/support/rtkit_standin.py on it, run as root as rtkit is. A program reaches it as its
// system bus through DBUS_SYSTEM_BUS_ADDRESS=address(). Start it from a thread that outlives it
// (core/process.h ties the children's lives to the starting thread).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"
#include "support/wait.h"

namespace belvane::testsupport {

class RtkitRig {
 public:
  struct Options {
    bool withRtkit = true;  // false: a bus with nobody on it
    int maxRealtime = 20;
    int minNice = -15;
    long rttimeMaxUs = 200000;
    bool refuseRealtime = false;
  };

  static Result<std::unique_ptr<RtkitRig>> Start(Options o) {
    std::unique_ptr<RtkitRig> r(new RtkitRig());
    char tmpl[] = "/tmp/belvane-rtkit-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error("mkdtemp failed");
    r->dir_ = tmpl;
    r->log_ = r->dir_ + "/requests.log";
    Invocation bus;
    bus.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                "--address=unix:path=" + r->dir_ + "/bus"};
    bus.stdoutMode = StdoutMode::Pipe;
    auto b = Process::start(r->scope_, std::move(bus));
    if (!b) return b.error();
    r->bus_ = std::move(*b);
    r->address_ = readLineWithin(r->bus_->stdoutFd());
    if (r->address_.empty()) return Error("dbus-daemon printed no address");
    if (!o.withRtkit) return r;
    Invocation rt;
    rt.argv = {"/usr/bin/python3",
               std::string(BELVANE_SOURCE_DIR) + "/tests/support/rtkit_standin.py",
               "--address",
               r->address_,
               "--log",
               r->log_,
               "--max-realtime",
               std::to_string(o.maxRealtime),
               "--min-nice",
               std::to_string(o.minNice),
               "--rttime-max",
               std::to_string(o.rttimeMaxUs)};
    if (o.refuseRealtime) rt.argv.push_back("--refuse-realtime");
    rt.stdoutMode = StdoutMode::Pipe;
    auto s = Process::start(r->scope_, std::move(rt));
    if (!s) return s.error();
    r->standin_ = std::move(*s);
    if (readLineWithin(r->standin_->stdoutFd()) != "ready")
      return Error("the rtkit stand-in did not start");
    return r;
  }

  RtkitRig(const RtkitRig&) = delete;
  RtkitRig& operator=(const RtkitRig&) = delete;
  ~RtkitRig() {
    scope_.cancel();
    standin_.reset();
    bus_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::string& address() const { return address_; }

  // The requests the stand-in has answered, oldest first.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) {
      if (auto v = readFirstJson(line); v.ok()) out.push_back(*v);
    }
    return out;
  }

 private:
  RtkitRig() = default;
  Scope scope_ = Scope::background().child();
  std::string dir_;
  std::string log_;
  std::string address_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> standin_;
};

}  // namespace belvane::testsupport
