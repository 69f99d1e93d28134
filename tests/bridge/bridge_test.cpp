// The coordinator with recording fakes of the supervisor and the publisher, a real settings store
// and a scriptable church service on loopback. Timers are shortened where the coordinator takes
// them.
#include "bridge/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "bridge/bridge_fakes.h"
#include "church/stub_service.h"
#include "core/log.h"
#include "support/files.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::EventLog;
using testing::FakeMedia;
using testing::FakePublisher;
using testing::SeenRequest;
using testing::StubService;
using testing::TempStore;
using testsupport::readText;
using testsupport::waitUntil;

// Drives a coordinator built by newBridgeWith and checks what it sends to the church service,
// saves in the settings, hands to the publisher and shows in its status. A typical test adjusts
// the fakes and timers, calls start() to run the loop on a second thread, and then provokes
// further heartbeats with Nudge. Because that loop runs alongside the test, assertions follow a
// wait for some sign of progress: a publisher call, a request the service saw, or a status text.
// The fakes and the tests write to one shared event log, so the order of steps is checked by
// comparing positions in it. The plain tests cover the status JSON and the clock text and need no
// bridge.
const char kUnpaired[] = "Quoril no longer knows this bridge. Pair it again from Varer setup.";
// SetUp makes this the default heartbeat answer. Several tests depend on its details: two feeds,
// Pulpit first, and r2 with channel 2 and token j2 at index 1.
const char kPlanTwoFeeds[] =
    R"({"feeds":[{"feedId":"f1","danteChannel":1,"label":"Pulpit","room":"r1","token":"j1"},)"
    R"({"feedId":"f2","danteChannel":2,"label":"Choir","room":"r2","token":"j2"}]})";

// Holds the fakes, the settings store and the loop's thread for one test. Settings, answers and
// timers are in place before the loop starts; the bridge and its thread come to exist through
// start(), or the bridge alone through make() when a test calls Pair without a loop.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    // The first argument is the address the bridge reports to the service. The state's first and
    // last values show up in the status as ServerRunning and ServerError. Tests pass an empty
    // address for a server that has not started yet.
    media->set("ws://192.168.77.2:7880", {true, "192.168.77.2", ""});
    ASSERT_TRUE(tmp.store()
                    .Update([&](Config& c) {
                      c.Quoril = service.base();
                      c.Token = "tok-1";
                      c.Church = "Grace";
                      c.Device = "Dante Virtual Soundcard";
                    })
                    .ok());
    service.answer("heartbeat", 200, kPlanTwoFeeds);
  }

  void TearDown() override { stop(); }

  std::unique_ptr<Bridge> make() {
    BridgeParts parts;
    parts.livekit = media;
    parts.publisher = publisher;
    // Runs on whichever thread the bridge probes from, hence the lock. The device is recorded
    // before the outcome is decided, so probes() also counts calls that fail or are cut short.
    parts.probe = [this](const Scope& scope, const std::string& device) -> Result<int> {
      std::unique_lock lock(probeMu);
      probedDevices.push_back(device);
      if (probeWaitsForScope) {
        // As the real probe does when its scope ends before the input answers.
        lock.unlock();
        // sleepFor returns true after a full sleep and false once the scope has ended, so the loop
        // leaves only when err() has a reason to return.
        while (scope.sleepFor(1h)) {
        }
        return *scope.err();
      }
      // A set error wins over the count, so setProbe(0, "text") makes the probe fail and
      // setProbe(8, "") makes it find eight channels.
      if (!probeError.empty()) return Error(probeError);
      return probeCount;
    };
    parts.hostName = [] { return std::string("Sound Desk"); };
    // The timers and the listeners function are copied here, so a test must set them before
    // start() or make(); a later change has no effect on the bridge. The probe reads its fields
    // through the fixture instead, which is why setProbe works in the middle of a run.
    parts.firstHeartbeat = firstHeartbeat;
    parts.heartbeatPeriod = period;
    parts.heartbeatLimit = 5s;
    parts.listeners = listeners;
    parts.listenerCountLimit = countLimit;
    return newBridgeWith(tmp.store(), std::move(parts));
  }

  // The bridge is assigned before the thread starts, because the thread uses it at once.
  // "run-returned" is logged after Run comes back, so anything Run itself logged stands before it.
  void start() {
    bridge = make();
    runner = std::thread([this] {
      bridge->Run(root);
      events.add("run-returned");
    });
  }

  // Cancelling root is what makes Run return. The joinable check lets this be called twice, after
  // a test has joined the runner itself, or when no loop was started. A thread still joinable at
  // its destruction would end the whole test program.
  void stop() {
    root.cancel();
    if (runner.joinable()) runner.join();
  }

  size_t probes() {
    std::lock_guard lock(probeMu);
    return probedDevices.size();
  }
  // May be called while the loop runs, since the probe reads both values under the same mutex. An
  // empty error means success with `count` channels.
  void setProbe(int count, std::string error) {
    std::lock_guard lock(probeMu);
    probeCount = count;
    probeError = std::move(error);
  }

  StubService service;
  TempStore tmp;
  // Declared before media and publisher, which are constructed with it; members are initialised in
  // the order of declaration.
  EventLog events;
  std::shared_ptr<FakeMedia> media = std::make_shared<FakeMedia>(events);
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>(events);
  std::mutex probeMu;
  std::vector<std::string> probedDevices;
  int probeCount = 2;
  std::string probeError;
  // Written without probeMu, so a test sets it before anything can probe.
  bool probeWaitsForScope = false;
  Clock::duration firstHeartbeat = 20ms;
  // Long enough that no tick falls within a test, so heartbeats after the first come from Nudge
  // unless a test shortens the period.
  Clock::duration period = 1h;
  // Empty unless a test sets it. The arguments are the scope, the room and the bridge's own
  // identity in that room, which is to be left out of the count.
  std::function<Result<int>(const Scope&, const std::string&, const std::string&)> listeners;
  Clock::duration countLimit = 5s;
  Scope root = Scope::background().child();
  std::unique_ptr<Bridge> bridge;
  std::thread runner;
};

