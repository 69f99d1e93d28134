/*
 * Checks where helper programs are looked for and how the program works out its own path. The
 * lookup tries the folder of the started executable and the bundle's Resources, then the search
 * path, then fixed folders; a miss gives an empty string. Most lookup tests pass findToolIn a
 * temporary tree, while findTool, ownPath and exePath are also tried on the real system. One test
 * starts this same binary again through a link and reads the report the child writes.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/process.h"
#include "platform/platform.h"
#include "platform/portable.h"
#include "support/files.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// chmod sets the exact mode, which creation alone would not, since the umask applies there. Tests
// pass 0644 where the missing execute bit is the point.
void makeFile(const std::string& path, mode_t mode = 0755) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

class FindToolTest : public ::testing::Test {
 protected:
  TempDir t_;
  std::string bundle_ = t_ / "Belvane.app/Contents";
  std::string own_ = bundle_ + "/MacOS/Belvane";
  // The folders end in a slash, as those of toolFixedDirs do, and their order is their precedence.
  std::vector<std::string> fixed_ = {t_ / "homebrew/", t_ / "local/"};

  void SetUp() override { makeFile(own_); }
  // A string can't stand for an absent search path, so the test for a null one calls findToolIn
  // directly.
  std::string find(const std::string& name, const std::string& searchPath) {
    return findToolIn(own_, name, searchPath.c_str(), fixed_);
  }
};

TEST_F(FindToolTest, BundleResourcesWinOverSearchPathAndFixedPlaces) {
  makeFile(bundle_ + "/Resources/ffmpeg");
  makeFile(bundle_ + "/Resources/livekit-server");
  makeFile(t_ / "bin/ffmpeg");
  makeFile(t_ / "bin/livekit-server");
  makeFile(t_ / "local/ffmpeg");
  EXPECT_EQ(find("ffmpeg", t_ / "bin"), bundle_ + "/Resources/ffmpeg");
  EXPECT_EQ(find("livekit-server", t_ / "bin"), bundle_ + "/Resources/livekit-server");
}

TEST_F(FindToolTest, ToolBesideTheExecutableWinsOverEveryOtherPlace) {
  makeFile(bundle_ + "/MacOS/ffmpeg", 0644);  // executability is not asked here
  makeFile(bundle_ + "/Resources/ffmpeg");
  makeFile(t_ / "bin/ffmpeg");
  makeFile(t_ / "homebrew/ffmpeg");
  EXPECT_EQ(find("ffmpeg", t_ / "bin"), bundle_ + "/MacOS/ffmpeg");
}

TEST_F(FindToolTest, DirectoriesAndBrokenLinksBesideTheExecutableArePassedOver) {
  fs::create_directories(bundle_ + "/MacOS/ffmpeg");
  fs::create_directories(bundle_ + "/Resources");
  // The link's name exists but its target doesn't, so it must not count as a find and the lookup
  // goes on to the search path.
  fs::create_symlink(t_ / "missing", bundle_ + "/Resources/ffmpeg");
  makeFile(t_ / "bin/ffmpeg");
  EXPECT_EQ(find("ffmpeg", t_ / "bin"), t_ / "bin/ffmpeg");
}

TEST_F(FindToolTest, SearchPathTakesTheFirstExecutableFile) {
  makeFile(t_ / "a/ffmpeg", 0644);          // not executable
  fs::create_directories(t_ / "b/ffmpeg");  // a directory
  makeFile(t_ / "c/ffmpeg");
  makeFile(t_ / "d/ffmpeg");
  fs::create_directories(t_ / "target");
  makeFile(t_ / "target/real-ffmpeg");
  // The first entry doesn't exist, a's file lacks the execute bit and b's is a directory, so c
  // answers and d never matters.
  EXPECT_EQ(find("ffmpeg", t_ / "missing:" + t_ / "a:" + t_ / "b:" + t_ / "c:" + t_ / "d"),
            t_ / "c/ffmpeg");
  // A link on the search path is returned as found, not resolved.
  fs::create_directories(t_ / "e");
  fs::create_symlink(t_ / "target/real-ffmpeg", t_ / "e/ffmpeg");
  EXPECT_EQ(find("ffmpeg", t_ / "e:" + t_ / "c"), t_ / "e/ffmpeg");
}

// The working directory belongs to the whole process. The destructor puts it back even when an
// ASSERT leaves the test early; old_ is read before the constructor's body changes it.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(FindToolTest, RelativeSearchPathEntryHoldingTheToolFailsTheWholeStep) {
  makeFile(t_ / "work/ffmpeg");
  makeFile(t_ / "work/bin/ffmpeg");
  makeFile(t_ / "abs/ffmpeg");
  CwdGuard cwd(t_ / "work");
  // An empty entry means the current directory, just as "." does. In each round the relative entry
  // holds the tool, so the search path yields nothing even though abs has it too; the fixed places
  // are still tried, as the copy in local shows.
  for (const std::string& first : {std::string("."), std::string(""), std::string("bin")}) {
    SCOPED_TRACE("first entry: \"" + first + "\"");
    EXPECT_EQ(find("ffmpeg", first + ":" + t_ / "abs"), "");
    makeFile(t_ / "local/ffmpeg");
    EXPECT_EQ(find("ffmpeg", first + ":" + t_ / "abs"), t_ / "local/ffmpeg");
    // Removed so that the next round's first lookup again finds nothing in the fixed places.
    fs::remove(t_ / "local/ffmpeg");
  }
  // A relative entry without the tool is simply passed.
  EXPECT_EQ(find("ffmpeg", "nothing-here:" + t_ / "abs"), t_ / "abs/ffmpeg");
}

TEST_F(FindToolTest, FixedPlacesNeedOnlyExistInTheirOrder) {
  EXPECT_EQ(find("ffmpeg", ""), "");
  makeFile(t_ / "local/ffmpeg", 0644);
  EXPECT_EQ(find("ffmpeg", ""), t_ / "local/ffmpeg");
  // A null search path behaves like an empty one.
  EXPECT_EQ(findToolIn(own_, "ffmpeg", nullptr, fixed_), t_ / "local/ffmpeg");
  // Created later but listed earlier in fixed_, so it now wins over the copy in local.
  makeFile(t_ / "homebrew/ffmpeg", 0644);
  EXPECT_EQ(find("ffmpeg", ""), t_ / "homebrew/ffmpeg");
}

TEST_F(FindToolTest, NoOwnPathSkipsTheFirstStep) {
  makeFile(t_ / "bin/ffmpeg");
  EXPECT_EQ(findToolIn("", "ffmpeg", (t_ / "bin").c_str(), fixed_), t_ / "bin/ffmpeg");
  EXPECT_EQ(findToolIn("", "ffmpeg", "", fixed_), "");
}

TEST_F(FindToolTest, ExecutableReachedThroughALinkLooksBesideTheLink) {
  makeFile(t_ / "real/belvane");
  makeFile(t_ / "real/ffmpeg");
  makeFile(t_ / "linked/ffmpeg");
  fs::create_symlink(t_ / "real/belvane", t_ / "linked/belvane");
  // Both folders hold an ffmpeg, so the result shows which one was used: the link is not resolved
  // first.
  EXPECT_EQ(findToolIn(t_ / "linked/belvane", "ffmpeg", "", fixed_), t_ / "linked/ffmpeg");
}

TEST(FindTool, UsesTheSystemsFixedPlaces) {
  ASSERT_EQ(toolFixedDirs(), (std::vector<std::string>{"/opt/homebrew/bin/", "/usr/local/bin/"}));
  // A name nobody else uses, so the real search path and the executable's folder cannot hold it.
  std::string name = "belvane-test-tool-" + std::to_string(::getpid());
  std::string path = "/usr/local/bin/" + name;
  // The fixed folder is a real system one, so the test can run only where it may write there.
  if (::access("/usr/local/bin", W_OK) != 0) GTEST_SKIP() << "/usr/local/bin not writable";
  EXPECT_EQ(findTool(name), "");
  makeFile(path, 0644);
  // EXPECT rather than ASSERT, so a failure here still reaches the removal of the file.
  EXPECT_EQ(findTool(name), path);  // no cache: found once it is there
  fs::remove(path);
  EXPECT_EQ(findTool(name), "");
}

TEST(OwnPath, FromTheStartedPathAndStartDirectory) {
  struct Case {
    std::optional<std::string> started;
    std::optional<std::string> dir;
    std::string want;
  };
  // An absolute path needs no directory; a relative one without a directory gives an empty string.
  // A leading "./" is dropped only when something follows it, so "./" stays as "/w/./". A ".." is
  // kept, since removing it as text could name another place when y is a link.
  const std::vector<Case> cases = {
      {std::nullopt, "/w", ""},
      {"", "/w", ""},
      {"/abs/belvane", std::nullopt, "/abs/belvane"},
      {"/abs/belvane", "/w", "/abs/belvane"},
      {"build/belvane", "/w", "/w/build/belvane"},
      {"./belvane", "/w", "/w/belvane"},
      {"./", "/w", "/w/./"},
      {"../x/belvane", "/w/y", "/w/y/../x/belvane"},
      {"belvane", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ownPathFrom(c.started, c.dir), c.want) << c.started.value_or("(none)");
  }
}

TEST(OwnPath, OfThisProcess) {
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  // exePath gives the resolved file, while ownPath may go through a link and is therefore compared
  // only after resolving.
  EXPECT_EQ(exePath(), self);
  std::string own = ownPath();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own[0], '/');
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(own.c_str(), resolved), nullptr);
  EXPECT_STREQ(resolved, self);
}

// In a child started by the test below through a link with a relative path, this program only
// reports what it sees as its own path, before any test runs.
[[maybe_unused]] const bool reportedForParent = [] {
  const char* out = std::getenv("BELVANE_TEST_OWN_PATH_OUT");
  if (out == nullptr) return false;
  // Three lines, in the order the parent reads them. The stream is closed at the end of this
  // statement, so the report is complete before exit.
  std::ofstream(out) << ownPath() << "\n"
                     << exePath() << "\n"
                     << findTool("belvane-beside") << "\n";
  std::exit(0);
}();

TEST(OwnPath, StartedThroughARelativeLink) {
  TempDir t;
  char self[PATH_MAX];
  ASSERT_NE(::realpath("/proc/self/exe", self), nullptr);
  fs::create_directories(t / "links");
  fs::create_symlink(self, t / "links/probe");
  makeFile(t / "links/belvane-beside");
  std::string out = t / "report.txt";

  {
    // Started as "./links/probe" from the temporary folder, so the started path is relative.
    CwdGuard cwd(t.path());
    ::setenv("BELVANE_TEST_OWN_PATH_OUT", out.c_str(), 1);
    auto run =
        runCollect(Scope::background().withTimeout(std::chrono::seconds(30)), {"./links/probe"});
    ::unsetenv("BELVANE_TEST_OWN_PATH_OUT");
    // Checked only once the variable is gone: a failing ASSERT before that would leave it set for
    // children of later tests.
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_TRUE(run->status.success()) << run->out << run->err;
  }
  std::ifstream in(out);
  std::string own, exe, tool;
  std::getline(in, own);
  std::getline(in, exe);
  std::getline(in, tool);
  // ownPath keeps the link's name without the "./", exePath names the real binary, and finding the
  // tool in the link's folder shows that findTool goes by the first of the two.
  EXPECT_EQ(own, t / "links/probe");
  EXPECT_EQ(exe, self);
  EXPECT_EQ(tool, t / "links/belvane-beside");
}

}  // namespace
}  // namespace belvane
