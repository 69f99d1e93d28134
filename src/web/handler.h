// The settings site's request handling: the guard, the router and the six operations. The server
// in web.cpp owns the sockets and threads and calls in here for every request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.h"
#include "config/config.h"
#include "core/scope.h"
#include "web/http_message.h"

namespace belvane {

// What one request carries besides its HTTP message.
struct RequestContext {
  // Cancelled when the client goes away, when the server gives up waiting at shutdown, and after
  // the answer has been written.
  Scope scope = Scope::background();
};

// Splits "host:port" or "[v6 host]:port" (the port may be empty); a bracket or colon out of place
// is refused. The error text is empty on success.
std::string splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Whether a peer address text ("127.0.0.1", "::1", "::ffff:127.0.0.2") is a loopback address.
bool isLoopbackPeer(std::string_view ip);

// The clean form of a request path: one leading "/", no doubled slashes, no "." or ".."
// segments; a trailing "/" stays.
std::string cleanPath(std::string_view path);

// Path escaping for a redirect's Location: the bytes a path may hold stay, the rest become %XX.
std::string escapePath(std::string_view path);

// Text for HTML text and double- or single-quoted attribute values.
std::string htmlEscape(std::string_view text);

// Whether the guard admits the request: a loopback peer, a Host naming this computer, and for
// anything but GET an Origin (or Referer) of this same server.
bool sameMachine(const WebRequest& req);

// The first value of `key` in a URL-encoded text.
std::optional<std::string> firstFormValue(std::string_view encoded, std::string_view key);

class WebHandler {
 public:
  WebHandler(Bridge& bridge, Store& store);
  ~WebHandler();

  // At shutdown: a device listing in flight ends now.
  void stop();

  // Runs the guard and the router. Returns false only for an admitted request to a form action,
  // whose body has to be read first: the server then reads it and calls `action`.
  bool route(const WebRequest& req, WebResponse& res, RequestContext& ctx);
  // One of the form actions, with the request's body (empty when it had none). `bodyComplete` is
  // false when the body was too large to read, and then counts as no form at all.
  void action(const WebRequest& req, WebResponse& res, RequestContext& ctx, const std::string& body,
              bool bodyComplete);

 private:
  void page(const WebRequest& req, WebResponse& res, RequestContext& ctx);
  void status(WebResponse& res);
  void pair(const std::string& code, WebResponse& res, RequestContext& ctx);
  void device(const std::string& device, WebResponse& res);
  void quoril(const std::string& address, WebResponse& res);
  void unpair(WebResponse& res);
  static void back(WebResponse& res, const std::string& message);

  Bridge& bridge_;
  Store& store_;
  // Page loads share one listing of the audio inputs.
  struct Inputs;
  std::unique_ptr<Inputs> inputs_;
};

}  // namespace belvane