// An empty deviceError, serverError, lastHeartbeat or lastError loses its key, while an empty
// church, device or serverUrl stays as "". The comparison is of the whole text, so key order
// counts too.
TEST(StatusJson, EmptyOptionalKeysAreLeftOutAndFeedsIsAList) {
  Status s;
  s.Version = "1.0.1";
  s.Quoril = "https://quoril.example";
  EXPECT_EQ(writeJson(statusToJson(s)),
            R"({"version":"1.0.1","quoril":"https://quoril.example","paired":false,"church":"",)"
            R"("device":"","channels":0,"serverRunning":false,"serverUrl":"","feeds":[]})");
}

TEST(StatusJson, EveryFieldInOrderAndFeedErrorsOnlyWhenSet) {
  Status s{"1.0.1",
           "https://q.example",
           true,
           "St Mary's & All",
           "Dante Virtual Soundcard",
           64,
           "probe <failed>",
           true,
           "ws://192.168.1.5:7880",
           "The audio server stopped: exit status 1",
           "4:15:09 PM",
           "Can't reach Quoril: EOF",
           {{"Pulpit", "r1", true, ""}, {"Choir", "r2", false, "join failed"}},
           {{"r1", 3}, {"r2", 0}}};  // the counts are the page's alone
  EXPECT_EQ(writeJson(statusToJson(s)),
            R"({"version":"1.0.1","quoril":"https://q.example","paired":true,)"
            R"("church":"St Mary's \u0026 All","device":"Dante Virtual Soundcard","channels":64,)"
            R"("deviceError":"probe \u003cfailed\u003e","serverRunning":true,)"
            R"("serverUrl":"ws://192.168.1.5:7880",)"
            R"("serverError":"The audio server stopped: exit status 1",)"
            R"("lastHeartbeat":"4:15:09 PM","lastError":"Can't reach Quoril: EOF",)"
            R"("feeds":[{"label":"Pulpit","room":"r1","live":true},)"
            R"({"label":"Choir","room":"r2","live":false,"error":"join failed"}]})");
}

// An access token as the church service makes them, for `identity`; its signature is no concern
// of the coordinator's.
std::string tokenFor(const std::string& identity) {
  // The URL-safe alphabet that JSON web tokens use, with - and _ as its last two characters.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Encodes without = padding. For the single byte "{" (123), bits goes from -6 to 2, and 123 >> 2
  // is 30, which gives 'e'. Two bits remain, and padding them with zeros gives 48, 'w', so the
  // result is "ew".
  auto b64 = [](const std::string& raw) {
    std::string out;
    // bits is the number of bits not yet written, less six: zero or more means a full group is
    // ready. val is not cleared between groups; the 0x3F mask picks out the six bits wanted.
    int val = 0, bits = -6;
    for (unsigned char c : raw) {
      val = (val << 8) + c;
      bits += 8;
      while (bits >= 0) {
        out.push_back(alphabet[(val >> bits) & 0x3F]);
        bits -= 6;
      }
    }
    // Runs when the length is not a multiple of three. Eight zero bits are appended so that the
    // leftover two or four bits fill a last group; at -6 nothing is left over.
    if (bits > -6) out.push_back(alphabet[((val << 8) >> (bits + 8)) & 0x3F]);
    return out;
  };
  // The identity goes into the JSON as it stands, so it must not contain quotes or backslashes.
  return b64(R"({"alg":"HS256","typ":"JWT"})") + "." +
         b64(R"({"iss":"APIk","sub":")" + identity + R"(","video":{"room":"x"}})") + ".c2ln";
}

// Makes a plan from pairs of room and identity, numbering feeds from 1 in the order given: {"r1",
// "desk-r1"} first becomes f1 on channel 1, labelled "Feed 1", with a token whose "sub" is
// desk-r1.
std::string planFor(const std::vector<std::pair<std::string, std::string>>& roomIdentity) {
  Json feeds = Json::array();
  int n = 0;
  for (const auto& [room, identity] : roomIdentity) {
    ++n;
    feeds.push_back({{"feedId", "f" + std::to_string(n)},
                     {"danteChannel", n},
                     {"label", "Feed " + std::to_string(n)},
                     {"room", room},
                     {"token", tokenFor(identity)}});
  }
  return writeJson(Json{{"feeds", feeds}});
}

