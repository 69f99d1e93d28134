// The built program, run the way a user runs it: its command line, its files, its log lines, its
// exit statuses and its answer on the settings address.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app/running.h"
#include "core/fd.h"
#include "core/http.h"
#include "core/json.h"
#include "core/process.h"
#include "support/env.h"
#include "support/files.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using testsupport::EnvGuard;
using testsupport::readText;

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a directory
// with mode 040700 gives 0700. When stat fails, the test is marked as failed and the zeroed struct
// gives 0.
mode_t permBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Binds to port 0 on the loopback address, so that the system picks an unused port, and reads the
// choice back with getsockname. The socket closes on return, so nothing reserves the port: use it
// soon.
int freePort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa". Counting "\n" gives the number of finished log lines.
int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One run of the program with its standard error collected.
class Program {
 public:
  // Starts the program at once. A constructor cannot use the ASSERT macros, so a failed start is
  // recorded as a test failure and leaves proc_ null; log() then gives an empty text and finish()
  // gives no status.
  explicit Program(std::vector<std::string> args) {
    Invocation inv;
    inv.argv = {BELVANE_PROGRAM};
    inv.argv.insert(inv.argv.end(), args.begin(), args.end());
    inv.stdoutMode = StdoutMode::Null;
    inv.stderrMode = StderrMode::Capture;
    auto started = Process::start(scope_, std::move(inv));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    proc_ = std::move(started).value();
  }
  // Ends a program that is still running when a failed ASSERT leaves the test early.
  ~Program() { scope_.cancel(); }

  bool started() const { return proc_ != nullptr; }
  std::string log() const { return proc_ ? proc_->stderrText() : ""; }

  // Waits until the log holds `text`; false when the program ended or `limit` passed first.
  bool waitForLog(const std::string& text, Clock::duration limit = seconds(20)) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      // The log is searched before ended_ is looked at, so text written by a program that has
      // already been finished is still found.
      if (log().find(text) != std::string::npos) return true;
      // finish() is what sets this flag. After it the log grows no further and one look is enough;
      // before it the loop keeps looking until the limit.
      if (ended_) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  // Needs a program that started and has not been through finish(): proc_ is used unchecked, and
  // once the process has been waited for, its number may belong to another one.
  void signal(int sig) { ::kill(proc_->pid(), sig); }

  // The exit status, or none when it did not end within `limit` (it is then killed).
  std::optional<ExitStatus> finish(Clock::duration limit = seconds(20)) {
    if (!proc_) return std::nullopt;
    Completion ended;
    // wait() below has no time limit of its own, so this thread supplies one: if the program has
    // not ended within the limit, cancelling the scope kills it and wait() returns.
    std::thread watchdog([&] {
      if (!ended.waitFor(limit)) scope_.cancel();
    });
    ExitStatus status = proc_->wait();
    // A cancelled scope is the mark of a program that the watchdog had to kill; its exit status
    // then says nothing about the program and is not returned.
    bool inTime = !scope_.cancelled();
    // Has to come before the join: it wakes the watchdog, which would otherwise sleep out the rest
    // of the limit and then cancel the scope.
    ended.close();
    watchdog.join();
    ended_ = true;
    if (!inTime) return std::nullopt;
    return status;
  }

 private:
  // A child scope for each Program, so that cancelling one run leaves a second one in the same
  // test alone.
  Scope scope_ = Scope::background().child();
  std::unique_ptr<Process> proc_;
  bool ended_ = false;
};

// Gives each test a temporary directory with a home folder inside it, so that the program's
// default settings path leads there and not to the real user's settings.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    fs::create_directories(tmp_ + "/home");
    home_.emplace("HOME", tmp_ + "/home");
    // Removed from the environment, because the help test expects the default folder under the
    // home directory's .config.
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
  }

  std::string listenAddress() { return "127.0.0.1:" + std::to_string(freePort()); }

  testsupport::TempDir dir_{"belvane-app"};
  // Declared after dir_ because it is initialised from it. The environment guards come later
  // still, so they are destroyed before the directory is.
  const std::string tmp_ = dir_.path();
  std::optional<EnvGuard> home_;
  std::optional<EnvGuard> xdg_;
};

