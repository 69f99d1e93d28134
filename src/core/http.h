// The one HTTP client (libcurl): an overall time limit, redirects followed by hand (at most 10;
// 301/302/303 become GET without a body, 307/308 keep method and body; Authorization kept only
// for the same host or a subdomain of it), certificates verified, compressed answers accepted.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/scope.h"

namespace belvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found": the code, a blank and the reason phrase
  HttpHeaders headers;     // of the final answer
  std::string body;
  // First header of that name, compared without letter case; empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpOptions {
  Clock::duration timeout{};  // whole exchange incl. redirects and body; zero means none
  int maxRedirects = 10;
};

// A failed exchange gives a plain sentence naming the server and the cause, written to follow a
// caller's prefix ("Can't reach Quoril: "), e.g. `no answer from quoril.example within 20
// seconds.` or `quoril.example refused the connection.` Such errors are of kind httpFailureKind().
Result<HttpResponse> httpDo(const Scope& scope, const HttpRequest& request,
                            const HttpOptions& options);

// The kind of every error httpDo returns: the exchange itself failed, so no answer was judged.
const void* httpFailureKind();

// The standard reason phrase of a status code ("Not Found"); empty for a code it does not know.
std::string_view httpReasonPhrase(int code);

}  // namespace belvane
