/*
 * Checks the text that formatting and quoting produce, then how finished lines reach standard
 * error or a sink. The standard error tests swap the process's descriptor for a memory file, log
 * into it and read the file back. The descriptor, the sink and the time zone belong to the whole
 * process, so tests that change them put them back. Logging must be finished before captured() is
 * called, because that restores the real standard error first.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belvane {
namespace {

struct FormatCase {
  std::string fmt;
  std::vector<FmtArg> args;
  std::string want;
};

TEST(Format, Verbs) {
  // The lowest 64-bit integer is written as a subtraction because its digits without the sign do
  // not fit the signed type. %v picks the form from the argument: a bool gives true or false, an
  // Error its message. A lone % at the end is kept.
  const std::vector<FormatCase> cases = {
      {"plain text", {}, "plain text"},
      {"%s %s: settings at http://%s",
       {"Belvane", "1.0.1", "127.0.0.1:4457"},
       "Belvane 1.0.1: settings at http://127.0.0.1:4457"},
      {"audio server on ws://%s:%d",
       {"192.168.1.2", 7880},
       "audio server on ws://192.168.1.2:7880"},
      {"%d %d %d",
       {-42, std::uint64_t{18446744073709551615u}, std::int64_t{-9223372036854775807 - 1}},
       "-42 18446744073709551615 -9223372036854775808"},
      {"%v|%v", {true, false}, "true|false"},
      {"feed %s: %v", {"r1", Error("capture ended")}, "feed r1: capture ended"},
      {"100%%", {}, "100%"},
      {"%q", {"a\"b\\c"}, R"("a\"b\\c")"},
      {"node_ip: %q", {"192.168.1.2"}, "node_ip: \"192.168.1.2\""},
      {"end %", {}, "end %"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatArgs(c.fmt, c.args), c.want) << "format " << c.fmt;
  }
}

TEST(Format, FloatsInTheirShortestForm) {
  // Exponents have a sign and at least two digits, so 0.00001 gives 1e-05, unlike the JSON
  // writer's style. 123456 is still written plainly, while 1234567 takes an exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {1e8, "1e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format("%v", d), want) << want;
}

TEST(Quote, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nnext\ttab\rret", R"("line\nnext\ttab\rret")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\""},
      {"bad \xff byte", R"("bad \xff byte")"},
      {"cut \xe2\x82", R"("cut \xe2\x82")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"nbsp\xc2\xa0sep\xe2\x80\xa8", R"("nbsp\u00a0sep\u2028")"},
      {"c1\xc2\x85 bom\xef\xbb\xbf", R"("c1\u0085 bom\ufeff")"},
      {"private \xf3\xb0\x80\x80", R"("private \U000f0000")"},
      {"'single'", R"("'single'")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << want;
  EXPECT_EQ(format("%q", "x\ny"), quote("x\ny"));
}

// Points standard error at a memory file for the life of the fixture.
class StderrCapture : public ::testing::Test {
 protected:
  // Clears the sink first, so that lines go to standard error. A memory file takes any amount of
  // output without a reader, where a full pipe would block the writers.
  void SetUp() override {
    setLogSink({});
    fd_ = memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    saved_ = dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(fd_, STDERR_FILENO), STDERR_FILENO);
  }
  // Runs even when SetUp failed halfway, so each descriptor is checked before it is used.
  void TearDown() override {
    restore();
    if (fd_ >= 0) close(fd_);
  }
  // Can be called twice: the first call marks the saved descriptor as gone, so TearDown after
  // captured() does nothing here.
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string captured() {
    restore();
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    off_t off = 0;
    // Reads at explicit offsets, because the duplicated descriptors share one file position and
    // the writes have left it at the end.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }
  int fd_ = -1;
  int saved_ = -1;
};

// "YYYY/MM/DD HH:MM:SS " at the start of `line`.
bool hasStamp(std::string_view line) {
  // Each d stands for any digit and other characters for themselves. Only the shape is checked, so
  // month 99 would pass.
  const std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

// Text after the last newline gets a marker, so "a\nb" gives "a" and "b<no newline>" and fails an
// exact comparison. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "<no newline>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST_F(StderrCapture, LinePrefixedWithLocalTime) {
  // A zone far from UTC, so that a UTC stamp cannot pass for a local one.
  const char* oldTz = getenv("TZ");
  // Copied at once, because setenv may invalidate the pointer that getenv returned.
  const std::string savedTz = oldTz ? oldTz : "";
  // The sign in TZ is reversed: -5:30 means five and a half hours ahead of UTC.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  // A destructor restores the zone even when an ASSERT leaves the test early; the flag tells an
  // unset variable from an empty one.
  struct RestoreTz {
    std::string tz;
    bool had;
    ~RestoreTz() {
      if (had) {
        setenv("TZ", tz.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }
  } restoreTz{savedTz, oldTz != nullptr};

  // The clock may tick while logging, so the stamp may match the second before or the second
  // after.
  const std::time_t before = std::time(nullptr);
  logf("feed %s: %v", "room-1", Error("boom"));
  logLine("already ends in newline\n");
  const std::time_t after = std::time(nullptr);
  const std::string out = captured();

  const auto lines = splitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  for (const auto& l : lines) EXPECT_TRUE(hasStamp(l)) << l;
  EXPECT_EQ(lines[0].substr(20), "feed room-1: boom");
  EXPECT_EQ(lines[1].substr(20), "already ends in newline");
  const std::string stamp = out.substr(0, 20);
  EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
  std::tm utc{};
  gmtime_r(&before, &utc);
  // Compares hours and minutes to prove that the zone took effect. Adding 100 and dropping the
  // first digit pads with zeros: hour 7 gives "107", then "07".
  EXPECT_NE(localStamp(before).substr(11, 5), std::to_string(100 + utc.tm_hour).substr(1) + ":" +
                                                  std::to_string(100 + utc.tm_min).substr(1));
}

TEST_F(StderrCapture, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(3000, 'x');  // longer than a pipe's atomic write size
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it; the rest may be
    // references, since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logf("t%d line %d %s end", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = captured();

  std::set<std::string> seen;
  for (const auto& l : splitLines(out)) {
    ASSERT_TRUE(hasStamp(l)) << l.substr(0, 80);
    const std::string body = l.substr(20);
    const auto space = body.find(" line ");
    const auto tail = body.find(' ', space + 6);
    ASSERT_TRUE(space != std::string::npos && tail != std::string::npos) << body.substr(0, 80);
    ASSERT_EQ(body.substr(tail), " " + filler + " end") << body.substr(0, 80);
    seen.insert(body.substr(0, tail));
  }
  // The set drops repeats, so 8 * 200 = 1600 entries mean that every line arrived at least once.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

// The sink gets the bare text, with neither the time stamp nor the final newline.
TEST(LogSink, CapturesTextAndRestores) {
  std::mutex mu;
  std::vector<std::string> lines;
  setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    // Copies the text, because a view need not stay valid after the call.
    lines.emplace_back(l);
  });
  logf("another comms bridge is already running (%v)", "http://127.0.0.1:4457");
  logLine("bare\n");
  // The sink refers to local variables, so it must be removed before they go out of scope; no
  // ASSERT comes earlier that could return first.
  setLogSink({});
  logLine("not captured");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "another comms bridge is already running (http://127.0.0.1:4457)");
  EXPECT_EQ(lines[1], "bare");
}

}  // namespace
}  // namespace belvane
