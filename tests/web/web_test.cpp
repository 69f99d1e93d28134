// The settings server on an ephemeral loopback port: the guard, the router, the form actions, the
// status document and the shutdown, with a recording bridge and a real store.
#include "web/web.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/url.h"
#include "feeds/audio_testutil.h"
#include "feeds/sound_server.h"
#include "platform/platform.h"
#include "support/files.h"
#include "web/handler.h"
#include "web/web_testutil.h"

namespace belvane {
namespace {

using testing::FakeBridge;
using testing::formPost;
using testing::RawRequest;
using testing::RawResponse;
using testing::roundTrip;
using testing::ServerUnderTest;
using testing::TempDir;
using namespace std::chrono_literals;
using testsupport::readText;

constexpr char kRefusal[] = "Only this computer can change the comms bridge.\n";
constexpr char kPolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

// The message a redirect carries, decoded as the page decodes it.
std::string messageOf(const RawResponse& r) {
  auto loc = r.header("Location");
  if (!loc || loc->rfind("/?msg=", 0) != 0) return "<no /?msg= redirect>";
  auto text = queryUnescape(loc->substr(6));
  return text ? *text : "<undecodable>";
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::OpenStore(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    server_ = std::make_unique<ServerUnderTest>(bridge_, *store_);
    ASSERT_TRUE(server_->ok()) << server_->error();
    addr_ = server_->address();
  }

  RawResponse post(const std::string& path, const std::string& body) {
    return roundTrip(addr_, formPost(addr_, path, body));
  }

  // A save of comms.json fails from now on: its temporary file's name is taken by a directory.
  void breakSaving() { ASSERT_EQ(::mkdir((store_->path() + ".tmp").c_str(), 0700), 0); }

  testing::StandinOnPath ffmpeg_;
  TempDir dir_;
  FakeBridge bridge_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ServerUnderTest> server_;
  std::string addr_;
};

struct GuardCase {
  const char* name;
  std::string method;
  std::string target;
  std::optional<std::string> host;  // "@" stands for the server's own 127.0.0.1:port
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  int status;
  const char* allow = nullptr;     // expected Allow header
  const char* location = nullptr;  // expected Location header (prefix for 303)
};

std::string fill(const std::string& s, const std::string& port) {
  std::string out;
  for (char c : s) {
    if (c == '@') {
      out += "127.0.0.1:" + port;
    } else if (c == '%') {
      out += port;
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(WebTest, GuardAndRouterAnswerEachRequestAsTheTableSays) {
  const std::string other = "1";  // a port this server is not on
  // "@" is 127.0.0.1:<port>, "%" the bare port.
  const std::vector<GuardCase> cases = {
      {"page by address", "GET", "/", "@", {}, {}, 200},
      {"page by name", "GET", "/", "localhost:%", {}, {}, 200},
      {"host without port", "GET", "/status.json", "127.0.0.1", {}, {}, 200},
      {"GET ignores a foreign Origin", "GET", "/", "@", "http://evil.example", {}, 200},
      {"upper-case name", "GET", "/", "LOCALHOST:%", {}, {}, 403},
      {"trailing dot", "GET", "/", "localhost.:%", {}, {}, 403},
      {"LAN address", "GET", "/", "192.168.1.20:%", {}, {}, 403},
      {"name resolving to loopback", "GET", "/", "localtest.me:%", {}, {}, 403},
      {"IPv6 loopback by address", "GET", "/", "[::1]:%", {}, {}, 403},
      {"no Host", "GET", "/", {}, {}, {}, 403},
      {"empty Host", "GET", "/", "", {}, {}, 403},
      {"unsplittable Host", "GET", "/", "127.0.0.1:%:1", {}, {}, 403},
      {"own origin", "POST", "/pair", "@", "http://@", {}, 303, nullptr, "/?msg="},
      {"own origin by name",
       "POST",
       "/pair",
       "localhost:%",
       "http://localhost:%",
       {},
       303,
       nullptr,
       "/?msg="},
      {"origin scheme is not compared",
       "POST",
       "/pair",
       "@",
       "https://@",
       {},
       303,
       nullptr,
       "/?msg="},
      {"origin names localhost, host 127.0.0.1",
       "POST",
       "/pair",
       "@",
       "http://localhost:%",
       {},
       403},
      {"origin names 127.0.0.1, host localhost",
       "POST",
       "/pair",
       "localhost:%",
       "http://@",
       {},
       403},
      {"origin on another port", "POST", "/pair", "@", "http://127.0.0.1:" + other, {}, 403},
      {"origin elsewhere", "POST", "/pair", "@", "http://evil.example", {}, 403},
      {"origin null", "POST", "/pair", "@", "null", {}, 403},
      {"origin null beats a good referer", "POST", "/pair", "@", "null", "http://@/", 403},
      {"referer of the page",
       "POST",
       "/pair",
       "@",
       {},
       "http://@/?msg=Saved.",
       303,
       nullptr,
       "/?msg="},
      {"empty origin falls back to referer", "POST", "/pair", "@", "", "http://@/", 303, nullptr,
       "/?msg="},
      {"referer elsewhere", "POST", "/pair", "@", {}, "http://evil.example/?u=@", 403},
      {"neither origin nor referer", "POST", "/pair", "@", {}, {}, 403},
      {"unparsable origin", "POST", "/pair", "@", "http://[::1", {}, 403},
      {"good origin, forged host",
       "POST",
       "/pair",
       "evil.example:%",
       "http://evil.example:%",
       {},
       403},
      {"HEAD without origin", "HEAD", "/", "@", {}, {}, 403},
      {"HEAD with origin", "HEAD", "/", "@", "http://@", {}, 200},
      {"OPTIONS without origin", "OPTIONS", "/", "@", {}, {}, 403},
      {"GET of a form action", "GET", "/pair", "@", {}, {}, 405, "POST"},
      {"POST to the page", "POST", "/", "@", "http://@", {}, 405, "GET, HEAD"},
      {"PUT to a form action", "PUT", "/unpair", "@", "http://@", {}, 405, "POST"},
      {"DELETE of status", "DELETE", "/status.json", "@", "http://@", {}, 405, "GET, HEAD"},
      {"unknown path", "GET", "/index.html", "@", {}, {}, 404},
      {"unknown path, other method", "DELETE", "/nothing", "@", "http://@", {}, 404},
      {"trailing slash is another path", "GET", "/status.json/", "@", {}, {}, 404},
      {"doubled slash", "GET", "//status.json", "@", {}, {}, 301, nullptr, "/status.json"},
      {"dot segment", "GET", "/./", "@", {}, {}, 301, nullptr, "/"},
      {"dot-dot keeps the query",
       "GET",
       "/x/../status.json?a=1&b=%2F",
       "@",
       {},
       {},
       301,
       nullptr,
       "/status.json?a=1&b=%2F"},
      {"unclean action path",
       "POST",
       "/x/..//unpair",
       "@",
       "http://@",
       {},
       301,
       nullptr,
       "/unpair"},
  };
  const std::string port = server_->port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest req;
    req.method = c.method;
    req.target = c.target;
    if (c.host) req.host = fill(*c.host, port);
    if (c.origin) req.origin = fill(*c.origin, port);
    if (c.referer) req.referer = fill(*c.referer, port);
    if (c.method == "POST") req.contentType = "application/x-www-form-urlencoded";
    const auto codesBefore = bridge_.codes().size();
    RawResponse r = roundTrip(addr_, req);
    ASSERT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.method == "HEAD" ? "" : kRefusal);
      EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_FALSE(r.header("Content-Security-Policy"));
      EXPECT_FALSE(r.header("Cache-Control"));
      EXPECT_EQ(bridge_.codes().size(), codesBefore) << "a refused request reached the bridge";
    } else {
      EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), kPolicy);
      EXPECT_EQ(r.header("Cache-Control").value_or(""), "no-store");
    }
    if (c.allow) {
      EXPECT_EQ(r.header("Allow").value_or(""), c.allow);
    }
    if (c.location) {
      std::string loc = r.header("Location").value_or("");
      if (c.status == 303) {
        EXPECT_EQ(loc.rfind(c.location, 0), 0u) << loc;
      } else {
        EXPECT_EQ(loc, c.location);
      }
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(WebTest, ForgedRequestsChangeNothing) {
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.Token = "tok";
    c.Church = "Grace";
    c.Device = "Dante Virtual Soundcard";
  }));
  const std::string before = readText(store_->path());
  const std::string port = server_->port();
  const std::vector<std::pair<std::string, std::optional<std::string>>> forgeries = {
      {"192.168.1.20:" + port, "http://192.168.1.20:" + port},
      {"127.0.0.1:" + port, std::nullopt},
      {"127.0.0.1:" + port, "null"},
      {"127.0.0.1:" + port, "http://evil.example"},
      {"127.0.0.1:" + port, "http://localhost:" + port},
      {"LOCALHOST:" + port, "http://LOCALHOST:" + port},
  };
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"/pair", "code=ABCD-EFGH"},
      {"/device", "device=Other"},
      {"/quoril", "quoril=https%3A%2F%2Fevil.example"},
      {"/unpair", ""},
  };
  for (const auto& [host, origin] : forgeries) {
    for (const auto& [path, body] : actions) {
      SCOPED_TRACE(host + " " + origin.value_or("(no origin)") + " " + path);
      RawRequest req = formPost(addr_, path, body);
      req.host = host;
      req.origin = origin;
      EXPECT_EQ(roundTrip(addr_, req).status, 403);
    }
  }
  EXPECT_EQ(readText(store_->path()), before);
  EXPECT_EQ(store_->Get().Token, "tok");
  EXPECT_TRUE(bridge_.codes().empty());
  EXPECT_EQ(bridge_.nudges(), 0);
}

