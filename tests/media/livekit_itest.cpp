// The supervisor with the real livekit-server, inside a network namespace made for each test:
// en0 carries the LAN address, so the server gets ports 7880/7881 of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/http.h"
#include "media/livekit.h"
#include "media/media_test_util.h"
#include "platform/platform.h"
#include "support/netns.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using mediatest::pidsRunning;
using mediatest::readText;
using mediatest::SupervisorRun;
using mediatest::waitUntil;
using testsupport::LogLines;
using testsupport::NetNamespace;

const char* const kServer = "/usr/local/bin/livekit-server";

// Members are destroyed in reverse order of declaration: run_ goes before the lk_ and store_ it
// was built on, and ns_ goes last.
class LiveKitServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but gtest still calls TearDown, which must cope with
  // whatever was not yet set.
  void SetUp() override {
    ASSERT_EQ(::access(kServer, X_OK), 0) << kServer << " is not installed (scripts/setup)";
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns.value());
    dir_ = mediatest::makeTempDir();
    ASSERT_FALSE(dir_.empty());
    auto store = Store::OpenStore(dir_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(store.value());
    yaml_ = dir_ + "/livekit.yaml";
  }

  void TearDown() override {
    // run_ is null when the test never reached start(). After a test that stopped the supervisor
    // itself, this is a second stop().
    if (run_) {
      auto inside = ns_->enter();
      run_->stop();
    }
    // With an error code passed in, a failed removal doesn't throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void addLAN(const std::string& cidr = "192.168.77.2/24") {
    auto r = ns_->addVeth("en0", "en1", cidr);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  // The supervisor's threads and the server are started from inside the namespace.
  void start(LiveKitOptions opts = {}) {
    auto inside = ns_->enter();
    lk_ = NewLiveKit(dir_, std::move(opts));
    // Must be built while `inside` is alive: on Linux a new thread or process takes the network
    // namespace of the thread that creates it.
    run_ = std::make_unique<SupervisorRun>(*lk_, *store_);
  }

  std::vector<pid_t> serverPids() {
    // The yaml path lies in this test's own directory, which tells its server apart from one
    // started elsewhere. The tool's path comes from the real findTool, so toolGone_ has no effect
    // here.
    return pidsRunning({findTool("livekit-server"), "--config", yaml_});
  }

  // GET http://<addr>:7880/ from inside: the server's health answer.
  std::string health(const std::string& addr) {
    // The LAN address exists only in the namespace, so each request has to enter it. A failed
    // request returns its error text, which never equals "200 OK" and serves as the failure
    // message.
    auto inside = ns_->enter();
    HttpRequest req;
    req.url = "http://" + addr + ":7880/";
    HttpOptions opts;
    opts.timeout = 2s;
    auto res = httpDo(Scope::background(), req, opts);
    if (!res) return res.error().message();
    return std::to_string(res->status) + " " + res->body;
  }

  bool answers(const std::string& addr, std::chrono::milliseconds limit = 20s) {
    return waitUntil([&] { return health(addr) == "200 OK"; }, limit);
  }

  bool statusIs(bool running, const std::string& err) {
    // One snapshot, so the flag and the error compared belong to the same moment.
    auto s = lk_->Status();
    return s.running == running && s.err == err;
  }

  std::unique_ptr<NetNamespace> ns_;
  std::string dir_;
  std::string yaml_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<MediaServer> lk_;
  std::unique_ptr<SupervisorRun> run_;
  LogLines log_;
  // Guards toolGone_, which the test writes while the supervisor's findTool callback reads it.
  // Both members are destroyed before run_, so the supervisor has to be stopped in TearDown,
  // before the destructors run.
  std::mutex toolMu_;
  bool toolGone_ = false;
};

