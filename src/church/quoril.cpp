/*
 * Builds the two request bodies, sends them and turns the answers back into records. Pair and
 * Heartbeat each make an address and a body and hand post a decoder that fills a local variable of
 * theirs. post sends the request, sorts the answer by status and runs the decoder on the first
 * JSON value of a successful one. The local is returned only when the whole exchange succeeded, so
 * a half-filled record never reaches the caller.
 */
#include "church/quoril.h"

#include <map>

#include "core/log.h"
#include "core/url.h"

namespace belvane {

// The address of the static is the identity and its value is never read, so every call must return
// the same object.
const void* notPairedKind() {
  static const char kind = 0;
  return &kind;
}

Error notPaired() { return Error("not paired", notPairedKind()); }

// All trailing slashes go, not just one: "base//" with "pair" gives
// "base/account/api/comms/bridge/pair".
std::string quorilAddress(const std::string& base, const std::string& op) {
  std::string trimmed = base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed + "/account/api/comms/bridge/" + op;
}

namespace {

// Starting from an array rather than a plain Json value makes an empty channel list go out as []
// instead of null.
Json channelsToJson(const std::vector<DanteChannel>& channels) {
  Json list = Json::array();
  for (const auto& ch : channels) {
    Json c = Json::object();
    c["n"] = ch.N;
    c["name"] = ch.Name;
    list.push_back(std::move(c));
  }
  return list;
}

// A value of the wrong kind where a record was expected: `"feeds" holds text where a list of
// feeds belongs.`
Error typeError(const Json& v, const std::string& where, const std::string& wanted) {
  return Error(where + " holds " + jsonKind(v) + " where " + wanted + " belongs.");
}

// An answer that could be read but is not one of the service's records: a web page from a proxy,
// say.
Error unreadable(const std::string& address, const std::string& detail) {
  auto url = parseUrl(address);
  // An address that does not parse, or has no host, is shown whole so that the message still names
  // something.
  std::string server = url && !url->host.empty() ? url->host : address;
  std::string text = "the answer from " + server + " is not what Quoril sends";
  // A detail brings its own full stop, as typeError's sentences do; only the bare form needs one
  // added.
  text += detail.empty() ? "." : ": " + detail;
  return Error(text);
}

// The braced list is evaluated before the call, so every field has been read by the time this loop
// runs. A bad field does not stop the later ones from being filled; the error reported is the
// first in list order.
Result<void> firstError(std::initializer_list<Result<void>> results) {
  for (const auto& r : results) {
    if (!r) return r.error();
  }
  return {};
}

Result<void> decodeFeed(const Json& v, FeedPlan& out) {
  // A null item is not an error: it leaves the default FeedPlan, which decodePlan still adds to
  // the list.
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "an item of \"feeds\"", "a feed");
  return firstError({readString(v, "feedId", out.FeedID),
                     readInt64(v, "danteChannel", out.DanteChannel),
                     readString(v, "label", out.Label), readString(v, "room", out.Room),
                     readString(v, "token", out.Token), readString(v, "closesAt", out.ClosesAt)});
}

}  // namespace

Json reportToJson(const Report& report) {
  Json body = Json::object();
  body["url"] = report.URL;
  body["deviceName"] = report.DeviceName;
  body["channels"] = channelsToJson(report.Channels);
  return body;
}

Json pairBody(const std::string& code, const Config& cfg, const Report& report) {
  // A mapping, so the keys go out in ascending byte order whatever order they are set in.
  std::map<std::string, Json> members;
  members["apiKey"] = cfg.APIKey;
  members["apiSecret"] = cfg.APISecret;
  members["channels"] = channelsToJson(report.Channels);
  members["code"] = code;
  members["deviceName"] = report.DeviceName;
  members["url"] = report.URL;
  Json body = Json::object();
  for (auto& [key, value] : members) body[key] = std::move(value);
  return body;
}

Result<void> decodePlan(const Json& v, std::vector<FeedPlan>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "the answer", "a plan");
  const Json* feeds = findMember(v, "feeds");
  if (feeds == nullptr || feeds->is_null()) return {};
  if (!feeds->is_array()) return typeError(*feeds, "\"feeds\"", "a list of feeds");
  // Collected aside so that one bad item rejects the whole plan and leaves `out` as it was.
  std::vector<FeedPlan> plans;
  plans.reserve(feeds->size());
  for (const auto& item : *feeds) {
    FeedPlan p;
    if (auto r = decodeFeed(item, p); !r) return r;
    plans.push_back(std::move(p));
  }
  out = std::move(plans);
  return {};
}

Result<void> decodePaired(const Json& v, Paired& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "the answer", "a pairing");
  return firstError({readString(v, "token", out.Token), readString(v, "bridgeId", out.BridgeID),
                     readString(v, "church", out.Church)});
}

Result<Paired> Quoril::Pair(const Scope& scope, const std::string& base, const std::string& code,
                            const Config& cfg, const Report& report) const {
  Paired paired;
  auto r = post(scope, quorilAddress(base, "pair"), "", pairBody(code, cfg, report),
                [&](const Json& v) { return decodePaired(v, paired); });
  if (!r) return r.error();
  return paired;
}

Result<std::vector<FeedPlan>> Quoril::Heartbeat(const Scope& scope, const std::string& base,
                                                const std::string& token,
                                                const Report& report) const {
  std::vector<FeedPlan> feeds;
  // The lambda refers to the local `feeds`; post runs it before returning, so the reference stays
  // valid.
  auto r = post(scope, quorilAddress(base, "heartbeat"), token, reportToJson(report),
                [&](const Json& v) { return decodePlan(v, feeds); });
  if (!r) return r.error();
  return feeds;
}

Result<void> Quoril::post(const Scope& scope, const std::string& address, const std::string& token,
                          const Json& body,
                          const std::function<Result<void>(const Json&)>& fill) const {
  HttpRequest req;
  req.method = "POST";
  req.url = address;
  req.body = writeJson(body, JsonLayout::Compact);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);

  // A supplied Client takes over the exchange entirely, so neither the time limit nor the redirect
  // cap given here applies to it.
  Result<HttpResponse> answer =
      Client ? Client(scope, req)
             : httpDo(scope, req, HttpOptions{.timeout = kQuorilRequestLimit, .maxRedirects = 10});
  if (!answer) return answer.error();
  const HttpResponse& resp = *answer;

  // Tested before the body is looked at, so callers get the error they can recognise by kind and
  // not the service's wording.
  if (resp.status == 401) return notPaired();
  if (resp.status < 300) {
    // An empty answer keeps the reader's own "EOF".
    if (resp.body.empty()) return readFirstJson(resp.body).error();
    auto v = readFirstJson(resp.body);
    if (!v) return unreadable(address, "");
    if (auto filled = fill(*v); !filled) return unreadable(address, filled.error().message());
    return {};
  }
  std::string message;
  // A body that is not JSON is no error of its own here: a 502 with a web page falls through to
  // "Quoril said 502". A redirect status without a Location also ends up here, since httpDo hands
  // it back as an answer.
  if (auto v = readFirstJson(resp.body); v) {
    if (const Json* e = findMember(*v, "error"); e != nullptr && e->is_string()) {
      message = e->get<std::string>();
    }
  }
  if (message.empty()) message = format("Quoril said %d", resp.status);
  return Error(message);
}

}  // namespace belvane
