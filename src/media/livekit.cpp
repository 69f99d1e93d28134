#include "media/livekit.h"

#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/process.h"
#include "core/sys.h"
#include "media/netaddr.h"
#include "platform/platform.h"
#include "platform/priority.h"

namespace belvane {

namespace {

constexpr int kTCPPort = 7881;
constexpr int kUDPPortFirst = 50000;
constexpr int kUDPPortLast = 50100;

const char* const kToolMissing = "The audio server (livekit-server) is missing: reinstall the app.";
const char* const kNoNetwork = "This computer isn't on a network.";

class LiveKit final : public MediaServer {
 public:
  LiveKit(std::string dir, LiveKitOptions opts) : Dir(std::move(dir)), opts_(std::move(opts)) {
    // Calling an empty std::function throws, so unset look-ups are filled in once here and the
    // loop can call them unchecked.
    if (!opts_.findTool) opts_.findTool = [](const std::string& name) { return findTool(name); };
    if (!opts_.lanIP) opts_.lanIP = [] { return lanIP(); };
  }

  void Run(const Scope& scope, const MediaKeysSource& keys) override {
    while (!scope.cancelled()) {
      std::string tool = opts_.findTool("livekit-server");
      std::string addr = opts_.lanIP();
      if (tool.empty()) {
        setStatus(false, kToolMissing);
      } else if (addr.empty()) {
        setStatus(false, kNoNetwork);
      } else {
        runOnce(scope, tool, addr, keys());
      }
      // The pause follows every outcome, so a missing program or a server that dies at once is not
      // retried in a tight loop.
      scope.sleepFor(opts_.restartDelay);
    }
  }

  std::string URL() override {
    std::string ip;
    {
      std::lock_guard lock(mu);
      ip = nodeIP;
    }
    if (ip.empty()) return "";
    return format("ws://%s:%d", ip, kMediaServerPort);
  }

  LiveKitStatus Status() override {
    std::lock_guard lock(mu);
    return LiveKitStatus{running, nodeIP, err};
  }

  const std::string Dir;

 private:
  std::string configPath() const {
    if (!Dir.empty() && Dir.back() == '/') return Dir + "livekit.yaml";
    return Dir + "/livekit.yaml";
  }

  // Leaves nodeIP alone, so URL keeps giving the last started address while the server is down. An
  // empty message means there is no error to show.
  void setStatus(bool on, std::string message) {
    std::lock_guard lock(mu);
    running = on;
    err = std::move(message);
  }

  void runOnce(const Scope& scope, const std::string& tool, const std::string& addr,
               const MediaKeys& keys) {
    const std::string path = configPath();
    // Replaced in place; a new file is created 0600.
    if (auto w = writeFile(path, liveKitConfig(addr, keys.apiKey, keys.apiSecret), 0600); !w) {
      setStatus(false, w.error().message());
      return;
    }

    // A scope for this run alone: the watcher can cancel it without stopping the loop in Run,
    // while cancelling the outer scope still reaches it.
    const Scope run = scope.child();
    Invocation inv;
    inv.argv = {tool, "--config", path};
    inv.stdoutMode = StdoutMode::Inherit;
    inv.stderrMode = StderrMode::Inherit;
    // Every packet to a listener passes through the server.
    inv.priority = ChildPriority::Raised;
    auto started = Process::start(run, std::move(inv));
    if (!started) {
      // Refused because the program is stopping: nothing went wrong with the server.
      const bool stopping = run.cancelled();
      run.cancel();
      setStatus(false, stopping ? std::string()
                                : "The audio server couldn't start: " + started.error().message());
      return;
    }
    std::shared_ptr<Process> proc = std::move(started.value());
    // At once: the threads it starts later take the level of the thread that starts them.
    raiseChildThreads(proc->pid());

    // The old handle is swapped out under the lock but released after it, so its clean-up can't
    // hold up URL or Status.
    std::shared_ptr<Process> previous;
    {
      std::lock_guard lock(mu);
      previous = std::move(cmd);
      cmd = proc;
      nodeIP = addr;
      running = true;
      err.clear();
    }
    previous.reset();
    logf("audio server on ws://%s:%d", addr, kMediaServerPort);

    std::thread watcher([this, run, addr] { watchAddress(run, addr); });

    const ExitStatus end = proc->wait();
    std::string message;
    // Checked before the cancel below, which would make every failed exit look like a requested
    // one and lose its message.
    if (!end.success() && !scope.cancelled() && !run.cancelled()) {
      message = "The audio server stopped: " + end.describe();
    }
    setStatus(false, std::move(message));
    // Cancelling first wakes the watcher from its wait, so the join doesn't last up to a whole
    // addressCheckEvery. The join must come before returning, because destroying a joinable
    // std::thread terminates the program.
    run.cancel();
    watcher.join();
  }

  // Ends the run when the LAN address moves; a vanished address is waited out.
  void watchAddress(const Scope& run, const std::string& startedOn) const {
    // With the defaults a changed address is noticed at the next 15 s check, and the new start
    // follows after the 3 s pause in Run.
    while (run.sleepFor(opts_.addressCheckEvery)) {
      std::string now = opts_.lanIP();
      if (!now.empty() && now != startedOn) {
        logf("address changed to %s: restarting the audio server", now);
        run.cancel();
        return;
      }
    }
  }

  LiveKitOptions opts_;

  std::mutex mu;  // guards the four below
  std::shared_ptr<Process> cmd;
  std::string nodeIP;
  bool running = false;
  std::string err;
};

}  // namespace

// A range in udp_port makes the server share a few ports of it (one per core) among all peer
// connections; port_range_start/end would take a port per connection and address, and turn
// listeners away once the range is used up. The firewall's range stays the same.
std::string liveKitConfig(const std::string& nodeIP, const std::string& apiKey,
                          const std::string& apiSecret) {
  return format(
      "port: %d\nrtc:\n  tcp_port: %d\n  udp_port: %d-%d\n  use_external_ip: false\n"
      "  node_ip: %q\nkeys:\n  %s: %s\nroom:\n  empty_timeout: 300\n"
      "  departure_timeout: 20\nlogging:\n  level: warn\n",
      kMediaServerPort, kTCPPort, kUDPPortFirst, kUDPPortLast, nodeIP, apiKey, apiSecret);
}

std::unique_ptr<MediaServer> NewLiveKit(std::string dir) {
  return NewLiveKit(std::move(dir), LiveKitOptions{});
}

std::unique_ptr<MediaServer> NewLiveKit(std::string dir, LiveKitOptions opts) {
  return std::make_unique<LiveKit>(std::move(dir), std::move(opts));
}

}  // namespace belvane