TEST_F(WebTest, PairTakesTheTrimmedCodeFromTheBodyBeforeTheQuery) {
  Scope seen = Scope::background();
  bridge_.onPair = [&](const Scope& s, const std::string&) -> Result<void> {
    seen = s;
    EXPECT_FALSE(s.cancelled());
    return {};
  };
  RawResponse r = post("/pair", "code=+%09ABCD-EFGH%E2%80%83%0A&code=second");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/?msg=Paired.");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(seen.cancelled()) << "the pairing scope outlived the request";

  EXPECT_EQ(post("/pair?code=QUERY", "code=BODY").status, 303);
  EXPECT_EQ(post("/pair?code=QUERY", "other=1").status, 303);
  EXPECT_EQ(post("/pair", "").status, 303);
  // A multipart body is not the URL-encoded form: only the query counts then.
  RawRequest multi = formPost(addr_, "/pair?code=FROMQUERY",
                              "--b\r\nContent-Disposition: "
                              "form-data; name=\"code\"\r\n\r\n"
                              "X\r\n--b--\r\n");
  multi.contentType = "multipart/form-data; boundary=b";
  EXPECT_EQ(roundTrip(addr_, multi).status, 303);
  EXPECT_EQ(bridge_.codes(),
            (std::vector<std::string>{"ABCD-EFGH", "BODY", "QUERY", "", "FROMQUERY"}));
  EXPECT_EQ(bridge_.nudges(), 0) << "nudging after a pairing is the bridge's own business";
}

