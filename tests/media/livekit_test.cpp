// The supervisor's loop against a stand-in server script and a chosen address, so every state
// can be reached quickly; the real livekit-server is exercised in livekit_itest.cpp.
#include "media/livekit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_test_util.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using mediatest::readText;
using mediatest::SupervisorRun;
using mediatest::waitUntil;
using mediatest::writeFile;
using testsupport::LogLines;

// Notes each start (its pid and arguments) and a copy of the configuration it was given in the
// configuration's directory, then does what the file "mode" there says.
const char* const kStandIn = R"sh(#!/bin/sh
d=$(dirname "$2")
cp "$2" "$d/seen.$$"
echo "$$ $*" >> "$d/starts"
case "$(cat "$d/mode" 2>/dev/null)" in
  exit0) exit 0 ;;
  exit3) exit 3 ;;
  *) exec sleep 120 ;;
esac
)sh";

// The loop tests compare these texts in full through statusIs, so a change of one word or full
// stop in the supervisor's message must be made here as well.
const char* const kMissing = "The audio server (livekit-server) is missing: reinstall the app.";
const char* const kNoNetwork = "This computer isn't on a network.";

// The whole text is compared, so the order of the lines, the two-space indents, the quotes around
// the address and the final newline all count. The loop tests then use liveKitConfig itself as
// their expected value and rely on this test for its layout.
TEST(LiveKitConfigTest, ThirteenLinesExactly) {
  EXPECT_EQ(liveKitConfig("192.168.1.20", "APIk3y", "s3cr3t-Value_x"),
            "port: 7880\n"
            "rtc:\n"
            "  tcp_port: 7881\n"
            "  udp_port: 50000-50100\n"
            "  use_external_ip: false\n"
            "  node_ip: \"192.168.1.20\"\n"
            "keys:\n"
            "  APIk3y: s3cr3t-Value_x\n"
            "room:\n"
            "  empty_timeout: 300\n"
            "  departure_timeout: 20\n"
            "logging:\n"
            "  level: warn\n");
}

class LiveKitLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = mediatest::makeTempDir();
    ASSERT_FALSE(dir_.empty());
    auto store = Store::OpenStore(dir_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store.value());
    // The keys are stored before any start, so the first configuration already carries them.
    ASSERT_TRUE(store_
                    ->Update([](Config& c) {
                      c.APIKey = "APIfirst";
                      c.APISecret = "first-secret";
                    })
                    .ok());
    tool_ = dir_ + "/livekit-server";
    writeFile(tool_, kStandIn, 0755);
    setAddress("192.168.1.20");
  }

  void TearDown() override {
    // Ends the loop before anything else goes: the reset cancels Run and joins its thread. The
    // callbacks from options() use mu_ and the values beside it, which are declared after run_ and
    // would otherwise be destroyed while the loop could still call them.
    run_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  LiveKitOptions options() {
    LiveKitOptions o;
    // The fixed sleeps in the tests are measured against these two delays: 300ms is two restart
    // delays or three address checks. Lengthen one and those sleeps may end before the loop has
    // had its chance to act.
    o.restartDelay = 150ms;
    o.addressCheckEvery = 100ms;
    // The loop's thread calls this while the test may be in setTool, hence the lock. An empty
    // answer means the tool was not found.
    o.findTool = [this](const std::string& name) {
      std::lock_guard lock(mu_);
      toolAsked_.push_back(name);
      return toolPath_.empty() ? std::string() : toolPath_;
    };
    o.lanIP = [this] {
      std::lock_guard lock(mu_);
      return address_;
    };
    return o;
  }

  void start(std::string dir = "") {
    {
      std::lock_guard lock(mu_);
      if (toolPath_.empty() && !noTool_) toolPath_ = tool_;
    }
    lk_ = NewLiveKit(dir.empty() ? dir_ : dir, options());
    run_ = std::make_unique<SupervisorRun>(*lk_, *store_);
  }

  void setAddress(std::string a) {
    std::lock_guard lock(mu_);
    address_ = std::move(a);
  }
  void setTool(std::string path, bool none = false) {
    std::lock_guard lock(mu_);
    toolPath_ = std::move(path);
    noTool_ = none;
  }
  void setMode(const std::string& mode) { writeFile(dir_ + "/mode", mode, 0644); }

  // One "<pid> --config <path>" line per start of the stand-in.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    std::string all = readText(dir_ + "/starts");
    size_t at = 0;
    while (at < all.size()) {
      size_t nl = all.find('\n', at);
      // A last line without its newline is still being written and is left out: "12 --config
      // a\n34" gives one entry.
      if (nl == std::string::npos) break;
      out.push_back(all.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  // stoi stops at the blank, so "4711 --config /x" gives 4711. The script ends in exec, which
  // keeps the pid, so this is also the pid of the sleeping process.
  pid_t pidOf(const std::string& startLine) const { return std::stoi(startLine); }

  bool statusIs(bool running, const std::string& err) {
    auto s = lk_->Status();
    return s.running == running && s.err == err;
  }

  std::string dir_;
  std::string tool_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<MediaServer> lk_;
  std::unique_ptr<SupervisorRun> run_;
  LogLines log_;

  // Guards the four members below, which the test's thread and the loop's thread share.
  std::mutex mu_;
  std::string address_;
  std::string toolPath_;
  bool noTool_ = false;
  std::vector<std::string> toolAsked_;
};

TEST_F(LiveKitLoopTest, NothingBeforeTheFirstStart) {
  lk_ = NewLiveKit(dir_, options());
  EXPECT_EQ(lk_->URL(), "");
  auto s = lk_->Status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.nodeIP, "");
  EXPECT_EQ(s.err, "");
}

TEST_F(LiveKitLoopTest, StartsWithConfigurationAndStopsQuietlyOnCancel) {
  start();
  // Both conditions are needed: the process can count as running before its script has written its
  // line.
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 1; }));
  EXPECT_EQ(lk_->URL(), "ws://192.168.1.20:7880");
  EXPECT_EQ(lk_->Status().nodeIP, "192.168.1.20");
  EXPECT_TRUE(log_.has("audio server on ws://192.168.1.20:7880"));

  const std::string yaml = dir_ + "/livekit.yaml";
  auto line = starts()[0];
  pid_t pid = pidOf(line);
  EXPECT_EQ(line, std::to_string(pid) + " --config " + yaml);
  EXPECT_EQ(readText(yaml), liveKitConfig("192.168.1.20", "APIfirst", "first-secret"));
  struct stat st {};
  ASSERT_EQ(::stat(yaml.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read the
  // file, which holds the secret.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(toolAsked_.front(), "livekit-server");
  }

  run_->stop();
  // Signal 0 only asks whether the pid exists. An ended child that nobody has waited for would
  // still answer 0, so -1 shows it was reaped too. No polling is needed because stop() returns
  // after Run has.
  EXPECT_EQ(::kill(pid, 0), -1) << "the server outlived the supervisor";
  EXPECT_TRUE(statusIs(false, ""));
  EXPECT_EQ(lk_->URL(), "ws://192.168.1.20:7880");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts().size(), 1u) << "started again after the stop";
}