TEST(ClockTime12, HoursOnATwelveHourClockWithoutLeadingZero) {
  const char* oldTz = getenv("TZ");
  // Copied before setenv, which may invalidate the text getenv returned. Afterwards oldTz serves
  // just to tell an unset TZ from a set one.
  std::string saved = oldTz ? oldTz : "";
  // The expected texts are in UTC, so the process's zone is pinned for the test and put back at
  // the end; tzset makes the C library read the variable again each time.
  setenv("TZ", "UTC", 1);
  tzset();
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto day = sys_days{2024y / May / 5};
  struct Case {
    std::chrono::seconds at;
    const char* want;
  } cases[] = {
      {16h + 15min + 9s, "4:15:09 PM"},   {30min, "12:30:00 AM"},
      {9h + 5min + 7s, "9:05:07 AM"},     {12h, "12:00:00 PM"},
      {23h + 59min + 59s, "11:59:59 PM"},
  };
  // Hours 0 and 12 are the edge cases: half past midnight reads 12:30 and noon reads 12:00, not 0.
  // A failed EXPECT does not leave the test, so the time zone is still restored.
  for (const auto& c : cases) EXPECT_EQ(clockTime12(day + c.at), c.want);
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(BridgeTest, AHeartbeatReportsAndAppliesTheAnsweredPlan) {
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  auto seen = service.seen("heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].body, R"({"url":"ws://192.168.77.2:7880","deviceName":"Sound Desk",)"
                          R"("channels":[{"n":1,"name":""},{"n":2,"name":""}]})");
  auto calls = publisher->calls();
  ASSERT_EQ(calls[0].plans.size(), 2u);
  EXPECT_EQ(calls[0].plans[1].Room, "r2");
  EXPECT_EQ(calls[0].plans[1].DanteChannel, 2);
  EXPECT_EQ(calls[0].plans[1].Token, "j2");
  EXPECT_FALSE(calls[0].scopeCancelled);
  // The feeds live under the long-lived root scope, not the heartbeat's 20 s scope.
  root.cancel();
  // The copy in `calls` sees the cancellation too, which shows that the scope given to the
  // publisher descends from root.
  EXPECT_TRUE(calls[0].scope.cancelled());

  // With the loop's thread gone, probedDevices can be read below without probeMu.
  runner.join();
  Status st = bridge->Status();
  EXPECT_TRUE(
      std::regex_match(st.LastHeartbeat, std::regex(R"((1[0-2]|[1-9]):[0-5]\d:[0-5]\d (AM|PM))")))
      << st.LastHeartbeat;
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.Channels, 2);
  EXPECT_EQ(probedDevices.front(), "Dante Virtual Soundcard");
}

TEST_F(BridgeTest, StatusGathersSettingsSupervisorPublisherAndOutcome) {
  media->set("ws://192.168.9.9:7880", {false, "192.168.9.9", "The audio server stopped: boom"});
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  Status st = bridge->Status();
  EXPECT_EQ(st.Version, "1.0.1");
  EXPECT_EQ(st.Quoril, service.base());
  EXPECT_TRUE(st.Paired);
  EXPECT_EQ(st.Church, "Grace");
  EXPECT_EQ(st.Device, "Dante Virtual Soundcard");
  EXPECT_FALSE(st.ServerRunning);
  EXPECT_EQ(st.ServerURL, "ws://192.168.9.9:7880");
  EXPECT_EQ(st.ServerError, "The audio server stopped: boom");
  ASSERT_EQ(st.Feeds.size(), 2u);
  EXPECT_EQ(st.Feeds[0].Label, "Pulpit");
  // A stopped server that ran before still gets its last address reported.
  EXPECT_EQ(service.seen("heartbeat")[0].body.rfind(R"({"url":"ws://192.168.9.9:7880")", 0), 0u);
}

TEST_F(BridgeTest, NotPairedSendsNothingStopsFeedsAndKeepsLastError) {
  service.answer("heartbeat", 500, R"({"error":"Bridge disabled"})");
  start();
  ASSERT_TRUE(service.waitFor("heartbeat", 1));
  // The request is seen before the bridge has dealt with its answer, so the error text needs a
  // wait of its own. A failed heartbeat makes no publisher call, which means the first call
  // awaited further down comes from the unpaired heartbeat.
  ASSERT_TRUE(waitUntil([&] { return !bridge->Status().LastError.empty(); }));

  ASSERT_TRUE(tmp.store().Update([](Config& c) { c.Token.clear(); }).ok());
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(1));
  EXPECT_TRUE(publisher->calls()[0].plans.empty());
  EXPECT_EQ(service.count("heartbeat"), 1u);
  EXPECT_EQ(bridge->Status().LastError, "Can't reach Quoril: Bridge disabled");
  EXPECT_FALSE(bridge->Status().Paired);
}

TEST_F(BridgeTest, BeforeTheServerFirstStartsOnlyTheProbeRuns) {
  // With no address there is nothing to report: no request is sent and the feeds are left alone,
  // but the probe's count still reaches the status.
  media->set("", {});
  setProbe(8, "");
  start();
  ASSERT_TRUE(waitUntil([&] { return probes() >= 1; }));
  bridge->Nudge();
  // The second probe means the first heartbeat has finished.
  ASSERT_TRUE(waitUntil([&] { return probes() >= 2; }));
  EXPECT_EQ(service.count("heartbeat"), 0u);
  EXPECT_TRUE(publisher->calls().empty());
  Status st = bridge->Status();
  EXPECT_EQ(st.Channels, 8);
  EXPECT_EQ(st.LastHeartbeat, "");
  EXPECT_EQ(st.LastError, "");

  media->set("ws://192.168.77.2:7880", {true, "192.168.77.2", ""});
  bridge->Nudge();
  ASSERT_TRUE(service.waitFor("heartbeat", 1));
  ASSERT_TRUE(publisher->waitForCalls(1));
}

TEST_F(BridgeTest, A401UnpairsStopsEveryFeedAndSaysSo) {
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  service.answer("heartbeat", 401, "");
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(2));
  auto calls = publisher->calls();
  EXPECT_TRUE(calls[1].plans.empty());

  Config cfg = tmp.store().Get();
  EXPECT_EQ(cfg.Token, "");
  EXPECT_EQ(cfg.Church, "");
  // Unpairing removes the token and the church and nothing else checked here: the API key and the
  // chosen device stay.
  EXPECT_FALSE(cfg.APIKey.empty());
  const std::string file = readText(tmp.store().path());
  EXPECT_EQ(file.find("\"token\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"church\""), std::string::npos) << file;
  EXPECT_NE(file.find("\"device\""), std::string::npos) << file;

  Status st = bridge->Status();
  EXPECT_FALSE(st.Paired);
  EXPECT_EQ(st.LastError, kUnpaired);
  EXPECT_FALSE(st.LastHeartbeat.empty());  // the earlier success is still shown

  // The next heartbeat, unpaired, sends nothing.
  bridge->Nudge();
  // An unpaired heartbeat sends no request, so its call to the publisher is the sign that it ran.
  // Without this wait the unchanged count of 2 would prove nothing.
  ASSERT_TRUE(publisher->waitForCalls(3));
  EXPECT_EQ(service.count("heartbeat"), 2u);
  EXPECT_EQ(bridge->Status().LastError, kUnpaired);
}

// The file cannot take the unpairing: the bridge still counts as unpaired for the rest of the
// run, and the log says why the next start may bring the refused pairing back.
TEST_F(BridgeTest, A401WhoseSaveFailsIsLoggedAndTheBridgeStaysUnpaired) {
  std::mutex logMu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    lines.emplace_back(line);
  });
  // Declared after logMu and lines, so it is destroyed before them and the sink that refers to
  // both is removed first, also when an ASSERT leaves the test early.
  struct RestoreLog {
    ~RestoreLog() { setLogSink(nullptr); }
  } restore;

  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  const std::string path = tmp.store().path();
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);  // the temporary file cannot be opened
  service.answer("heartbeat", 401, "");
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(2));
  EXPECT_TRUE(publisher->calls()[1].plans.empty());

  // The file keeps tok-1 while the store in memory has already dropped it; the checks that follow
  // show that the bridge goes by the memory.
  EXPECT_NE(readText(path).find("\"token\": \"tok-1\""), std::string::npos)
      << "the save was expected to fail";
  EXPECT_EQ(tmp.store().Get().Token, "");
  Status st = bridge->Status();
  EXPECT_FALSE(st.Paired);
  EXPECT_EQ(st.Church, "");
  EXPECT_EQ(st.LastError, kUnpaired);
  {
    std::lock_guard lock(logMu);
    // Compares the whole log, so one extra line from anywhere in the run fails the test.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "couldn't save the unpairing after Quoril refused this bridge: open " +
                         path + ".tmp: is a directory"});
  }

  // Later heartbeats send nothing with the refused token, and log nothing more.
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(3));
  EXPECT_EQ(service.count("heartbeat"), 2u);
  EXPECT_FALSE(bridge->Status().Paired);
  std::lock_guard lock(logMu);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(BridgeTest, A401ForAnOldTokenKeepsAPairingMadeMeanwhile) {
  // The service rejects tok-1 while a new pairing (tok-2) is saved during the exchange.
  service.on("heartbeat", [this](const SeenRequest& req) {
    // The store already holds tok-2 when the 401 for tok-1 goes out. The bridge must therefore
    // compare the refused token with the saved one before it clears the pairing. Requests that
    // carry tok-2 get the normal plan.
    if (req.header("authorization") == "Bearer tok-2") return Answer{200, kPlanTwoFeeds};
    (void)tmp.store().Update([](Config& c) {
      c.Token = "tok-2";
      c.Church = "New Hope";
    });
    return Answer{401, ""};
  });
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  Config cfg = tmp.store().Get();
  EXPECT_EQ(cfg.Token, "tok-2");
  EXPECT_EQ(cfg.Church, "New Hope");
  EXPECT_NE(bridge->Status().LastError, kUnpaired);
  EXPECT_TRUE(bridge->Status().Paired);

  bridge->Nudge();  // what the pairing does
  ASSERT_TRUE(publisher->waitForCalls(2));
  EXPECT_EQ(publisher->calls()[1].plans.size(), 2u);
  EXPECT_EQ(service.seen("heartbeat")[1].header("authorization"), "Bearer tok-2");
}

