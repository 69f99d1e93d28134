// Linux: a raised nice level for the calling thread, granted by the process's own limit or by
// rtkit, in the order priority.h gives.
#include <dirent.h>
#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/priority.h"

namespace belvane {

namespace {

// What audio programs take when they do not run in real time.
constexpr int kNiceLevel = -11;
// The first question may start rtkit (bus activation); the requests after it are quick.
constexpr int kFirstCallMs = 700;
constexpr int kCallMs = 150;

constexpr const char* kRtkit = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

std::uint64_t threadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

bool niceFromLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  // A limit of r allows nice levels down to 20 - r.
  const int lowest = 20 - static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 40));
  if (lowest >= 0) return false;
  sched_param p{};
  if (::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &p) != 0) return false;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), std::max(lowest, kNiceLevel)) ==
         0;
}

struct Close {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
using Bus = std::unique_ptr<GDBusConnection, Close>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

std::string systemBusAddress() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  std::string out = address != nullptr ? address : "";
  g_free(address);
  return out;
}

// A connection of our own: the shared one would end the program when the bus goes away.
Bus connect(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  return Bus(c);
}

enum class Answer { Yes, No, NoService };

Answer call(GDBusConnection* bus, const char* iface, const char* method, GVariant* args,
            const GVariantType* reply, int timeoutMs, Variant* out = nullptr) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, kRtkit, kRtkitPath, iface, method, args, reply,
                                            G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &err);
  if (r == nullptr) {
    const bool gone = g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    g_error_free(err);
    return gone ? Answer::NoService : Answer::No;
  }
  if (out != nullptr) {
    out->reset(r);
  } else {
    g_variant_unref(r);
  }
  return Answer::Yes;
}

std::optional<std::int64_t> number(GVariant* dict, const char* key) {
  Variant v(g_variant_lookup_value(dict, key, nullptr));
  if (!v) return std::nullopt;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT64)) {
    return static_cast<std::int64_t>(std::min<guint64>(g_variant_get_uint64(v.get()), INT64_MAX));
  }
  return std::nullopt;
}

// What rtkit grants, as it says itself.
struct Grants {
  int minNice = 0;
};

// rtkit's grants on the system bus at `address`, asked once per address; none when there is no
// bus or no rtkit on it (a computer without a desktop, a test). A question that merely went
// unanswered is asked again by the next thread.
std::optional<Grants> rtkitGrants(const std::string& address) {
  static std::mutex mu;
  static std::string knownAddress;
  static std::optional<Grants> known;
  std::lock_guard lock(mu);
  if (!knownAddress.empty() && knownAddress == address) return known;
  Bus bus = connect(address);
  if (!bus) {
    knownAddress = address;
    known.reset();
    return known;
  }
  Variant reply;
  const Answer a =
      call(bus.get(), "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", kRtkit),
           G_VARIANT_TYPE("(a{sv})"), kFirstCallMs, &reply);
  if (a == Answer::No) return std::nullopt;
  knownAddress = address;
  known.reset();
  if (a == Answer::NoService) return known;
  Variant dict(g_variant_get_child_value(reply.get(), 0));
  Grants g;
  g.minNice = static_cast<int>(number(dict.get(), "MinNiceLevel").value_or(0));
  known = g;
  return known;
}

// rtkit on the system bus, when it is there.
class Rtkit {
 public:
  static std::optional<Rtkit> find() {
    const std::string address = systemBusAddress();
    if (address.empty()) return std::nullopt;
    auto grants = rtkitGrants(address);
    if (!grants) return std::nullopt;
    Bus bus = connect(address);
    if (!bus) return std::nullopt;
    return Rtkit(std::move(bus), *grants);
  }

  bool raise() { return raise(pid(), threadId()); }

  // Any thread of a process of the same user: rtkit checks that.
  bool raise(std::uint64_t process, std::uint64_t thread) {
    if (grants_.minNice >= 0) return false;
    const gint32 nice = std::max(kNiceLevel, grants_.minNice);
    return call(bus_.get(), kRtkit, "MakeThreadHighPriorityWithPID",
                g_variant_new("(tti)", process, thread, nice), nullptr, kCallMs) == Answer::Yes;
  }

 private:
  Rtkit(Bus bus, Grants grants) : bus_(std::move(bus)), grants_(grants) {}
  static guint64 pid() { return static_cast<guint64>(::getpid()); }
  Bus bus_;
  Grants grants_;
};

ThreadPriority ask() {
  if (niceFromLimit()) return ThreadPriority::Raised;
  auto rtkit = Rtkit::find();
  if (rtkit && rtkit->raise()) return ThreadPriority::Raised;
  return ThreadPriority::Unchanged;
}

}  // namespace

int raiseChildThreads(int pid) {
  std::vector<std::uint64_t> threads;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') threads.push_back(std::stoull(e->d_name));
    }
    ::closedir(d);
  }
  if (threads.empty()) return 0;
  // Where the process's own limit allows a raised level, the child started with it.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NICE, &rl) == 0 && rl.rlim_cur > 20) return 0;
  auto rtkit = Rtkit::find();
  if (!rtkit) return 0;
  int raised = 0;
  for (std::uint64_t t : threads) raised += rtkit->raise(static_cast<std::uint64_t>(pid), t);
  return raised;
}

namespace {

// The calling thread's answer and what it had before, while it is raised.
struct Before {
  bool asked = false;
  ThreadPriority granted = ThreadPriority::Unchanged;
  int policy = SCHED_OTHER;
  sched_param param{};
  int nice = 0;
};
thread_local Before before;

}  // namespace

ThreadPriority raiseThisThread() {
  if (before.asked) return before.granted;
  before.policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  ::sched_getparam(0, &before.param);
  errno = 0;
  before.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId()));
  if (errno != 0) before.nice = 0;
  before.granted = ask();
  before.asked = true;
  return before.granted;
}

void restoreThisThread() {
  if (!before.asked) return;
  before.asked = false;
  if (before.granted == ThreadPriority::Unchanged) return;
  ::sched_setscheduler(0, before.policy, &before.param);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId()), before.nice);
}

}  // namespace belvane
