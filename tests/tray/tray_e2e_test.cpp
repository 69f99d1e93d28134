// The real program in menu-bar mode on a virtual X display, as a new user meets it: a session
// bus with a StatusNotifier host (so Qt shows its tray icon and the menu can be read and chosen
// over D-Bus), stand-ins for xdg-open and zenity that record their calls, a network namespace
// of the test's own with a LAN address so the media server really runs.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "support/env.h"
#include "support/netns.h"
#include "tray_fakes.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using namespace belvane::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::EnvGuard;
using testsupport::NetNamespace;

// Has to agree with the -listen address in launch(), since the tests compare it with the argument
// that the xdg-open script records.
const char kPage[] = "http://127.0.0.1:4457/";

// A file that can't be opened reads as empty text. The polling checks rely on this: opened() and
// alerts() are empty until a script is first called, and a process that ends during a scan of
// /proc simply reads as nothing.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeScript(const std::string& path, const std::string& body) {
  // The temporary stream is closed at the end of this statement, so the script is complete, and no
  // longer open for writing, before anything runs it.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Processes whose command line holds every one of `words`.
std::vector<pid_t> pidsWith(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // In /proc only the directories with all-digit names are processes; this also keeps stoi below
    // from throwing on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The arguments in cmdline are separated by NUL bytes, not spaces, so each word must lie
    // within a single argument to be found.
    std::string cmd = readText(entry.path().string() + "/cmdline");
    // Kernel threads and zombies have an empty command line and never match, so a server that has
    // ended but isn't reaped yet doesn't count as running.
    bool all = !cmd.empty();
    for (const auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (all) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Whether our child `pid` has ended (a zombie until it is reaped).
bool exited(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold ')' or spaces, so the state letter
  // is looked for after the last one: "12 (a) b) Z 1" gives ") Z".
  auto close = stat.rfind(')');
  // No ')' at all means that the stat file couldn't be read, so the process is gone, which counts
  // as ended too.
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

// Lines from a pipe, each read with a time limit.
class LineReader {
 public:
  // The descriptor stays with the caller, who must keep it open while the reader is in use.
  explicit LineReader(int fd) : fd_(fd) {}
  // Gives the line without its newline, or nullopt at the time limit, at end of file or on a read
  // error. Bytes that came after the newline stay in buf_ for the next call, so a pipe that is
  // read more than once needs one reader kept for its whole life, as hostOut_ is.
  std::optional<std::string> next(Clock::duration limit = seconds(10)) {
    // One deadline covers the whole line, so output that trickles in doesn't extend the wait.
    auto until = Clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock is checked, so a line that has already arrived is
      // returned even when the time is up.
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Whole milliseconds are rounded down, so a remainder under 1 ms ends the wait instead of
      // spinning with a zero poll timeout.
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // Both a timeout and an interrupted poll go round again, where the remaining time is worked
      // out afresh and decides.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// A menu entry as the StatusNotifier host reads it.
struct Entry {
  int id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
  // -1 stands for an entry without a toggle state, which keeps plain entries apart from a check
  // box that is off (0) or on (1).
  int toggleState = -1;
};

// Gives each test its own directory, environment, network namespace and X display. A test then
// calls startBus() if it wants a system tray, and afterwards launch() or startProgram(), which
// also waits for the icon and the menu. The display, the bus, the host and the program are all
// started through ns_ and so share one network.
class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef BELVANE_HAVE_QT
    GTEST_SKIP() << "built without Qt: menu-bar mode runs as headless";
#endif
    std::string tmpl = (fs::temp_directory_path() / "belvane-traye2e-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    for (const char* d : {"home", "config", "bin", "runtime"})
      fs::create_directories(tmp_ + "/" + d);
    // The XDG runtime directory must be accessible to its owner only, hence 0700 whatever the
    // umask gave.
    fs::permissions(tmp_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    writeScript(tmp_ + "/bin/xdg-open",
                "{ printf 'call'; for a; do printf ' [%s]' \"$a\"; done; echo; } >> '" + tmp_ +
                    "/opened'\n");
    // Returns at once, as if the dialog had been closed straight away, so an alert never waits for
    // a user.
    writeScript(tmp_ + "/bin/zenity",
                "{ printf 'call'; for a; do printf ' [%s]' \"$a\"; done; echo; } >> '" + tmp_ +
                    "/alerts'\n");
    ASSERT_EQ(::access("/usr/bin/python3", X_OK), 0) << "python3 with dbus and gi needed";

    env_.emplace_back("HOME", tmp_ + "/home");
    env_.emplace_back("XDG_CONFIG_HOME", tmp_ + "/config");
    env_.emplace_back("XDG_RUNTIME_DIR", tmp_ + "/runtime");
    // The entries with nullopt take the developer's own desktop out of the picture: a Wayland
    // display, another Qt platform or a real session bus would draw the program away from the ones
    // made here.
    env_.emplace_back("XDG_CURRENT_DESKTOP", std::nullopt);
    env_.emplace_back("QT_QPA_PLATFORM", std::nullopt);
    env_.emplace_back("WAYLAND_DISPLAY", std::nullopt);
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // The test's bin directory goes in front, so its xdg-open and zenity are found before any
    // installed ones, while the rest of the search path still works.
    const char* path = std::getenv("PATH");
    env_.emplace_back("PATH", tmp_ + "/bin:" + (path ? path : "/usr/bin:/bin"));

    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns).value();
    ASSERT_TRUE(ns_->addVeth("en0", "en1", "192.168.77.2/24").ok());

    startDisplay();
  }

  // Also runs when SetUp skipped or failed halfway, so each process pointer may still be null
  // here. The program goes first because it uses the display, the bus and the network that are
  // taken down after it.
  void TearDown() override {
    program_.reset();
    if (host_) host_->closeStdin();
    // All three are signalled before any is waited for, so they shut down side by side instead of
    // one after another.
    for (Process* p : {host_.get(), bus_.get(), display_.get()}) {
      if (p != nullptr) ::kill(p->pid(), SIGTERM);
    }
    for (Process* p : {host_.get(), bus_.get(), display_.get()}) {
      if (p == nullptr) continue;
      Scope limit = Scope::background().withTimeout(seconds(5));
      // A process that ignores SIGTERM is killed after 5 s, which lets wait() return. The hook is
      // declared after the scope and lives until the end of this round, so it covers the wait.
      auto hook = limit.onCancel([p] { p->kill(); });
      p->wait();
    }
    host_.reset();
    bus_.reset();
    display_.reset();
    scope_.cancel();
    env_.clear();
    std::error_code ec;
    // With the error code form a failed clean-up doesn't throw out of TearDown.
    fs::remove_all(tmp_, ec);
  }

  void startDisplay() {
    Invocation inv;
    // With -displayfd the X server picks a free display number itself and writes it to the given
    // descriptor once it accepts clients. That avoids clashes between parallel runs and serves as
    // the ready signal.
    inv.argv = {"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten",
                "tcp",           "-screen",    "0", "1024x768x24"};
    inv.stdoutMode = StdoutMode::Pipe;
    inv.stderrMode = StderrMode::Capture;
    auto started = ns_->start(scope_, std::move(inv));
    ASSERT_TRUE(started.ok()) << started.error().message();
    display_ = std::move(started).value();
    LineReader out(display_->stdoutFd());
    auto number = out.next(seconds(20));
    ASSERT_TRUE(number.has_value()) << display_->stderrText();
    // The line holds the bare number, so "99" becomes ":99". The program must be launched after
    // this point to see it.
    env_.emplace_back("DISPLAY", ":" + *number);
  }

  // A private session bus with the StatusNotifier host on it.
  void startBus() {
    // The address is fixed in advance by the --address option below, so it can be set before the
    // daemon runs, and both the host and the program started later find it.
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_ + "/bus");
    Invocation bus;
    bus.argv = {"/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                "--print-address=1", "--address=unix:path=" + tmp_ + "/bus"};
    bus.stdoutMode = StdoutMode::Pipe;
    auto b = ns_->start(scope_, std::move(bus));
    ASSERT_TRUE(b.ok()) << b.error().message();
    bus_ = std::move(b).value();
    // The printed address serves only as the sign that the daemon is listening; its text isn't
    // used.
    ASSERT_TRUE(LineReader(bus_->stdoutFd()).next(seconds(20)).has_value());

    Invocation host;
    host.argv = {"/usr/bin/python3", std::string(BELVANE_SOURCE_DIR) + "/tests/tray/sni_host.py"};
    host.stdinMode = StdinMode::Pipe;
    host.stdoutMode = StdoutMode::Pipe;
    auto h = ns_->start(scope_, std::move(host));
    ASSERT_TRUE(h.ok()) << h.error().message();
    host_ = std::move(h).value();
    // Kept as a member because every later answer comes through this pipe, and a fresh reader
    // would lose what the old one had buffered.
    hostOut_.emplace(host_->stdoutFd());
    auto ready = hostOut_->next(seconds(20));
    ASSERT_TRUE(ready.has_value());
    ASSERT_EQ(*ready, R"({"ready": true})");
  }

  // One command to the StatusNotifier host and its answer.
  Json ask(const std::string& command) {
    // Commands and answers are matched by order alone, one line each, so every command must have
    // its answer read before the next one is sent.
    std::string line = command + "\n";
    if (::write(host_->stdinFd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "host gone";
      return Json();
    }
    auto answer = hostOut_->next();
    if (!answer) {
      ADD_FAILURE() << "no answer to " << command;
      return Json();
    }
    auto value = readFirstJson(*answer);
    if (!value) {
      ADD_FAILURE() << *answer;
      return Json();
    }
    return *value;
  }

  // Reads the layout anew on each call. An answer without entries gives an empty menu, and fields
  // that an entry lacks take the same defaults as in Entry.
  std::vector<Entry> menu() {
    std::vector<Entry> out;
    Json layout = ask("layout");
    if (!layout.contains("entries")) return out;
    for (const auto& e : layout["entries"]) {
      Entry entry;
      entry.id = e.value("id", 0);
      entry.label = e.value("label", "");
      entry.type = e.value("type", "");
      entry.enabled = e.value("enabled", true);
      entry.toggleState = e.value("toggle-state", -1);
      out.push_back(entry);
    }
    return out;
  }
  // Needs the exact label as shown at the moment, so the status line has to be asked for by its
  // current text. A label that isn't there records a failure and gives a default entry.
  Entry entry(const std::string& label) {
    for (const auto& e : menu())
      if (e.label == label) return e;
    ADD_FAILURE() << "no menu entry " << label;
    return {};
  }
  // The id is looked up just before the click, so it is never one remembered from an earlier start
  // of the program.
  void choose(const std::string& label) {
    Json answer = ask("click " + std::to_string(entry(label).id));
    EXPECT_EQ(answer.value("ok", false), true) << writeJson(answer);
  }

  // Chooses the entry until `done` holds. A choice made while the click loop is busy (a timer
  // refresh, or the ready step still running) is dropped by design, so a choice whose effect
  // does not show is made again; each effect is checked as a state, never counted twice.
  template <class Done>
  bool chooseUntil(const std::string& label, Done done) {
    // Each choice gets 4 s to show its effect, so three without one give up after about 12 s.
    for (int attempt = 0; attempt < 3; ++attempt) {
      choose(label);
      if (waitUntil(done, seconds(4))) return true;
    }
    return false;
  }

  // Returns as soon as the process exists, without waiting for it to be ready. SetUp doesn't
  // create the data directory, so the first launch in a test finds no saved flags; a second launch
  // in the same test finds what the first one saved and counts as a later start.
  void launch() {
    Invocation inv;
    inv.argv = {BELVANE_PROGRAM, "-data", dataDir(), "-listen", "127.0.0.1:4457"};
    inv.stderrMode = StderrMode::Capture;
    auto started = ns_->start(scope_, std::move(inv));
    ASSERT_TRUE(started.ok()) << started.error().message();
    program_ = std::move(started).value();
  }

  // Starts the program and waits until its icon is registered with the host.
  void startProgram() {
    launch();
    ASSERT_TRUE(waitUntil([&] { return !ask("items")["items"].empty(); }, seconds(30)))
        << program_->stderrText();
    // The menu is complete once the last entry is there.
    ASSERT_TRUE(waitUntil([&] {
      // Eight is the status line, two commands, a separator, the login check box, a separator, the
      // version and Quit. The size is compared first, so back() isn't reached on an empty menu.
      auto m = menu();
      return m.size() == 8 && m.back().label == "Quit Belvane";
    }));
  }

  // SIGTERM, then the exit status (killed after 20 s).
  ExitStatus terminate() {
    ::kill(program_->pid(), SIGTERM);
    Scope limit = Scope::background().withTimeout(seconds(20));
    auto hook = limit.onCancel([p = program_.get()] { p->kill(); });
    ExitStatus status = program_->wait();
    // A cancelled scope means that the limit ran out, which tells a forced end from one the
    // program reached by itself.
    EXPECT_FALSE(limit.cancelled()) << "the program did not end within 20 s of SIGTERM";
    return status;
  }

  std::vector<pid_t> mediaServers() {
    // The configuration path lies in this test's own directory, so media servers of other runs on
    // the machine aren't counted.
    return pidsWith({"livekit-server", "--config", dataDir() + "/livekit.yaml"});
  }

  std::string dataDir() const { return tmp_ + "/data"; }
  // The record is never cleared, not even between two starts, so the tests compare it with the
  // whole history, such as call + call.
  std::string opened() const { return readText(tmp_ + "/opened"); }
  std::string alerts() const { return readText(tmp_ + "/alerts"); }
  std::string autostartEntry() const { return tmp_ + "/config/autostart/belvane.desktop"; }

  std::string tmp_;
  std::deque<EnvGuard> env_;  // never moved: each restores its variable once
  std::unique_ptr<NetNamespace> ns_;
  Scope scope_ = Scope::background().child();
  std::unique_ptr<Process> display_;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> host_;
  std::optional<LineReader> hostOut_;
  std::unique_ptr<Process> program_;
};

// startBus() isn't called, so the program finds no session bus and no tray host; the welcome, the
// login set-up and the media server must work all the same.
TEST_F(TrayE2E, WithoutASystemTrayTheFirstStartStillWelcomesAndSignalsEndIt) {
  const std::string call = std::string("call [") + kPage + "]\n";
  launch();
  ASSERT_TRUE(waitUntil([&] { return opened() == call; }, seconds(30))) << opened();
  // The flags are compared as whole text, so key order, indentation and the missing final newline
  // count as well.
  ASSERT_TRUE(waitUntil([&] {
    return readText(dataDir() + "/app.json") ==
           "{\n  \"loginSetUp\": true,\n  \"welcomed\": true\n}";
  }));
  EXPECT_TRUE(fs::exists(autostartEntry()));
  // Waiting for the media server gives the stop below something real to shut down.
  ASSERT_TRUE(waitUntil([&] { return mediaServers().size() == 1; }, seconds(30)));

  // Signals during the stop are absorbed: the end is the normal one.
  ::kill(program_->pid(), SIGTERM);
  // Gives the first SIGTERM time to begin the stop, so the signals after it arrive while the stop
  // is under way. Should the program have ended already they do no harm: as an unreaped child it
  // keeps its pid until wait().
  std::this_thread::sleep_for(milliseconds(200));
  ::kill(program_->pid(), SIGTERM);
  ::kill(program_->pid(), SIGINT);
  // Sends one more SIGTERM and then collects the status, which is a success only if none of the
  // signals ended the process by default action.
  ExitStatus status = terminate();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << program_->stderrText();
  EXPECT_TRUE(mediaServers().empty());
  EXPECT_THAT(program_->stderrText(),
              HasSubstr("this desktop has no system tray: the menu-bar icon can't be shown"));
  EXPECT_EQ(opened(), call);
}

TEST_F(TrayE2E, FirstStartWelcomesAndSwitchesLoginOnSecondStartOpensNothing) {
  startBus();
  const std::string call = std::string("call [") + kPage + "]\n";

  // First start, not paired.
  startProgram();
  // The page opens after the first refresh, so once this holds the status line no longer reads
  // "starting…" and the menu can be compared exactly.
  ASSERT_TRUE(waitUntil([&] { return opened() == call; })) << opened();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(autostartEntry()); }));
  ASSERT_TRUE(waitUntil([&] {
    return readText(dataDir() + "/app.json") ==
           "{\n  \"loginSetUp\": true,\n  \"welcomed\": true\n}";
  })) << readText(dataDir() + "/app.json");
  EXPECT_THAT(readText(autostartEntry()), HasSubstr("Exec="));

  // The menu as built, refreshed once.
  struct Want {
    std::string label;
    std::string type;
    bool enabled;
    int toggleState;
  };
  // Open at Login is expected to be on (1) because the first start has just switched it on.
  const std::vector<Want> want = {
      {"Belvane: not paired with a church yet", "", false, -1},
      {"Open Varer Settings…", "", true, -1},
      {"Check for Updates…", "", true, -1},
      {"", "separator", true, -1},
      {"Open at Login", "", true, 1},
      {"", "separator", true, -1},
      {"Version 1.0.1", "", false, -1},
      {"Quit Belvane", "", true, -1},
  };
  auto shown = menu();
  ASSERT_EQ(shown.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(shown[i].label, want[i].label) << i;
    EXPECT_EQ(shown[i].type, want[i].type) << i;
    // Only real entries are compared here; whether a separator is reported as enabled has no
    // meaning.
    if (want[i].type.empty()) {
      EXPECT_EQ(shown[i].enabled, want[i].enabled) << want[i].label;
    }
    EXPECT_EQ(shown[i].toggleState, want[i].toggleState) << want[i].label;
  }
  EXPECT_EQ(ask("tooltip").value("title", ""), "Belvane: not paired with a church yet");
  Json icon = ask("icon");
  EXPECT_TRUE(icon.value("black", false)) << writeJson(icon);
  EXPECT_THAT(writeJson(icon["sizes"]), HasSubstr("[32,32]"));

  // A choice reaches the click loop.
  ASSERT_TRUE(chooseUntil("Open Varer Settings…", [&] { return opened() == call + call; }))
      << opened();

  // Open at Login: switching off works; a failed switch on leaves the mark alone.
  ASSERT_TRUE(chooseUntil("Open at Login", [&] { return !fs::exists(autostartEntry()); }));
  // The file disappears before the check mark follows, so the mark is waited for separately.
  ASSERT_TRUE(waitUntil([&] { return entry("Open at Login").toggleState == 0; }));
  fs::remove_all(tmp_ + "/config/autostart");
  // A plain file where the directory should be makes creating the entry fail even for root, whom
  // permission bits wouldn't stop.
  std::ofstream(tmp_ + "/config/autostart") << "not a directory";
  ASSERT_TRUE(chooseUntil("Open at Login", [&] {
    return alerts().find("[--title] [Couldn't change the setting]") != std::string::npos;
  })) << alerts();
  EXPECT_EQ(entry("Open at Login").toggleState, 0);
  // Clears the way again, so the next switch on can create the directory and the entry.
  fs::remove(tmp_ + "/config/autostart");
  ASSERT_TRUE(chooseUntil("Open at Login", [&] { return fs::exists(autostartEntry()); }));
  ASSERT_TRUE(waitUntil([&] { return entry("Open at Login").toggleState == 1; }));

  // SIGTERM: the bridge stops (the media server with it) and the program ends with status 0.
  ASSERT_TRUE(waitUntil([&] { return mediaServers().size() == 1; }, seconds(30)))
      << program_->stderrText();
  // The pid is noted while the server still runs, since it can't be looked up by command line
  // after the stop.
  const pid_t server = mediaServers().front();
  ExitStatus status = terminate();
  EXPECT_TRUE(status.success()) << status.describe() << "\n" << program_->stderrText();
  // Signal 0 only probes for the process. A zombie would still answer, so this also demands that
  // the server was reaped.
  EXPECT_NE(::kill(server, 0), 0);
  EXPECT_TRUE(mediaServers().empty());
  EXPECT_THAT(program_->stderrText(), Not(HasSubstr("took too long")));
  EXPECT_THAT(program_->stderrText(),
              HasSubstr("Belvane 1.0.1: settings at http://127.0.0.1:4457"));

  // Second start: nothing opens by itself; the menu still works.
  startProgram();
  // The mark comes from the autostart entry left by the first start, as the configuration
  // directory is the same.
  EXPECT_EQ(entry("Open at Login").toggleState, 1);
  ASSERT_TRUE(chooseUntil("Open Varer Settings…", [&] { return opened() == call + call + call; }))
      << opened();
  // Leaves time for a late page opened by the program itself to show up in the record.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(opened(), call + call + call);
  EXPECT_EQ(readText(dataDir() + "/app.json"),
            "{\n  \"loginSetUp\": true,\n  \"welcomed\": true\n}");
  EXPECT_EQ(alerts().find("running from the download"), std::string::npos);

  // The Quit entry ends the program normally too.
  ASSERT_TRUE(chooseUntil("Quit Belvane", [&] { return exited(program_->pid()); }));
  // exited() only looked at the process and left it a zombie, so wait() can still collect its
  // status; the limit is a backstop.
  Scope limit = Scope::background().withTimeout(seconds(20));
  auto hook = limit.onCancel([p = program_.get()] { p->kill(); });
  ExitStatus quit = program_->wait();
  EXPECT_TRUE(quit.success()) << quit.describe() << "\n" << program_->stderrText();
  EXPECT_TRUE(waitUntil([&] { return mediaServers().empty(); }, seconds(5)));
}

TEST_F(TrayE2E, LeftClickOnTheIconOpensTheMenu) {
  if (::access("/usr/bin/xwininfo", X_OK) != 0)
    GTEST_SKIP() << "xwininfo (x11-utils) not installed";
  startBus();
  startProgram();
  // Lists the direct children of the root window, where X puts pop-up menus. The texts are
  // compared as a whole, so any window that appears or changes makes a difference.
  auto popups = [&] {
    auto out = ns_->run([] {
      return runCollect(Scope::background().withTimeout(seconds(10)),
                        {"/usr/bin/xwininfo", "-root", "-children"});
    });
    if (!out) return std::string();
    return out->out;
  };
  // Before the click only the program's hidden windows exist; Qt's menu is one more, mapped.
  auto before = popups();
  // Asks the tray host to activate the icon, which is how a left click reaches a StatusNotifier
  // item.
  ASSERT_EQ(ask("activate").value("ok", false), true);
  EXPECT_TRUE(waitUntil([&] { return popups() != before; })) << before;
  ExitStatus status = terminate();
  EXPECT_TRUE(status.success()) << status.describe();
}

}  // namespace
}  // namespace belvane
