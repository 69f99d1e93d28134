// The church service client against a real HTTP server on loopback: addresses, the bytes sent,
// the bearer header and how every kind of answer is judged.
#include "church/quoril.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "church/stub_service.h"

namespace belvane {
namespace {

using testing::Answer;
using testing::SeenRequest;
using testing::StubService;

// Each test scripts the stub's answer for an operation, calls Pair or Heartbeat, and then checks
// both ends: the Result the client returned and the requests the stub recorded. The script has to
// be in place before the call, because an operation without a handler is answered with 404.
// Scripting the same operation again replaces the earlier answer, which lets the table-driven
// tests run many cases against one server. The address test needs no server, and the last test
// swaps the client's HTTP exchange for a function of its own.
Report sampleReport() {
  Report r;
  r.URL = "ws://192.168.77.2:7880";
  r.DeviceName = "Sound Desk";
  r.Channels = {{1, ""}, {2, ""}};
  return r;
}

// GoogleTest builds a new fixture for each test, so scripted answers and recorded requests do not
// carry over from one test to the next.
class QuorilTest : public ::testing::Test {
 protected:
  StubService service;
  Quoril quoril;
  // Bounds the calls that use it, so an exchange that hangs ends as a failed expectation instead
  // of blocking the run.
  Scope scope = Scope::background().withTimeout(std::chrono::seconds(15));
};

TEST(QuorilAddress, TrailingSlashesAreDroppedAndABasePathIsKept) {
  struct Case {
    std::string base, op, want;
  } cases[] = {
      {"https://q.example", "pair", "https://q.example/account/api/comms/bridge/pair"},
      {"https://q.example/", "pair", "https://q.example/account/api/comms/bridge/pair"},
      {"https://q.example//", "heartbeat", "https://q.example/account/api/comms/bridge/heartbeat"},
      {"https://q.example/church/", "heartbeat",
       "https://q.example/church/account/api/comms/bridge/heartbeat"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorilAddress(c.base, c.op), c.want) << c.base;
}

// The last base shows both rules at once: "/tenant//" loses its two slashes but keeps "/tenant" in
// front of the fixed path.
TEST_F(QuorilTest, RequestsReachTheSamePathWithOrWithoutTrailingSlashes) {
  service.answer("heartbeat", 200, "{}");
  for (std::string base : {service.base(), service.base() + "/", service.base() + "//",
                           service.base() + "/tenant//"}) {
    auto r = quoril.Heartbeat(scope, base, "tok", sampleReport());
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // The stub files requests by the last path segment, so all four land under "heartbeat" although
  // the fourth has another prefix.
  auto seen = service.seen("heartbeat");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/account/api/comms/bridge/heartbeat");
  EXPECT_EQ(seen[1].path, seen[0].path);
  EXPECT_EQ(seen[2].path, seen[0].path);
  EXPECT_EQ(seen[3].path, "/tenant/account/api/comms/bridge/heartbeat");
}

TEST_F(QuorilTest, PairingBodyListsItsKeysInAscendingOrderAndCarriesNoBearer) {
  service.answer("pair", 200, R"({"token":"t1","bridgeId":"b7","church":"Grace"})");
  Config cfg;
  cfg.APIKey = "APIkey1";
  cfg.APISecret = "secret/+=";
  // Set only to show that it stays out: the exact body below has no place for it, and no
  // authorization header may appear.
  cfg.Token = "old-token-never-sent";
  Report rep;
  rep.URL = "ws://192.168.1.20:7880";
  rep.DeviceName = "Tom & Jerry's <Mac>";

  auto r = quoril.Pair(scope, service.base(), "ABC-123", cfg, rep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Token, "t1");
  EXPECT_EQ(r->BridgeID, "b7");
  EXPECT_EQ(r->Church, "Grace");

  auto seen = service.seen("pair");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The whole body is compared as text, so key order, escaping and the empty channel list written
  // as [] are all fixed here. A change to any of them fails this test even if the JSON means the
  // same.
  EXPECT_EQ(seen[0].body,
            R"({"apiKey":"APIkey1","apiSecret":"secret/+=","channels":[],"code":"ABC-123",)"
            R"("deviceName":"Tom \u0026 Jerry's \u003cMac\u003e","url":"ws://192.168.1.20:7880"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].has("authorization"));
}

TEST_F(QuorilTest, HeartbeatBodyIsTheReportInFieldOrderWithTheBearer) {
  service.answer("heartbeat", 200, R"({"feeds":[]})");
  Report rep = sampleReport();
  rep.DeviceName = "a\u2028b&";
  auto r = quoril.Heartbeat(scope, service.base(), "tok-9", rep);
  ASSERT_TRUE(r.ok()) << r.error().message();

  auto seen = service.seen("heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  // The order here is url, deviceName, channels, not the alphabetical order of the pairing body.
  // Channels without a name still send "name" as an empty string.
  EXPECT_EQ(seen[0].body, R"({"url":"ws://192.168.77.2:7880","deviceName":"a\u2028b\u0026",)"
                          R"("channels":[{"n":1,"name":""},{"n":2,"name":""}]})");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-9");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

// An empty token must leave the header out altogether, not send "Bearer" with nothing behind it.
TEST_F(QuorilTest, HeartbeatWithoutTokenSendsNoAuthorizationAndEmptyChannelsAsList) {
  service.answer("heartbeat", 200, "{}");
  Report rep = sampleReport();
  rep.Channels.clear();
  ASSERT_TRUE(quoril.Heartbeat(scope, service.base(), "", rep).ok());
  auto seen = service.seen("heartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_EQ(seen[0].body,
            R"({"url":"ws://192.168.77.2:7880","deviceName":"Sound Desk","channels":[]})");
}

// A missing or null "feeds", and even a bare null body, count as success with no feeds. Unknown
// members are skipped, and reading stops after the first JSON value, so the sixth case yields its
// two feeds and ignores the second object.
TEST_F(QuorilTest, SuccessfulAnswersAreReadLeniently) {
  struct Case {
    std::string body;
    size_t feeds;
  } cases[] = {
      {R"({"feeds":null})", 0},
      {"{}", 0},
      {"null", 0},
      {R"({"feeds":[]})", 0},
      {R"({"feeds":[{"room":"a"}],"nextHeartbeat":30,"church":{"x":1}})", 1},
      {R"({"feeds":[{"room":"a"},{"room":"b"}]} {"feeds":"ignored second value"})", 2},
      {R"(  {"FEEDS":[{"ROOM":"a"}]})", 1},
  };
  for (const auto& c : cases) {
    service.answer("heartbeat", 200, c.body);
    auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->size(), c.feeds) << c.body;
  }
}

TEST_F(QuorilTest, FeedMembersAreFilledWhateverTheirLetterCase) {
  service.answer("heartbeat", 200,
                 R"({"feeds":[{"feedId":"f1","DanteChannel":3,"label":"Pulpit","Room":"r-1",)"
                 R"("token":"jwt","closesAt":"2024-05-05T12:00:00Z","extra":true},null]})");
  auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  const FeedPlan& f = (*r)[0];
  EXPECT_EQ(f.FeedID, "f1");
  EXPECT_EQ(f.DanteChannel, 3);
  EXPECT_EQ(f.Label, "Pulpit");
  EXPECT_EQ(f.Room, "r-1");
  EXPECT_EQ(f.Token, "jwt");
  EXPECT_EQ(f.ClosesAt, "2024-05-05T12:00:00Z");
  EXPECT_EQ((*r)[1].Room, "");  // a null entry is an empty plan, as the reader fills it
}

// An empty body is the one case here whose message is a bare "EOF"; the others name the server.
// Text that is not complete JSON ends in a plain full stop, while JSON of the wrong shape also
// says which member held what.
TEST_F(QuorilTest, UnreadableSuccessfulAnswersGiveTheReadersError) {
  service.answer("heartbeat", 200, "");
  auto empty = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "EOF");

  const std::string from =
      "the answer from " + service.base().substr(7) + " is not what Quoril sends";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"<html><body>Maintenance</body></html>", from + "."},
      {R"({"feeds":"none"})", from + ": \"feeds\" holds text where a list of feeds belongs."},
      {R"({"feeds":[{"danteChannel":"3"}]})",
       from + ": \"danteChannel\" holds text where a whole number belongs."},
      {R"({"feeds":[{"room":7}]})", from + ": \"room\" holds a number where text belongs."},
      {R"({"feeds":[17]})", from + ": an item of \"feeds\" holds a number where a feed belongs."},
      {R"(["feeds"])", from + ": the answer holds a list where a plan belongs."},
      {R"({"feeds":[)", from + "."},
  };
  for (const auto& c : cases) {
    service.answer("heartbeat", 200, c.body);
    auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
    // A garbled answer with status 200 must not pass for a lost pairing, which only the shared
    // value stands for.
    EXPECT_FALSE(r.error().is(notPairedKind()));
  }
}

// The status alone decides: even a readable "error" member, such as "Unknown bridge", does not
// replace the fixed text. Pair and Heartbeat both follow this rule.
TEST_F(QuorilTest, Status401IsTheSharedNotPairedValueWithOrWithoutBody) {
  for (std::string body : {"", R"({"error":"Unknown bridge"})", "<html>401</html>"}) {
    service.answer("heartbeat", 401, body);
    auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(notPairedKind())) << body;
    EXPECT_EQ(r.error().message(), "not paired");

    service.answer("pair", 401, body);
    auto p = quoril.Pair(scope, service.base(), "code", Config{}, sampleReport());
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().is(notPairedKind())) << body;
  }
  // Only identity counts: an error with the same text is not the shared value.
  EXPECT_FALSE(Error("not paired").is(notPairedKind()));
  // The service can send the same words with another status. They may become the message, but the
  // error must still not be the shared value.
  service.answer("heartbeat", 500, R"({"error":"not paired"})");
  auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().is(notPairedKind()));
}

// The "error" member is used exactly as sent, with its spaces and in any letter case, and text
// after the first object is ignored. If it is missing, empty or not text, the status code is named
// instead: {"error":42} with 500 gives "Quoril said 500".
TEST_F(QuorilTest, OtherStatusesGiveTheErrorMemberOrTheStatusCode) {
  struct Case {
    int status;
    std::string body, contentType, want;
  } cases[] = {
      {500, R"({"error":"Bridge disabled"})", "application/json", "Bridge disabled"},
      {404, R"({"Error":"No such church"})", "application/json", "No such church"},
      {400, R"({"error":"  spaced <text> "} trailing)", "application/json", "  spaced <text> "},
      {502, "<html><h1>Bad Gateway</h1></html>", "text/html", "Quoril said 502"},
      {500, R"({"error":42})", "application/json", "Quoril said 500"},
      {503, R"({"error":""})", "application/json", "Quoril said 503"},
      {503, "", "application/json", "Quoril said 503"},
      {403, "null", "application/json", "Quoril said 403"},
      {304, "", "", "Quoril said 304"},
      {302, "", "", "Quoril said 302"},  // a redirect without Location
  };
  for (const auto& c : cases) {
    service.answer("heartbeat", c.status, c.body, c.contentType);
    auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message(), c.want) << c.status << " " << c.body;
    EXPECT_FALSE(r.error().is(notPairedKind()));
  }
}