TEST_F(AppTest, HelpListsTheThreeFlagsAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    Program p({flag});
    auto status = p.finish();
    ASSERT_TRUE(status.has_value()) << flag;
    EXPECT_TRUE(status->exited && status->code == 0) << flag << ": " << status->describe();
    std::string log = p.log();
    EXPECT_THAT(log, HasSubstr("-data"));
    EXPECT_THAT(log, HasSubstr("where Belvane keeps its settings"));
    EXPECT_THAT(log, HasSubstr(tmp_ + "/home/.config/Quoril Varer"));
    EXPECT_THAT(log, HasSubstr("-listen"));
    EXPECT_THAT(log, HasSubstr("the settings page (this computer only)"));
    EXPECT_THAT(log, HasSubstr("127.0.0.1:4457"));
    EXPECT_THAT(log, HasSubstr("-no-tray"));
    EXPECT_THAT(log, HasSubstr("run without the menu bar / system tray icon (for testing)"));
    // The flags have to be listed in this order: -data, -listen, -no-tray.
    EXPECT_LT(log.find("-data"), log.find("-listen"));
    EXPECT_LT(log.find("-listen"), log.find("-no-tray"));
  }
  // Asking for help must not create the settings folder that the help text names.
  EXPECT_FALSE(fs::exists(tmp_ + "/home/.config/Quoril Varer"));
}

TEST_F(AppTest, MalformedCommandLineExitsTwoWithTheUsage) {
  // One case for each kind of mistake: an unknown option, a missing value and a value that is not
  // a boolean. The good -no-tray before -listen shows that the fault is found beyond the first
  // argument.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-bogus"}, "There is no option -bogus.\n"},
      {{"-no-tray", "-listen"}, "The option -listen needs a value.\n"},
      {{"-no-tray=maybe"}, "The option -no-tray takes true or false, not \"maybe\".\n"},
  };
  for (const auto& [args, line] : cases) {
    Program p(args);
    auto status = p.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 2) << args[0] << ": " << status->describe();
    const std::string log = p.log();
    EXPECT_THAT(log, HasSubstr(line)) << args[0];
    EXPECT_THAT(log, HasSubstr("where Belvane keeps its settings")) << args[0];
    // The reason comes first and the usage after it.
    EXPECT_LT(log.find(line), log.find("where Belvane keeps its settings")) << args[0];
  }
}

// One long scenario whose steps build on each other: the first program has to stay up while its
// files, its status document and a second copy are checked. The data path has a missing parent and
// a space in its name.
TEST_F(AppTest, HeadlessLifeCycleAsANewUserSeesIt) {
  const std::string dir = tmp_ + "/new/Belvane data";
  const std::string listen = listenAddress();
  Program first({"-no-tray", "-data", dir, "-listen", listen});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.waitForLog("settings at http://")) << first.log();

  // The start line, in the logger's format.
  std::regex line(
      "(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Belvane 1\\.0\\.1: "
      "settings at http://" +
      std::regex_replace(listen, std::regex("\\."), "\\.") + "\n");
  // Searched for, not matched whole, since other log lines may surround it. The dots of the
  // address are escaped in the pattern, as in 127\.0\.0\.1, so that they match dots alone.
  EXPECT_TRUE(std::regex_search(first.log(), line)) << first.log();

  // Its settings, created on first start.
  EXPECT_EQ(permBits(dir), 0700u);
  // Owner access only, because this file holds apiKey and apiSecret.
  EXPECT_EQ(permBits(dir + "/comms.json"), 0600u);
  auto cfg = readFirstJson(readText(dir + "/comms.json"));
  ASSERT_TRUE(cfg.ok());
  std::vector<std::string> keys;
  for (auto it = cfg->begin(); it != cfg->end(); ++it) keys.push_back(it.key());
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"quoril", "apiKey", "apiSecret"}));
  EXPECT_EQ((*cfg)["quoril"], "https://quoril.example");

  // The status document on the settings address.
  HttpRequest request;
  request.url = "http://" + listen + "/status.json";
  HttpOptions options;
  options.timeout = seconds(5);
  auto answer = httpDo(Scope::background(), request, options);
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  auto status = readFirstJson(answer->body);
  ASSERT_TRUE(status.ok()) << answer->body;
  EXPECT_EQ((*status)["version"], "1.0.1");
  EXPECT_EQ((*status)["paired"], false);
  EXPECT_TRUE(runningAt(listen));

  // A second copy on the same address fills in its own settings, says so once and ends with 0.
  const std::string dir2 = tmp_ + "/second";
  fs::create_directories(dir2);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // second copy starts. It has a key but no secret, which makes the credentials incomplete.
  std::ofstream(dir2 + "/comms.json") << R"({"quoril":"https://q.test","apiKey":"QRLonlykey"})";
  Program second({"-no-tray", "-data", dir2, "-listen", listen});
  auto secondStatus = second.finish();
  ASSERT_TRUE(secondStatus.has_value());
  EXPECT_TRUE(secondStatus->exited && secondStatus->code == 0) << secondStatus->describe();
  EXPECT_EQ(countOf(second.log(), "another comms bridge is already running ("), 1) << second.log();
  // One line break in the whole log means that the notice is the second copy's single line.
  EXPECT_EQ(countOf(second.log(), "\n"), 1) << second.log();
  auto cfg2 = readFirstJson(readText(dir2 + "/comms.json"));
  ASSERT_TRUE(cfg2.ok());
  EXPECT_EQ((*cfg2)["quoril"], "https://q.test");
  // A key without its secret is not kept: both are made anew, while the address that was already
  // in the file stays.
  EXPECT_NE((*cfg2)["apiKey"], "QRLonlykey");
  EXPECT_EQ((*cfg2)["apiSecret"].get<std::string>().size(), 43u);

  // The first goes on undisturbed and ends on SIGTERM with status 0.
  EXPECT_TRUE(runningAt(listen));
  first.signal(SIGTERM);
  auto firstStatus = first.finish(seconds(7));
  ASSERT_TRUE(firstStatus.has_value()) << "did not end within 7 s\n" << first.log();
  EXPECT_TRUE(firstStatus->exited && firstStatus->code == 0) << firstStatus->describe();
  EXPECT_EQ(countOf(first.log(), "took too long"), 0) << first.log();
  // Once the program has ended, nothing may answer on its address.
  EXPECT_FALSE(runningAt(listen));
}

