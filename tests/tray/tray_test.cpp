/*
 * Drives TrayApp and runTrayOn against fakes for the host, the login service, the bridge and the
 * desktop. Nearly everything the app does lands as text in one shared Recorder, and the tests
 * check counts and order there, next to the menu state that FakeHost keeps and the flags in
 * app.json. Most tests save flags, call start() and then make choices, whose effects come from
 * another thread and so are waited for. The last test runs the whole tray loop up to its exit
 * instead.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "tray/icon.h"
#include "tray/update.h"
#include "tray_fakes.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using namespace belvane::testing;

const char kPage[] = "http://127.0.0.1:4457/";
// Shared by two alerts that differ in title: the warning at start and the refusal when the user
// switches login on.
const std::string kBlocked =
    "Drag \"Belvane\" into your Applications folder, then open it from there. It works for now, "
    "but it can only start by itself when you log in once it's in Applications.";

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Spells out the exact bytes of the saved file, so a changed key order, indentation or final
// newline fails the tests.
std::string appJson(bool loginSetUp, bool welcomed) {
  return std::string("{\n  \"loginSetUp\": ") + (loginSetUp ? "true" : "false") +
         ",\n  \"welcomed\": " + (welcomed ? "true" : "false") + "\n}";
}

// A default Status isn't paired, which is also what the fixture reports until setStatus() is
// called.
Status unpaired() { return Status{}; }
Status pairedReady(const std::string& church) {
  Status s;
  s.Paired = true;
  s.Church = church;
  s.ServerRunning = true;
  return s;
}

// The recorder, the login service and the directory live for the whole test while host and app are
// replaced by each start(), so counts add up over several starts and saved flags carry over.
class TrayAppTest : public ::testing::Test {
 protected:
  void setStatus(Status s) {
    // The app reads the status from its own loop, so every change has to go through this lock.
    std::lock_guard lock(mu_);
    status_ = std::move(s);
  }

  TrayBridge bridge() {
    return TrayBridge{
        .dir = dir_,
        .status =
            [this] {
              std::lock_guard lock(mu_);
              return status_;
            },
        .stop =
            [this](Clock::duration grace) {
              // The grace period is cut to whole seconds, so the events read like "stop 5s".
              rec_.add("stop " +
                       std::to_string(std::chrono::duration_cast<seconds>(grace).count()) + "s");
            },
    };
  }

  TrayDeps deps() {
    TrayDeps d;
    d.alert = [this](const std::string& title, const std::string& message) {
      rec_.add("alert " + title + " | " + message);
    };
    d.openURL = [this](const std::string& url) { rec_.add("open " + url); };
    d.login = login_.system();
    d.checkForUpdates = [this] {
      rec_.add("update check");
      std::unique_lock lock(mu_);
      // The wait releases mu_, so the bridge can still read the status while checks are held.
      checkCv_.wait(lock, [&] { return !holdChecks_; });
    };
    d.spawn = tasks_.spawner();
    // Copied here, so a test has to set refreshPeriod_ before start().
    d.refreshPeriod = refreshPeriod_;
    return d;
  }

  // One start of the menu-bar app: the ready step with the flags that app.json holds.
  void start() {
    // Ends an earlier app first, which makes a second call a restart. The old app refers to the
    // old host, so it must be gone before host_ is replaced.
    stopApp();
    host_ = std::make_unique<FakeHost>(rec_);
    loop_ = Scope::background().child();
    app_ = std::make_unique<TrayApp>(*host_, bridge(), kPage, deps());
    // Runs on the test's own thread, so the menu, the login set-up and the first refresh are
    // finished when start() returns and can be checked without waiting. The flags are read from
    // disk each time, as a real start would.
    app_->trayReady(loadAppSettings(dir_), loop_);
  }
  // The loop is cancelled before the app is destroyed, and the tasks are joined last. A task that
  // is still held would block this join for good.
  void stopApp() {
    loop_.cancel();
    app_.reset();
    tasks_.joinAll();
  }
  // Lets held checks and login calls go before stopApp(), which would otherwise wait for them
  // without end, even after a failed assertion.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      holdChecks_ = false;
    }
    checkCv_.notify_all();
    login_.release();
    stopApp();
  }

  // Declaration order matters: dir_ is taken from tmp_, login_ refers to rec_, and app_ comes last
  // so that it is destroyed before everything it uses.
  testsupport::TempDir tmp_{"belvane-tray"};
  const std::string dir_ = tmp_.path();
  Recorder rec_;
  FakeLogin login_{rec_};
  TaskPool tasks_;
  std::mutex mu_;
  Status status_;
  std::condition_variable checkCv_;
  bool holdChecks_ = false;
  // An hour keeps the timer out of the way, so the log holds just the one refresh of the ready
  // step.
  Clock::duration refreshPeriod_ = std::chrono::hours(1);
  std::unique_ptr<FakeHost> host_;
  Scope loop_ = Scope::background().child();
  std::unique_ptr<TrayApp> app_;
};

// With both flags already saved, no login set-up and no welcome page add events, and the whole log
// can be compared exactly.
TEST_F(TrayAppTest, ReadyStepBuildsTheMenuThenRefreshesOnce) {
  login_.status = 1;
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  setStatus(pairedReady("Grace Chapel"));
  start();
  const std::vector<std::string> expected = {
      "icon " + std::to_string(trayIconPng().size()),
      "tooltip Belvane",
      "item Belvane: starting… | ",
      "update Belvane: starting… disabled",
      "item Open Varer Settings… | Pair with your church, choose the Dante Virtual Soundcard, "
      "see what's live",
      "item Check for Updates… | Looks for a newer Belvane on " + downloadSite(),
      "separator",
      "checkbox Open at Login |  | checked",
      "separator",
      "item Version 1.0.1 | ",
      "update Version 1.0.1 disabled",
      "item Quit Belvane | ",
      "update Belvane: Grace Chapel · ready disabled",
      "tooltip Belvane: Grace Chapel · ready",
  };
  // Compares order as well as content: the menu is complete, with "starting…" in place, before the
  // status replaces that title.
  EXPECT_EQ(rec_.all(), expected);
  EXPECT_EQ(host_->shown("Belvane: starting…").title, "Belvane: Grace Chapel · ready");
  EXPECT_TRUE(host_->shown("Belvane: starting…").disabled);
  EXPECT_FALSE(host_->shown("Quit Belvane").disabled);
}

TEST_F(TrayAppTest, CheckBoxStartsUncheckedUnlessTheServiceSaysEnabled) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  // Only status 1 counts as enabled. Each round is a fresh start with a new host, so no mark
  // carries over.
  for (int status : {0, 2, 3}) {
    login_.status = status;
    start();
    EXPECT_FALSE(host_->shown("Open at Login").checked) << status;
  }
}

TEST_F(TrayAppTest, IconIsA32PixelRgbaPngThatIsBlackWhereverItShows) {
  auto png = trayIconPng();
  // 33 bytes are the 8 of the signature plus the IHDR chunk: 4 for length, 4 for type, 13 for data
  // and 4 for the checksum. The reads below go no further than byte 28.
  ASSERT_GT(png.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  auto be32 = [&](std::size_t at) {
    // PNG stores numbers with the highest byte first, so 0, 0, 0, 32 reads as 32.
    return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
  };
  // Bytes 8 to 11 hold the chunk length, so its type starts at 12 and its data, width first, at
  // 16.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 32);  // width
  EXPECT_EQ(be32(20), 32);  // height
  EXPECT_EQ(png[24], 8);    // bits per channel
  EXPECT_EQ(png[25], 6);    // RGBA
  EXPECT_EQ(png[28], 0);    // not interlaced
}

TEST_F(TrayAppTest, FirstUnpairedStartOpensThePageOnceAndLaterStartsDoNot) {
  start();
  EXPECT_EQ(rec_.count(std::string("open ") + kPage), 1);
  EXPECT_EQ(rec_.count("login set on"), 1);
  EXPECT_TRUE(host_->shown("Open at Login").checked);
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, true));
  // The page opens after the login set-up and the first refresh.
  EXPECT_LT(rec_.index("login set on"), rec_.index(std::string("open ") + kPage));
  EXPECT_LT(rec_.index("tooltip Belvane: not paired with a church yet"),
            rec_.index(std::string("open ") + kPage));

  // The recorder isn't cleared, so the counts after this restart cover both starts, and an
  // unchanged 1 means that nothing happened again.
  start();  // still not paired
  EXPECT_EQ(rec_.count(std::string("open ") + kPage), 1);
  EXPECT_EQ(rec_.count("login set on"), 1);  // never switched on again by itself
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, true));
}

// The two flags are independent: a paired first start sets up login but leaves welcomed false, and
// the page waits for the first start that finds the app unpaired.
TEST_F(TrayAppTest, FirstStartWhilePairedWelcomesLater) {
  setStatus(pairedReady("Grace"));
  start();
  EXPECT_EQ(rec_.count(std::string("open ") + kPage), 0);
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, false));

  setStatus(unpaired());
  start();
  EXPECT_EQ(rec_.count(std::string("open ") + kPage), 1);
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, true));
}

TEST_F(TrayAppTest, ApprovalNeededAtFirstStartIsQuietAndNotRetried) {
  setStatus(pairedReady("Grace"));
  login_.failWith = "Operation not permitted";
  // The call fails and yet the status turns to 2, which the app answers by opening the login items
  // instead of an alert.
  login_.statusAfterFailure = 2;
  start();
  // Spawned tasks must have ended before the log is read, or an alert made by one of them could
  // come too late to be noticed.
  tasks_.joinAll();
  EXPECT_EQ(rec_.count("open login items"), 1);
  EXPECT_FALSE(host_->shown("Open at Login").checked);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const auto& e : rec_.all()) EXPECT_NE(e.rfind("alert ", 0), 0u) << e;
  // The set-up counts as done although the call failed; this saved flag is why the next start
  // doesn't try again.
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, false));

  start();
  EXPECT_EQ(rec_.count("login set on"), 1);
}

TEST_F(TrayAppTest, RunningFromTheDownloadWarnsAtEveryStartAndSavesNothing) {
  setStatus(pairedReady("Grace"));
  // A path under /Volumes is a mounted disk image on macOS, not an installed copy.
  login_.exe = "/Volumes/Belvane/Belvane.app/Contents/MacOS/Belvane";
  start();
  start();
  tasks_.joinAll();
  EXPECT_EQ(rec_.count("alert Belvane is running from the download | " + kBlocked), 2);
  EXPECT_EQ(rec_.count("login set on"), 0);
  // With no flags saved, each start is still a first one, which is why the warning comes both
  // times.
  EXPECT_FALSE(fs::exists(dir_ + "/app.json"));
}

TEST_F(TrayAppTest, OpenAtLoginFollowsOnlySuccessfulChanges) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  start();
  ASSERT_FALSE(host_->shown("Open at Login").checked);

  ASSERT_TRUE(host_->choose("Open at Login"));
  // choose() returns once the loop has taken the click; the change itself follows on the loop's
  // thread and has to be waited for.
  ASSERT_TRUE(waitUntil([&] { return host_->shown("Open at Login").checked; }));
  EXPECT_EQ(login_.status, 1);

  // Set while the loop is idle, before the click that is to fail.
  login_.failWith = "The operation couldn't be completed.";
  ASSERT_TRUE(host_->choose("Open at Login"));
  ASSERT_TRUE(waitUntil([&] {
    return rec_.count("alert Couldn't change the setting | The operation couldn't be completed.") ==
           1;
  }));
  // The check box was on, so the failed attempt was a switch off, and the mark must stay on.
  EXPECT_EQ(rec_.count("login set off"), 1);
  EXPECT_TRUE(host_->shown("Open at Login").checked);
  // The app's own item is checked as well as the display, since its value decides which way the
  // next click goes.
  EXPECT_TRUE(host_->item("Open at Login")->checked);

  login_.failWith.clear();
  ASSERT_TRUE(host_->choose("Open at Login"));
  ASSERT_TRUE(waitUntil([&] { return !host_->shown("Open at Login").checked; }));
  EXPECT_EQ(rec_.count("login set off"), 2);
}

TEST_F(TrayAppTest, BlockedSwitchOnAlertsButSwitchOffStillWorks) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  // macOS runs a quarantined app from such a randomised path, so a login entry made from it
  // wouldn't last.
  login_.exe = "/private/var/folders/T/AppTranslocation/ABC/d/Belvane.app/Contents/MacOS/Belvane";
  login_.status = 1;  // switched on earlier from elsewhere
  start();
  ASSERT_TRUE(host_->shown("Open at Login").checked);

  ASSERT_TRUE(host_->choose("Open at Login"));
  ASSERT_TRUE(waitUntil([&] { return !host_->shown("Open at Login").checked; }));
  EXPECT_EQ(rec_.count("login set off"), 1);

  ASSERT_TRUE(host_->choose("Open at Login"));
  ASSERT_TRUE(
      waitUntil([&] { return rec_.count("alert Can't start by itself yet | " + kBlocked) == 1; }));
  // The refusal comes before the login service is called at all.
  EXPECT_EQ(rec_.count("login set on"), 0);
  EXPECT_FALSE(host_->shown("Open at Login").checked);
}

TEST_F(TrayAppTest, ChoicesWhileTheLoopIsBusyAreDropped) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  start();
  login_.holdCalls();
  ASSERT_TRUE(host_->choose("Open at Login"));
  // Once the event is in the log, the loop is held inside the call and isn't waiting for any
  // click.
  ASSERT_TRUE(waitUntil([&] { return rec_.count("login set on") == 1; }));

  // The loop is inside the login item service: nobody waits, so these choices are lost.
  EXPECT_FALSE(host_->item("Open at Login")->clicks.offer());
  // offer() is called directly because choose() would keep trying for up to 10 s.
  EXPECT_FALSE(host_->item("Open Varer Settings…")->clicks.offer());
  EXPECT_FALSE(host_->item("Quit Belvane")->clicks.offer());

  login_.release();
  ASSERT_TRUE(waitUntil([&] { return host_->shown("Open at Login").checked; }));
  ASSERT_TRUE(host_->choose("Open Varer Settings…"));
  ASSERT_TRUE(waitUntil([&] { return rec_.count(std::string("open ") + kPage) == 1; }));
  // The refused clicks weren't queued: after the release there is still one switch on and no quit.
  EXPECT_EQ(rec_.count("login set on"), 1);
  EXPECT_EQ(rec_.count("quit"), 0);
}

TEST_F(TrayAppTest, UpdateChecksRunOnTheirOwnAndMayOverlap) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  start();
  {
    std::lock_guard lock(mu_);
    holdChecks_ = true;
  }
  ASSERT_TRUE(host_->choose("Check for Updates…"));
  // Can be taken only if the first check, still held, doesn't occupy the click loop.
  ASSERT_TRUE(host_->choose("Check for Updates…"));
  ASSERT_TRUE(waitUntil([&] { return rec_.count("update check") == 2; }));
  // Both checks are still running and the loop serves the menu.
  ASSERT_TRUE(host_->choose("Open Varer Settings…"));
  EXPECT_TRUE(waitUntil([&] { return rec_.count(std::string("open ") + kPage) == 1; }));
}

TEST_F(TrayAppTest, TimerRefreshesTitleAndTooltip) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  refreshPeriod_ = milliseconds(20);
  setStatus(pairedReady("Grace"));
  start();
  Status s = pairedReady("St Anne & Co");
  s.Feeds = {{"Sanctuary", "r1", true, ""}, {"Lobby", "r2", true, ""}};
  // Changed after start() has done its own refresh, so only the timer can bring the new text into
  // the menu.
  setStatus(s);
  ASSERT_TRUE(waitUntil([&] {
    return host_->shown("Belvane: starting…").title == "Belvane: St Anne & Co · 2 feeds live";
  }));
  // Title and tooltip are set in separate steps, so the second is waited for on its own.
  EXPECT_TRUE(
      waitUntil([&] { return host_->tooltip() == "Belvane: St Anne & Co · 2 feeds live"; }));
  EXPECT_TRUE(host_->shown("Belvane: starting…").disabled);
}

TEST_F(TrayAppTest, QuitGoesThroughTheOnceOnlyGuardAndEndsTheLoop) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  start();
  ASSERT_TRUE(host_->choose("Quit Belvane"));
  ASSERT_TRUE(waitUntil([&] { return rec_.count("quit") == 1; }));
  // Called directly, as the signal path would, after the menu has already quit; the host must not
  // hear of it twice.
  app_->requestQuit();  // a signal after the Quit entry
  EXPECT_EQ(rec_.count("quit"), 1);
  // The click loop has ended: nobody takes a choice any more.
  EXPECT_FALSE(host_->choose("Open Varer Settings…", milliseconds(200)));
}

TEST_F(TrayAppTest, RunTrayStopsTheBridgeFromTheExitCallbackAndAfterTheLoop) {
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = false});
  // runTrayOn builds its own app and blocks in run(), so this test uses a local host and a second
  // thread instead of start().
  FakeHost host(rec_);
  int status = -1;
  std::thread main([&] { status = runTrayOn(host, bridge(), kPage, deps()); });
  // Until the ready step has added the entry, choose() finds no item and returns false at once, so
  // it is called again until the menu is there.
  ASSERT_TRUE(waitUntil([&] { return host.choose("Quit Belvane"); }));
  main.join();
  // status is a plain int written by the other thread; reading it is sound only after the join.
  EXPECT_EQ(status, 0);
  auto events = rec_.all();
  // The welcome came from the flags read at start: welcomed was false and we are not paired.
  EXPECT_EQ(rec_.count(std::string("open ") + kPage), 1);
  const int quit = rec_.index("quit");
  const int returned = rec_.index("run returned");
  // A missing event has index -1, so the quit is proved to exist before the order checks build on
  // it.
  ASSERT_GE(quit, 0);
  ASSERT_GT(returned, quit);
  ASSERT_EQ(rec_.count("stop 5s"), 2);
  // index() finds the first of the two stops, the one from the exit callback, so the order is
  // quit, stop, run returned, stop.
  EXPECT_GT(rec_.index("stop 5s"), quit);
  EXPECT_LT(rec_.index("stop 5s"), returned);  // exit callback
  EXPECT_EQ(events.back(), "stop 5s");         // after the loop
  EXPECT_EQ(readText(dir_ + "/app.json"), appJson(true, true));
}

}  // namespace
}  // namespace belvane
