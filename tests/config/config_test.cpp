#include "config/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/build_config.h"
#include "support/files.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::writeText;

mode_t permBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool isBase64Url(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

std::unique_ptr<Store> open(const std::string& dir) {
  auto store = Store::OpenStore(dir);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().message());
  return store.ok() ? std::move(store).value() : nullptr;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  TempDir tmp_;
  std::string dir_ = tmp_ / "a/Quoril Varer";
  std::string file_ = dir_ + "/comms.json";

 private:
  mode_t oldMask_ = 0;
};

TEST_F(ConfigTest, FirstStartCreatesPrivateDirectoryAndFileWithFreshCredentials) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(permBits(dir_), 0700u);
  EXPECT_EQ(permBits(file_), 0600u);
  EXPECT_EQ(store->path(), file_);

  Config cfg = store->Get();
  EXPECT_EQ(cfg.Quoril, BELVANE_DEFAULT_SERVICE);
  EXPECT_EQ(cfg.APIKey.size(), 15u);
  EXPECT_EQ(cfg.APIKey.substr(0, 3), "QRL");
  EXPECT_TRUE(isBase64Url(cfg.APIKey.substr(3))) << cfg.APIKey;
  EXPECT_EQ(cfg.APISecret.size(), 43u);
  EXPECT_TRUE(isBase64Url(cfg.APISecret)) << cfg.APISecret;
  EXPECT_TRUE(cfg.Token.empty() && cfg.Church.empty() && cfg.Device.empty());

  EXPECT_EQ(readText(file_), "{\n  \"quoril\": \"" + std::string(BELVANE_DEFAULT_SERVICE) +
                                 "\",\n  \"apiKey\": \"" + cfg.APIKey + "\",\n  \"apiSecret\": \"" +
                                 cfg.APISecret + "\"\n}");
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
}

TEST_F(ConfigTest, ExistingDirectoryKeepsItsPermissions) {
  fs::create_directories(dir_);
  ::chmod(dir_.c_str(), 0750);
  ASSERT_NE(open(dir_), nullptr);
  EXPECT_EQ(permBits(dir_), 0750u);
}

TEST_F(ConfigTest, CompleteFileIsNotRewritten) {
  fs::create_directories(dir_);
  const std::string text =
      "{\"quoril\":\"https://q.test\",\"token\":\"tok\",\"apiKey\":\"QRLabc\","
      "\"apiSecret\":\"sec\"}";
  writeText(file_, text);
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), old, 0), 0);

  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(readText(file_), text);
  EXPECT_EQ(store->Get().Token, "tok");
  EXPECT_EQ(store->Get().APIKey, "QRLabc");
}

TEST_F(ConfigTest, HalfAKeyPairIsReplacedWholeAndOtherFieldsSurvive) {
  fs::create_directories(dir_);
  writeText(file_,
            "{\"quoril\":\"https://q.test\",\"token\":\"tok\",\"church\":\"Grace\","
            "\"apiKey\":\"QRLold\",\"device\":\"Dante\"}");
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  Config cfg = store->Get();
  EXPECT_NE(cfg.APIKey, "QRLold");
  EXPECT_EQ(cfg.APIKey.size(), 15u);
  EXPECT_EQ(cfg.APISecret.size(), 43u);
  EXPECT_EQ(cfg.Quoril, "https://q.test");
  EXPECT_EQ(cfg.Token, "tok");
  EXPECT_EQ(cfg.Church, "Grace");
  EXPECT_EQ(cfg.Device, "Dante");
  EXPECT_EQ(readText(file_), encodeConfig(cfg));
  EXPECT_EQ(readText(file_),
            "{\n  \"quoril\": \"https://q.test\",\n  \"token\": \"tok\",\n  \"church\": "
            "\"Grace\",\n  \"apiKey\": \"" +
                cfg.APIKey + "\",\n  \"apiSecret\": \"" + cfg.APISecret +
                "\",\n  \"device\": \"Dante\"\n}");
}

TEST_F(ConfigTest, KeysInOtherLetterCasesAreTakenAndWrittenBackCanonically) {
  fs::create_directories(dir_);
  writeText(file_, "{\"QUORIL\":\"https://q.test\",\"APIKEY\":\"QRLkey\",\"ApiSecret\":\"s\"}");
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Get().APIKey, "QRLkey");
  EXPECT_EQ(store->Get().APISecret, "s");
  ASSERT_TRUE(store->Update([](Config& c) { c.Device = "In"; }).ok());
  EXPECT_EQ(readText(file_),
            "{\n  \"quoril\": \"https://q.test\",\n  \"apiKey\": \"QRLkey\",\n  \"apiSecret\": "
            "\"s\",\n  \"device\": \"In\"\n}");
}