// The first signal starts the stop and the others arrive right behind it. One that was not
// absorbed would kill the process, and status->exited would then be false.
TEST_F(AppTest, SignalsDuringTheStopAreAbsorbed) {
  const std::string listen = listenAddress();
  Program p({"-no-tray", "-data", tmp_ + "/d", "-listen", listen});
  ASSERT_TRUE(p.waitForLog("settings at http://")) << p.log();
  p.signal(SIGINT);
  p.signal(SIGTERM);
  p.signal(SIGINT);
  auto status = p.finish(seconds(7));
  ASSERT_TRUE(status.has_value()) << p.log();
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe();
}

TEST_F(AppTest, PortZeroShowsThePortTheSystemChose) {
  Program p({"-no-tray", "-data", tmp_ + "/d", "-listen", "127.0.0.1:0"});
  ASSERT_TRUE(p.waitForLog("settings at http://127.0.0.1:")) << p.log();
  // The match keeps pointers into the searched text, so the log is copied to a variable that
  // outlives it.
  std::smatch m;
  std::string log = p.log();
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("settings at http://127\\.0\\.0\\.1:([0-9]+)\n")))
      << log;
  // A 0 here would mean that the program repeated its argument instead of asking for the port it
  // was given.
  EXPECT_NE(m[1].str(), "0");
  EXPECT_TRUE(runningAt("127.0.0.1:" + m[1].str()));
  p.signal(SIGTERM);
  auto status = p.finish(seconds(7));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0);
}

TEST_F(AppTest, HeadlessAddressThatCannotBeClaimedEndsWithZero) {
  // One address has no port and the other has a port above 65535, so neither can be bound. Without
  // the tray this ends like a second copy does: the same notice and status 0.
  for (const char* listen : {"not-an-address", "127.0.0.1:99999"}) {
    Program p({"-no-tray", "-data", tmp_ + "/d", "-listen", listen});
    auto status = p.finish();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited && status->code == 0) << listen << ": " << status->describe();
    EXPECT_EQ(countOf(p.log(), "another comms bridge is already running ("), 1) << p.log();
    EXPECT_TRUE(fs::exists(tmp_ + "/d/comms.json"));  // the settings come first
  }
}

TEST_F(AppTest, SettingsThatCannotBeKeptEndWithOne) {
  // A plain file stands where a parent directory is needed, so creating the folder fails whatever
  // the user's permissions are. The error names that file, not the full path asked for.
  std::ofstream(tmp_ + "/plain") << "x";
  Program p({"-no-tray", "-data", tmp_ + "/plain/dir", "-listen", listenAddress()});
  auto status = p.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
  EXPECT_THAT(p.log(), HasSubstr("mkdir " + tmp_ + "/plain: not a directory\n"));
}