TEST_F(BridgeTest, OtherFailuresKeepTheFeedsAndTheLastSuccessTime) {
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  const std::string firstSuccess = bridge->Status().LastHeartbeat;
  ASSERT_FALSE(firstSuccess.empty());

  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, R"({"error":"Bridge disabled"})", "Can't reach Quoril: Bridge disabled"},
      {502, "<html>bad gateway</html>", "Can't reach Quoril: Quoril said 502"},
      {200, "", "Can't reach Quoril: EOF"},
      {200, R"({"feeds":{"room":"r1"}})",
       "Can't reach Quoril: the answer from " + service.base().substr(7) +
           " is not what Quoril sends: \"feeds\" holds an object where a list of feeds belongs."},
  };
  // One heartbeat has been sent already, so the first case waits for the second request.
  size_t n = 1;
  for (const auto& c : cases) {
    service.answer("heartbeat", c.status, c.body);
    bridge->Nudge();
    ASSERT_TRUE(service.waitFor("heartbeat", ++n));
    ASSERT_TRUE(waitUntil([&] { return bridge->Status().LastError == c.want; }))
        << c.body << " gave " << bridge->Status().LastError;
    EXPECT_EQ(bridge->Status().LastError.rfind("Can't reach Quoril: ", 0), 0u);
  }
  // Still the one call from the first success: a failed heartbeat never reaches the publisher, and
  // so the running feeds go on.
  EXPECT_EQ(publisher->calls().size(), 1u);
  Status st = bridge->Status();
  EXPECT_EQ(st.Feeds.size(), 2u);
  EXPECT_TRUE(st.Paired);
  EXPECT_EQ(tmp.store().Get().Token, "tok-1");

  // An empty list is a valid plan, unlike the failures above: it is applied, and it clears the
  // last error.
  service.answer("heartbeat", 200, R"({"feeds":[]})");
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(2));
  EXPECT_EQ(bridge->Status().LastError, "");
}