TEST_F(WebTest, PairFailureTravelsAsTheMessageEscapedForTheQuery) {
  bridge_.onPair = [](const Scope&, const std::string&) -> Result<void> {
    return Error("Quoril's answer: <b>\"no\" & 'never'</b> ü~_.-");
  };
  RawResponse r = post("/pair", "code=X");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""),
            "/?msg=Quoril%27s+answer%3A+%3Cb%3E%22no%22+%26+%27never%27%3C%2Fb%3E+%C3%BC~_.-");
  EXPECT_EQ(r.body, "");
}

TEST_F(WebTest, AMegabyteFormIsNotReadAndCountsAsNoForm) {
  const std::string code(3 << 20, 'A');
  RawResponse r = post("/pair", "code=" + code);
  EXPECT_EQ(r.status, 303);
  auto codes = bridge_.codes();
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0], "");
}

TEST_F(WebTest, DeviceIsStoredTrimmedAndNudges) {
  RawResponse r = post("/device", "device=+Dante+Virtual+Soundcard+");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""), "/?msg=Saved.");
  EXPECT_EQ(store_->Get().Device, "Dante Virtual Soundcard");
  EXPECT_NE(readText(store_->path()).find("\"device\": \"Dante Virtual Soundcard\""),
            std::string::npos);
  EXPECT_EQ(bridge_.nudges(), 1);

  // "Choose…" submits the empty value, which clears the choice.
  r = post("/device", "device=");
  EXPECT_EQ(messageOf(r), "Saved.");
  EXPECT_EQ(store_->Get().Device, "");
  EXPECT_EQ(bridge_.nudges(), 2);
}

