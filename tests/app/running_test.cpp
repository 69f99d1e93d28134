/*
 * Drives the start, stop and retirement of a running bridge with fakes for the coordinator, web
 * server and listener, then checks runningAt against a live local HTTP server and defaultDir
 * against environment variables. startFakes gives the fakes to startWith and keeps raw pointers to
 * them, so a test may use those only while the running record lives. The fakes block on
 * Completions: Shutdown lets Serve return, and a cancelled scope followed by release or a timeout
 * lets Run return. That leaves each test in control of which side finishes first.
 */
#include "app/running.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/env.h"
#include "support/log_lines.h"

namespace belvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::EnvGuard;
using testsupport::LogLines;

// A coordinator that runs until its scope is cancelled, then takes as long as the test says.
class FakeBridge : public Bridge {
 public:
  void Run(const Scope& root) override {
    runs++;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is constantly false, so only cancelling root ends this wait. Run would
    // otherwise never return and done would never close.
    root.wait(cv, lock, [] { return false; });
    cancelledSeen = root.cancelled();
    // With the default of zero this returns at once. A long linger holds Run open after the cancel
    // until a test closes release, so a 60-second value need not cost 60 seconds.
    release.waitFor(lingerAfterCancel);
  }
  Result<void> Pair(const Scope&, const std::string&) override { return {}; }
  belvane::Status Status() override { return {}; }
  void Nudge() override {}

  // Atomic because Run writes these on the coordinator's task while the test thread reads them.
  std::atomic<int> runs{0};
  std::atomic<bool> cancelledSeen{false};
  Clock::duration lingerAfterCancel = Clock::duration::zero();
  Completion release;  // ends a linger early
};

class FakeWeb : public Web {
 public:
  Result<void> Serve(WebListener&) override {
    if (failServe) return Error("accept tcp 127.0.0.1:1: too many open files");
    // Serve blocks here until Shutdown closes stopped. The 60-second cap keeps a run from hanging
    // for good if Shutdown is never called.
    stopped.waitFor(seconds(60));
    return {};
  }
  void Shutdown(Clock::duration grace) override {
    std::lock_guard lock(mu);
    // The grace is recorded before stopped closes, so once Serve has returned the entry is already
    // in the list.
    shutdowns.push_back(grace);
    stopped.close();
  }
  std::vector<Clock::duration> shutdownCalls() {
    std::lock_guard lock(mu);
    return shutdowns;
  }

  bool failServe = false;
  Completion stopped;
  std::mutex mu;
  std::vector<Clock::duration> shutdowns;
};

class FakeListener : public WebListener {
 public:
  std::string LocalAddress() const override { return "127.0.0.1:40123"; }
};

struct Started {
  FakeBridge* bridge;
  FakeWeb* web;
  std::unique_ptr<running> r;
};

// tune runs before startWith because Run and Serve read the plain fields, such as
// lingerAfterCancel and failServe, without a lock. Changing them after the start would be a data
// race.
Started startFakes(std::function<void(FakeBridge&, FakeWeb&)> tune = nullptr) {
  auto bridge = std::make_unique<FakeBridge>();
  auto web = std::make_unique<FakeWeb>();
  if (tune) tune(*bridge, *web);
  // The raw pointers must be taken before the moves below, which leave both unique_ptrs empty.
  Started s{bridge.get(), web.get(), nullptr};
  s.r = startWith(nullptr, "/data/dir", std::make_unique<FakeListener>(), std::move(bridge),
                  std::move(web));
  return s;
}

TEST(Running, StartLogsTheStartLineAndRunsTheCoordinatorUntilStop) {
  LogLines log;
  auto s = startFakes();
  EXPECT_EQ(s.r->dir, "/data/dir");
  EXPECT_THAT(log.lines(), ElementsAre("Belvane 1.0.1: settings at http://127.0.0.1:40123"));
  // The 100 ms wait shows that the coordinator does not end by itself, and also gives its task
  // time to enter Run before runs is read.
  EXPECT_FALSE(s.r->done.waitFor(milliseconds(100)));
  EXPECT_EQ(s.bridge->runs.load(), 1);

  s.r->Stop(seconds(5));
  EXPECT_TRUE(s.r->done.closed());
  EXPECT_TRUE(s.bridge->cancelledSeen.load());
  // The web server gets its own 2-second grace, not the 5 seconds passed to Stop.
  EXPECT_THAT(s.web->shutdownCalls(), ElementsAre(Clock::duration(seconds(2))));
  EXPECT_TRUE(s.r->served.waitFor(seconds(5)));
  EXPECT_EQ(log.lines().size(), 1u);  // no "took too long"
}

