/*
 * Checks how the flags LoginSetUp and Welcomed pass to and from app.json, each test in a temporary
 * directory of its own. Loading is fed hand-written text and has to give false for a flag it
 * cannot use. Saving is judged by the bytes, permissions and inode it leaves, and by loading the
 * result again. Neither call reports an error, so flags and disk are all there is to look at.
 */
#include "tray/app_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.h"

namespace belvane {
namespace {

namespace fs = std::filesystem;

class AppSettingsTest : public ::testing::Test {
 protected:
  // Opening for output truncates, so a loop may call this repeatedly without text of the earlier
  // case remaining. The stream closes at the end of the statement, before the load.
  void write(const std::string& text) {
    std::ofstream(dir_ + "/app.json", std::ios::binary) << text;
  }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t perms(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // st_mode also holds the file type; the mask leaves the permission bits with setuid, setgid
    // and sticky, so 0100600 compares as 0600.
    return st.st_mode & 07777;
  }
  testsupport::TempDir tmp_{"belvane-appjson"};
  // Initialised from tmp_, which therefore has to stay declared above it.
  const std::string dir_ = tmp_.path();
};

TEST_F(AppSettingsTest, ReadingIsLenient) {
  struct Case {
    const char* text;
    bool loginSetUp;
    bool welcomed;
  };
  const Case cases[] = {
      {"{\n  \"loginSetUp\": true,\n  \"welcomed\": true\n}", true, true},
      {R"({"welcomed":true})", false, true},
      {R"({"LOGINSETUP":true,"Welcomed":true})", true, true},    // letter case ignored
      {R"({"loginSetUp":"yes","welcomed":true})", false, true},  // wrong type: that flag only
      {R"({"loginSetUp":true,"welcomed":1})", true, false},
      {R"({"loginSetUp":null,"welcomed":true,"other":[1,2]})", false, true},
      {R"({"loginSetUp":true} {"welcomed":true})", true, false},  // first value only
      {R"({"loginSetUp":true,"welcomed":tru)", false, false},     // not well-formed
      {"", false, false},
      {"<html>", false, false},
      {"[true,true]", false, false},
      {"true", false, false},
  };
  for (const auto& c : cases) {
    write(c.text);
    appSettings flags = loadAppSettings(dir_);
    EXPECT_EQ(flags.LoginSetUp, c.loginSetUp) << c.text;
    EXPECT_EQ(flags.Welcomed, c.welcomed) << c.text;
  }
}

TEST_F(AppSettingsTest, MissingOrUnreadableGivesBothFalse) {
  appSettings missing = loadAppSettings(dir_ + "/nowhere");
  EXPECT_FALSE(missing.LoginSetUp);
  EXPECT_FALSE(missing.Welcomed);

  fs::create_directory(dir_ + "/app.json");  // a directory where the file should be
  appSettings unreadable = loadAppSettings(dir_);
  EXPECT_FALSE(unreadable.LoginSetUp);
  EXPECT_FALSE(unreadable.Welcomed);
}

TEST_F(AppSettingsTest, WritesTheFourLineLayoutWithOwnerOnlyPermissions) {
  const std::string dir = dir_ + "/new/Quoril Varer";
  saveAppSettings(dir, {.LoginSetUp = true, .Welcomed = false});
  EXPECT_EQ(read(dir + "/app.json"), "{\n  \"loginSetUp\": true,\n  \"welcomed\": false\n}");
  EXPECT_EQ(perms(dir + "/app.json"), 0600u);
  EXPECT_EQ(perms(dir), 0700u);
  EXPECT_EQ(perms(dir_ + "/new"), 0700u);

  saveAppSettings(dir, {.LoginSetUp = false, .Welcomed = true});
  EXPECT_EQ(read(dir + "/app.json"), "{\n  \"loginSetUp\": false,\n  \"welcomed\": true\n}");
  appSettings back = loadAppSettings(dir);
  EXPECT_FALSE(back.LoginSetUp);
  EXPECT_TRUE(back.Welcomed);
}

TEST_F(AppSettingsTest, WritesInPlaceOverALongerFile) {
  write(R"({"loginSetUp":false,"welcomed":false,"note":"a much longer file than the new one"})");
  struct stat before {};
  // Asserted, since two failed calls would leave both inode numbers zero and the comparison below
  // would pass.
  ASSERT_EQ(::stat((dir_ + "/app.json").c_str(), &before), 0);
  saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
  struct stat after {};
  ASSERT_EQ(::stat((dir_ + "/app.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the same file, not a replacement
  // Loading takes only the first JSON value, so old text left after the closing brace would go
  // unnoticed there; comparing all the bytes shows the file was cut to its new length.
  EXPECT_EQ(read(dir_ + "/app.json"), "{\n  \"loginSetUp\": true,\n  \"welcomed\": true\n}");
  EXPECT_FALSE(fs::exists(dir_ + "/app.json.tmp"));
}

TEST_F(AppSettingsTest, WriteFailuresAreSilent) {
  // The data "directory" is a file: nothing can be written, and nothing is thrown or reported.
  std::ofstream(dir_ + "/file") << "x";
  saveAppSettings(dir_ + "/file", {.LoginSetUp = true, .Welcomed = true});
  EXPECT_EQ(read(dir_ + "/file"), "x");
  // Root may write despite the mode, so this half runs only for other users: 0500 lets them list
  // and enter the directory but not create a file in it.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    saveAppSettings(dir_, {.LoginSetUp = true, .Welcomed = true});
    EXPECT_FALSE(fs::exists(dir_ + "/app.json"));
  }
}

}  // namespace
}  // namespace belvane
