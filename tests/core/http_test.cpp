#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/build_config.h"
#include "core/process.h"
#include "core/url.h"
#include "support/tls.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;

// A body compressed with gzip: {"feeds":[],"note":"sent compressed"}
const char kGzipBody[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x4b\x4d\x4d\x29\x56\xb2\x8a\x8e\xd5\x51"
    "\xca\xcb\x2f\x49\x55\xb2\x52\x2a\x4e\xcd\x2b\x51\x48\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51"
    "\xaa\x05\x00\x64\xac\xd8\x8a\x25\x00\x00\x00";

// Echoes what arrived in response headers, so tests can see what each hop sent.
void echo(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Seen-Method", req.method);
  res.set_header("X-Seen-Path", req.path);
  res.set_header("X-Seen-Query", req.get_param_value("q"));
  for (const char* name : {"Authorization", "Cookie", "Content-Type", "User-Agent", "X-Custom",
                           "Accept", "Accept-Encoding"}) {
    res.set_header(std::string("X-Seen-") + name,
                   req.has_header(name) ? "[" + req.get_header_value(name) + "]" : "absent");
  }
  res.set_content(req.body, "text/plain");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_keep_alive_timeout(1);
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put}) {
      (server_.*route)("/echo", echo);
      (server_.*route)("/a/b/echo", echo);
      (server_.*route)("/redirect", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.get_param_value("code"));
        if (req.has_param("to")) res.set_header("Location", req.get_param_value("to"));
        res.set_content("redirecting", "text/plain");
      });
    }
    auto chain = [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/chain/" + std::to_string(n - 1));
      }
    };
    server_.Get(R"(/chain/(\d+))", chain);
    server_.Post(R"(/chain/(\d+))", chain);
    server_.Get(R"(/slowhop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(200ms);
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("done", "text/plain");
      } else {
        res.status = 302;
        res.set_header("Location", "/slowhop/" + std::to_string(n - 1));
      }
    });
    auto stall = [this](const httplib::Request&, httplib::Response& res) {
      ++stalls_;
      gate_.waitOpen();
      ++stallsEnded_;
      res.set_content("late", "text/plain");
    };
    server_.Get("/stall", stall);
    server_.Post("/stall", stall);
    server_.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("part", 4);
                                           return true;
                                         }
                                         gate_.waitOpen();
                                         sink.done();
                                         return true;
                                       });
    });
    server_.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(std::string(kGzipBody, sizeof kGzipBody - 1), "application/octet-stream");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Twice", "first");
      res.set_header("X-Twice", "second");
      res.set_content("{\"error\":\"no such thing\"}", "application/json");
    });
    server_.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
      ++counted_;
      res.set_content("counted", "text/plain");
    });

    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server whose loop has not started yet.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server_.is_running());
  }

  void TearDown() override {
    gate_.open();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The server as failures name it.
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }

  // A /redirect address answering `code` with Location `to` (escaped for the query).
  std::string redirect(int code, const std::string& to, const std::string& host = "127.0.0.1") {
    return url("/redirect?code=" + std::to_string(code) + "&to=" + queryEscape(to), host);
  }

  static Result<HttpResponse> send(const std::string& method, const std::string& url,
                                   std::string body = "", HttpHeaders headers = {},
                                   HttpOptions options = {}) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers = std::move(headers);
    return httpDo(Scope::background(), req, options);
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  testsupport::Gate gate_;
  std::atomic<int> stalls_{0};
  // Stalls let go, by the test opening the gate or by the gate's own 30 s: a client that
  // returns while this is still 0 gave up before the server did.
  std::atomic<int> stallsEnded_{0};
  std::atomic<int> counted_{0};
};

TEST_F(HttpClientTest, PlainExchangeSendsHeadersAndBody) {
  auto r = send("POST", url("/echo"), R"({"code":"123"})",
                {{"Content-Type", "application/json"}, {"X-Custom", "v"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->body, R"({"code":"123"})");
  EXPECT_EQ(r->header("x-seen-method"), "POST");
  EXPECT_EQ(r->header("X-Seen-Content-Type"), "[application/json]");
  EXPECT_EQ(r->header("X-Seen-X-Custom"), "[v]");
  EXPECT_EQ(r->header("X-Seen-User-Agent"), "[Belvane/" BELVANE_VERSION "]");
  EXPECT_EQ(r->header("X-Seen-Authorization"), "absent");
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->header("no-such-header"), "");

  // A body without a type goes out without one (no form type slipped in).
  r = send("PUT", url("/echo"), "raw");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->header("X-Seen-Method"), "PUT");
  EXPECT_EQ(r->header("X-Seen-Content-Type"), "absent");
  EXPECT_EQ(r->body, "raw");
}

