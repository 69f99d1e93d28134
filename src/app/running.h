// The handle of a started bridge and its orderly stop.
//
// Threads: `start` runs two tasks that this record owns: the serve task (the settings web server)
// and the coordinator task (Bridge::Run under the root scope). Stop cancels the root scope and
// shuts the web server down, which ends both. Whoever holds the record last joins them; when the
// coordinator outlives the stop grace the record is left to end with the process instead.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/completion.h"
#include "core/scope.h"
#include "web/web.h"

namespace belvane {

struct running {
  running() = default;
  running(const running&) = delete;
  running& operator=(const running&) = delete;
  // Stops (when nobody has) and joins the two tasks; retireRunning avoids waiting on a task that
  // does not end.
  ~running();

  // Kept alive for the parts below, which use them: declared first, destroyed last.
  std::unique_ptr<Store> store;
  std::unique_ptr<WebListener> listener;

  std::string dir;  // the data directory, exactly as -data has it
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Web> srv;
  std::function<void()> cancel;  // cancels the root scope
  Completion done;               // closed when Bridge::Run has returned
  std::once_flag once;           // Stop's run-once guard

  // Cancels the root scope, waits up to `grace` for the coordinator, then shuts the web server
  // down with 2 s of grace. Only the first call works; concurrent calls wait for it to finish.
  void Stop(Clock::duration grace);

  // Closed when the serve task has ended.
  Completion served;
  std::thread serveTask;
  std::thread coordinatorTask;
};

// The name the menu-bar side uses for the record.
using Running = running;

// Builds the bridge and the settings web server over `store`, starts serving on `listener` and the
// coordinator, logs the start line, and returns at once.
std::unique_ptr<running> start(std::unique_ptr<Store> store, const std::string& dir,
                               std::unique_ptr<WebListener> listener);

// start with the bridge and web server already built (tests give fakes); `store` may be null.
std::unique_ptr<running> startWith(std::unique_ptr<Store> store, const std::string& dir,
                                   std::unique_ptr<WebListener> listener,
                                   std::unique_ptr<Bridge> bridge, std::unique_ptr<Web> srv);

// The end of the process's use of a record: destroyed when both tasks have ended, otherwise kept
// (reachable) so that the tasks still running never touch freed memory before the process ends.
void retireRunning(std::unique_ptr<running> r);

// Whether a copy of this program answers on the settings address: GET /status.json within 2 s,
// status 200, and a first JSON value with non-null "version" (text) and "paired" (boolean).
bool runningAt(const std::string& address);

// The user's configuration directory (else $TMPDIR, else /tmp) joined with "Quoril Varer".
std::string defaultDir();

}  // namespace belvane