TEST(Running, SecondStopReturnsAtOnceWithoutRepeatingTheWork) {
  auto s = startFakes();
  s.r->Stop(seconds(5));
  s.r->Stop(seconds(5));
  EXPECT_EQ(s.web->shutdownCalls().size(), 1u);
}

TEST(Running, ConcurrentStopsWaitForTheFirstToFinish) {
  // The linger keeps the first Stop busy while the other callers arrive. A caller that returned
  // before the shutdown would find an empty list and leave the count below 4.
  auto s = startFakes([](FakeBridge& b, FakeWeb&) { b.lingerAfterCancel = milliseconds(300); });
  std::atomic<int> returnedAfterShutdown{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      s.r->Stop(seconds(5));
      if (s.web->shutdownCalls().size() == 1) returnedAfterShutdown++;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(returnedAfterShutdown.load(), 4);
  EXPECT_EQ(s.web->shutdownCalls().size(), 1u);
}

TEST(Running, SlowCoordinatorIsLoggedOnceAndTheServerStillShutsDown) {
  LogLines log;
  auto s = startFakes([](FakeBridge& b, FakeWeb&) { b.lingerAfterCancel = seconds(60); });
  // The limit of 200 ms runs out long before the 60-second linger, so Stop gives up on the
  // coordinator, logs that and still shuts the server down. done stays open because Run has not
  // returned.
  s.r->Stop(milliseconds(200));
  EXPECT_FALSE(s.r->done.closed());
  EXPECT_EQ(s.web->shutdownCalls().size(), 1u);
  auto lines = log.lines();
  // The first line is the start line, so the warning is at index 1. A repeated warning would make
  // the size 3.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "the audio server or a feed took too long to stop");
  s.bridge->release.close();
  EXPECT_TRUE(s.r->done.waitFor(seconds(5)));
}

TEST(Running, ServeFailureIsLoggedAndTheBridgeKeepsRunning) {
  LogLines log;
  auto s = startFakes([](FakeBridge&, FakeWeb& w) { w.failServe = true; });
  // served closes on failure as well as on a normal end. Waiting for it first means the log is
  // read after Serve has come back with its error.
  ASSERT_TRUE(s.r->served.waitFor(seconds(5)));
  EXPECT_THAT(log.lines(), ::testing::Contains("accept tcp 127.0.0.1:1: too many open files"));
  EXPECT_FALSE(s.r->done.closed());
  s.r->Stop(seconds(5));
  EXPECT_TRUE(s.r->done.closed());
}

TEST(Running, RetireLeavesAStillRunningCoordinatorAlone) {
  auto s = startFakes([](FakeBridge& b, FakeWeb&) { b.lingerAfterCancel = seconds(60); });
  // Both raw pointers are taken before s.r is moved away. They stay usable after retireRunning
  // only because it must not destroy a record whose coordinator is still running.
  FakeBridge* bridge = s.bridge;
  running* raw = s.r.get();
  s.r->Stop(milliseconds(50));
  retireRunning(std::move(s.r));
  // The record is still usable by its task; let that task end now.
  EXPECT_FALSE(raw->done.closed());
  bridge->release.close();
  EXPECT_TRUE(raw->done.waitFor(seconds(5)));
}

// A settings-address stand-in whose answer each case sets.
class StatusServer {
 public:
  StatusServer() {
    server_.Get("/status.json", [this](const httplib::Request&, httplib::Response& res) {
      Answer a;
      {
        // The answer is copied under the lock and the lock released before the sleep. Held through
        // a 2600 ms delay, it would block the next set for that long.
        std::lock_guard lock(mu_);
        a = answer_;
      }
      if (a.delay > Clock::duration::zero()) std::this_thread::sleep_for(a.delay);
      if (!a.redirectTo.empty()) {
        res.set_redirect(a.redirectTo);
        return;
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // Reached only through the redirect case. The redirect itself carries no status body, so a
    // true result there proves that runningAt followed it.
    server_.Get("/real/status.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"version\":\"1.0.1\",\"paired\":false}", "application/json");
    });
    // Binding before the thread starts fixes port_ early, so address() is valid and no other
    // thread writes it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(5));
  }
  ~StatusServer() {
    // listen_after_bind returns only once the server is stopped, so stop must come before join.
    server_.stop();
    thread_.join();
  }

  struct Answer {
    int status = 200;
    std::string body;
    Clock::duration delay{};
    std::string redirectTo;
  };
  static Answer make(int status, std::string body, Clock::duration delay = {},
                     std::string redirectTo = "") {
    return Answer{status, std::move(body), delay, std::move(redirectTo)};
  }
  void set(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  Answer answer_;
};

TEST(RunningAt, CountsOnlyACompleteStatusAnswer) {
  StatusServer server;
  struct Case {
    const char* name;
    StatusServer::Answer answer;
    bool want;
  };
  // A true result needs status 200 exactly, a string version and a boolean paired, whichever value
  // paired has. Delays of 300 ms and 2600 ms fall on either side of the time limit.
  const std::vector<Case> cases = {
      {"paired", StatusServer::make(200, R"({"version":"1.0.1","paired":true,"feeds":[]})"), true},
      {"unpaired counts too", StatusServer::make(200, R"({"version":"0.9","paired":false})"), true},
      {"keys in other cases", StatusServer::make(200, R"({"VERSION":"1.0.1","Paired":false})"),
       true},
      {"only the first value",
       StatusServer::make(200, R"({"version":"1","paired":true} trailing junk)"), true},
      {"no version", StatusServer::make(200, R"({"paired":true})"), false},
      {"null version", StatusServer::make(200, R"({"version":null,"paired":true})"), false},
      {"null paired", StatusServer::make(200, R"({"version":"1.0.1","paired":null})"), false},
      {"version of the wrong type", StatusServer::make(200, R"({"version":101,"paired":true})"),
       false},
      {"paired of the wrong type", StatusServer::make(200, R"({"version":"1","paired":"yes"})"),
       false},
      {"not an object", StatusServer::make(200, R"(["version","paired"])"), false},
      {"not JSON", StatusServer::make(200, "<html>hello</html>"), false},
      {"empty body", StatusServer::make(200, ""), false},
      {"status 201", StatusServer::make(201, R"({"version":"1.0.1","paired":true})"), false},
      {"status 404", StatusServer::make(404, R"({"version":"1.0.1","paired":true})"), false},
      {"status 500", StatusServer::make(500, R"({"version":"1.0.1","paired":true})"), false},
      {"a little slow",
       StatusServer::make(200, R"({"version":"1","paired":true})", milliseconds(300)), true},
      {"too slow", StatusServer::make(200, R"({"version":"1","paired":true})", milliseconds(2600)),
       false},
      {"redirect followed", StatusServer::make(200, "", {}, "/real/status.json"), true},
  };
  for (const auto& c : cases) {
    server.set(c.answer);
    EXPECT_EQ(runningAt(server.address()), c.want) << c.name;
  }
}

TEST(RunningAt, NothingListeningIsNoCopy) {
  std::string address;
  {
    StatusServer gone;
    address = gone.address();
  }
  // The inner block has destroyed the server, so its port was real but no longer has this
  // listener. The malformed address below must also give false instead of throwing.
  EXPECT_FALSE(runningAt(address));
  EXPECT_FALSE(runningAt("not an address"));
}

// The order is XDG_CONFIG_HOME, then .config under HOME, then TMPDIR, then /tmp. An empty HOME or
// TMPDIR counts as unset, and extra slashes are cleaned up: "/x//conf/" becomes "/x/conf" before
// the last part is added.
TEST(DefaultDir, ConfigurationDirectoryElseTemporaryDirectory) {
  struct Case {
    const char *xdg, *home, *tmpdir, *want;
  };
  const std::vector<Case> cases = {
      {nullptr, "/home/u", nullptr, "/home/u/.config/Quoril Varer"},
      {nullptr, "/home/u/", nullptr, "/home/u/.config/Quoril Varer"},
      {"/x//conf/", "/home/u", nullptr, "/x/conf/Quoril Varer"},
      {nullptr, nullptr, "/var/tmp/", "/var/tmp/Quoril Varer"},
      {nullptr, "", "", "/tmp/Quoril Varer"},
      {nullptr, nullptr, nullptr, "/tmp/Quoril Varer"},
  };
  for (const auto& c : cases) {
    // Each row sets all three variables, with null for an absent one, so the machine's own
    // environment cannot change the result.
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
    EnvGuard home("HOME", c.home);
    EnvGuard tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(defaultDir(), c.want) << (c.home ? c.home : "(no home)");
  }
}

}  // namespace
}  // namespace belvane
