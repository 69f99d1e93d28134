// appMain's hand-over to the menu-bar app, with a stand-in for the tray.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;

struct TraySeen {
  int calls = 0;
  std::string dir;
  std::string pageURL;
  bool answered = false;
  bool stopped = false;
};
TraySeen seen;

int fakeTray(running& r, const std::string& pageURL) {
  seen.calls++;
  seen.dir = r.dir;
  seen.pageURL = pageURL;
  seen.answered = runningAt(r.listener->LocalAddress());
  r.Stop(std::chrono::seconds(5));
  seen.stopped = r.done.closed();
  return 0;
}

TEST(AppMain, MenuBarModeHandsTheRunningBridgeToTheTray) {
  std::string tmpl = (fs::temp_directory_path() / "belvane-main-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl + "/data";

  std::vector<std::string> args = {"belvane", "-data", dir, "-listen", "127.0.0.1:0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  int status = appMain(static_cast<int>(argv.size()), argv.data(), fakeTray);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.dir, dir);
  // The page URL keeps the -listen text, even when the system picks the port.
  EXPECT_EQ(seen.pageURL, "http://127.0.0.1:0/");
  EXPECT_TRUE(seen.answered);
  EXPECT_TRUE(seen.stopped);
  EXPECT_TRUE(fs::exists(dir + "/comms.json"));
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace belvane
