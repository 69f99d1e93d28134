/*
 * Runs the bridge and its settings server on two threads that share one heap record, and takes
 * them down again. Each thread closes its Completion as its last act, which lets Stop and
 * retireRunning wait with a time limit where a join could block forever. Stop ends the work, then
 * retireRunning either destroys the record or leaves it alive for a thread that has not finished.
 * The remaining functions recognise a copy already running and choose the data directory.
 */
#include "app/running.h"

#include <cstdlib>
#include <filesystem>

#include "core/build_config.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sys.h"
#include "platform/platform.h"

namespace belvane {

using std::chrono::seconds;

running::~running() {
  // A record that startWith never filled has neither member, and calling an empty cancel would
  // throw. After an earlier Stop the once flag makes this call do nothing.
  if (cancel && srv) Stop(seconds(5));
  if (coordinatorTask.joinable()) coordinatorTask.join();
  if (serveTask.joinable()) serveTask.join();
}

void running::Stop(Clock::duration grace) {
  std::call_once(once, [&] {
    cancel();
    // A timeout is only logged, so the web server is shut down even when the coordinator hangs.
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

  // The threads keep the record's plain address, which stays the same when the unique_ptr is moved
  // to the caller.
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
  // Both parts are built from references to the store before its pointer is moved; the move leaves
  // the Store object where it is.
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
  // Releasing the pointer keeps the destructor, and its unbounded joins, from running.
  lingering = r.release();
  // Nobody waits for the task still running, so it is detached rather than left unjoined
  // (docs/THREADS.md).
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
    // A TMPDIR that is set but empty counts as unset.
    base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  }
  return cleanFilePath(std::filesystem::path(base) / "Quoril Varer");
}

}  // namespace belvane