TEST_F(BridgeTest, AnUnreachableServiceIsReportedWithTheClientsText) {
  // Relies on nothing listening on port 1 of the loopback address.
  ASSERT_TRUE(tmp.store().Update([](Config& c) { c.Quoril = "http://127.0.0.1:1/"; }).ok());
  start();
  ASSERT_TRUE(waitUntil([&] { return !bridge->Status().LastError.empty(); }));
  EXPECT_EQ(bridge->Status().LastError, "Can't reach Quoril: 127.0.0.1:1 refused the connection.");
  EXPECT_TRUE(publisher->calls().empty());
}

TEST_F(BridgeTest, AtMost128ChannelsAreListedButTheCountIsKept) {
  setProbe(130, "");
  start();
  ASSERT_TRUE(service.waitFor("heartbeat", 1));
  auto v = readFirstJson(service.seen("heartbeat")[0].body);
  ASSERT_TRUE(v.ok());
  const Json& channels = (*v)["channels"];
  // The list ends at n = 128, at index 127, while the status keeps the 130 that the probe found.
  ASSERT_EQ(channels.size(), 128u);
  EXPECT_EQ(channels[0], Json::parse(R"({"n":1,"name":""})"));
  EXPECT_EQ(channels[127]["n"], 128);
  EXPECT_EQ(bridge->Status().Channels, 130);
}

TEST_F(BridgeTest, AFailedProbeReportsNoChannelsAndTheHeartbeatGoesAhead) {
  setProbe(0, "ffmpeg is missing: reinstall the app");
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  EXPECT_NE(service.seen("heartbeat")[0].body.find(R"("channels":[])"), std::string::npos);
  Status st = bridge->Status();
  EXPECT_EQ(st.Channels, 0);
  EXPECT_EQ(st.DeviceError, "ffmpeg is missing: reinstall the app");

  // A later probe that works empties the error.
  setProbe(4, "");
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(2));
  EXPECT_EQ(bridge->Status().DeviceError, "");
  EXPECT_EQ(bridge->Status().Channels, 4);
}

TEST_F(BridgeTest, AProbeCutShortBeforeTheInputAnswersSaysSoPlainly) {
  probeWaitsForScope = true;
  // No loop is started: Pair does the probing, so the scope passed to it decides how the check
  // ends. The 50 ms deadline gives the text about time, the cancelled scope the one about being
  // stopped.
  bridge = make();
  struct Case {
    Scope scope;
    std::string deviceError;
  };
  Scope stopped = Scope::background().child();
  stopped.cancel();
  const Case cases[] = {
      {Scope::background().withTimeout(50ms),
       "The input \"Dante Virtual Soundcard\" wasn't checked: its time ran out first."},
      {stopped, "The input \"Dante Virtual Soundcard\" wasn't checked: the check was stopped."},
  };
  for (const auto& c : cases) {
    auto r = bridge->Pair(c.scope, "PAIR-77");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().find("context"), std::string::npos) << r.error().message();
    Status st = bridge->Status();
    EXPECT_EQ(st.DeviceError, c.deviceError);
    EXPECT_EQ(st.Channels, 0);
  }
  // The scope that was cancelled beforehand still reached the probe; Pair does not return early
  // for it.
  EXPECT_EQ(probes(), 2u);
}

