// Start-up to the settings page answering: the program started headless with a fresh data folder
// (so it also generates its credentials and writes comms.json), timed until GET /status.json
// first answers. Beside it, in the same run, the time for the same program to print its usage
// and end (`belvane -h`), which is what starting the process alone costs.
//
//   bench_app_startup [runs=10] [program=<build folder>/belvane]
#include <cstdio>
#include <cstdlib>

#include "app_bench.h"

using namespace belvane;
using namespace belvane::bench;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string program = programPath(argc, argv, 2);
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 1;
  }
  auto ns = lanNamespace();
  if (!ns) {
    std::fprintf(stderr, "namespace: %s (root needed)\n", ns.error().message().c_str());
    return 1;
  }

  std::vector<double> startup, bare;
  for (int i = 0; i < runs; ++i) {
    const auto began = Clock::now();
    auto help = (*ns)->run([&] { return runCollect(Scope::background(), {program, "-h"}); });
    if (help) bare.push_back(std::chrono::duration<double>(Clock::now() - began).count());

    ProgramRun run(**ns, program);
    auto took = run.untilStatusAnswers();
    if (!took) {
      std::fprintf(stderr, "run %d: the settings page never answered; log:\n%s\n", i + 1,
                   run.log().c_str());
      return 1;
    }
    startup.push_back(*took);
  }
  std::printf("start-up to status.json answering: median %.1f ms (min %.1f, max %.1f, %d runs)\n",
              1000 * median(startup), 1000 * *std::min_element(startup.begin(), startup.end()),
              1000 * *std::max_element(startup.begin(), startup.end()), runs);
  std::printf("baseline, belvane -h to its end:   median %.1f ms\n", 1000 * median(bare));
  return 0;
}
