// What a volunteer reads when the church service cannot be reached or answers something else:
// one real server per cause. Everything runs inside a network namespace of the test's own, so the
// name lookup that must fail cannot leave it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "church/quoril.h"
#include "core/process.h"
#include "support/netns.h"
#include "support/tls.h"
#include "support/wait.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testsupport::NetNamespace;

// A port on which nothing listens: bound, read and closed again.
int closedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

template <typename Server>
void startServer(Server& server, std::thread& thread, int& port) {
  port = server.bind_to_any_port("127.0.0.1");
  thread = std::thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(10ms);
}

class QuorilFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = NetNamespace::Create();
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    // Servers and libcurl's resolver threads started from here on are inside as well.
    inside_.emplace(ns_->enter());

    server_.Post(R"(/stall/.*)", [this](const httplib::Request&, httplib::Response& res) {
      gate_.waitOpen();
      res.set_content("{}", "application/json");
    });
    server_.Post(R"(/loop/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", req.path);
    });
    const std::string page = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    server_.Post(R"(/html502/.*)", [page](const httplib::Request&, httplib::Response& res) {
      res.status = 502;
      res.set_content(page, "text/html");
    });
    server_.Post(R"(/html200/.*)", [page](const httplib::Request&, httplib::Response& res) {
      res.set_content(page, "text/html");
    });
    server_.Post(R"(/wrong/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"feeds":"none"})", "application/json");
    });
    startServer(server_, thread_, port_);
    ASSERT_TRUE(server_.is_running());
    makeTlsServer();
  }

  void TearDown() override {
    gate_.open();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    if (tls_) tls_->stop();
    if (tlsThread_.joinable()) tlsThread_.join();
    if (!certDir_.empty()) std::filesystem::remove_all(certDir_);
    inside_.reset();
  }

  // An HTTPS server whose certificate is its own (self-signed), so no system root vouches for it.
  void makeTlsServer() {
    certDir_ =
        std::filesystem::temp_directory_path() / ("belvane-quoril-tls-" + std::to_string(getpid()));
    auto made = testsupport::makeSelfSigned(certDir_);
    if (!made.ok()) return;
    const std::string key = made->key;
    const std::string cert = made->cert;
    tls_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    tls_->Post(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    startServer(*tls_, tlsThread_, tlsPort_);
  }

  std::string local(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::unique_ptr<NetNamespace> ns_;
  std::optional<NetNamespace::Inside> inside_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  testsupport::Gate gate_;
  std::unique_ptr<httplib::SSLServer> tls_;
  std::thread tlsThread_;
  int tlsPort_ = 0;
  std::filesystem::path certDir_;
};

TEST_F(QuorilFailureTest, EachCauseReadsAsAPlainSentence) {
  ASSERT_TRUE(tls_ && tls_->is_running()) << "no openssl to make a certificate";
  const std::string here = "127.0.0.1:" + std::to_string(port_);
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
  const std::string tls = "127.0.0.1:" + std::to_string(tlsPort_);
  struct Case {
    std::string name;
    std::string base;
    std::string want;  // what the status shows behind "Can't reach Quoril: "
  };
  const Case cases[] = {
      {"no answer in time", local("/stall"), "no answer from " + here + " within 1 second."},
      {"name not found", "http://quoril.invalid", "the name quoril.invalid cannot be found."},
      {"connection refused", "http://" + refused, refused + " refused the connection."},
      {"certificate not trusted", "https://" + tls,
       "the certificate of " + tls + " cannot be trusted."},
      {"redirect loop", local("/loop"), here + " redirected more than 10 times in a row."},
      {"web page instead of an answer", local("/html200"),
       "the answer from " + here + " is not what Quoril sends."},
      {"answer of the wrong shape", local("/wrong"),
       "the answer from " + here +
           " is not what Quoril sends: \"feeds\" holds text where a list of feeds belongs."},
      // A failed status without the service's own message keeps its fixed wording.
      {"web page with 502", local("/html502"), "Quoril said 502"},
  };

  Quoril quoril;
  quoril.Client = [](const Scope& scope, const HttpRequest& req) {
    return httpDo(scope, req, HttpOptions{.timeout = 1s, .maxRedirects = 10});
  };
  for (const auto& c : cases) {
    auto r = quoril.Heartbeat(Scope::background(), c.base, "tok", Report{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST_F(QuorilFailureTest, PairingFailuresAreThePlainCausesThemselves) {
  // The page shows a pairing failure as it is: each cause names the server itself, and the
  // service's own refusals and the fixed wordings stay as they are.
  const std::string refused = "127.0.0.1:" + std::to_string(closedPort());
  Quoril quoril;
  auto r = quoril.Pair(Scope::background(), "http://" + refused, "123456", Config{}, Report{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), refused + " refused the connection.");

  r = quoril.Pair(Scope::background(), local("/html200"), "123456", Config{}, Report{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "the answer from 127.0.0.1:" + std::to_string(port_) + " is not what Quoril sends.");

  r = quoril.Pair(Scope::background(), local("/html502"), "123456", Config{}, Report{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Quoril said 502");
}

}  // namespace
}  // namespace belvane
