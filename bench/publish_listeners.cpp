// Listeners per computer: with the bridge publishing 8 feeds, an increasing number of light
// subscribers (bench/peer/listen: LiveKit's Go SDK, each its own room connection, reading RTP
// without decoding) spread evenly over the 8 rooms, all on this one computer inside the rig's
// namespace. For each step, once every listener receives: the media server's CPU, the share of
// packets due in the window that reached the listeners late or not at all, the bridge's CPU and
// memory (its publisher runs in a process of its own), and the listeners' own CPU, which shares
// the same cores. It stops at the first step with more than 1 % late or lost, or after the last.
// A packet is late when it arrives more than 50 ms after its due time: the stream's base (its
// smallest arrival-minus-media-time) plus its RTP timestamp's distance from the stream's first
// packet (see bench/peer/listen). So that a limit other than CPU shows, each step also gives the
// media server's UDP ports (the configuration shares a few of 50000-50100 among all connections),
// its open descriptors and threads, the packets its UDP sockets dropped for a full receive buffer
// over the window, and the namespace's UDP receive and send buffer errors.
//
//   bench_publish_listeners [seconds=20] [steps=0,25,50,100,150,200,...,500]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "publish_bench.h"

using namespace belvane;
using namespace belvane::bench;

namespace {

constexpr int kFeeds = 8;
constexpr std::int64_t kLateNs = 50'000'000;

// The livekit-server this program started (a child of ours).
pid_t serverPid() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto open = text.find('(');
    auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && text.substr(open + 1, close - open - 1) == "livekit-server")
      return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// What the media server's sockets and descriptors show: its UDP ports, the packets its UDP
// sockets dropped (a full receive buffer), its descriptors; and the namespace's UDP counters.
struct ServerSockets {
  std::set<long> udpPorts;
  long long socketDrops = 0;
  int fds = 0;
  long long rcvbufErrors = 0;
  long long sndbufErrors = 0;
};

ServerSockets serverSockets(pid_t pid) {
  ServerSockets out;
  std::set<std::string> inodes;
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fdDir, ec)) {
    ++out.fds;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  for (const char* table : {"/net/udp", "/net/udp6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(f, line);  // the header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode, ref, ptr;
      long long drops = 0;
      in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode >> ref >> ptr >> drops;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || !inodes.count(inode)) continue;
      out.udpPorts.insert(std::stol(local.substr(colon + 1), nullptr, 16));
      out.socketDrops += drops;
    }
  }
  // "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors ...", then values.
  std::ifstream snmp("/proc/" + std::to_string(pid) + "/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") out.rcvbufErrors = std::stoll(value);
    if (name == "SndbufErrors") out.sndbufErrors = std::stoll(value);
  }
  return out;
}