TEST_F(BridgeTest, WithNoInputChosenTheLastProbeStaysAndNoChannelsAreSent) {
  setProbe(0, "no such input");
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  ASSERT_TRUE(tmp.store().Update([](Config& c) { c.Device.clear(); }).ok());
  bridge->Nudge();
  ASSERT_TRUE(publisher->waitForCalls(2));
  // Without a chosen input nothing new is probed, so the count stays at 1 and the old error
  // remains in the status.
  EXPECT_EQ(probes(), 1u);
  EXPECT_NE(service.seen("heartbeat")[1].body.find(R"("channels":[])"), std::string::npos);
  EXPECT_EQ(bridge->Status().DeviceError, "no such input");
  EXPECT_EQ(bridge->Status().Device, "");
}

TEST_F(BridgeTest, ListenersAreCountedEachHeartbeatInTheLiveRoomsLeavingTheBridgeOut) {
  // The tokens need real identities here: the bridge takes its own name in each room from them,
  // which is how "desk-r1" reaches the listeners function.
  service.answer("heartbeat", 200, planFor({{"r1", "desk-r1"}, {"r2", "desk-r2"}}));
  std::mutex mu;
  std::set<std::string> asked;
  std::map<std::string, Result<int>> answers = {{"r1", 3}, {"r2", Error("refused")}};
  listeners = [&](const Scope&, const std::string& room, const std::string& bridge) {
    std::lock_guard lock(mu);
    asked.insert(room + " without " + bridge);
    return answers.at(room);
  };
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  // The first heartbeat brings the plan; this one finds feeds in place and counts their rooms.
  bridge->Nudge();
  // A room the server didn't answer for has no count.
  std::map<std::string, std::int64_t> counts = {{"r1", 3}};
  ASSERT_TRUE(waitUntil([&] { return bridge->Status().Listening == counts; }, 5s));
  {
    std::lock_guard lock(mu);
    std::set<std::string> want = {"r1 without desk-r1", "r2 without desk-r2"};
    EXPECT_EQ(asked, want);
    answers = {{"r1", 0}, {"r2", 7}};
  }
  // Nothing changes between heartbeats; the next one brings the new counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(bridge->Status().Listening, counts);
  bridge->Nudge();
  // A room with nobody in it keeps an entry of 0, whereas one whose count failed has no entry at
  // all.
  counts = {{"r1", 0}, {"r2", 7}};
  EXPECT_TRUE(waitUntil([&] { return bridge->Status().Listening == counts; }, 5s));

  // Unpaired: no feed is live, so no count remains.
  ASSERT_TRUE(tmp.store().Update([](Config& c) { c.Token.clear(); }).ok());
  bridge->Nudge();
  // Waits until the feeds are gone before nudging again, because a nudge sent sooner could merge
  // with the one still pending.
  ASSERT_TRUE(waitUntil([&] { return publisher->Status().empty(); }, 5s));
  bridge->Nudge();
  EXPECT_TRUE(waitUntil([&] { return bridge->Status().Listening.empty(); }, 5s));
}

TEST_F(BridgeTest, AStalledRoomServiceHoldsUpNoReportAndEndsAtItsBound) {
  countLimit = 400ms;
  // Shared with the function, which runs on another thread and may outlast the test's body.
  auto reason = std::make_shared<std::atomic<CancelReason>>(CancelReason::None);
  listeners = [this, reason](const Scope& scope, const std::string& room,
                             const std::string&) -> Result<int> {
    events.add("count-start " + room);
    while (scope.sleepFor(1h)) {
    }
    reason->store(scope.reason());
    events.add("count-end " + room);
    return *scope.err();
  };
  service.on("heartbeat", [this](const SeenRequest&) {
    events.add("heartbeat");
    return Answer{200, kPlanTwoFeeds};
  });
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  bridge->Nudge();
  ASSERT_TRUE(events.waitFor("count-start r1"));
  // The report goes out while the count waits, and the status can be read meanwhile.
  ASSERT_TRUE(service.waitFor("heartbeat", 2));
  EXPECT_EQ(bridge->Status().Feeds.size(), 2u);
  ASSERT_TRUE(events.waitFor("count-end r1"));
  std::vector<int> heartbeats;
  const auto log = events.all();
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == "heartbeat") heartbeats.push_back(static_cast<int>(i));
  }
  ASSERT_GE(heartbeats.size(), 2u);
  // The second heartbeat is logged before the stalled count ends, so the report did not wait for
  // it.
  EXPECT_LT(heartbeats[1], events.index("count-end r1"));
  EXPECT_EQ(reason->load(), CancelReason::DeadlineExceeded);
  // The bound is the whole round's: once it has passed, the second room isn't asked.
  std::this_thread::sleep_for(1s);
  // index returns -1 for an entry that was never logged. Room r1 used up the whole 400 ms, leaving
  // none for r2.
  EXPECT_EQ(events.index("count-start r2"), -1);
  EXPECT_TRUE(bridge->Status().Listening.empty());
}