// A successful answer without a token is not an error: Token is simply empty, so ok() alone does
// not prove that a token was received. A member of the wrong type does fail the whole answer.
TEST_F(QuorilTest, PairingAnswersWithoutTokenOrWithWrongTypes) {
  service.answer("pair", 200, R"({"bridgeId":"b1"})");
  auto noToken = quoril.Pair(scope, service.base(), "c", Config{}, sampleReport());
  ASSERT_TRUE(noToken.ok());
  EXPECT_EQ(noToken->Token, "");
  EXPECT_EQ(noToken->BridgeID, "b1");
  EXPECT_EQ(noToken->Church, "");

  service.answer("pair", 200, R"({"token":5,"church":"Grace"})");
  auto wrong = quoril.Pair(scope, service.base(), "c", Config{}, sampleReport());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "the answer from " + service.base().substr(7) +
                                         " is not what Quoril sends: \"token\" holds a number "
                                         "where text belongs.");

  // 201 counts as success just as 200 does, and a null member leaves its string empty.
  service.answer("pair", 201, R"({"TOKEN":"t","CHURCH":null,"bridgeid":"b"})");
  auto cased = quoril.Pair(scope, service.base(), "c", Config{}, sampleReport());
  ASSERT_TRUE(cased.ok()) << cased.error().message();
  EXPECT_EQ(cased->Token, "t");
  EXPECT_EQ(cased->BridgeID, "b");
  EXPECT_EQ(cased->Church, "");
}

