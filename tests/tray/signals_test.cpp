// The signal watcher, with SIGINT and SIGTERM blocked in every thread as the program's start-up
// blocks them. Signals go to the whole test process, so this file holds nothing else.
#include "core/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "tray/tray.h"
#include "tray_fakes.h"

namespace belvane {
namespace {

using namespace belvane::testing;

// Takes a signal left pending for the process, so that later tests start clean.
int drainPending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  timespec none{0, 0};
  int n = 0;
  while (sigtimedwait(&set, nullptr, &none) > 0) ++n;
  return n;
}

class SignalWatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { blockStopSignals(); }
  void TearDown() override { drainPending(); }
};

TEST_F(SignalWatcherTest, FirstSignalQuitsOnceAndLaterOnesAreAbsorbed) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> calls{0};
    {
      SignalWatcher watcher([&] { ++calls; });
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      ASSERT_TRUE(waitUntil([&] { return calls == 1; })) << sig;
      // A second signal neither calls again nor ends the process.
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_EQ(calls, 1) << sig;
    EXPECT_GE(drainPending(), 1) << sig;  // still pending: nobody took them
  }
}

TEST_F(SignalWatcherTest, EndsWithoutASignalAndCallsNothing) {
  std::atomic<int> calls{0};
  auto started = Clock::now();
  {
    SignalWatcher watcher([&] { ++calls; });
  }
  EXPECT_EQ(calls, 0);
  EXPECT_LT(Clock::now() - started, seconds(5));
  EXPECT_EQ(drainPending(), 0);  // the wake-up went to the watcher's own thread
}

TEST_F(SignalWatcherTest, SignalQuitsTheRunningTrayAndStopsTheBridgeOnce) {
  Recorder rec;
  FakeHost host(rec);
  FakeLogin login(rec);
  TaskPool tasks;
  std::string dir = ::testing::TempDir() + "belvane-signals";
  saveAppSettings(dir, {.LoginSetUp = true, .Welcomed = true});
  TrayBridge bridge{
      .dir = dir,
      .status = [] { return Status{}; },
      .stop = [&](Clock::duration) { rec.add("stop"); },
  };
  TrayDeps deps;
  deps.alert = [](const std::string&, const std::string&) {};
  deps.openURL = [](const std::string&) {};
  deps.login = login.system();
  deps.checkForUpdates = [] {};
  deps.spawn = tasks.spawner();
  std::atomic<bool> returned{false};
  std::thread main([&] {
    runTrayOn(host, bridge, "http://127.0.0.1:4457/", deps);
    returned = true;
  });
  ASSERT_TRUE(waitUntil([&] { return host.item("Quit Belvane") != nullptr; }));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
  main.join();
  EXPECT_EQ(rec.count("quit"), 1);
  EXPECT_GT(rec.index("stop"), rec.index("quit"));
}

}  // namespace
}  // namespace belvane