TEST_F(HttpClientTest, ErrorStatusIsAnAnswerNotAFailure) {
  auto r = send("GET", url("/missing"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->statusText, "404 Not Found");
  EXPECT_EQ(r->body, "{\"error\":\"no such thing\"}");
  EXPECT_EQ(r->header("x-twice"), "first");
}

TEST_F(HttpClientTest, CompressedAnswerIsDecoded) {
  auto r = send("GET", url("/gzip"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, R"({"feeds":[],"note":"sent compressed"})");
}

TEST_F(HttpClientTest, RedirectMethodAndBodyRules) {
  struct Case {
    std::string method;
    int code;
    std::string wantMethod;
    std::string wantBody;
    std::string wantContentType;
  };
  const Case cases[] = {
      {"POST", 301, "GET", "", "absent"},
      {"POST", 302, "GET", "", "absent"},
      {"POST", 303, "GET", "", "absent"},
      {"PUT", 303, "GET", "", "absent"},
      {"POST", 307, "POST", "payload", "[application/json]"},
      {"POST", 308, "POST", "payload", "[application/json]"},
      {"PUT", 307, "PUT", "payload", "[application/json]"},
      // The type of a body goes with the body, even when there was none to drop.
      {"GET", 302, "GET", "", "absent"},
      {"HEAD", 303, "HEAD", "", "absent"},
      {"GET", 307, "GET", "", "[application/json]"},
  };
  for (const auto& c : cases) {
    std::string body = c.method == "GET" || c.method == "HEAD" ? "" : "payload";
    auto r =
        send(c.method, redirect(c.code, "/echo"), body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r.ok()) << c.method << " " << c.code << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.method << " " << c.code;
    EXPECT_EQ(r->header("X-Seen-Method"), c.wantMethod) << c.method << " " << c.code;
    EXPECT_EQ(r->body, c.wantBody) << c.method << " " << c.code;
    EXPECT_EQ(r->header("X-Seen-Content-Type"), c.wantContentType) << c.method << " " << c.code;
  }
}

TEST_F(HttpClientTest, BodyDroppedOnceStaysDropped) {
  // 303 to a 307: the second hop keeps the method it was given (GET) and has no body to keep.
  std::string second = "/redirect?code=307&to=%2Fecho";
  auto r = send("POST", redirect(303, second), "payload");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->header("X-Seen-Method"), "GET");
  EXPECT_EQ(r->body, "");
}

TEST_F(HttpClientTest, RelativeLocationsResolveAgainstTheCurrentAddress) {
  struct Case {
    std::string location;
    std::string wantPath;
    std::string wantQuery;
  };
  const Case cases[] = {
      {"echo?q=1", "/echo", "1"},  // relative to /redirect
      {"/a/b/echo?q=x+y", "/a/b/echo", "x y"},
      {"/a/b/../b/echo", "/a/b/echo", ""},
      {"//127.0.0.1:" + std::to_string(port_) + "/echo?q=2", "/echo", "2"},
  };
  for (const auto& c : cases) {
    auto r = send("GET", redirect(302, c.location));
    ASSERT_TRUE(r.ok()) << c.location << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.location;
    EXPECT_EQ(r->header("X-Seen-Path"), c.wantPath) << c.location;
    EXPECT_EQ(r->header("X-Seen-Query"), c.wantQuery) << c.location;
  }
}

TEST_F(HttpClientTest, TenRedirectsAreFollowedTheEleventhFails) {
  auto r = send("GET", url("/chain/10"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");

  r = send("GET", url("/chain/11"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), server() + " redirected more than 10 times in a row.");
  EXPECT_TRUE(r.error().is(httpFailureKind()));

  HttpOptions two;
  two.maxRedirects = 2;
  r = send("POST", url("/chain/3"), "", {}, two);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), server() + " redirected more than 2 times in a row.");
}

TEST_F(HttpClientTest, RedirectWithoutLocationIsTheAnswer) {
  auto r = send("GET", url("/redirect?code=302"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->statusText, "302 Found");
  EXPECT_EQ(r->body, "redirecting");

  // Other 3xx codes are never followed.
  r = send("GET", redirect(300, "/echo"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 300);
  EXPECT_EQ(r->header("Location"), "/echo");
}

TEST_F(HttpClientTest, AuthorizationFollowsOnlyToTheSameHostOrASubdomain) {
  const HttpHeaders credentials = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}};
  struct Case {
    std::string name;
    std::string start;
    std::string wantAuth;
    std::string wantCookie;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"same host", redirect(302, url("/echo")), "[Bearer secret]", "[c=1]"},
      {"relative", redirect(307, "/echo"), "[Bearer secret]", "[c=1]"},
      {"other host", redirect(302, url("/echo", "localhost")), "absent", "absent"},
      {"subdomain", redirect(302, url("/echo", "sub.localhost"), "localhost"), "[Bearer secret]",
       "[c=1]"},
      {"parent domain", redirect(302, url("/echo", "localhost"), "sub.localhost"), "absent",
       "absent"},
      // Once dropped, the credentials stay dropped even when the chain comes back.
      {"away and back", redirect(302, redirect(302, url("/echo"), "localhost")), "absent",
       "absent"},
  };
  for (const auto& c : cases) {
    auto r = send("GET", c.start, "", credentials);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->header("X-Seen-Authorization"), c.wantAuth) << c.name;
    EXPECT_EQ(r->header("X-Seen-Cookie"), c.wantCookie) << c.name;
  }
}