TEST_F(LiveKitLoopTest, RewritesAnExistingFileInPlace) {
  const std::string yaml = dir_ + "/livekit.yaml";
  // At 2001 bytes this is longer than the new configuration, so a rewrite that didn't truncate
  // would leave a tail of '#'. Mode 0640 differs from the 0600 of a new file, which shows that the
  // existing mode is kept.
  writeFile(yaml, std::string(2000, '#') + "\n", 0640);
  struct stat before {};
  ASSERT_EQ(::stat(yaml.c_str(), &before), 0);
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }));
  struct stat after {};
  ASSERT_EQ(::stat(yaml.c_str(), &after), 0);
  // The same inode means the file was written into, not replaced by a rename.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(readText(yaml), liveKitConfig("192.168.1.20", "APIfirst", "first-secret"));
}

TEST_F(LiveKitLoopTest, MissingToolIsReportedBeforeMissingNetwork) {
  // Both are missing at once, so the message shown tells which is checked first.
  setTool("", true);
  setAddress("");
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(false, kMissing); }));
  std::this_thread::sleep_for(400ms);  // a few more passes: the message stays the tool's
  EXPECT_TRUE(statusIs(false, kMissing));

  setTool(tool_);
  ASSERT_TRUE(waitUntil([&] { return statusIs(false, kNoNetwork); }));
  EXPECT_EQ(lk_->URL(), "");
  EXPECT_TRUE(starts().empty());

  // Both looked up on every pass: a network joined later is picked up.
  setAddress("10.0.0.5");
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }));
  EXPECT_EQ(lk_->URL(), "ws://10.0.0.5:7880");
}

TEST_F(LiveKitLoopTest, CleanExitLeavesNoErrorAndRestarts) {
  setMode("exit0");
  start();
  bool sawError = false;
  ASSERT_TRUE(waitUntil([&] {
    if (!lk_->Status().err.empty()) sawError = true;
    // Three starts mean two restarts after a clean exit, with the error sampled at each poll
    // between them.
    return starts().size() >= 3;
  }));
  EXPECT_FALSE(sawError);
  EXPECT_EQ(lk_->Status().err, "");
  EXPECT_EQ(lk_->URL(), "ws://192.168.1.20:7880");
}

