// status.json requests per second: a fixed number of GET /status.json to the running program on
// loopback, over one kept-alive connection and over a new connection each, beside a trivial
// cpp-httplib server answering a constant of the same size with the same client in the same run.
// The program runs headless, unpaired, with its media server up, inside a namespace of its own.
//
//   bench_status_rps [requests=1000] [rounds=3] [program=<build folder>/belvane]
#include <httplib.h>

#include <cstdio>
#include <cstdlib>

#include "app_bench.h"

using namespace belvane;
using namespace belvane::bench;

namespace {

// Requests per second for `n` GETs of `path`; 0 when one failed.
double rate(int port, const std::string& path, int n, bool keepAlive) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(keepAlive);
  client.set_tcp_nodelay(true);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  const auto began = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto res = client.Get(path);
    if (!res || res->status != 200) {
      std::fprintf(stderr, "request %d to port %d failed\n", i, port);
      return 0;
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string program = programPath(argc, argv, 3);
  auto ns = lanNamespace();
  if (!ns) {
    std::fprintf(stderr, "namespace: %s (root needed)\n", ns.error().message().c_str());
    return 1;
  }
  ProgramRun run(**ns, program);
  if (!run.untilStatusAnswers()) {
    std::fprintf(stderr, "the program did not answer; log:\n%s\n", run.log().c_str());
    return 1;
  }
  auto inside = (*ns)->enter();
  // Wait for the media server, so that the status is the one a church sees.
  for (int i = 0; i < 100; ++i) {
    httplib::Client c("127.0.0.1", 4457);
    auto res = c.Get("/status.json");
    if (res && res->body.find("\"serverRunning\":true") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  std::string body;
  {
    httplib::Client c("127.0.0.1", 4457);
    auto res = c.Get("/status.json");
    if (!res) return 1;
    body = res->body;
  }

  // The baseline: the same library's server answering the same bytes, as cheaply as it can.
  httplib::Server baseline;
  baseline.set_keep_alive_max_count(100);
  baseline.set_tcp_nodelay(true);
  baseline.Get("/status.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  const int basePort = baseline.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { baseline.listen_after_bind(); });
  while (!baseline.is_running()) std::this_thread::sleep_for(1ms);

  std::vector<double> progKeep, baseKeep, progNew, baseNew;
  for (int r = 0; r < rounds; ++r) {
    progKeep.push_back(rate(4457, "/status.json", n, true));
    baseKeep.push_back(rate(basePort, "/status.json", n, true));
    progNew.push_back(rate(4457, "/status.json", n / 2, false));
    baseNew.push_back(rate(basePort, "/status.json", n / 2, false));
  }
  baseline.stop();
  serving.join();

  std::printf("status.json (%zu bytes), median of %d rounds:\n", body.size(), rounds);
  std::printf("  kept-alive connection: %8.0f req/s   baseline %8.0f req/s   ratio %.2f (%d req)\n",
              median(progKeep), median(baseKeep), median(progKeep) / median(baseKeep), n);
  std::printf("  new connection each:   %8.0f req/s   baseline %8.0f req/s   ratio %.2f (%d req)\n",
              median(progNew), median(baseNew), median(progNew) / median(baseNew), n / 2);
  return 0;
}
