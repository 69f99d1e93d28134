/*
 * Exercises the Linux desktop integration through real files, environment variables and child
 * processes. The dialog and URL tests narrow PATH to a temporary folder, put shell scripts there
 * under the names of the desktop's programs, and read back what the scripts recorded. The
 * configuration and autostart tests redirect XDG_CONFIG_HOME, so the login entry lands in a
 * temporary folder. Environment and log sink belong to the whole process, so these tests must not
 * run side by side in threads.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "platform/platform.h"
#include "platform/portable.h"
#include "support/env.h"
#include "support/files.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testsupport::EnvGuard;
using testsupport::readText;
using testsupport::TempDir;

// The stream is a temporary, closed at the end of its statement, so the script is fully written
// before it is made executable and run. A failing ASSERT leaves just this helper, not the test
// that called it.
void writeScript(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// NUL-separated arguments as a recording stand-in wrote them.
std::vector<std::string> splitRecord(const std::string& text) {
  // Each NUL ends one argument, so empty arguments survive: "a", NUL, NUL gives "a" and "". Bytes
  // after the last NUL are not returned.
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

// Sets an environment variable for one test and puts the old value back.
bool waitForFile(const std::string& path, std::chrono::seconds limit) {
  // The steady clock keeps the limit independent of changes to the system time. Existence is
  // tested before the deadline, so a file already there succeeds even with a limit of zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One pass matters for a backslash followed by a quote: each gets its own backslash, giving three
// backslashes and a quote. Escaping quotes first and backslashes second would double the added one
// too, and four backslashes would leave the quote free to end the string.
TEST(AppleScriptAlert, EscapesOnlyBackslashesAndQuotesInOnePass) {
  struct Case {
    std::string title, message, want;
  };
  const std::vector<Case> cases = {
      {"Belvane", "Hello", R"(display alert "Belvane" message "Hello" as informational)"},
      {"Belvane couldn't start", R"(Can't find "ffmpeg".)",
       R"(display alert "Belvane couldn't start" message "Can't find \"ffmpeg\"." as informational)"},
      {R"(C:\dir)", R"(a\b)", R"(display alert "C:\\dir" message "a\\b" as informational)"},
      {"t", R"(\")", R"(display alert "t" message "\\\"" as informational)"},
      {"t", "line one\nline two\t<&>",
       "display alert \"t\" message \"line one\nline two\t<&>\" "
       "as informational"},
  };
  for (const auto& c : cases) EXPECT_EQ(appleScriptAlert(c.title, c.message), c.want);
}

class DesktopTest : public ::testing::Test {
 protected:
  TempDir t_;
  // Declared after t_ because it uses it, and so destroyed first, which puts PATH back before the
  // folder object goes. With PATH this narrow, the scripts must call sleep, mv and touch by full
  // path.
  EnvGuard path_{"PATH", t_ / "bin"};
};

TEST_F(DesktopTest, AlertHandsTheTextsToZenityUnchangedAndWaits) {
  // The stand-in records its arguments only after a pause: alert must wait for it to end.
  writeScript(t_ / "bin/zenity", "/bin/sleep 0.3\nprintf '%s\\0' \"$@\" > '" + t_ / "record.tmp" +
                                     "'\n/bin/mv '" + t_ / "record.tmp" + "' '" + t_ / "record" +
                                     "'\n");
  const std::string title = "Belvane couldn't start";
  // Quotes, a backslash, tags and a line break are what a shell or a markup parser would alter;
  // --no-markup is what keeps the tags literal in the dialog.
  const std::string message = "It couldn't keep \"its\" settings in C:\\x: <b>no</b>\nsecond line";
  alert(title, message);
  ASSERT_TRUE(fs::exists(t_ / "record")) << "alert returned before the dialog program ended";
  EXPECT_THAT(splitRecord(readText(t_ / "record")),
              ElementsAre("--info", "--no-markup", "--title", title, "--text", message));
}

TEST_F(DesktopTest, AlertIgnoresAFailingDialogProgram) {
  // The program was found and ran, so its exit status alone must not trigger the log line used
  // when there is no dialog program.
  writeScript(t_ / "bin/zenity", "exit 5\n");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  alert("Title", "Message");
  setLogSink(nullptr);
  EXPECT_TRUE(lines.empty());
}

TEST_F(DesktopTest, AlertWithoutADialogProgramLogsOneLine) {
  // An empty folder on PATH means no dialog program can be found.
  fs::create_directories(t_ / "bin");
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  alert("Belvane is already running", "Look for its icon.");
  // The sink refers to the local `lines`, so it is removed before an ASSERT can leave the test.
  setLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Belvane is already running: Look for its icon."), std::string::npos)
      << lines[0];
}

TEST_F(DesktopTest, OpenURLReturnsWhileTheOpenerStillRuns) {
  // The stand-in records its arguments, then waits for the test's go-ahead before it ends.
  writeScript(t_ / "bin/xdg-open",
              "printf '%s\\0' \"$@\" > '" + t_ / "args.tmp" + "'\n/bin/mv '" + t_ / "args.tmp" +
                  "' '" + t_ / "args" + "'\n" + "i=0\nwhile [ ! -e '" + t_ / "release" +
                  "' ] && [ $i -lt 300 ]; do /bin/sleep 0.05; i=$((i+1)); done\n" +
                  "/usr/bin/touch '" + t_ / "ended" + "'\n");
  // The script polls at most 300 times, 0.05 seconds apart, so it ends by itself after about 15
  // seconds even if the test stops early.
  openURL("http://127.0.0.1:4457/");
  EXPECT_FALSE(fs::exists(t_ / "ended"));
  // The script renames its finished record into place, so once `args` exists it is complete.
  ASSERT_TRUE(waitForFile(t_ / "args", std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(t_ / "ended"));
  EXPECT_THAT(splitRecord(readText(t_ / "args")), ElementsAre("http://127.0.0.1:4457/"));
  std::ofstream(t_ / "release") << "";
  // Reaching `ended` shows that the opener lived on after openURL returned and was not killed.
  EXPECT_TRUE(waitForFile(t_ / "ended", std::chrono::seconds(10)));
}

// XDG_CONFIG_HOME counts only as an absolute path; empty or relative values act as if it were
// unset. The fallback is .config under HOME, and with HOME unset or empty the answer is an empty
// string.
TEST(UserConfigDir, FollowsXdgThenHome) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config"},
      {"", "/home/u", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.config"},
      {"relative/config", "/home/u", "/home/u/.config"},
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "", ""},
      {"/x/config", std::nullopt, "/x/config"},
  };
  for (const auto& c : cases) {
    EnvGuard xdg("XDG_CONFIG_HOME", c.xdg);
    EnvGuard home("HOME", c.home);
    EXPECT_EQ(userConfigDir(), c.want)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(AutostartEntry, QuotesTheExecutablePath) {
  struct Case {
    std::string exe, exec;
  };
  // Characters are escaped twice, once for the quoted argument and once for the desktop file's
  // string value: '$' ends up behind two backslashes, and a single backslash becomes four. A
  // percent sign is doubled because a lone one starts a field code.
  const std::vector<Case> cases = {
      {"/usr/bin/belvane", "Exec=\"/usr/bin/belvane\"\n"},
      {"/home/u/Quoril Varer/belvane", "Exec=\"/home/u/Quoril Varer/belvane\"\n"},
      {"/a/$b\"c`d", R"(Exec="/a/\\$b\\"c\\`d")"
                     "\n"},
      {R"(/a\b)", R"(Exec="/a\\\\b")"
                  "\n"},
      {"/a/100%", "Exec=\"/a/100%%\"\n"},
  };
  for (const auto& c : cases) {
    std::string entry = autostartEntry(c.exe);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u) << entry;
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos) << entry;
    // The leading line break makes sure Exec starts a line of its own.
    EXPECT_NE(entry.find("\n" + c.exec), std::string::npos) << entry;
  }
  // A line break in the path would end the Exec line early, so no entry is produced at all.
  EXPECT_EQ(autostartEntry("/a/b\nc"), "");
  EXPECT_EQ(autostartEntry(""), "");
}

TEST(LoginItem, AutostartEntryComesAndGoes) {
  TempDir t;
  EnvGuard xdg("XDG_CONFIG_HOME", t / "config");
  const std::string entry = t / "config/autostart/belvane.desktop";
  EXPECT_EQ(loginItemStatus(), 0);
  ASSERT_TRUE(loginItemSet(false).ok());  // removing what is not there is fine

  auto on = loginItemSet(true);
  ASSERT_TRUE(on.ok()) << on.error().message();
  EXPECT_EQ(loginItemStatus(), 1);
  EXPECT_EQ(readText(entry), autostartEntry(exePath()));

  ASSERT_TRUE(loginItemSet(false).ok());
  EXPECT_EQ(loginItemStatus(), 0);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(LoginItem, FailsWhenTheEntryCannotBeWritten) {
  TempDir t;
  std::ofstream(t / "file") << "x";
  // The configuration home is a regular file, so no folder can be made beneath it, whatever rights
  // the test runs with.
  EnvGuard xdg("XDG_CONFIG_HOME", t / "file");
  auto on = loginItemSet(true);
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().message().find(t / "file/autostart"), std::string::npos)
      << on.error().message();
  EXPECT_EQ(loginItemStatus(), 0);
}

}  // namespace
}  // namespace belvane
