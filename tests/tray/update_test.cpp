/*
 * Checks how two version strings are ordered, which alert each outcome of an update check gets,
 * and how the version file is fetched over HTTP. The first two groups call plain functions. The
 * fetch tests talk to a real HTTP server that runs on its own thread in this process: a test
 * stores the next answer under a mutex, then fetches and checks the value or the error text.
 * Redirects and stalls are played by the same server.
 */
#include "tray/update.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace belvane {
namespace {

TEST(NewerVersion, ComparesComponentsAsNumbers) {
  struct Case {
    const char* site;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.1", false},
      {"1.0.10", true},
      {"1.1", true},
      {"2", true},
      {"1.0.1.0", false},
      {"1.0.1.", false},
      {"1.0", false},
      {"0.9", false},
      {"v1.0.2", false},
      {"1.0.2-beta", false},
      {" 1 . 0 . 2 ", true},
      {"", false},
      {"+1.0.2", true},
      {"-1.5", false},
      {"1.0.99999999999999999999999", true},
      {"1.0.-99999999999999999999", false},
      {"1.0.1.1", true},
      {"1..2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.site, "1.0.1"), c.newer) << "site version \"" << c.site << "\"";
  }
}

// 9223372036854775807 is the largest signed 64-bit number. The longer number is cut down to it, so
// it ties with that value and beats the one just below.
TEST(NewerVersion, ClampedOverflowStillOrders) {
  EXPECT_FALSE(newerVersion("99999999999999999999", "9223372036854775807"));
  EXPECT_TRUE(newerVersion("99999999999999999999", "9223372036854775806"));
}

TEST(UpdateOutcome, OneAlertPerOutcome) {
  auto failed = updateOutcome(Error("the site answered 404 Not Found"), "1.0.1");
  EXPECT_EQ(failed.title, "Couldn't check for updates");
  EXPECT_EQ(failed.message,
            "The Belvane site couldn't be reached (the site answered 404 Not Found). Check this "
            "computer's internet connection, then try again.");
  EXPECT_FALSE(failed.openDownloads);

  // A cause written as a sentence loses its full stop inside the brackets.
  failed = updateOutcome(Error("no answer from downloads.example within 10 seconds."), "1.0.1");
  EXPECT_EQ(failed.message,
            "The Belvane site couldn't be reached (no answer from downloads.example within 10 "
            "seconds). Check this computer's internet connection, then try again.");

  // Of the outcomes tested here, this is the one that opens the download page.
  auto newer = updateOutcome(std::string("1.2.0"), "1.0.1");
  EXPECT_EQ(newer.title, "Belvane 1.2.0 is available");
  EXPECT_EQ(newer.message,
            "You have version 1.0.1. The download page opens now: download the new version and "
            "install it over this one.");
  EXPECT_TRUE(newer.openDownloads);

  // An older site version gets the same alert as an equal one, and the message names the installed
  // 1.0.1, not the site's 0.9.
  auto same = updateOutcome(std::string("0.9"), "1.0.1");
  EXPECT_EQ(same.title, "Belvane is up to date");
  EXPECT_EQ(same.message, "Version 1.0.1 is the newest.");
  EXPECT_FALSE(same.openDownloads);
}

// A version file server on an ephemeral loopback port.
class VersionSite : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/downloads/Belvane.json", [this](const httplib::Request&, httplib::Response& res) {
      Answer a;
      {
        // The answer is copied out so that the lock isn't held through a stall; otherwise answer()
        // would block until the stall ended.
        std::lock_guard lock(mu_);
        a = answer_;
      }
      if (a.stall) {
        // 150 naps of 100 ms make 15 s, longer than fetch()'s default limit of 10 s. Looking at
        // stopping_ between naps lets teardown end the stall within about one nap.
        for (int i = 0; i < 150 && !stopping_; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Counted before the handler returns, so a client that got the stalled answer would find
        // the count above 0.
        ++stallsEnded_;
      }
      res.status = a.status;
      res.set_content(a.body, "application/json");
    });
    // /hopN/downloads/Belvane.json sends the client N redirects away from the version file.
    server_.Get(R"(/hop(\d+)/downloads/Belvane.json)", [](const httplib::Request& req,
                                                          httplib::Response& res) {
      // /hop3 leads to /hop2, /hop1 and then the file, which makes three redirects.
      int n = std::stoi(req.matches[1]);
      res.set_redirect(n > 1 ? "/hop" + std::to_string(n - 1) + "/downloads/Belvane.json"
                             : "/downloads/Belvane.json");
    });
    // Binding comes before the thread starts, so port_ is set by the time base() is used.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // Must come before join(): a handler still in its stall would otherwise hold up the server's
    // thread for the rest of the 15 s.
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  Result<std::string> fetch(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    HttpOptions client;
    client.timeout = timeout;
    return latestVersion(client, base());
  }

