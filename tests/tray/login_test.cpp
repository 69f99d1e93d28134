#include "tray/login.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belvane {
namespace {

// The login item service as a small state machine that records what it was asked.
struct FakeService {
  int status = 0;
  int statusAfterSet = -1;  // the status the service reports after a set; -1: follows the switch
  std::string failWith;     // non-empty: the set fails with this text
  std::vector<std::string> calls;

  LoginSystem system(std::string exe = "/Applications/Belvane.app/Contents/MacOS/Belvane") {
    return LoginSystem{
        .set = [this](bool on) -> Result<void> {
          calls.push_back(on ? "set(on)" : "set(off)");
          if (statusAfterSet >= 0) status = statusAfterSet;
          if (!failWith.empty()) return Error(failWith);
          if (statusAfterSet < 0) status = on ? 1 : 0;
          return {};
        },
        .status =
            [this] {
              calls.push_back("status");
              return status;
            },
        .openLoginItems = [this] { calls.push_back("openLoginItems"); },
        .exePath = [exe] { return exe; },
    };
  }
};

using Calls = std::vector<std::string>;

TEST(SetAutostart, CallsTheServiceOnlyWhenTheStateMustChange) {
  struct Case {
    int status;
    bool on;
    Calls calls;
  };
  const Case cases[] = {
      {1, true, {"status"}},               // already on
      {0, false, {"status"}},              // not registered
      {3, false, {"status"}},              // not found
      {7, false, {"status"}},              // unknown values count as off
      {0, true, {"status", "set(on)"}},    //
      {3, true, {"status", "set(on)"}},    //
      {2, true, {"status", "set(on)"}},    // waiting for approval: registering again
      {1, false, {"status", "set(off)"}},  //
      {2, false, {"status", "set(off)"}},  // approval pending still unregisters
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.status = c.status;
    auto r = setAutostart(c.on, svc.system());
    EXPECT_TRUE(r.ok()) << "status " << c.status << " on " << c.on;
    EXPECT_EQ(svc.calls, c.calls) << "status " << c.status << " on " << c.on;
  }
}

TEST(SetAutostart, ApprovalNeededOpensLoginItemsAndFailsWithTheApprovalMessage) {
  FakeService svc;
  svc.statusAfterSet = 2;
  svc.failWith = "Operation not permitted";
  auto r = setAutostart(true, svc.system());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "Turn on \"Belvane\" in System Settings > General > Login Items (just opened for you).");
  EXPECT_EQ(svc.calls, (Calls{"status", "set(on)", "status", "openLoginItems"}));
}

TEST(SetAutostart, OtherFailuresCarryTheServiceText) {
  // Switching on, the status after the failure is not "approval needed".
  FakeService on;
  on.failWith = "The operation couldn't be completed.";
  auto r = setAutostart(true, on.system());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "The operation couldn't be completed.");
  EXPECT_EQ(on.calls, (Calls{"status", "set(on)", "status"}));

  // Switching off never opens System Settings, whatever the status says afterwards.
  FakeService off;
  off.status = 2;
  off.statusAfterSet = 2;
  off.failWith = "unknown error";
  auto r2 = setAutostart(false, off.system());
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().message(), "unknown error");
  EXPECT_EQ(off.calls, (Calls{"status", "set(off)"}));
}

TEST(AutostartBlocked, VolumesAtTheStartAndTranslocationAnywhere) {
  const std::string blocked =
      "Drag \"Belvane\" into your Applications folder, then open it from there. It works for now, "
      "but it can only start by itself when you log in once it's in Applications.";
  struct Case {
    const char* exe;
    bool isBlocked;
  };
  const Case cases[] = {
      {"/Volumes/Belvane/Belvane.app/Contents/MacOS/Belvane", true},
      {"/Volumes/", true},
      {"/private/var/folders/xy/T/AppTranslocation/1234/d/Belvane.app/Contents/MacOS/Belvane",
       true},
      {"/Users/ann/Volumes/Belvane.app/Contents/MacOS/Belvane", false},  // not at the start
      {"/Volumes", false},
      {"/volumes/Belvane.app/Contents/MacOS/Belvane", false},  // letter case counts
      {"/Users/ann/AppTranslocation.app/Contents/MacOS/Belvane", false},
      {"/Applications/Belvane.app/Contents/MacOS/Belvane", false},
      {"", false},  // not found: nothing blocks
  };
  for (const auto& c : cases) {
    FakeService svc;
    EXPECT_EQ(autostartBlocked(svc.system(c.exe)), c.isBlocked ? blocked : "") << c.exe;
  }
}

}  // namespace
}  // namespace belvane
