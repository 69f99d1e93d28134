/*
 * Runs one HTTP request per call to perform as an easy handle on the multi handle that HopCarrier
 * keeps, so open connections outlive the single request. perform sets the options, attaches the
 * handle and alternates between letting libcurl work and sleeping until a socket, a timer or a
 * cancellation wakes it. Meanwhile onHeader and onBody fill a HopAnswer on perform's stack, and
 * the status is added once the transfer has succeeded. Failures become sentences through
 * endedText, failureText or internalText. resolveReference stands apart and needs no carrier: it
 * turns a redirect target into a full URL.
 */
#include "core/http_hop.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/build_config.h"
#include "core/text.h"

namespace belvane {

namespace {

// ---- RAII owners of libcurl handles ----

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings handed out by libcurl go back through curl_free, since its allocator need not be the one
// behind delete.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlString = std::unique_ptr<char, CurlFree>;

class HeaderList {
 public:
  // Appending to a non-empty list returns the same head pointer that list_ already holds. It is
  // therefore released before the reset; a plain reset would free the list and keep a dangling
  // pointer to it.
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list_.get(), line.c_str());
    if (next != nullptr) {
      list_.release();
      list_.reset(next);
    }
  }
  curl_slist* get() const { return list_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistDeleter> list_;
};

// An easy handle attached to a multi handle for the time of one exchange; detaching comes first
// on every way out.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    ok_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  // A handle that was never added is not removed. The multi handle itself stays open, and with it
  // the connections it caches.
  ~Attachment() {
    if (ok_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool ok_ = false;
};

// Both the HopCarrier constructor and resolveReference come through here, so global setup runs
// once even when several threads arrive together.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Optional white space around a header's parts, and the line's end after it.
std::string_view trimHeaderSpace(std::string_view s) {
  return trimRight(trimLeft(s, " \t"), " \t\r\n");
}

bool hasHeader(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equalFoldAscii(h.first, name); });
}

// libcurl takes any return value other than the number of bytes offered as a failed write and
// aborts the transfer. It may call this many times for one body, hence the append.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<HopAnswer*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once per header line, including the status line and the blank line that ends the block.
// Lines that are skipped still return their full size, or libcurl would abort.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<HopAnswer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue, say) starts a new header block.
    r->headers.clear();
    r->reason.clear();
    // "HTTP/1.1 404 Not Found" is cut at the first blank to "404 Not Found" and at the next to
    // "Not Found". A status line without a phrase, as in HTTP/2, leaves the reason empty. The code
    // itself is read later from libcurl.
    std::string_view rest = line;
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest = trimHeaderSpace(rest.substr(sp + 1));
      auto sp2 = rest.find(' ');
      r->reason =
          sp2 == std::string_view::npos ? "" : std::string(trimHeaderSpace(rest.substr(sp2 + 1)));
    }
    return size * count;
  }
  std::string_view trimmed = trimHeaderSpace(line);
  if (trimmed.empty()) return size * count;
  // The test looks at the raw line because trimming has already removed the leading blank that
  // marks a continuation.
  if ((line.front() == ' ' || line.front() == '\t') && !r->headers.empty()) {
    // An obsolete folded continuation of the previous header.
    r->headers.back().second += " ";
    r->headers.back().second += trimmed;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * count;
  r->headers.emplace_back(std::string(trimHeaderSpace(trimmed.substr(0, colon))),
                          std::string(trimHeaderSpace(trimmed.substr(colon + 1))));
  return size * count;
}

std::string timeLimitText(const HttpHop& hop) {
  return "no answer from " + hop.server + " within " + hop.limit + ".";
}

// libcurl itself could not go on (out of memory, say): nothing about the server is known.
std::string internalText(const HttpHop& hop) {
  return "this computer could not send the request to " + hop.server + ".";
}

constexpr Clock::duration kLimitSlack = std::chrono::milliseconds(50);

// The scope ended before the answer: the exchange's own limit, a caller's deadline or a stop.
std::string endedText(const Scope& scope, const HttpHop& hop,
                      std::optional<Clock::time_point> deadline) {
  // Checked before the scope's reason, so once the exchange's own limit has passed the message
  // names that limit, even if the scope was cancelled too.
  if (deadline && Clock::now() >= *deadline) return timeLimitText(hop);
  if (scope.reason() == CancelReason::DeadlineExceeded) {
    // A caller that bounds the exchange by the same limit, set a moment before it began, ends it
    // a moment before our own timer: to the person reading it, that is still our limit.
    const Clock::duration slack = std::max<Clock::duration>(hop.timeout / 20, kLimitSlack);
    // With a 20 second limit the slack is 1 second; with 500 milliseconds a twentieth would be 25,
    // so the floor of 50 applies.
    if (deadline && *deadline - Clock::now() <= slack) return timeLimitText(hop);
    return "no answer from " + hop.server + " in the time allowed.";
  }
  return "the request to " + hop.server + " was stopped before it was answered.";
}