  // What the version file answers next; the server's thread reads it.
  void answer(std::string body, int status = 200, bool stall = false) {
    // Replaces the whole answer, so a status or stall from an earlier call doesn't carry over.
    std::lock_guard lock(mu_);
    answer_ = {status, std::move(body), stall};
  }

  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Answer answer_;
  std::atomic<bool> stopping_{false};
  // Stalls that have ended (after 15 s, or when the test tears down): a client that returns
  // while this is still 0 gave up before the server did.
  std::atomic<int> stallsEnded_{0};
};

// The key is matched whatever its letter case, text after the first JSON value is ignored, and the
// blanks around the version are handed on untouched.
TEST_F(VersionSite, ReadsTheFirstValuesVersion) {
  answer(R"({"Version":" 1.2.3 ","notes":"x"} trailing text)");
  auto v = fetch();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(*v, " 1.2.3 ");
}

TEST_F(VersionSite, BadAnswersGiveTheirMessages) {
  struct Case {
    int status;
    const char* body;
    const char* message;
  };
  // The status is judged before the body: the 404 carries a usable version and still fails. With
  // status 200, the version has to be a non-empty string, so the number 2 is refused.
  const Case cases[] = {
      {404, "{\"version\":\"9\"}", "the site answered 404 Not Found"},
      {204, "", "the site answered 204 No Content"},
      {200, "", "the site's version file couldn't be read"},
      {200, "<html>new</html>", "the site's version file couldn't be read"},
      {200, "{\"version\":\"\"}", "the site's version file couldn't be read"},
      {200, "{\"version\":2}", "the site's version file couldn't be read"},
      {200, "{}", "the site's version file couldn't be read"},
      {200, "42", "the site's version file couldn't be read"},
  };
  for (const auto& c : cases) {
    answer(c.body, c.status);
    auto v = fetch();
    ASSERT_FALSE(v.ok()) << c.body;
    EXPECT_EQ(v.error().message(), c.message) << c.status << " " << c.body;
  }
}

TEST_F(VersionSite, FollowsTenRedirectsButNotEleven) {
  answer(R"({"version":"1.2.0"})");
  HttpOptions client;
  client.timeout = std::chrono::seconds(10);
  auto ten = latestVersion(client, base() + "hop10/");
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(*ten, "1.2.0");

  auto eleven = latestVersion(client, base() + "hop11/");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().message(),
            "127.0.0.1:" + std::to_string(port_) + " redirected more than 10 times in a row.");
}

TEST_F(VersionSite, StallEndsAtTheTimeLimitWithTheClientsDescription) {
  // The body is a good version, so a client that waited out the stall would succeed and fail this
  // test.
  answer("{\"version\":\"9\"}", 200, true);
  auto v = fetch(std::chrono::milliseconds(500));
  // Read straight after the fetch, before anything else can give the stall time to end.
  const int stallsEndedFirst = stallsEnded_;
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "no answer from 127.0.0.1:" + std::to_string(port_) + " within 500 milliseconds.");
  EXPECT_EQ(stallsEndedFirst, 0) << "the client waited for the server's stall to end";
}

}  // namespace
}  // namespace belvane
