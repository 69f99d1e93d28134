// The settings web server: the page, status.json and the form actions, for this computer only.
#pragma once

#include <memory>
#include <string>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/result.h"
#include "core/scope.h"

namespace belvane {

// The claimed settings address: a bound, listening socket that a Web will serve.
class WebListener {
 public:
  virtual ~WebListener() = default;
  // Binds and listens on "host:port"; the error is the system's text.
  static Result<std::unique_ptr<WebListener>> Listen(const std::string& address);
  // The actual local "host:port" (shows a port the system chose for ":0").
  virtual std::string LocalAddress() const = 0;
};

class Web {
 public:
  virtual ~Web() = default;
  // Serves on `listener` until Shutdown; returns an error only when serving fails otherwise.
  // Serve must have returned before the Web is destroyed.
  virtual Result<void> Serve(WebListener& listener) = 0;
  // Stops accepting, closes idle connections and waits for requests in progress, at most `grace`;
  // then cancels what still runs and cuts its connections.
  virtual void Shutdown(Clock::duration grace) = 0;
};

// Compiles the settings page's template. The program calls it first thing and stops when it fails;
// NewWeb stops the program itself if the template was never compiled successfully.
Result<void> PreparePage();

std::unique_ptr<Web> NewWeb(Bridge& bridge, Store& store);

}  // namespace belvane