TEST_F(LiveKitLoopTest, FailedExitIsShownThenRestarted) {
  setMode("exit3");
  start();
  ASSERT_TRUE(waitUntil(
      [&] { return statusIs(false, "The audio server stopped: it ended with exit code 3."); }));
  // Matches no case in the script, so the next start sleeps and the status can settle on running.
  setMode("stay");
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }));
}

TEST_F(LiveKitLoopTest, KilledFromOutsideIsShownThenRestarted) {
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 1; }));
  pid_t first = pidOf(starts()[0]);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] {
    return statusIs(false, "The audio server stopped: it was stopped by signal SIGKILL (Killed).");
  }));
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 2; }));
  EXPECT_NE(pidOf(starts()[1]), first);
}

TEST_F(LiveKitLoopTest, AddressChangeRestartsOnTheNewAddress) {
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 1; }));
  pid_t first = pidOf(starts()[0]);

  // Gone for a while and back unchanged: nothing restarts.
  setAddress("");
  // Long enough for about four address checks to find nothing; the next sleep gives about three
  // with the old address back.
  std::this_thread::sleep_for(450ms);
  setAddress("192.168.1.20");
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(statusIs(true, ""));

  setAddress("10.0.0.5");
  bool sawError = false;
  ASSERT_TRUE(waitUntil([&] {
    // The supervisor ends the old server itself here, and that must not show as a failure.
    if (!lk_->Status().err.empty()) sawError = true;
    return lk_->Status().running && starts().size() == 2;
  }));
  EXPECT_FALSE(sawError);
  EXPECT_TRUE(log_.has("address changed to 10.0.0.5: restarting the audio server"));
  EXPECT_TRUE(log_.has("audio server on ws://10.0.0.5:7880"));
  EXPECT_EQ(lk_->URL(), "ws://10.0.0.5:7880");
  EXPECT_EQ(::kill(first, 0), -1) << "the old server was not stopped";
  pid_t second = pidOf(starts()[1]);
  // The copy named after the pid holds what this very start was given.
  EXPECT_EQ(readText(dir_ + "/seen." + std::to_string(second)),
            liveKitConfig("10.0.0.5", "APIfirst", "first-secret"));
}

TEST_F(LiveKitLoopTest, KeyChangeTakesEffectAtTheNextStart) {
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 1; }));
  ASSERT_TRUE(store_
                  ->Update([](Config& c) {
                    c.APIKey = "APIsecond";
                    c.APISecret = "second-secret";
                  })
                  .ok());
  // Time for several address checks, to show that new keys alone neither rewrite the file nor
  // restart the server.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(readText(dir_ + "/livekit.yaml"),
            liveKitConfig("192.168.1.20", "APIfirst", "first-secret"));

  ASSERT_EQ(::kill(pidOf(starts()[0]), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 2; }));
  EXPECT_EQ(readText(dir_ + "/seen." + std::to_string(pidOf(starts()[1]))),
            liveKitConfig("192.168.1.20", "APIsecond", "second-secret"));
}

TEST_F(LiveKitLoopTest, NetworkGoneKeepsTheLastURL) {
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, "") && starts().size() == 1; }));
  // Emptied before the kill, so that the restart finds no address. The running server isn't
  // stopped by this alone.
  setAddress("");
  ASSERT_EQ(::kill(pidOf(starts()[0]), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return statusIs(false, kNoNetwork); }));
  EXPECT_EQ(lk_->URL(), "ws://192.168.1.20:7880");
  EXPECT_EQ(lk_->Status().nodeIP, "192.168.1.20");
}

TEST_F(LiveKitLoopTest, UnwritableConfigurationShowsTheWriteError) {
  const std::string missingDir = dir_ + "/gone";
  start(missingDir);
  ASSERT_TRUE(waitUntil([&] {
    return statusIs(false, "open " + missingDir + "/livekit.yaml: no such file or directory");
  })) << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "");
  EXPECT_TRUE(starts().empty());
}

TEST_F(LiveKitLoopTest, ToolThatCannotRunShowsTheStartError) {
  const std::string notExecutable = dir_ + "/not-a-program";
  // Without an execute bit the file is found but can't be started. The system words the reason, so
  // the check below asks only for the prefix with something after it.
  writeFile(notExecutable, "just text\n", 0644);
  setTool(notExecutable);
  start();
  const std::string prefix = "The audio server couldn't start: ";
  ASSERT_TRUE(waitUntil([&] {
    auto s = lk_->Status();
    return !s.running && s.err.rfind(prefix, 0) == 0 && s.err.size() > prefix.size();
  })) << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "");

  setTool(tool_);  // installed later: picked up on the next pass
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }));
}

}  // namespace
}  // namespace belvane