// One process of listeners (bench/peer/listen), asked for its figures one line at a time.
struct Listeners {
  std::unique_ptr<Process> proc;
  std::unique_ptr<JsonLines> lines;
  std::optional<Json> ask(const std::string& command) {
    std::string text = command + "\n";
    if (::write(proc->stdinFd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return std::nullopt;
    return lines->next(Clock::now() + 30s);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bridge-host") return runBridgeHost();
  std::signal(SIGPIPE, SIG_IGN);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  std::vector<int> steps = {0, 25, 50, 100, 150, 200, 250, 300, 350, 400, 450, 500};
  if (argc > 2) {
    steps.clear();
    std::stringstream ss(argv[2]);
    std::string item;
    while (std::getline(ss, item, ',')) steps.push_back(std::atoi(item.c_str()));
  }
  std::string program = peerProgram("peer-listen");
  if (program.empty()) {
    std::fprintf(stderr, "peer-listen: not built (scripts/bench builds bench/peer)\n");
    return 1;
  }
  auto server = rig::MediaServer::Start();
  if (!server) {
    std::fprintf(stderr, "media server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto& m = **server;
  auto inside = m.ns().enter();
  // Long enough for every step.
  auto rec = record(m.dir(), 0, static_cast<int>(steps.size()) * (seconds + 120) + 60);
  if (!rec) {
    std::fprintf(stderr, "recording: %s\n", rec.error().message().c_str());
    return 1;
  }
  Replayer replay(m.dir(), *rec);
  rig::PathFirst path(replay.bin);
  testsupport::RtpSniffer sniff(m.ns(), testsupport::RtpSniffer::Traffic::ToServer);
  if (!sniff.ok()) {
    std::fprintf(stderr, "sniffer: %s\n", std::strerror(errno));
    return 1;
  }
  pid_t media = serverPid();
  auto root = Scope::background().child();
  auto host = BridgeHost::Start(m, root);
  if (!host) {
    std::fprintf(stderr, "bridge host: %s\n", host.error().message().c_str());
    return 1;
  }
  auto& bridge = **host;
  std::vector<FeedPlan> plans;
  std::vector<std::string> rooms;
  for (int i = 0; i < kFeeds; ++i) {
    FeedPlan p;
    p.Room = "listen-" + std::to_string(i);
    p.Label = "Feed " + std::to_string(i);
    p.DanteChannel = 1 + i;
    p.Token =
        m.token("bridge", p.Room, i % 2 == 0 ? rig::Subscribe::False : rig::Subscribe::Omitted);
    plans.push_back(p);
    rooms.push_back(p.Room);
  }
  bridge.apply(plans);
  int live = bridge.waitLive(kFeeds, 60s);
  std::this_thread::sleep_for(3s);
  auto start = waitLive(m, sniff, rooms, 20s);
  sniff.take();
  std::printf("bridge: %d/%d feeds live; %s\n", live, kFeeds, start.describe(kFeeds).c_str());
  if (!start.ok(kFeeds)) {
    std::printf("the bridge's feeds are not verified live: no figure\n");
    return 1;
  }

  std::vector<Listeners> groups;
  int total = 0;
  int served = -1;  // the last step with at most 1 % late or lost
  bool stopped = false;
  for (int target : steps) {
    if (target > total) {
      std::string file = m.dir() + "/listen-tokens-" + std::to_string(groups.size());
      {
        std::ofstream f(file, std::ios::trunc);
        for (int k = total; k < target; ++k) {
          f << m.token("listener-" + std::to_string(k), rooms[k % kFeeds], rig::Subscribe::True)
            << "\n";
        }
      }
      Invocation inv;
      inv.argv = {program, "-url", "ws://127.0.0.1:7880", "-tokens", file};
      inv.stdinMode = StdinMode::Pipe;
      inv.stdoutMode = StdoutMode::Pipe;
      inv.stderrMode = StderrMode::Inherit;
      auto p = m.ns().start(root, inv);
      if (!p) {
        std::fprintf(stderr, "listeners: %s\n", p.error().message().c_str());
        return 1;
      }
      Listeners l;
      l.proc = std::move(*p);
      l.lines = std::make_unique<JsonLines>(l.proc->stdoutFd());
      groups.push_back(std::move(l));
      total = target;
    }
    // Every listener receiving, or the time is up (those that don't count as lost).
    int receiving = 0;
    auto deadline = Clock::now() + 60s + std::chrono::milliseconds(300 * total);
    do {
      std::this_thread::sleep_for(1s);
      receiving = 0;
      for (auto& g : groups) {
        if (auto j = g.ask("status")) receiving += j->value("receiving", 0);
      }
    } while (receiving < total && Clock::now() < deadline);
    std::this_thread::sleep_for(3s);

    std::vector<pid_t> listenerPids;
    for (auto& g : groups) listenerPids.push_back(g.proc->pid());
    sniff.take();
    std::int64_t a = wallNs();
    auto s0 = procFigures({media});
    auto b0 = procFigures({bridge.pid()});
    auto l0 = procFigures(listenerPids);
    auto k0 = serverSockets(media);
    double busy0 = machineBusyS();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto s1 = procFigures({media});
    auto b1 = procFigures({bridge.pid()});
    auto l1 = procFigures(listenerPids);
    auto k1 = serverSockets(media);
    double busy1 = machineBusyS();
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::int64_t b = wallNs();
    auto feeds = liveness(m, rooms, sniff.take(), a, b);
    // Packets due before b may still arrive late: give them 1 s, after that they are lost.
    std::this_thread::sleep_for(1s);
    long long due = 0, onTime = 0, late = 0, lost = 0;
    for (auto& g : groups) {
      auto j = g.ask("report " + std::to_string(a) + " " + std::to_string(b) + " " +
                     std::to_string(kLateNs));
      if (!j) continue;
      due += j->value("due", 0LL);
      onTime += j->value("onTime", 0LL);
      late += j->value("late", 0LL);
      lost += j->value("lost", 0LL);
    }
    std::string ports;
    for (long port : k1.udpPorts) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    double bad = due > 0 ? 100.0 * static_cast<double>(late + lost) / static_cast<double>(due) : 0;
    auto pct = [&](double s0v, double s1v) { return 100.0 * (s1v - s0v) / wall; };
    std::printf(
        "listeners %3d (%d receiving): bridge feeds: %s; due %lld, on time %lld, late %lld, lost "
        "%lld: %.2f%% late or lost; media server CPU %.1f%% of a core, UDP ports %s, %d "
        "descriptors, %d threads, %lld packets dropped by its sockets; UDP receive/send buffer "
        "errors %lld/%lld; bridge CPU %.1f%%, RSS %.1f MiB, %d threads; listeners' own CPU "
        "%.1f%%; machine busy %.0f%% of one core\n",
        total, receiving, feeds.describe(kFeeds).c_str(), due, onTime, late, lost, bad,
        pct(s0.cpuS, s1.cpuS), ports.c_str(), k1.fds, s1.threads, k1.socketDrops - k0.socketDrops,
        k1.rcvbufErrors - k0.rcvbufErrors, k1.sndbufErrors - k0.sndbufErrors, pct(b0.cpuS, b1.cpuS),
        b1.rssKiB / 1024.0, b1.threads, pct(l0.cpuS, l1.cpuS), pct(busy0, busy1));
    std::fflush(stdout);
    if (!feeds.ok(kFeeds)) {
      std::printf("the bridge's feeds were not all live over the window: stopping here\n");
      stopped = true;
      break;
    }
    if (bad > 1.0) {
      std::printf("more than 1%% of packets late or lost at %d listeners: stopping here\n", total);
      stopped = true;
      break;
    }
    served = total;
  }
  if (served > 0) {
    std::printf("one 2-core computer serves about %d listeners (%s)\n", served,
                stopped ? "the last step with at most 1% late or lost"
                        : "every step had at most 1% late or lost; more were not tried");
  }
  for (auto& g : groups) g.proc->closeStdin();
  std::this_thread::sleep_for(2s);
  bridge.stop();
  return 0;
}
