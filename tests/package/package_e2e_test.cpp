// The Debian package as a user gets it (made by scripts/package from this build, lintian clean:
// the ctest fixture package_build): unpacked into a temporary root, its launcher started with a
// search path that holds no other livekit-server, it runs its own media server, pairs with the
// stand-in church service and publishes a planned feed from a real sound server that a real
// subscriber hears. The release folder made beside it, served over HTTPS under the download
// site's own name, gives the program's update check its answers.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/build_config.h"
#include "core/url.h"
#include "rtc/rtc_rig.h"
#include "support/church_stand_in.h"
#include "support/env.h"
#include "support/files.h"
#include "support/pipewire_rig.h"
#include "support/program_rig.h"
#include "support/tls.h"
#include "tray/update.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#ifdef BELVANE_PACKAGE_CHECK
constexpr const char* kPackageDir = BELVANE_PACKAGE_CHECK;
#else
constexpr const char* kPackageDir = nullptr;
#endif

// The package scripts/package made of this build's program: the one belvane_<version>_*.deb.
std::string packageFile() {
  std::string found;
  const std::string prefix = std::string("belvane_") + BELVANE_VERSION + "_";
  for (const auto& e : fs::directory_iterator(kPackageDir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".deb") {
      if (!found.empty()) return "";  // two candidates: which one was made is unclear
      found = e.path().string();
    }
  }
  return found;
}

// The process whose parent is `parent` and whose name is `comm`; 0 when there is none.
pid_t childNamed(pid_t parent, const std::string& comm) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::readText("/proc/" + pid + "/stat");
    // pid (comm) state ppid ...: comm may hold blanks, so read from its closing bracket.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != comm) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) return std::atoi(pid.c_str());
  }
  return 0;
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kPackageDir == nullptr) {
      GTEST_SKIP() << "this build is not one to package (sanitizers, fuzzing or a debug build)";
    }
    deb_ = packageFile();
    ASSERT_FALSE(deb_.empty()) << "no single belvane_" << BELVANE_VERSION << "_*.deb in "
                               << kPackageDir << ": see the package_build test";
  }
  std::string deb_;
};

