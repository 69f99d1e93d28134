// One hop of an HTTP exchange through libcurl: one request and its answer, no redirect followed.
// httpDo (http.cpp) decides what each next hop is; nothing else uses this.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/http.h"
#include "core/result.h"
#include "core/scope.h"

namespace belvane {

struct HttpHop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* body = nullptr;  // nullptr: none
  std::string server;                 // how a failure names the server: "quoril.example"
  std::string limit;                  // how it names the time limit: "20 seconds"
  Clock::duration timeout{};          // that limit; zero: none
};

struct HopAnswer {
  int status = 0;
  std::string reason;  // as the status line gave it; may be empty
  HttpHeaders headers;
  std::string body;
};

// Carries the hops of one exchange one after another on one libcurl multi handle, so that a hop
// can reuse the connection of the one before.
class HopCarrier {
 public:
  HopCarrier();
  ~HopCarrier();
  HopCarrier(const HopCarrier&) = delete;
  HopCarrier& operator=(const HopCarrier&) = delete;

  // False when libcurl could not make its handle.
  bool ok() const;

  // The answer, or a plain sentence naming `hop.server` and the cause. Cancelling `scope` ends
  // the hop at once; `deadline` (the exchange's own time limit) bounds it.
  Result<HopAnswer> perform(const Scope& scope, const HttpHop& hop,
                            std::optional<Clock::time_point> deadline);

 private:
  struct Multi;
  std::unique_ptr<Multi> multi_;
};

// `location` taken relative to `base` (or `base` alone when `location` is empty), in the form
// libcurl sends: blanks and non-ASCII bytes in the path percent-encoded.
Result<std::string> resolveReference(const std::string& base, const std::string& location);

}  // namespace belvane