TEST_F(BridgeTest, NudgesDuringOneHeartbeatCauseExactlyOneMore) {
  // Shared with the handler: a later heartbeat can still reach it while the fixture tears down.
  auto gate = std::make_shared<testsupport::Gate>();
  service.on("heartbeat", [gate](const SeenRequest&) {
    gate->waitOpen();
    return Answer{200, "{}"};
  });
  start();
  ASSERT_TRUE(service.waitFor("heartbeat", 1));
  // The first heartbeat is held at the gate meanwhile, so all 50 nudges fall within it and must
  // collapse into one.
  for (int i = 0; i < 50; ++i) bridge->Nudge();  // never blocks, however many
  gate->open();
  ASSERT_TRUE(service.waitFor("heartbeat", 2));
  ASSERT_TRUE(publisher->waitForCalls(2));
  // Gives a surplus third heartbeat time to show itself before the count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("heartbeat"), 2u);
}

TEST_F(BridgeTest, ANudgeDuringTheFirstWaitGivesASecondHeartbeatRightAfter) {
  firstHeartbeat = 300ms;
  start();
  std::this_thread::sleep_for(50ms);
  bridge->Nudge();
  bridge->Nudge();
  // The nudges do not shorten the first wait of 300 ms. They are not lost either: both together
  // cause one heartbeat after the first, which makes two in all.
  EXPECT_EQ(service.count("heartbeat"), 0u);
  ASSERT_TRUE(publisher->waitForCalls(2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service.count("heartbeat"), 2u);
}

TEST_F(BridgeTest, TheTickerStartsBeforeTheFirstWait) {
  // Ticks fall at 600 ms, 1200 ms ...; the one at 600 ms waits for the first heartbeat at 900 ms,
  // so a second heartbeat follows at once instead of at 1500 ms, and the third keeps to the tick
  // at 1200 ms. The test marks the moment halfway between those ticks (1050 ms) among the
  // heartbeats: the second must come before it, the third after it.
  firstHeartbeat = 900ms;
  period = 600ms;
  struct Seen {
    std::mutex mu;
    int count = 0;
    Clock::time_point first{};
  };
  auto seen = std::make_shared<Seen>();
  service.on("heartbeat", [this, seen](const SeenRequest&) {
    std::lock_guard lock(seen->mu);
    if (++seen->count == 1) seen->first = Clock::now();
    events.add("heartbeat-" + std::to_string(seen->count));
    return Answer{200, "{}"};
  });
  const auto started = Clock::now();
  start();
  std::this_thread::sleep_until(started + 1050ms);
  events.add("between-ticks");
  ASSERT_TRUE(service.waitFor("heartbeat", 3));
  // Ends the loop before the log is examined; the call in TearDown then finds nothing to join.
  stop();
  {
    std::lock_guard lock(seen->mu);
    EXPECT_GE(seen->first - started, 850ms);
  }
  const int first = events.index("heartbeat-1");
  const int second = events.index("heartbeat-2");
  const int between = events.index("between-ticks");
  const int third = events.index("heartbeat-3");
  ASSERT_GE(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, between);
  EXPECT_LT(between, third);
}

TEST_F(BridgeTest, CancellingDuringTheFirstWaitEndsWithoutAHeartbeat) {
  firstHeartbeat = 2s;
  const auto started = Clock::now();
  // The moment the first wait would end, in the same sequence as the run's own events.
  std::jthread due([&] {
    std::this_thread::sleep_until(started + firstHeartbeat);
    events.add("first-wait-due");
  });
  start();
  // Makes sure the run is under way before it is cancelled, so that the supervisor's start and end
  // both belong in the log.
  ASSERT_TRUE(events.waitFor("supervisor-start"));
  root.cancel();
  runner.join();
  // Without this join "first-wait-due" might not be logged yet, and its index of -1 would fail the
  // comparison below.
  due.join();
  EXPECT_LT(events.index("run-returned"), events.index("first-wait-due"));
  EXPECT_EQ(service.count("heartbeat"), 0u);
  EXPECT_TRUE(publisher->calls().empty());
  EXPECT_EQ(probes(), 0u);
  EXPECT_LT(events.index("supervisor-end"), events.index("run-returned"));
  // Rules out -1, which would pass the less-than check above although the supervisor's end was
  // never logged.
  EXPECT_GE(events.index("supervisor-end"), 0);
}

TEST_F(BridgeTest, StoppingStopsFeedsUnderALiveScopeWaitsForThemThenTheSupervisor) {
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  root.cancel();
  runner.join();
  auto calls = publisher->calls();
  // One call applied the plan and the second, made while stopping, applied none. That second call
  // needs a scope that is still alive although root has been cancelled.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].plans.empty());
  EXPECT_FALSE(calls[1].scopeCancelled);
  EXPECT_FALSE(calls[1].scope.cancelled());
  const int stopFeeds = events.index("apply-none");
  const int waited = events.index("wait");
  const int supervisorEnd = events.index("supervisor-end");
  const int returned = events.index("run-returned");
  ASSERT_GE(stopFeeds, 0);
  EXPECT_LT(stopFeeds, waited);
  EXPECT_LT(waited, returned);
  EXPECT_LT(supervisorEnd, returned);
  EXPECT_EQ(service.count("heartbeat"), 1u);  // no heartbeat on the cancelled scope
}

TEST_F(BridgeTest, PairingStoresTokenAndChurchAndNudges) {
  ASSERT_TRUE(tmp.store()
                  .Update([](Config& c) {
                    c.Token.clear();
                    c.Church.clear();
                  })
                  .ok());
  service.answer("pair", 200,
                 R"({"token":"fresh","bridgeId":"bridge-id-7f3e","church":"Grace Chapel"})");
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));  // unpaired: stops feeds, sends nothing

  auto r = bridge->Pair(Scope::background().withTimeout(30s), "PAIR-77");
  ASSERT_TRUE(r.ok()) << r.error().message();
  Config cfg = tmp.store().Get();
  EXPECT_EQ(cfg.Token, "fresh");
  EXPECT_EQ(cfg.Church, "Grace Chapel");
  // The answer's bridgeId is not kept: the token and the church are what pairing saves from it.
  EXPECT_EQ(readText(tmp.store().path()).find("bridge-id-7f3e"), std::string::npos);

  auto pair = service.seen("pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_FALSE(pair[0].has("authorization"));
  // The body is compared as text. Its keys are in alphabetical order, unlike the heartbeat's, and
  // it carries the API key and secret that the settings hold.
  EXPECT_EQ(pair[0].body, R"({"apiKey":")" + cfg.APIKey + R"(","apiSecret":")" + cfg.APISecret +
                              R"(","channels":[{"n":1,"name":""},{"n":2,"name":""}],)"
                              R"("code":"PAIR-77","deviceName":"Sound Desk",)"
                              R"("url":"ws://192.168.77.2:7880"})");

  // The unpaired heartbeat sent nothing, so the first request the service sees is the one that
  // Pair's nudge caused, already with the new token.
  ASSERT_TRUE(service.waitFor("heartbeat", 1));
  EXPECT_EQ(service.seen("heartbeat")[0].header("authorization"), "Bearer fresh");
  EXPECT_TRUE(bridge->Status().Paired);
}