TEST_F(Package, UnpackedProgramRunsItsOwnServerAndAPlannedFeedIsHeard) {
  testsupport::TempDir dir("belvane-package");
  const std::string root = dir / "root";
  auto unpacked =
      runCollect(Scope::background().withTimeout(60s), {lookPath("dpkg-deb"), "-x", deb_, root});
  ASSERT_TRUE(unpacked.ok() && unpacked->status.success())
      << (unpacked.ok() ? unpacked->err : unpacked.error().message());
  const std::string program = root + "/usr/lib/belvane/belvane";
  const std::string server = root + "/usr/lib/belvane/livekit-server";
  ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
  ASSERT_EQ(::access(server.c_str(), X_OK), 0) << server;

  // The system's own folders and nothing else: no livekit-server anywhere on this path.
  const std::string systemPath = "/usr/bin:/bin";
  {
    testsupport::EnvGuard path("PATH", systemPath);
    auto found = runCollect(Scope::background().withTimeout(10s),
                            {"/bin/sh", "-c", "command -v livekit-server"});
    ASSERT_TRUE(found.ok());
    ASSERT_FALSE(found->status.success())
        << "the search path " << systemPath << " holds a livekit-server: " << found->out;
  }

  // A sound server with a 4-channel input whose channel 3 carries 600 Hz.
  auto pw = testsupport::PipeWireRig::Start();
  ASSERT_TRUE(pw.ok()) << pw.error().message();
  ASSERT_TRUE((*pw)->addInput("stagebox", "Stage Box", 4).ok());

  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  ASSERT_TRUE((*ns)->addVeth("en0", "en1", "192.168.77.2/24").ok());
  auto scope = Scope::background().child();
  auto service =
      testsupport::ChurchStandIn::Inside(**ns, {"--code", "123456", "--feed", "3:Pulpit:R"});
  ASSERT_TRUE(service->ok()) << service->error();

  // Started as the desktop entry and the user unit start it: through the launcher in /usr/bin.
  Result<std::unique_ptr<testsupport::ProgramRig>> started = Error("not started");
  {
    testsupport::EnvGuard path("PATH", systemPath);
    started = testsupport::ProgramRig::Start(**ns, scope, dir / "data", root + "/usr/bin/belvane");
  }
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto& settings = **started;
  ASSERT_TRUE(settings.waitUp()) << "the settings server did not come up";
  EXPECT_EQ(settings.status().value("version", ""), BELVANE_VERSION);
  // The launcher gave way to the program itself, started by its real path.
  EXPECT_EQ(exeOf(settings.process().pid()), program);

  ASSERT_TRUE(settings.post("/quoril", "quoril=" + service->base()).ok());
  ASSERT_TRUE(settings.post("/device", "device=pulse%3Astagebox").ok());
  auto paired = settings.post("/pair", "code=123456");
  ASSERT_TRUE(paired.ok()) << paired.error().message();

  // The row appears with the plan's first answer and turns live once the feed is published.
  auto live = [](const Json& r) { return r.is_object() && r.value("live", false); };
  Json row;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
    row = settings.feedRow("R");
    if (live(row)) break;
  }
  ASSERT_TRUE(live(row)) << "not live 20 s after pairing: " << settings.status();

  // The media server that runs is the package's own.
  const pid_t media = childNamed(settings.process().pid(), "livekit-server");
  ASSERT_NE(media, 0) << "the program runs no livekit-server";
  EXPECT_EQ(exeOf(media), server);

  auto cfg = settings.comms();
  ASSERT_TRUE(cfg.ok());
  std::string key, secret;
  (void)readString(*cfg, "apiKey", key);
  (void)readString(*cfg, "apiSecret", secret);
  auto sub = rig::startSubscriber(**ns, scope, key, secret, "R", "Pulpit", 3);
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  Json summary;
  rig::readJsonLines((*sub)->stdoutFd(), Clock::now() + 40s, [&](const Json& j) {
    const auto ev = j.value("event", "");
    if (ev == "summary" || ev == "error") {
      summary = j;
      return false;
    }
    return true;
  });
  (*sub)->wait();
  EXPECT_NEAR(summary.value("dominantHz", 0), 600, 10) << summary.dump();

  scope.cancel();
  settings.process().wait();
}

// Records each run's arguments, one per line, into <bin>/<name>.calls.
void writeRecorder(const std::string& bin, const std::string& name) {
  const std::string path = bin + "/" + name;
  testsupport::writeText(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                                   path + ".calls\"\n");
  fs::permissions(path, fs::perms::owner_all);
}