TEST_F(WebTest, DeviceSaveFailureIsToldAndDoesNotNudge) {
  breakSaving();
  RawResponse r = post("/device", "device=Dante");
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(messageOf(r), "Saved.");
  EXPECT_NE(messageOf(r).find("comms.json.tmp"), std::string::npos) << messageOf(r);
  EXPECT_EQ(bridge_.nudges(), 0);
}

TEST_F(WebTest, ServiceAddressKeepsOnlySchemeAndHost) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"  HTTPS://quoril.example:8443/church/  ", "https://quoril.example:8443"},
      {"https://user:secret@Quoril.Example/x?y=1#z", "https://Quoril.Example"},
      {"https://quoril.example///", "https://quoril.example"},
      {"http://127.0.0.1:9999", "http://127.0.0.1:9999"},
      {"http://localhost:1234/", "http://localhost:1234"},
      {"Http://localhost", "http://localhost"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
  };
  for (const auto& [typed, stored] : accepted) {
    SCOPED_TRACE(typed);
    RawResponse r = post("/quoril", "quoril=" + queryEscape(typed));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location").value_or(""), "/?msg=Saved.");
    EXPECT_EQ(store_->Get().Quoril, stored);
  }
  EXPECT_NE(readText(store_->path()).find("\"quoril\": \"https://[::1]:8443\""), std::string::npos);
  EXPECT_EQ(bridge_.nudges(), 0) << "a new address waits for the next heartbeat";
}

TEST_F(WebTest, UnacceptableServiceAddressesAreRefusedAndNotStored) {
  ASSERT_TRUE(store_->Update([](Config& c) { c.Quoril = "https://kept.example"; }));
  for (const std::string typed :
       {"", "   ", "quoril.example", "ftp://quoril.example", "http://quoril.example",
        "http://192.168.1.5:8080", "http://LOCALHOST:1", "http://127.0.0.1.evil.example",
        "https://", "https:///path", "https://quoril.example:port:x", "javascript:alert(1)"}) {
    SCOPED_TRACE(typed);
    RawResponse r = post("/quoril", "quoril=" + queryEscape(typed));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.header("Location").value_or(""),
              "/?msg=Enter+Quoril%27s+address%2C+starting+https%3A%2F%2F");
    EXPECT_EQ(store_->Get().Quoril, "https://kept.example");
  }
}

TEST_F(WebTest, ServiceAddressSaveFailureIsNotReportedAsSaved) {
  breakSaving();
  RawResponse r = post("/quoril", "quoril=https%3A%2F%2Fnew.example");
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(messageOf(r), "Saved.");
  EXPECT_NE(messageOf(r).find("comms.json.tmp"), std::string::npos) << messageOf(r);
}

TEST_F(WebTest, UnpairClearsTokenAndChurchAndNudges) {
  ASSERT_TRUE(store_->Update([](Config& c) {
    c.Token = "tok";
    c.Church = "Grace";
    c.Device = "Dante";
  }));
  RawResponse r = post("/unpair", "");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location").value_or(""),
            "/?msg=This+computer+is+no+longer+the+church%27s+comms+bridge.");
  EXPECT_EQ(r.body, "");
  const Config c = store_->Get();
  EXPECT_EQ(c.Token, "");
  EXPECT_EQ(c.Church, "");
  EXPECT_EQ(c.Device, "Dante");
  const std::string file = readText(store_->path());
  EXPECT_EQ(file.find("\"token\""), std::string::npos);
  EXPECT_EQ(file.find("Grace"), std::string::npos);
  EXPECT_EQ(bridge_.nudges(), 1);
  EXPECT_TRUE(bridge_.codes().empty()) << "the church service is not told";
}