TEST_F(ConfigTest, WrongTypesAndNullsLeaveOnlyTheirFieldEmpty) {
  fs::create_directories(dir_);
  writeText(file_,
            "{\"quoril\":5,\"token\":\"tok\",\"church\":null,\"apiKey\":[\"x\"],"
            "\"apiSecret\":\"s\",\"device\":{\"a\":1},\"other\":true}");
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  Config cfg = store->Get();
  EXPECT_EQ(cfg.Quoril, BELVANE_DEFAULT_SERVICE);
  EXPECT_EQ(cfg.Token, "tok");
  EXPECT_EQ(cfg.Church, "");
  EXPECT_EQ(cfg.Device, "");
  EXPECT_EQ(cfg.APIKey.size(), 15u);
  EXPECT_NE(cfg.APISecret, "s");
  EXPECT_EQ(readText(file_), encodeConfig(cfg));
  // Well-formed, so nothing was put aside.
  EXPECT_FALSE(fs::exists(file_ + ".broken"));
}

TEST(ConfigDecode, ReadingRules) {
  struct Case {
    std::string text;
    bool wellFormed;
    Config want;
  };
  const std::vector<Case> cases = {
      {"{\"quoril\":\"q\",\"token\":\"t\",\"church\":\"c\",\"apiKey\":\"k\",\"apiSecret\":\"s\","
       "\"device\":\"d\"}",
       true,
       {"q", "t", "c", "k", "s", "d"}},
      {"[\"quoril\"]", true, {}},
      {"\"text\"", true, {}},
      {"null", true, {}},
      {"", false, {}},
      {"{\"quoril\":\"q\"", false, {}},
      {"{\"quoril\":\"q\",}", false, {}},
      {"{\"church\":\"A \\u0026 B\",\"Token\":7}", true, {"", "", "A & B", "", "", ""}},
  };
  for (const auto& c : cases) {
    Config got;
    EXPECT_EQ(decodeConfig(c.text, got), c.wellFormed) << c.text;
    EXPECT_EQ(got.Quoril, c.want.Quoril) << c.text;
    EXPECT_EQ(got.Token, c.want.Token) << c.text;
    EXPECT_EQ(got.Church, c.want.Church) << c.text;
    EXPECT_EQ(got.APIKey, c.want.APIKey) << c.text;
    EXPECT_EQ(got.APISecret, c.want.APISecret) << c.text;
    EXPECT_EQ(got.Device, c.want.Device) << c.text;
  }
}

TEST_F(ConfigTest, SpecialCharactersAreEscapedAndReadBack) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store
                  ->Update([](Config& c) {
                    c.Church = "St. Mary & <John> \"x\"\xE2\x80\xA8";
                    c.Device = std::string("bad\xff");
                  })
                  .ok());
  std::string text = readText(file_);
  EXPECT_THAT(text,
              HasSubstr("\"church\": \"St. Mary \\u0026 \\u003cJohn\\u003e \\\"x\\\"\\u2028\""));
  EXPECT_EQ(text.find('\xff'), std::string::npos) << text;
  store.reset();
  auto again = open(dir_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get().Church, "St. Mary & <John> \"x\"\xE2\x80\xA8");
  EXPECT_EQ(again->Get().Device, "bad\xEF\xBF\xBD");
}

TEST_F(ConfigTest, UnpairingLeavesTokenAndChurchOutOfTheFile) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store
                  ->Update([](Config& c) {
                    c.Token = "tok";
                    c.Church = "Grace";
                  })
                  .ok());
  EXPECT_THAT(readText(file_), HasSubstr("\"token\": \"tok\""));
  ASSERT_TRUE(store
                  ->Update([](Config& c) {
                    c.Token.clear();
                    c.Church.clear();
                  })
                  .ok());
  std::string text = readText(file_);
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  EXPECT_EQ(text.find("church"), std::string::npos) << text;
}

TEST_F(ConfigTest, GetReturnsAPrivateCopy) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  Config copy = store->Get();
  copy.Device = "changed";
  EXPECT_EQ(store->Get().Device, "");
}

TEST_F(ConfigTest, ConcurrentUpdatesAllReachTheFile) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = store->Update([t](Config& c) {
          c.Device += static_cast<char>('a' + t);
          if (t % 2 == 0) c.Church += "x";
        });
        EXPECT_TRUE(saved.ok());
        (void)store->Get();
      }
    });
  }
  for (auto& th : threads) th.join();
  Config cfg = store->Get();
  EXPECT_EQ(cfg.Device.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(cfg.Church.size(), static_cast<std::size_t>(kThreads / 2 * kEach));
  EXPECT_EQ(readText(file_), encodeConfig(cfg));
  store.reset();
  auto again = open(dir_);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Get().Device, cfg.Device);
}

TEST_F(ConfigTest, MalformedFileIsPutAsideBeforeFreshSettingsAreWritten) {
  fs::create_directories(dir_);
  const std::string damaged = "{\"quoril\":\"https://q.test\",\"token\":\"precious\",";
  writeText(file_ + ".broken", "older");
  writeText(file_, damaged);
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(readText(file_ + ".broken"), damaged);
  EXPECT_EQ(store->Get().Token, "");
  EXPECT_EQ(store->Get().Quoril, BELVANE_DEFAULT_SERVICE);
  EXPECT_EQ(readText(file_), encodeConfig(store->Get()));
}

