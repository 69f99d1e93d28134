// The Quoril client: pairing and the heartbeat, two JSON POSTs under the service's base address.
// It keeps no state; the coordinator passes the base address and the token on every call.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/church_records.h"
#include "core/http.h"
#include "core/json.h"
#include "core/scope.h"

namespace belvane {

// The one "not paired" error, recognised by identity: err.is(notPairedKind()).
const void* notPairedKind();
Error notPaired();

// One exchange with the service; `Quoril::Client` lets a caller supply its own.
using HttpClientFn = std::function<Result<HttpResponse>(const Scope&, const HttpRequest&)>;

// Every request without a client of its own gets a fresh one bounded to this, redirects included.
inline constexpr std::chrono::seconds kQuorilRequestLimit{20};

// `base` without trailing "/" + "/account/api/comms/bridge/" + `op`.
std::string quorilAddress(const std::string& base, const std::string& op);

// The request bodies, byte for byte as they go on the wire.
Json reportToJson(const Report& report);
Json pairBody(const std::string& code, const Config& cfg, const Report& report);

// Fills `out` from the first JSON value of a successful answer; fails with the reader's error.
Result<void> decodePlan(const Json& v, std::vector<FeedPlan>& out);
Result<void> decodePaired(const Json& v, Paired& out);

class Quoril {
 public:
  // Empty: each request gets its own client with kQuorilRequestLimit (the bridge leaves it so).
  HttpClientFn Client;

  // Sends no bearer token. An answer without a token still succeeds here; the caller decides.
  Result<Paired> Pair(const Scope& scope, const std::string& base, const std::string& code,
                      const Config& cfg, const Report& report) const;
  // The feeds that should be live now (empty for a missing, null or empty `feeds`).
  Result<std::vector<FeedPlan>> Heartbeat(const Scope& scope, const std::string& base,
                                          const std::string& token, const Report& report) const;

  // POSTs `body` to `address` (bearer `token` when not empty) and hands a 2xx answer's first JSON
  // value to `fill`. 401 gives notPaired(); other statuses the answer's `error` or "Quoril said N".
  Result<void> post(const Scope& scope, const std::string& address, const std::string& token,
                    const Json& body, const std::function<Result<void>(const Json&)>& fill) const;
};

}  // namespace belvane