TEST_F(LiveKitServerTest, ServesOnTheLANAddressAndStopsWithTheScope) {
  addLAN();
  start();
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }, 15s)) << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "ws://192.168.77.2:7880");
  EXPECT_TRUE(log_.has("audio server on ws://192.168.77.2:7880"));

  // The key and secret are read from the store, so the comparison below also shows that the server
  // is given the stored pair.
  const Config cfg = store_->Get();
  const std::string want =
      "port: 7880\nrtc:\n  tcp_port: 7881\n  udp_port: 50000-50100\n"
      "  use_external_ip: false\n"
      "  node_ip: \"192.168.77.2\"\nkeys:\n  " +
      cfg.APIKey + ": " + cfg.APISecret +
      "\nroom:\n  empty_timeout: 300\n  departure_timeout: 20\n"
      "logging:\n  level: warn\n";
  EXPECT_EQ(readText(yaml_), want);
  struct stat st {};
  ASSERT_EQ(::stat(yaml_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The file holds the API secret, so
  // only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(answers("192.168.77.2")) << health("192.168.77.2");
  auto pids = serverPids();
  ASSERT_EQ(pids.size(), 1u);

  {
    auto inside = ns_->enter();
    run_->stop();
  }
  EXPECT_TRUE(statusIs(false, ""));
  EXPECT_EQ(lk_->URL(), "ws://192.168.77.2:7880");
  EXPECT_TRUE(serverPids().empty());
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still count, so -1
  // means the process has also been reaped.
  EXPECT_EQ(::kill(pids[0], 0), -1);
  EXPECT_NE(health("192.168.77.2"), "200 OK");
}

TEST_F(LiveKitServerTest, KilledFromOutsideIsReportedAndRestarted) {
  addLAN();
  start();  // the shipped 3 s restart delay
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }, 15s)) << lk_->Status().err;
  ASSERT_TRUE(answers("192.168.77.2"));
  auto pids = serverPids();
  ASSERT_EQ(pids.size(), 1u);

  // Taken before the kill, so the span measured below can't come out shorter than the restart
  // delay.
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] {
    return statusIs(false, "The audio server stopped: it was stopped by signal SIGKILL (Killed).");
  })) << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "ws://192.168.77.2:7880");

  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }, 15s)) << lk_->Status().err;
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 3s) << "restarted before its wait";
  ASSERT_TRUE(answers("192.168.77.2"));
  auto again = serverPids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], pids[0]);
}

TEST_F(LiveKitServerTest, AddressChangeRestartsOnTheNewAddress) {
  addLAN();
  LiveKitOptions opts;
  opts.restartDelay = 1s;
  opts.addressCheckEvery = 1s;
  start(opts);
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }, 15s)) << lk_->Status().err;
  ASSERT_TRUE(answers("192.168.77.2"));
  auto first = serverPids();
  ASSERT_EQ(first.size(), 1u);

  // The new address is added before the old one goes, so en0 is never without one and no network
  // error is due during the change.
  ASSERT_TRUE(ns_->addAddress("en0", "10.0.0.5/24").ok());
  ASSERT_TRUE(ns_->delAddress("en0", "192.168.77.2/24").ok());

  bool sawError = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        // Checked on every poll, since an error that came and went would not show in the final
        // status.
        if (!lk_->Status().err.empty()) sawError = true;
        return lk_->URL() == "ws://10.0.0.5:7880" && statusIs(true, "");
      },
      20s))
      << lk_->Status().err;
  EXPECT_FALSE(sawError);
  EXPECT_TRUE(log_.has("address changed to 10.0.0.5: restarting the audio server"));
  EXPECT_TRUE(log_.has("audio server on ws://10.0.0.5:7880"));
  EXPECT_NE(readText(yaml_).find("\n  node_ip: \"10.0.0.5\"\n"), std::string::npos);
  ASSERT_TRUE(answers("10.0.0.5")) << health("10.0.0.5");
  EXPECT_EQ(::kill(first[0], 0), -1) << "the server on the old address still runs";
}

TEST_F(LiveKitServerTest, NoNetworkThenMissingToolThenBothMissing) {
  LiveKitOptions opts;
  opts.restartDelay = 300ms;
  opts.findTool = [this](const std::string& name) {
    std::lock_guard lock(toolMu_);
    return toolGone_ ? std::string() : findTool(name);
  };
  start(opts);  // only the loopback so far
  ASSERT_TRUE(waitUntil([&] { return statusIs(false, "This computer isn't on a network."); }))
      << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "");
  EXPECT_TRUE(serverPids().empty());

  {
    // The block frees the lock before the wait; held any longer, it would block the callback and
    // the status could not change.
    std::lock_guard lock(toolMu_);
    toolGone_ = true;
  }
  const char* missing = "The audio server (livekit-server) is missing: reinstall the app.";
  // There is still no LAN address here, so this also shows that the missing tool is reported ahead
  // of the missing network.
  ASSERT_TRUE(waitUntil([&] { return statusIs(false, missing); })) << lk_->Status().err;

  addLAN();
  // One second leaves room for about three retries at 300 ms, so the error has to outlast the
  // arrival of the network.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(statusIs(false, missing));
  EXPECT_TRUE(serverPids().empty());

  {
    std::lock_guard lock(toolMu_);
    toolGone_ = false;
  }
  ASSERT_TRUE(waitUntil([&] { return statusIs(true, ""); }, 15s)) << lk_->Status().err;
  EXPECT_EQ(lk_->URL(), "ws://192.168.77.2:7880");
  EXPECT_TRUE(answers("192.168.77.2"));
}

}  // namespace
}  // namespace belvane