TEST_F(ConfigTest, EmptyFileIsPutAside) {
  fs::create_directories(dir_);
  writeText(file_, "");
  ASSERT_NE(open(dir_), nullptr);
  EXPECT_TRUE(fs::exists(file_ + ".broken"));
  EXPECT_EQ(readText(file_ + ".broken"), "");
}

// Runs `body` in a child process as the unprivileged user "nobody": root reads and writes
// everything, so permission failures show only without its privileges.
void asNobody(const std::function<int()>& body, int wantStatus) {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  EXPECT_EXIT(
      {
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        ::_exit(body());
      },
      ::testing::ExitedWithCode(wantStatus), "");
}

TEST_F(ConfigTest, UnreadableFileIsPutAsideNotLost) {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  fs::create_directories(dir_);
  ::chmod((tmp_ / "a").c_str(), 0755);
  ASSERT_EQ(::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const std::string precious = "{\"quoril\":\"https://q.test\",\"token\":\"precious\"}";
  writeText(file_, precious);
  ASSERT_EQ(::chmod(file_.c_str(), 0), 0);

  const std::string dir = dir_;
  asNobody(
      [dir] {
        auto store = Store::OpenStore(dir);
        return store.ok() && store.value()->Get().Token.empty() ? 0 : 1;
      },
      0);
  EXPECT_EQ(readText(file_ + ".broken"), precious);
  EXPECT_THAT(readText(file_), HasSubstr("\"apiSecret\""));
}

TEST_F(ConfigTest, UnwritableDirectoryFailsTheOpenWithTheOperationAndPath) {
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  fs::create_directories(dir_);
  ::chmod((tmp_ / "a").c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);  // owned by root: not writable for nobody
  const std::string dir = dir_;
  const std::string tmpPath = file_ + ".tmp";
  asNobody(
      [dir, tmpPath] {
        auto store = Store::OpenStore(dir);
        if (store.ok()) return 1;
        return store.error().message() == "open " + tmpPath + ": permission denied" ? 0 : 2;
      },
      0);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ConfigTest, DirectoryUnderARegularFileCannotBeCreated) {
  writeText(tmp_ / "plain", "x");
  auto store = Store::OpenStore(tmp_ / "plain/sub/dir");
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message(), "mkdir " + (tmp_ / "plain") + ": not a directory");
}

TEST_F(ConfigTest, SettingsFileThatIsADirectoryFailsTheOpen) {
  fs::create_directories(file_ + "/inner");
  auto store = Store::OpenStore(dir_);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().message(), HasSubstr("rename " + file_ + ".tmp " + file_ + ": "));
  EXPECT_TRUE(fs::is_directory(file_ + "/inner"));
  EXPECT_FALSE(fs::exists(file_ + ".broken"));
}

TEST_F(ConfigTest, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  const std::string before = readText(file_);
  fs::create_directories(file_ + ".tmp");  // the temporary file cannot be opened

  auto saved = store->Update([](Config& c) { c.Device = "Dante"; });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "open " + file_ + ".tmp: is a directory");
  EXPECT_EQ(store->Get().Device, "Dante");
  EXPECT_EQ(readText(file_), before);

  fs::remove(file_ + ".tmp");
  ASSERT_TRUE(store->Update([](Config& c) { c.Church = "Grace"; }).ok());
  EXPECT_THAT(readText(file_), HasSubstr("\"device\": \"Dante\""));
  EXPECT_THAT(readText(file_), HasSubstr("\"church\": \"Grace\""));
}

TEST_F(ConfigTest, FailedFlushOfTheTemporaryFileRenamesNothing) {
  auto store = open(dir_);
  ASSERT_NE(store, nullptr);
  const std::string before = readText(file_);
  // Writes to the null device succeed, but it cannot be flushed.
  ASSERT_EQ(::symlink("/dev/null", (file_ + ".tmp").c_str()), 0);

  auto saved = store->Update([](Config& c) { c.Device = "Dante"; });
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "sync " + file_ + ".tmp: invalid argument");
  EXPECT_FALSE(fs::is_symlink(file_));
  EXPECT_EQ(readText(file_), before);
}

TEST(RandomString, LengthsAndAlphabet) {
  const std::vector<std::pair<std::size_t, std::size_t>> sizes = {{0, 0}, {1, 2},  {2, 3},
                                                                  {3, 4}, {9, 12}, {32, 43}};
  for (auto [bytes, chars] : sizes) {
    std::string s = randomString(bytes);
    EXPECT_EQ(s.size(), chars) << bytes;
    EXPECT_TRUE(isBase64Url(s)) << s;
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(randomString(32));
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace belvane