TEST_F(HttpClientTest, TimeLimitEndsAStalledExchange) {
  HttpOptions options;
  options.timeout = 300ms;
  auto start = Clock::now();
  auto r = send("POST", url("/stall"), "", {}, options);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from " + server() + " within 300 milliseconds.");
  EXPECT_GE(took, 250ms);
  EXPECT_EQ(stallsEnded_, 0) << "the client waited for the server's stall to end";
}

TEST_F(HttpClientTest, TimeLimitCoversTheBody) {
  HttpOptions options;
  options.timeout = 400ms;
  auto r = send("GET", url("/slow-body"), "", {}, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from " + server() + " within 400 milliseconds.");
}

TEST_F(HttpClientTest, TimeLimitCoversAllRedirects) {
  // Every hop takes 200 ms, well inside the limit; the five together do not fit in it.
  HttpOptions options;
  options.timeout = 700ms;
  auto r = send("GET", url("/slowhop/1"), "", {}, options);
  ASSERT_TRUE(r.ok()) << r.error().message();
  r = send("GET", url("/slowhop/5"), "", {}, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from " + server() + " within 700 milliseconds.");
}

TEST_F(HttpClientTest, CancellingTheScopeEndsTheExchange) {
  Scope scope = Scope::background().child();
  std::jthread canceller([&] {
    // Cancel once the server holds the request.
    for (int i = 0; i < 500 && stalls_ == 0; ++i) std::this_thread::sleep_for(10ms);
    scope.cancel();
  });
  HttpRequest req;
  req.url = url("/stall");
  auto r = httpDo(scope, req, {});
  const int stallsEndedFirst = stallsEnded_;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the request to " + server() + " was stopped before it was answered.");
  EXPECT_EQ(stalls_, 1);
  EXPECT_EQ(stallsEndedFirst, 0) << "the client waited for the server's stall to end";
}

TEST_F(HttpClientTest, EndedScopesGiveTheirOwnReason) {
  Scope cancelled = Scope::background().child();
  cancelled.cancel();
  HttpRequest req;
  req.url = url("/count");
  auto r = httpDo(cancelled, req, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the request to " + server() + " was stopped before it was answered.");
  EXPECT_EQ(counted_, 0);

  // A caller's deadline reads as a deadline, even though this call set no time limit.
  Scope bounded = Scope::background().withTimeout(300ms);
  req.url = url("/stall");
  r = httpDo(bounded, req, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no answer from " + server() + " in the time allowed.");

  // A caller that bounds the exchange by the call's own limit, set just before, ends it a moment
  // before the call's timer would: that is still the call's limit.
  HttpOptions options;
  options.timeout = 2s;
  Scope sameLimit = Scope::background().withTimeout(options.timeout);
  std::this_thread::sleep_for(20ms);  // the caller's own work before the request
  r = httpDo(sameLimit, req, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(sameLimit.reason(), CancelReason::DeadlineExceeded);
  EXPECT_EQ(r.error().message(), "no answer from " + server() + " within 2 seconds.");
}

TEST_F(HttpClientTest, AddressesThatCannotBeAskedFor) {
  auto r = send("GET", "ftp://127.0.0.1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the address \"ftp://127.0.0.1/x\" does not start with http:// or https://.");

  r = send("POST", "http://a b/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the address \"http://a b/\" is not a valid web address.");

  r = send("GET", "http:///nohost");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the address \"http:///nohost\" names no server.");

  r = send("GET", redirect(302, "ftp://127.0.0.1/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            server() +
                " redirected to \"ftp://127.0.0.1/x\", an address that does not start with "
                "http:// or https://.");
}

TEST_F(HttpClientTest, HeadersThatWouldSplitAreRefusedUnsent) {
  auto r = send("GET", url("/count"), "", {{"Authorization", "Bearer x\r\nX-Injected: 1"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the request to " + server() +
                " was not sent: its header \"Authorization\" holds a line break or another "
                "control character.");
  r = send("GET", url("/count"), "", {{"Bad Name", "v"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the request to " + server() +
                " was not sent: its header \"Bad Name\" holds a line break or another control "
                "character.");
  EXPECT_EQ(counted_, 0);
  // A tab is fine inside a value.
  r = send("GET", url("/count"), "", {{"X-Custom", "a\tb"}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(counted_, 1);
}

TEST_F(HttpClientTest, RefusedConnectionNamesTheServerWithoutPassword) {
  // A port that was just free: bind, read the number, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int closedPort = ntohs(addr.sin_port);
  close(fd);

  std::string target = "http://user:hunter2@127.0.0.1:" + std::to_string(closedPort) + "/x";
  auto r = send("POST", target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "127.0.0.1:" + std::to_string(closedPort) + " refused the connection.");

  // An address that is shown at all is shown without its password.
  r = send("GET", "ftp://user:hunter2@127.0.0.1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the address \"ftp://user:***@127.0.0.1/x\" does not start with http:// or https://.");
}

// A server that answers every connection with one fixed, hand-written response.
class RawServer {
 public:
  explicit RawServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~RawServer() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        if (poll(&c, 1, 2000) <= 0) break;
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ssize_t ignored = write(conn, response_.data(), response_.size());
      (void)ignored;
      close(conn);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(HttpStatusText, ReasonAsSentOrTheStandardOne) {
  struct Case {
    std::string statusLine;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"HTTP/1.1 404", 404, "404 Not Found"},
      {"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
      {"HTTP/1.1 299", 299, "299"},
  };
  for (const auto& c : cases) {
    RawServer server(c.statusLine + "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto r = httpDo(Scope::background(), req, {});
    ASSERT_TRUE(r.ok()) << c.statusLine << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.statusLine;
    EXPECT_EQ(r->statusText, c.want) << c.statusLine;
    EXPECT_EQ(r->body, "body") << c.statusLine;
  }
}

TEST(HttpTls, UntrustedCertificateIsRefused) {
  const std::string openssl = "/usr/bin/openssl";
  if (!std::filesystem::exists(openssl)) GTEST_SKIP() << "no openssl to make a certificate";
  auto dir =
      std::filesystem::temp_directory_path() / ("belvane-http-tls-" + std::to_string(getpid()));
  auto made = testsupport::makeSelfSigned(dir);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string key = made->key;
  const std::string cert = made->cert;

  std::atomic<int> served{0};
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    ++served;
    res.set_content("secret", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);

  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto r = httpDo(Scope::background(), req, {});

  server.stop();
  thread.join();
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the certificate of 127.0.0.1:" + std::to_string(port) + " cannot be trusted.");
  EXPECT_EQ(served, 0);
}

}  // namespace
}  // namespace belvane