TEST_F(QuorilTest, A307RepeatsTheBodyAndBearerAndOnlyTheFinalAnswerIsJudged) {
  // Uses on() because answer() has no way to add the Location header.
  service.on("heartbeat", [](const SeenRequest&) {
    return Answer{307, "", "", {{"Location", "/v2/moved"}}};
  });
  // The redirect target ends in "moved", so the stub records the second request under that name,
  // apart from the first.
  service.answer("moved", 200, R"({"feeds":[{"room":"r"}]})");
  auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
  auto moved = service.seen("moved");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].method, "POST");
  EXPECT_EQ(moved[0].body, service.seen("heartbeat")[0].body);
  EXPECT_EQ(moved[0].header("authorization"), "Bearer tok");
}

// The stub serves GET and POST alike, so the loop goes on whichever method the client uses after a
// 302.
TEST_F(QuorilTest, ARedirectLoopFailsWithTheClientsError) {
  service.on("heartbeat", [](const SeenRequest&) {
    return Answer{302, "", "", {{"Location", "/account/api/comms/bridge/heartbeat"}}};
  });
  auto r = quoril.Heartbeat(scope, service.base(), "tok", sampleReport());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            service.base().substr(7) + " redirected more than 10 times in a row.");
  // One first request plus at most 10 followed redirects makes 11.
  EXPECT_LE(service.count("heartbeat"), 11u);
}

