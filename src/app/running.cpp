#include "app/running.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>

#include "core/build_config.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "platform/platform.h"

namespace belvane {

using std::chrono::seconds;

void Completion::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Completion::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Completion::waitFor(Clock::duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return closed_; });
}

running::~running() {
  if (cancel && srv) Stop(seconds(5));
  if (coordinatorTask.joinable()) coordinatorTask.join();
  if (serveTask.joinable()) serveTask.join();
}

void running::Stop(Clock::duration grace) {
  std::call_once(once, [&] {
    cancel();
    if (!done.waitFor(grace)) logf("the audio server or a feed took too long to stop");
    srv->Shutdown(seconds(2));
  });
}

std::unique_ptr<running> startWith(std::unique_ptr<Store> store, const std::string& dir,
                                   std::unique_ptr<WebListener> listener,
                                   std::unique_ptr<Bridge> bridge, std::unique_ptr<Web> srv) {
  Scope root = Scope::background().child();
  auto r = std::make_unique<running>();
  r->store = std::move(store);
  r->listener = std::move(listener);
  r->dir = dir;
  r->bridge = std::move(bridge);
  r->srv = std::move(srv);
  r->cancel = [root] { root.cancel(); };

  running* self = r.get();
  r->serveTask = std::thread([self] {
    auto served = self->srv->Serve(*self->listener);
    if (!served) logLine(served.error().message());
    self->served.close();
  });
  logf("%s %s: settings at http://%s", "Belvane", BELVANE_VERSION, r->listener->LocalAddress());
  r->coordinatorTask = std::thread([self, root] {
    self->bridge->Run(root);
    self->done.close();
  });
  return r;
}

std::unique_ptr<running> start(std::unique_ptr<Store> store, const std::string& dir,
                               std::unique_ptr<WebListener> listener) {
  std::unique_ptr<Bridge> bridge = NewBridge(*store, dir);
  std::unique_ptr<Web> srv = NewWeb(*bridge, *store);
  return startWith(std::move(store), dir, std::move(listener), std::move(bridge), std::move(srv));
}

void retireRunning(std::unique_ptr<running> r) {
  if (!r) return;
  // After a stop, serving returns just after the shutdown does.
  (void)r->served.waitFor(seconds(1));
  if (r->done.closed() && r->served.closed()) {
    r.reset();
    return;
  }
  // A task is still working past the stop: it ends with the process.
  static running* lingering = nullptr;
  lingering = r.release();
  // Nobody waits for the task still running, so it is detached rather than left unjoined.
  auto settle = [](std::thread& task, const Completion& ended) {
    if (!task.joinable()) return;
    if (ended.closed()) {
      task.join();
    } else {
      task.detach();
    }
  };
  settle(lingering->coordinatorTask, lingering->done);
  settle(lingering->serveTask, lingering->served);
}

bool runningAt(const std::string& address) {
  HttpRequest request;
  request.url = "http://" + address + "/status.json";
  HttpOptions options;
  options.timeout = seconds(2);
  auto answer = httpDo(Scope::background(), request, options);
  if (!answer || answer->status != 200) return false;
  auto value = readFirstJson(answer->body);
  if (!value || !value->is_object()) return false;
  const Json* version = findMember(*value, "version");
  const Json* paired = findMember(*value, "paired");
  // Present and non-null; a value of the wrong type fails the decoding as a whole.
  return version != nullptr && version->is_string() && paired != nullptr && paired->is_boolean();
}

std::string defaultDir() {
  std::string base = userConfigDir();
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  std::string joined = (std::filesystem::path(base) / "Quoril Varer").lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void blockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A shell may have started us with SIGINT ignored (a background job); an ignored signal is
  // dropped before it can be waited for.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
}

int waitStopSignal() {
  sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace belvane
