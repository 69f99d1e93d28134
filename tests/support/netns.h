// A network namespace made by a test for itself: its own loopback, its own interfaces and
// addresses (en0 with 192.168.x, bridge100, utun3...), its own ports. Nothing a test sends inside
// it reaches the machine's real network.
//
//   auto ns = NetNamespace::Create();            // loopback up; needs root
//   ASSERT_TRUE(ns.ok()) << ns.error().message();
//   ASSERT_TRUE((*ns)->addVeth("en0", "en1", "192.168.77.2/24").ok());
//   {
//     auto inside = (*ns)->enter();               // this thread is now inside
//     ... start threads, processes, sockets: they are inside too ...
//   }                                              // back outside
//   (*ns)->run([&] { ... });                       // the same for one call
//
// Only the calling thread is moved (unshare/setns of a network namespace is per thread on Linux);
// threads and processes it starts while inside inherit the namespace. The namespace has no name
// in /run/netns, so nothing is left behind when a test dies: it ends with the last thread,
// process or descriptor that refers to it.
//
// Processes started through core/process.h get SIGKILL when the thread that started them ends
// (the parent-death signal is per thread): start long-lived ones from a thread that outlives them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"
#include "core/result.h"
#include "core/scope.h"

namespace belvane::testsupport {

class NetNamespace {
 public:
  // Switches the calling thread into a namespace until destroyed (then back where it was).
  class Inside {
   public:
    Inside(Inside&& o) noexcept : prev_(std::exchange(o.prev_, -1)) {}
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    Inside& operator=(Inside&&) = delete;
    ~Inside() {
      if (prev_ < 0) return;
      // Cannot fail for a namespace we were in a moment ago; a thread left inside would be worse
      // than a crash, so make it loud.
      if (::setns(prev_, CLONE_NEWNET) != 0) std::abort();
      ::close(prev_);
    }

   private:
    friend class NetNamespace;
    explicit Inside(int prev) : prev_(prev) {}
    int prev_;
  };

  // A fresh namespace with its loopback up.
  static Result<std::unique_ptr<NetNamespace>> Create() {
    int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0) return sysError("open /proc/thread-self/ns/net");
    if (::unshare(CLONE_NEWNET) != 0) {
      Error e = sysError("unshare(CLONE_NEWNET) (root needed)");
      ::close(here);
      return e;
    }
    int made = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int madeErrno = errno;
    if (::setns(here, CLONE_NEWNET) != 0) std::abort();
    ::close(here);
    if (made < 0) return Error(std::string("open new namespace: ") + std::strerror(madeErrno));
    std::unique_ptr<NetNamespace> ns(new NetNamespace(made));
    if (auto r = ns->ip({"link", "set", "lo", "up"}); !r) return r.error();
    return ns;
  }

  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace() { ::close(fd_); }

  [[nodiscard]] Inside enter() const {
    int prev = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (prev < 0 || ::setns(fd_, CLONE_NEWNET) != 0) std::abort();
    return Inside(prev);
  }

  // Calls `fn` with this thread inside; returns what it returns.
  template <class F>
  decltype(auto) run(F&& fn) const {
    Inside in = enter();
    return std::forward<F>(fn)();
  }

  // Runs a program inside to its end; a non-zero exit is an error carrying its stderr.
  Result<RunOutput> exec(std::vector<std::string> argv) const {
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    auto out = run([&] {
      return runCollect(Scope::background().withTimeout(std::chrono::seconds(20)), argv);
    });
    if (!out) return out.error().wrap(shown);
    if (!out->status.success()) {
      return Error(shown + ": " + out->status.describe() + ": " + out->err);
    }
    return out;
  }

  // `ip <args>` inside (iproute2 from /usr/sbin or /sbin).
  Result<void> ip(std::vector<std::string> args) const {
    std::string tool = lookPath("ip");
    if (tool.empty()) tool = ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
    args.insert(args.begin(), tool);
    auto r = exec(std::move(args));
    if (!r) return r.error();
    return {};
  }

  // A veth pair, both ends up; `cidr` (such as "192.168.77.2/24") goes on `name` when given.
  Result<void> addVeth(const std::string& name = "en0", const std::string& peer = "en1",
                       const std::string& cidr = "") const {
    if (auto r = ip({"link", "add", name, "type", "veth", "peer", "name", peer}); !r) return r;
    if (auto r = setUp(name); !r) return r;
    if (auto r = setUp(peer); !r) return r;
    if (!cidr.empty()) return addAddress(name, cidr);
    return {};
  }

  // A link of another kind: "bridge", "tun" (made with ip tuntap), "veth" (its peer left down,
  // named <name>p). The link is left down; see setUp.
  Result<void> addLink(const std::string& name, const std::string& kind) const {
    if (kind == "tun") return ip({"tuntap", "add", "dev", name, "mode", "tun"});
    if (kind == "veth")
      return ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
    return ip({"link", "add", name, "type", kind});
  }

  Result<void> setUp(const std::string& dev, bool up = true) const {
    return ip({"link", "set", dev, up ? "up" : "down"});
  }
  // IPv6 addresses are added without duplicate address detection so they are usable at once.
  Result<void> addAddress(const std::string& dev, const std::string& cidr) const {
    if (cidr.find(':') != std::string::npos) {
      return ip({"-6", "addr", "add", cidr, "dev", dev, "nodad"});
    }
    return ip({"addr", "add", cidr, "dev", dev});
  }
  Result<void> delAddress(const std::string& dev, const std::string& cidr) const {
    return ip({"addr", "del", cidr, "dev", dev});
  }

  // Starts a program inside under `scope` (killed when it is cancelled).
  Result<std::unique_ptr<Process>> start(const Scope& scope, Invocation inv) const {
    return run([&] { return Process::start(scope, std::move(inv)); });
  }

  // A path naming the namespace while this object lives, for `nsenter --net=<path> ...`.
  std::string path() const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
  }

 private:
  explicit NetNamespace(int fd) : fd_(fd) {}
  static Error sysError(const std::string& what) {
    return Error(what + ": " + std::strerror(errno));
  }
  int fd_;
};

}  // namespace belvane::testsupport
