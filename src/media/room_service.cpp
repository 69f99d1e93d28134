/*
 * Counts who is listening in a room by asking the media server on the loopback, and handles the
 * tokens this takes. Control starts in roomListeners: it signs a short-lived admin token, posts
 * the room's name, checks the status, parses the answer and hands it to countListeners, which puts
 * each participant through isListener. tokenIdentity works the other way, reading the identity out
 * of a token that already exists. No state is kept between calls, and a failed exchange comes back
 * as an Error, not as a count of 0.
 */
#include "media/room_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/http.h"

namespace belvane {

namespace {

constexpr char kListParticipants[] =
    "http://127.0.0.1:7880/twirp/livekit.RoomService/ListParticipants";
constexpr std::chrono::minutes kAdminTokenLife{5};

// OpenSSL has plain base64 only; JWTs use the URL-safe alphabet without padding.
std::string base64url(const std::string& raw) {
  // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes and then a terminating
  // NUL, hence the extra byte: 4 bytes of input need 8 characters and a buffer of 9. The NUL is
  // not in the returned length, so the resize drops it.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string unbase64url(std::string text) {
  for (auto& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // Restores the padding that JWTs leave off: 6 characters need 2 signs, 7 need 1, 8 need none. A
  // remainder of 1 gives 3, which no base64 text can have, so it is refused.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  if (pad == 3) return "";
  text.append(pad, '=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n) - pad);  // EVP_DecodeBlock counts the padding's bytes
  return out;
}

// Returns the raw 32-byte MAC, not hex. It may contain zero bytes, so the string is built with an
// explicit length.
std::string hs256(const std::string& secret, const std::string& input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// A member's text under either spelling the server may use (Twirp writes the proto's names).
std::string textOf(const Json& obj, const char* snake, const char* camel) {
  const Json* v = findMember(obj, snake);
  if (v == nullptr) v = findMember(obj, camel);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// A missing or non-boolean flag reads as false, so isListener needs an explicit permission to
// subscribe, while an absent "hidden" excludes nobody.
bool flagOf(const Json& obj, const char* snake, const char* camel) {
  const Json* v = findMember(obj, snake);
  if (v == nullptr) v = findMember(obj, camel);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool isListener(const Json& p, const std::string& bridgeIdentity) {
  if (!p.is_object()) return false;
  if (textOf(p, "identity", "identity") == bridgeIdentity) return false;
  // A state or kind that is missing or not text reads as empty and passes, so only the values
  // named here exclude a participant.
  if (textOf(p, "state", "state") == "DISCONNECTED") return false;
  const std::string kind = textOf(p, "kind", "kind");
  if (kind == "EGRESS" || kind == "INGRESS" || kind == "AGENT") return false;
  const Json* perm = findMember(p, "permission");
  if (perm == nullptr || !perm->is_object()) return false;
  return flagOf(*perm, "can_subscribe", "canSubscribe") && !flagOf(*perm, "hidden", "hidden");
}

}  // namespace

std::string roomAdminToken(const MediaKeys& keys, const std::string& room,
                           std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  Json claims = Json::object();
  claims["iss"] = keys.apiKey;
  claims["nbf"] = secs.count() - 5;  // a clock a little behind ours still takes it
  claims["exp"] = (secs + kAdminTokenLife).count();
  claims["video"] = Json{{"roomAdmin", true}, {"room", room}};
  // The signature covers these exact bytes, so the same string must be both signed and sent.
  const std::string input =
      base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(writeJson(claims));
  return input + "." + base64url(hs256(keys.apiSecret, input));
}

std::string tokenIdentity(const std::string& token) {
  // For "a.b.c" the dots are at 1 and 3, which leaves "b" as the claims.
  const auto first = token.find('.');
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return "";
  auto claims = readFirstJson(unbase64url(token.substr(first + 1, second - first - 1)));
  if (!claims || !claims->is_object()) return "";
  std::string sub;
  (void)readString(*claims, "sub", sub);
  return sub;
}

Result<int> countListeners(const Json& answer, const std::string& bridgeIdentity) {
  const Json* list = findMember(answer, "participants");
  if (list == nullptr || list->is_null()) return 0;  // an empty list may be left out
  if (!list->is_array()) return Error("the room service's participants are not a list.");
  int n = 0;
  for (const auto& p : *list) n += isListener(p, bridgeIdentity) ? 1 : 0;
  return n;
}

Result<int> roomListeners(const Scope& scope, const MediaKeys& keys, const std::string& room,
                          const std::string& bridgeIdentity, Clock::duration limit) {
  HttpRequest req;
  req.method = "POST";
  req.url = kListParticipants;
  req.headers = {
      {"Authorization", "Bearer " + roomAdminToken(keys, room, std::chrono::system_clock::now())},
      {"Content-Type", "application/json"}};
  req.body = writeJson(Json{{"room", room}});
  HttpOptions opts;
  opts.timeout = limit;
  opts.maxRedirects = 0;
  auto resp = httpDo(scope, req, opts);
  if (!resp) return resp.error();
  // Checked before parsing: an error body can be valid JSON without participants, which would
  // count as 0 listeners.
  if (resp->status != 200) return Error("the room service answered " + resp->statusText + ".");
  auto answer = readFirstJson(resp->body);
  if (!answer) return answer.error();
  return countListeners(*answer, bridgeIdentity);
}

}  // namespace belvane