TEST_F(BridgeTest, APairingAnswerWithoutTokenIsAFailureAndChangesNothing) {
  ASSERT_TRUE(tmp.store()
                  .Update([](Config& c) {
                    c.Token.clear();
                    c.Church.clear();
                  })
                  .ok());
  service.answer("pair", 200, R"({"bridgeId":"b1","church":"Grace Chapel"})");
  start();
  ASSERT_TRUE(publisher->waitForCalls(1));
  const std::string before = readText(tmp.store().path());

  auto r = bridge->Pair(Scope::background().withTimeout(30s), "PAIR-77");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Quoril didn't send this computer a pairing token. Try again with a new code.");
  // The whole file is compared, so even the church name that did arrive must not be saved.
  EXPECT_EQ(readText(tmp.store().path()), before);
  EXPECT_EQ(tmp.store().Get().Church, "");
  std::this_thread::sleep_for(300ms);  // no nudge: the loop stays asleep
  EXPECT_EQ(publisher->calls().size(), 1u);
  EXPECT_FALSE(bridge->Status().Paired);
}

TEST_F(BridgeTest, PairingFailuresAreReturnedAsTheyAreAndChangeNoSetting) {
  bridge = make();
  const Config before = tmp.store().Get();

  // An empty code is turned down before any work: no probe and no request.
  auto empty = bridge->Pair(Scope::background(), "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Type the pairing code from Varer setup.");
  EXPECT_EQ(probes(), 0u);
  EXPECT_EQ(service.count("pair"), 0u);

  // Without a server address the pairing stops after the probe and before the request, so the code
  // is not sent.
  media->set("", {});
  auto early = bridge->Pair(Scope::background(), "123");
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().message(), "The audio server isn't running yet; try again in a moment.");
  EXPECT_EQ(service.count("pair"), 0u);
  EXPECT_EQ(probes(), 1u);  // the pairing's report still probed

  media->set("ws://192.168.77.2:7880", {true, "192.168.77.2", ""});
  service.answer("pair", 400, R"({"error":"That pairing code has expired."})");
  auto rejected = bridge->Pair(Scope::background(), "123");
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error().message(), "That pairing code has expired.");

  // A 401 to a pairing request is just returned as an error. Unlike a 401 to a heartbeat, it
  // leaves the existing token and church in place.
  service.answer("pair", 401, "");
  auto unknown = bridge->Pair(Scope::background(), "123");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "not paired");

  const Config after = tmp.store().Get();
  EXPECT_EQ(after.Token, before.Token);
  EXPECT_EQ(after.Church, before.Church);
}

}  // namespace
}  // namespace belvane