TEST_F(QuorilTest, ExchangeFailuresNameTheServerAndTheCause) {
  const std::string base = service.base();
  // Closes the listener while the client still holds its address, so the connection attempt is
  // refused.
  service.stop();
  auto r = quoril.Heartbeat(scope, base, "tok", sampleReport());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), base.substr(7) + " refused the connection.");
  EXPECT_TRUE(r.error().is(httpFailureKind()));
}

TEST_F(QuorilTest, TheScopeBoundsAStalledExchange) {
  // Owned by the handler too: the server may still be running it after this body has returned.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool answered = false;
  };
  auto gate = std::make_shared<Gate>();
  service.on("heartbeat", [gate](const SeenRequest&) {
    std::unique_lock lock(gate->mu);
    // The 10 seconds far exceed the client's 300 milliseconds, yet they end the handler even if
    // nothing releases it. The predicate also covers a release that came before the wait began.
    gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->release; });
    gate->answered = true;
    return Answer{200, "{}"};
  });
  const std::string host = service.base().substr(7);
  auto r = quoril.Heartbeat(Scope::background().withTimeout(std::chrono::milliseconds(300)),
                            service.base(), "tok", sampleReport());
  bool answeredFirst = false;
  {
    // Reads the flag and releases the handler under one lock, in this order. Once released, the
    // handler sets the flag itself, and a later read could no longer tell who finished first.
    std::lock_guard lock(gate->mu);
    answeredFirst = gate->answered;
    gate->release = true;
  }
  // Must come before stop(), which joins the server thread and would otherwise sit out the
  // handler's wait.
  gate->cv.notify_all();
  // No handler runs once the server has stopped.
  service.stop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from " + host + " in the time allowed.");
  // The client gave up while the server still held the answer back.
  EXPECT_FALSE(answeredFirst);
}

TEST_F(QuorilTest, AGivenClientIsUsedInsteadOfAFreshOne) {
  std::vector<HttpRequest> sent;
  // The .invalid domain is reserved and never resolves, so the feed in the result can only come
  // from this function. The answer it returns is still judged by the client like a real one.
  quoril.Client = [&](const Scope&, const HttpRequest& req) -> Result<HttpResponse> {
    sent.push_back(req);
    HttpResponse resp;
    resp.status = 200;
    resp.body = R"({"feeds":[{"room":"x"}]})";
    return resp;
  };
  auto r = quoril.Heartbeat(scope, "https://quoril.invalid/", "tok", sampleReport());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://quoril.invalid/account/api/comms/bridge/heartbeat");
  EXPECT_EQ(service.count("heartbeat"), 0u);
}

}  // namespace
}  // namespace belvane