// Menu-bar mode's start-up checks, with recording stand-ins for the dialog program and the
// browser opener first on the search path.
class MenuBarStartTest : public AppTest {
 protected:
  MenuBarStartTest() {
    fs::create_directories(tmp_ + "/bin");
    for (const char* tool : {"zenity", "xdg-open"}) {
      std::string path = tmp_ + "/bin/" + tool;
      std::ofstream(path) << "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" << tmp_ << "/" << tool
                          << ".calls'\nprintf '\\n' >> '" << tmp_ << "/" << tool << ".calls'\n";
      ::chmod(path.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", tmp_ + "/bin:" + (old ? old : "/usr/bin:/bin"));
  }

  // Each call's arguments.
  std::vector<std::vector<std::string>> calls(const std::string& tool) {
    std::vector<std::vector<std::string>> out;
    std::string text = readText(tmp_ + "/" + tool + ".calls");
    std::vector<std::string> args;
    std::string cur;
    for (char c : text) {
      if (c == '\0') {
        args.push_back(cur);
        cur.clear();
      } else if (c == '\n' && cur.empty()) {
        out.push_back(args);
        args.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }

  // The opener runs detached: give it a moment to record.
  std::vector<std::vector<std::string>> waitForCalls(const std::string& tool) {
    // At most 250 rounds of 20 ms, about 5 seconds. It stops at the first recorded call; with none
    // it returns an empty list, and the caller's comparison fails.
    for (int i = 0; i < 250 && calls(tool).empty(); ++i)
      std::this_thread::sleep_for(milliseconds(20));
    return calls(tool);
  }

  std::optional<EnvGuard> path_;
};

TEST_F(MenuBarStartTest, SecondCopyShowsTheNoticeOpensThePageAndEndsWithZero) {
  const std::string listen = listenAddress();
  Program first({"-no-tray", "-data", tmp_ + "/d1", "-listen", listen});
  ASSERT_TRUE(first.waitForLog("settings at http://")) << first.log();

  // Without -no-tray this copy runs in menu-bar mode, so it reports through the dialog and the
  // browser.
  Program second({"-data", tmp_ + "/d2", "-listen", listen});
  auto status = second.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 0) << status->describe() << second.log();
  // Read without waiting, unlike the browser call below: the dialog has to be recorded by the time
  // the program has ended.
  EXPECT_EQ(calls("zenity"),
            (std::vector<std::vector<std::string>>{
                {"--info", "--no-markup", "--title", "Belvane is already running", "--text",
                 "Look for its icon in the menu bar (top right of the screen). Its settings open "
                 "in your web browser now."}}));
  EXPECT_EQ(waitForCalls("xdg-open"),
            (std::vector<std::vector<std::string>>{{"http://" + listen + "/"}}));
  EXPECT_TRUE(fs::exists(tmp_ + "/d2/comms.json"));

  EXPECT_TRUE(runningAt(listen));
  first.signal(SIGTERM);
  auto firstStatus = first.finish(seconds(7));
  ASSERT_TRUE(firstStatus.has_value());
  EXPECT_TRUE(firstStatus->exited && firstStatus->code == 0);
}

TEST_F(MenuBarStartTest, AddressHeldByAnotherProgramEndsWithOne) {
  // A listener that is not this program: it accepts and never answers.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The system completes connections to a listening socket by itself, so a probe connects but gets
  // no reply. The holder stays open to the end of the test, which keeps the port taken.
  ASSERT_EQ(::listen(holder.get(), 8), 0);
  socklen_t len = sizeof sa;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Program p({"-data", tmp_ + "/d", "-listen", listen});
  auto status = p.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
  EXPECT_EQ(calls("zenity"),
            (std::vector<std::vector<std::string>>{
                {"--info", "--no-markup", "--title", "Belvane couldn't start", "--text",
                 "Another program on this computer is using port 4457. Restart the computer and "
                 "try again."}}));
  // The page at this address would be the other program's, so the browser must stay closed.
  EXPECT_TRUE(calls("xdg-open").empty());
}

TEST_F(MenuBarStartTest, SettingsThatCannotBeKeptAreShownThenLogged) {
  std::ofstream(tmp_ + "/plain") << "x";
  const std::string dir = tmp_ + "/plain/dir";
  Program p({"-data", dir, "-listen", listenAddress()});
  auto status = p.finish();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
  // The same system text has to appear in the dialog, after the folder's name, and in the log.
  const std::string err = "mkdir " + tmp_ + "/plain: not a directory";
  EXPECT_EQ(calls("zenity"),
            (std::vector<std::vector<std::string>>{
                {"--info", "--no-markup", "--title", "Belvane couldn't start", "--text",
                 "It couldn't keep its settings in " + dir + ": " + err}}));
  EXPECT_THAT(p.log(), HasSubstr(" " + err + "\n"));
}

}  // namespace
}  // namespace belvane
