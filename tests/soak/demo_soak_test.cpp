// scripts/demo run for 20 seconds the way a newcomer runs it: it pairs through the settings page,
// the listener hears the three feeds at 200, 600 and 1000 Hz, and when it ends it leaves no
// namespace and no process behind.
#include <gtest/gtest.h>
#include <poll.h>

#include "soak/soak_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

bool namespaceListed(const std::string& name) {
  auto out = runCollect(Scope::background().withTimeout(10s), {lookPath("ip"), "netns", "list"});
  return out.ok() && out->out.find(name) != std::string::npos;
}

TEST(Demo, PairsAndEveryFeedIsHeardAtItsFrequencyThenEverythingStops) {
  soak::Watchdog watchdog(300s);
  // A name of its own, so that a demo someone runs meanwhile is left alone.
  const std::string name = "belvane-demo-test-" + std::to_string(::getpid());
  soak::EnvSetting nsName("BELVANE_DEMO_NAMESPACE", name);
  // The program under test as it is: no set-up, no build in the middle of the suite.
  soak::EnvSetting program("BELVANE_DEMO_PROGRAM", BELVANE_PROGRAM);
  // Headless, whatever desktop the tests run under.
  soak::EnvSetting display("DISPLAY", "");
  soak::EnvSetting wayland("WAYLAND_DISPLAY", "");

  Scope scope = Scope::background().child();
  Invocation inv;
  inv.argv = {"/bin/bash", std::string(BELVANE_SOURCE_DIR) + "/scripts/demo", "--seconds", "20"};
  inv.stdoutMode = StdoutMode::Pipe;
  inv.stderrMode = StderrMode::Capture;
  auto started = Process::start(scope, std::move(inv));
  ASSERT_TRUE(started.ok()) << started.error().message();
  Process& demo = **started;

  std::string out;
  const auto deadline = Clock::now() + 150s;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{demo.stdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    ssize_t n = ::read(demo.stdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (Clock::now() >= deadline) scope.cancel();
  const ExitStatus status = demo.wait();
  const std::string err = demo.stderrText();

  EXPECT_TRUE(status.success()) << status.describe() << "\n" << err << "\n" << out;
  EXPECT_NE(err.find("the settings page says: Paired."), std::string::npos) << err;
  EXPECT_NE(out.find("Band 1000 Hz | Pastor 600 Hz | Stage left 200 Hz"), std::string::npos) << out;
  const auto heard = out.find("heard: ");
  ASSERT_NE(heard, std::string::npos) << out;
  const std::string summary = out.substr(heard);
  EXPECT_NE(summary.find("Stage left: 200 Hz"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Pastor: 600 Hz"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Band: 1000 Hz"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("never heard"), std::string::npos) << summary;
  EXPECT_EQ(err.find("still running after the stop"), std::string::npos) << err;
  EXPECT_FALSE(namespaceListed(name)) << "the demo's namespace was left behind";
  std::printf("demo: %s", summary.c_str());
}

}  // namespace
}  // namespace belvane