// What went wrong, in words a person can act on; libcurl's own text only for the rare rest.
std::string failureText(CURLcode code, int osErrno, const HttpHop& hop) {
  const std::string& who = hop.server;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return timeLimitText(hop);
    case CURLE_COULDNT_RESOLVE_HOST:
      return "the name " + who + " cannot be found.";
    case CURLE_COULDNT_CONNECT:
      // libcurl reports one code for every failed connect; the system's error number tells a
      // refusal from a missing route.
      if (osErrno == ECONNREFUSED) return who + " refused the connection.";
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) {
        return who + " cannot be reached from this computer's network.";
      }
      return "no connection to " + who + " could be made.";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "the certificate of " + who + " cannot be trusted.";
    case CURLE_SSL_CONNECT_ERROR:
      return "no secure connection to " + who + " could be set up.";
    case CURLE_GOT_NOTHING:
      return who + " closed the connection without answering.";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return "the connection to " + who + " broke off.";
    case CURLE_PARTIAL_FILE:
      return "the answer from " + who + " was cut off.";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
      return who + " did not answer as a web server does.";
    case CURLE_BAD_CONTENT_ENCODING:
      return "the answer from " + who + " could not be unpacked.";
    default:
      return "the exchange with " + who + " failed (" + curl_easy_strerror(code) + ").";
  }
}

}  // namespace

struct HopCarrier::Multi {
  struct Deleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
  };
  std::unique_ptr<CURLM, Deleter> handle;
};

HopCarrier::HopCarrier() : multi_(std::make_unique<Multi>()) {
  // Global setup has to come before the first multi handle is made.
  initCurlOnce();
  multi_->handle.reset(curl_multi_init());
}

// Defined here, where Multi is complete, because unique_ptr cannot delete the type that the header
// merely declares.
HopCarrier::~HopCarrier() = default;

bool HopCarrier::ok() const { return multi_->handle != nullptr; }

Result<HopAnswer> HopCarrier::perform(const Scope& scope, const HttpHop& hop,
                                      std::optional<Clock::time_point> deadline) {
  CURLM* multi = multi_->handle.get();
  EasyHandle easy(curl_easy_init());
  if (!easy) return Error(internalText(hop));
  CURL* h = easy.get();
  HopAnswer received;

  HeaderList headers;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    headers.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // Send only what the caller asked for: no default Accept, no form Content-Type for a body,
  // no "Expect: 100-continue" round trip.
  if (!hasHeader(hop.headers, "Accept")) headers.add("Accept:");
  // A name with a bare colon tells libcurl to leave out its own header, unlike the semicolon form
  // above, which sends an empty one.
  if (!hasHeader(hop.headers, "Content-Type")) headers.add("Content-Type:");
  if (!hasHeader(hop.headers, "Expect")) headers.add("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Belvane/" BELVANE_VERSION);
  // libcurl keeps the pointer and does not copy the list, so headers must live until the transfer
  // is detached.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received);

  // NOBODY stops libcurl from waiting for a body that an answer to HEAD never carries.
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.body == nullptr && hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (hop.body != nullptr) {
      // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy the data, so
      // the string behind hop.body must stay unchanged until perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    }
    // Setting POSTFIELDS already makes the request a POST. Other cases replace just the method
    // word: PUT with a body is sent like a POST, DELETE without one like a GET.
    if (hop.method != "POST" || hop.body == nullptr) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }

  if (deadline) {
    // Each hop gets what remains: 5 seconds into a 20 second limit, 15000 milliseconds. Rounding
    // up turns 0.4 milliseconds into 1, and a spent deadline returns early, because libcurl reads
    // a timeout of 0 as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Error(timeLimitText(hop));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  // Declared after the easy handle, the header list and the answer, so it is destroyed before them
  // and libcurl lets go of all three while they still exist.
  Attachment attached(multi, h);
  if (!attached.ok()) return Error(internalText(hop));

  // Cancelling the scope wakes the poll below at once, whatever the server is doing.
  CancelHook wake = scope.onCancel([multi] { curl_multi_wakeup(multi); });

  int running = 1;
  for (;;) {
    // A cancellation arriving between this check and the poll is not lost: a wakeup sent before
    // the poll makes it return at once.
    if (scope.cancelled()) return Error(endedText(scope, hop, deadline));
    CURLMcode mc = curl_multi_perform(multi, &running);
    // This code covers the multi handle itself; a failed transfer still gives CURLM_OK and shows
    // up in the messages read after the loop.
    if (mc != CURLM_OK) return Error(internalText(hop));
    if (running == 0) break;
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Error(internalText(hop));
  }

  CURLcode code = CURLE_OK;
  int pending = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
  }
  if (code != CURLE_OK) {
    // A failure that coincides with a cancelled scope is reported as the scope's end. A transfer
    // that finished successfully is returned even if the scope has been cancelled by now.
    if (scope.cancelled()) return Error(endedText(scope, hop, deadline));
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    return Error(failureText(code, static_cast<int>(osErrno), hop));
  }
  long status = 0;
  // libcurl writes a long through this pointer, so the value goes through a local before it is
  // narrowed to int.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  received.status = static_cast<int>(status);
  return received;
}

Result<std::string> resolveReference(const std::string& base, const std::string& location) {
  initCurlOnce();
  UrlHandle u(curl_url());
  if (!u) return Error("curl_url failed");
  // Schemes that libcurl cannot fetch are accepted here, so resolving such a target is no error;
  // perform allows http and https alone.
  const unsigned int flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), flags);
  if (rc == CURLUE_OK && !location.empty()) {
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(), flags);
  }
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u.get(), CURLUPART_URL, &text, 0);
  // Takes ownership before the error check, so no return path leaks the text; on failure it is
  // still null and nothing is freed.
  CurlString owned(text);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc));
  return std::string(owned.get());
}

}  // namespace belvane