TEST_F(WebTest, UnpairSaveFailureIsToldButStillStopsTheFeeds) {
  ASSERT_TRUE(store_->Update([](Config& c) { c.Token = "tok"; }));
  breakSaving();
  RawResponse r = post("/unpair", "");
  EXPECT_EQ(r.status, 303);
  EXPECT_NE(messageOf(r), "This computer is no longer the church's comms bridge.");
  EXPECT_NE(messageOf(r).find("comms.json.tmp"), std::string::npos) << messageOf(r);
  EXPECT_EQ(store_->Get().Token, "") << "the running bridge is unpaired all the same";
  EXPECT_EQ(bridge_.nudges(), 1);
}

TEST_F(WebTest, StatusIsOneLineOfJson) {
  Status s;
  s.Version = "1.0.1";
  s.Quoril = "https://quoril.example";
  s.Paired = true;
  s.Church = "St <Mark> & \"All\"";
  s.Device = "Dante";
  s.Channels = 64;
  s.ServerRunning = true;
  s.ServerURL = "ws://192.168.1.5:7880";
  bridge_.setStatus(s);
  RawRequest req;
  req.target = "/status.json";
  req.host = addr_;
  RawResponse r = roundTrip(addr_, req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1);
  EXPECT_EQ(r.body,
            "{\"version\":\"1.0.1\",\"quoril\":\"https://quoril.example\",\"paired\":true,"
            "\"church\":\"St \\u003cMark\\u003e \\u0026 \\\"All\\\"\",\"device\":\"Dante\","
            "\"channels\":64,\"serverRunning\":true,\"serverUrl\":\"ws://192.168.1.5:7880\","
            "\"feeds\":[]}\n");

  req.method = "HEAD";
  req.origin = "http://" + addr_;
  RawResponse head = roundTrip(addr_, req);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length").value_or(""), std::to_string(r.body.size()));
}

TEST_F(WebTest, PageShowsTheMessageTheInputsAndEscapesWhatItInserts) {
  ffmpeg_.set("BELVANE_STANDIN_DEVICES", "Dante Virtual Soundcard=64;Mic <A> & \"B\"=2");
  Status s;
  s.Version = "1.0.1";
  s.Device = "Mic <A> & \"B\"";
  bridge_.setStatus(s);
  RawRequest req;
  req.target = "/?msg=" + queryEscape("Saved. <script>x</script>");
  req.host = addr_;
  RawResponse r = roundTrip(addr_, req);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Security-Policy").value_or(""), kPolicy);
  EXPECT_NE(r.body.find("role=\"status\">Saved. &lt;script&gt;x&lt;/script&gt;</div>"),
            std::string::npos);
  EXPECT_NE(r.body.find("<option>Dante Virtual Soundcard</option>"), std::string::npos);
  EXPECT_NE(r.body.find("<option selected>Mic &lt;A&gt; &amp; &quot;B&quot;</option>"),
            std::string::npos);
  EXPECT_EQ(r.body.find("<script"), std::string::npos);
}

TEST_F(WebTest, PageWithoutFfmpegOffersNoInputsAndSaysSoWhereItIsNeeded) {
  // Only the stand-in's directory is searched, and it holds no ffmpeg.
  std::filesystem::remove(ffmpeg_.dir() + "/ffmpeg");
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", ffmpeg_.dir().c_str(), 1);
  const std::string found = findTool("ffmpeg");
  if (!found.empty()) ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(found, "") << "this machine has an ffmpeg outside PATH";
  RawRequest req;
  req.host = addr_;
  RawResponse r = roundTrip(addr_, req);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_EQ(r.status, 200);
  // Where the sound server offers the inputs (Linux), the list does not need ffmpeg.
  EXPECT_EQ(
      r.body.find("<p class=\"bad\">ffmpeg is missing: reinstall the app</p>") != std::string::npos,
      !soundserver::supported());
  EXPECT_NE(r.body.find("<option value=\"\">Choose…</option></select>"), std::string::npos);
}

}  // namespace
}  // namespace belvane
