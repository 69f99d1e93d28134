// The program as built, inside a namespace of its own, while a local program floods its settings
// address: 1,000 idle and 200 half-sent connections cost a bounded number of threads and
// descriptors, status.json answers meanwhile and at once after, and a stop in the middle ends
// the program in time; and 40 page loads at once run one device listing at a time, each page
// showing the inputs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/files.h"
#include "support/flood.h"
#include "support/netns.h"
#include "support/program_rig.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::Figures;
using testsupport::figuresOf;
using testsupport::Flood;
using testsupport::kHalfSent;
using testsupport::kIdle;
using testsupport::Sampler;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class WebFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::raiseDescriptorLimit(4096));
    auto ns = testsupport::NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    ASSERT_TRUE(ns_->addVeth("en0", "en1", "192.168.77.2/24").ok());
  }

  void startProgram() {
    auto program = testsupport::ProgramRig::Start(*ns_, scope_, dir_ / "data");
    ASSERT_TRUE(program.ok()) << program.error().message();
    program_ = std::move(*program);
    ASSERT_TRUE(program_->waitUp()) << "the settings server did not come up";
  }

  // status.json's time to answer; a negative figure when it did not.
  double statusTime() {
    const auto start = Clock::now();
    const bool answered = !program_->status().is_null();
    return answered ? secondsSince(start) : -1.0;
  }

  std::unique_ptr<testsupport::NetNamespace> ns_;
  testsupport::TempDir dir_{"belvane-web-flood"};
  Scope scope_ = Scope::background().child();
  std::unique_ptr<testsupport::ProgramRig> program_;
};

TEST_F(WebFlood, ThreadsAndDescriptorsStayBoundedAndTheStatusAnswers) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const pid_t pid = program_->process().pid();
  // The program settles (the media server starting) before its baseline is taken.
  std::this_thread::sleep_for(1s);
  const Figures baseline = figuresOf(pid);

  Sampler sampler(pid);
  Flood flood(*ns_);
  std::vector<double> during;
  while (!flood.opened() || during.size() < 3) {
    if (flood.count() > 0) during.push_back(statusTime());
    std::this_thread::sleep_for(50ms);
  }
  flood.waitOpened();
  during.push_back(statusTime());
  const std::size_t held = flood.count();
  const Figures most = sampler.stop();
  flood.close();
  const double after = statusTime();

  std::printf(
      "flood: %zu connections opened (%zu failed); program threads %zu before, at most %zu "
      "during; descriptors %zu before, at most %zu during\n",
      held, flood.failed(), baseline.threads, most.threads, baseline.fds, most.fds);
  std::printf("status.json during the flood:");
  for (double t : during) std::printf(" %.3f s", t);
  std::printf("; after: %.3f s\n", after);

  EXPECT_EQ(held, kIdle + kHalfSent);
  EXPECT_LT(most.threads, baseline.threads + 40);
  // 32 connections and the listener, with room for the program's own work.
  EXPECT_LT(most.fds, baseline.fds + 40);
  for (double t : during) {
    EXPECT_GE(t, 0.0) << "status.json did not answer during the flood";
    EXPECT_LT(t, 2.0);
  }
  EXPECT_GE(after, 0.0);
  // "At once": well under a second even on a loaded machine.
  EXPECT_LT(after, 1.0);
}

TEST_F(WebFlood, AStopInTheMiddleOfAFloodEndsTheProgramInTime) {
  ASSERT_NO_FATAL_FAILURE(startProgram());
  const pid_t pid = program_->process().pid();
  Flood flood(*ns_);
  while (flood.count() < 600) std::this_thread::sleep_for(5ms);
  const auto start = Clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto ended = std::async(std::launch::async, [&] { return program_->process().wait(); });
  // The coordinator stops first (up to 5 s; here, unpaired, at once), then the web server with
  // 2 s of grace, which idle and half-sent connections must not use up.
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the program did not end";
  const double took = secondsSince(start);
  std::printf("the program ended %.3f s after the stop, %zu connections into the flood\n", took,
              flood.count());
  EXPECT_TRUE(ended.get().exited);
  EXPECT_LT(took, 2.0);
}

// The listings the ffmpeg stand-in recorded: start and end times, in order of start.
std::vector<std::pair<long long, long long>> listingSpans(const std::string& file) {
  std::ifstream in(file);
  std::vector<long long> starts;
  std::vector<long long> ends;
  std::string what;
  long long at = 0;
  while (in >> what >> at) (what == "start" ? starts : ends).push_back(at);
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<std::pair<long long, long long>> spans;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    spans.emplace_back(starts[i], i < ends.size() ? ends[i] : -1);
  }
  return spans;
}