// The download site as the program knows it (its build-time address), served from `folder` over
// HTTPS inside a network and mount namespace of this thread's own: the site's name points at the
// namespace's loopback (/etc/hosts) and its certificate is the one root the system store holds
// there, so the update check runs unchanged.
class SiteServer {
 public:
  // Runs `check` on a thread inside; false with `error_` set when the site could not be set up.
  template <class F>
  bool serve(const std::string& folder, const testsupport::NetNamespace& ns, F check) {
    auto site = parseUrl(downloadSite());
    if (!site.ok()) return fail(site.error().message());
    const std::string host = site->hostname();
    const int port = site->port().empty() ? 443 : std::atoi(site->port().c_str());
    auto cert = testsupport::makeSelfSigned(dir_ / "tls", host);
    if (!cert.ok()) return fail(cert.error().message());
    testsupport::writeText(dir_ / "hosts", "127.0.0.1 " + host + "\n");

    bool ok = false;
    std::thread t([&] {
      auto inside = ns.enter();
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount((dir_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(cert->cert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND,
                  nullptr) != 0) {
        error_ = std::string("mount namespace: ") + std::strerror(errno);
        return;
      }
      httplib::SSLServer server(cert->cert.c_str(), cert->key.c_str());
      std::string mount = site->path.empty() ? "/" : site->path;
      if (!server.set_mount_point(mount, folder) || !server.bind_to_port("127.0.0.1", port)) {
        error_ = "can't serve " + folder + " on port " + std::to_string(port);
        return;
      }
      std::thread listener([&] { server.listen_after_bind(); });
      while (!server.is_running()) std::this_thread::sleep_for(5ms);
      check();
      server.stop();
      listener.join();
      ok = true;
    });
    t.join();
    return ok;
  }
  const std::string& error() const { return error_; }

 private:
  bool fail(const std::string& e) {
    error_ = e;
    return false;
  }
  testsupport::TempDir dir_{"belvane-site"};
  std::string error_;
};

// The version one step after ours: the last component plus one.
std::string nextVersion(std::string v) {
  const auto dot = v.rfind('.');
  const std::string last = v.substr(dot + 1);
  return v.substr(0, dot + 1) + std::to_string(std::stoll(last) + 1);
}

TEST_F(Package, UpdateCheckReadsTheReleaseFolder) {
  const std::string release = std::string(kPackageDir) + "/release";
  const std::string deb = fs::path(deb_).filename().string();
  ASSERT_TRUE(fs::exists(release + "/downloads/" + deb)) << "the release folder lacks " << deb;
  EXPECT_EQ(readFirstJson(testsupport::readText(release + "/downloads/Belvane.json"))
                .value()
                .value("version", ""),
            BELVANE_VERSION);

  testsupport::TempDir dir("belvane-update");
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  writeRecorder(bin, "zenity");
  writeRecorder(bin, "xdg-open");
  testsupport::EnvGuard path("PATH", bin + ":/usr/bin:/bin");
  auto ns = testsupport::NetNamespace::Create();
  ASSERT_TRUE(ns.ok()) << ns.error().message();

  // The folder as scripts/package made it: the same version, and its download is served.
  SiteServer same;
  Result<HttpResponse> download = Error("not fetched");
  ASSERT_TRUE(same.serve(release, **ns, [&] {
    checkForUpdates();
    HttpRequest req;
    req.url = downloadSite() + "downloads/" + deb;
    download = httpDo(Scope::background(), req, HttpOptions{30s, 10});
  })) << same.error();
  EXPECT_EQ(testsupport::readText(bin + "/zenity.calls"),
            "--info\n--no-markup\n--title\nBelvane is up to date\n--text\nVersion " +
                std::string(BELVANE_VERSION) + " is the newest.\n");
  EXPECT_FALSE(fs::exists(bin + "/xdg-open.calls")) << "the download page opened";
  ASSERT_TRUE(download.ok()) << download.error().message();
  EXPECT_EQ(download->status, 200);
  EXPECT_EQ(download->body.size(), fs::file_size(deb_));

  // The next release published: the alert names it, then the download page opens.
  const std::string newer = nextVersion(BELVANE_VERSION);
  const std::string next = dir / "next";
  fs::copy(release, next, fs::copy_options::recursive);
  testsupport::writeText(next + "/downloads/Belvane.json", "{\"version\": \"" + newer + "\"}\n");
  fs::remove(bin + "/zenity.calls");
  SiteServer later;
  ASSERT_TRUE(later.serve(next, **ns, [] { checkForUpdates(); })) << later.error();
  EXPECT_EQ(testsupport::readText(bin + "/zenity.calls"),
            "--info\n--no-markup\n--title\nBelvane " + newer + " is available\n--text\nYou have " +
                "version " + BELVANE_VERSION +
                ". The download page opens now: download the new version and install it over "
                "this one.\n");
  // xdg-open runs detached: wait for its record.
  std::string opened;
  for (auto end = Clock::now() + 10s; Clock::now() < end && opened.empty();
       std::this_thread::sleep_for(50ms)) {
    opened = testsupport::readText(bin + "/xdg-open.calls");
  }
  EXPECT_EQ(opened, downloadSite() + "\n");
}

}  // namespace
}  // namespace belvane