// The stand-in's listings running now: processes with the test's marker in their environment
// and -list_devices among their arguments, less the subshells the script forks (children of
// another such process). A process may end while it is read, so its files are read without a
// stream that throws.
std::size_t listingsRunning(const std::string& marker) {
  std::vector<std::pair<long, long>> found;  // pid, parent
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = testsupport::readText(it->path() / "cmdline");
    if (cmd.find("-list_devices") == std::string::npos) continue;
    const std::string env = testsupport::readText(it->path() / "environ");
    if (env.find(std::string(1, '\0') + marker + std::string(1, '\0')) == std::string::npos &&
        env.rfind(marker + std::string(1, '\0'), 0) != 0) {
      continue;
    }
    // "pid (comm) state ppid ...": the name may hold blanks, so read after the last ')'.
    const std::string stat = testsupport::readText(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    found.emplace_back(std::stol(name), std::atol(stat.c_str() + close + 4));
  }
  return static_cast<std::size_t>(std::count_if(found.begin(), found.end(), [&](const auto& p) {
    return std::none_of(found.begin(), found.end(),
                        [&](const auto& q) { return q.first == p.second; });
  }));
}

TEST_F(WebFlood, FortyPageLoadsAtOnceRunOneDeviceListingAtATime) {
  fs::create_directories(dir_ / "bin");
  fs::create_symlink(std::string(BELVANE_SOURCE_DIR) + "/tools/ffmpeg-standin",
                     dir_ / "bin/ffmpeg");
  const std::string record = dir_ / "listings";
  testsupport::EnvGuard path("PATH", dir_ / "bin" + ":" + std::getenv("PATH"));
  testsupport::EnvGuard listings("BELVANE_STANDIN_LISTINGS", record);
  // A listing slow enough that page loads overlap it.
  testsupport::EnvGuard delay("BELVANE_STANDIN_LIST_DELAY", "0.5");
  ASSERT_NO_FATAL_FAILURE(startProgram());

  std::atomic<bool> watching{true};
  std::atomic<std::size_t> mostAtOnce{0};
  std::thread watcher([&] {
    const std::string marker = "BELVANE_STANDIN_LISTINGS=" + record;
    while (watching) {
      mostAtOnce = std::max(mostAtOnce.load(), listingsRunning(marker));
      std::this_thread::sleep_for(2ms);
    }
  });

  // Each load as a browser makes it; one told to come back (503, Retry-After: 1) does so.
  std::atomic<int> refusals{0};
  auto load = [&] {
    return ns_->run([&] {
      for (int attempt = 0; attempt < 5; ++attempt) {
        HttpRequest req;
        req.url = std::string(testsupport::ProgramRig::kPage) + "/";
        HttpOptions opt;
        opt.timeout = 15s;
        auto r = httpDo(Scope::background(), req, opt);
        if (r.ok() && r->status == 503) {
          ++refusals;
          std::this_thread::sleep_for(1s);
          continue;
        }
        if (r.ok() && r->status == 200) return r->body;
        return std::string(r.ok() ? "status " + std::to_string(r->status) : r.error().message());
      }
      return std::string("still refused after five tries");
    });
  };
  std::vector<std::future<std::string>> pages;
  for (int i = 0; i < 40; ++i) pages.push_back(std::async(std::launch::async, load));
  int withInputs = 0;
  for (auto& p : pages) {
    const std::string page = p.get();
    if (page.find("<option>Dante Virtual Soundcard</option>") != std::string::npos &&
        page.find("<option>MacBook Pro Microphone</option>") != std::string::npos) {
      ++withInputs;
    } else {
      ADD_FAILURE() << "a page without the inputs: " << page.substr(0, 2000);
    }
  }
  watching = false;
  watcher.join();

  const auto spans = listingSpans(record);
  std::printf("40 page loads: %zu listings, at most %zu at once, %d answers of 503\n", spans.size(),
              mostAtOnce.load(), refusals.load());
  EXPECT_EQ(withInputs, 40);
  EXPECT_EQ(mostAtOnce.load(), 1u);
  ASSERT_FALSE(spans.empty());
  EXPECT_LT(spans.size(), 40u / 4) << "page loads did not share their listings";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_GE(spans[i].second, spans[i].first) << "listing " << i << " did not end";
    if (i > 0) {
      EXPECT_GE(spans[i].first, spans[i - 1].second)
          << "listings " << i - 1 << " and " << i << " overlapped";
    }
  }
}

}  // namespace
}  // namespace belvane
