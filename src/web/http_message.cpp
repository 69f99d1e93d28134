#include "web/http_message.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/http.h"

namespace belvane {
namespace {

// The most read from the source at a time.
constexpr std::size_t kReadChunk = 16 << 10;
// The longest chunk-size line and trailer field of a chunked body.
constexpr std::size_t kMaxChunkLine = 4096;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

// RFC 9110's token characters, the letters of a method or a field name: ASCII only, whatever the
// locale says of other bytes.
bool isTokenChar(unsigned char c) {
  // strchr also matches the terminator, so a zero byte has to be ruled out by hand.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// Control characters other than the tab, which no field value or request target may hold.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // As a plain char, bytes from 0x80 up can be negative and would pass for control characters.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The comma-separated elements of every value of the field `name`, trimmed and in lower case.
std::vector<std::string> listElements(const HttpHeaders& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (!sameName(n, name)) continue;
    std::string_view rest = v;
    // Repeated fields are joined: "Connection: close" and "Connection: Keep-Alive, , X" give
    // close, keep-alive and x. The empty element is dropped.
    while (true) {
      auto comma = rest.find(',');
      std::string_view item = trimBlanks(rest.substr(0, comma));
      if (!item.empty()) {
        std::string text(item);
        for (auto& c : text) c = lower(c);
        out.push_back(std::move(text));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

HeadRead bad(int status) { return {ReadResult::Bad, status}; }

// The request line: method, target and version, one blank between each.
HeadRead parseRequestLine(std::string_view line, WebRequest& req) {
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad(400);
  }
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));
  // A target holds no blank of any kind: a tab there would travel on into a redirect's Location.
  if (!isToken(req.method) || req.target.empty() || hasControl(req.target) ||
      req.target.find('\t') != std::string::npos) {
    return bad(400);
  }
  if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
    const std::string& v = req.version;
    const bool wellFormed = v.size() == 8 && v.compare(0, 5, "HTTP/") == 0 &&
                            std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
                            std::isdigit(static_cast<unsigned char>(v[7]));
    return bad(wellFormed ? 505 : 400);
  }
  if (!decodePath(std::string_view(req.target).substr(0, req.target.find('?')), req.path)) {
    return bad(400);
  }
  return {};
}

// Takes one header line, which must not be empty, as front() is read at once; readRequestHead()
// stops at the empty line before calling.
HeadRead parseField(std::string_view line, WebRequest& req) {
  // A line that starts with a blank continues the previous one (obsolete line folding).
  if (line.front() == ' ' || line.front() == '\t') return bad(400);
  // No blank may stand before the colon: "Host : x" has the name "Host ", which is not a token. An
  // empty value is allowed.
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return bad(400);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (hasControl(value)) return bad(400);
  req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return {};
}

HeadRead decideFraming(const WebRequest& req, RequestFraming& framing) {
  const bool http10 = req.version == "HTTP/1.0";
  const auto connection = listElements(req.headers, "Connection");
  // HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes unless asked; "close" wins when
  // both are named.
  framing.keepAlive = http10 ? contains(connection, "keep-alive") && !contains(connection, "close")
                             : !contains(connection, "close");

  // HTTP/1.0 has no expectations.
  const auto expect = listElements(req.headers, "Expect");
  if (!http10 && !expect.empty()) {
    if (expect.size() != 1 || expect[0] != "100-continue") return bad(417);
    framing.expectContinue = true;
  }

  const auto coding = listElements(req.headers, "Transfer-Encoding");
  const bool hasLength = req.hasHeader("Content-Length");
  if (req.hasHeader("Transfer-Encoding")) {
    // A length beside a coding is a classic way to make two readers disagree on the framing.
    if (http10 || hasLength) return bad(400);
    // An empty Transfer-Encoding field ends here as well, since the test above asks for the field
    // and not for its elements.
    if (coding.size() != 1 || coding[0] != "chunked") return bad(501);
    framing.chunked = true;
    return {};
  }
  if (!hasLength) return {};
  std::string first;
  for (const auto& [n, v] : req.headers) {
    if (!sameName(n, "Content-Length")) continue;
    // At most 18 digits, far beyond any body read here and well inside 64 bits.
    if (v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return bad(400);
    }
    // Repeats are compared as numbers, so "5" and "05" agree while "5" and "6" are refused. v is
    // not empty here, which lets an empty first mean that none came before.
    if (!first.empty() && std::stoull(first) != std::stoull(v)) return bad(400);
    first = v;
  }
  framing.contentLength = std::stoull(first);
  return {};
}

}  // namespace

std::string WebRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

std::size_t WebRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

std::string WebRequest::rawQuery() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

void WebResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string WebResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

void WebResponse::setContent(std::string content, std::string contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::move(contentType));
}

// Appends up to kReadChunk bytes behind what is buffered. Compaction can reset pos_ to 0, so a
// caller must work out its positions in buf_ again afterwards.
bool MessageReader::fill() {
  // Drop what was consumed once it is most of the buffer, so that it does not grow for ever.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  const std::size_t had = buf_.size();
  buf_.resize(had + kReadChunk);
  ssize_t n = source_.read(buf_.data() + had, kReadChunk);
  // The buffer grew by a whole chunk beforehand and is cut back to what arrived; -1 counts as 0,
  // so a failed read leaves no filler bytes.
  buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  return n > 0;
}

MessageReader::Line MessageReader::readLine(std::string& line, std::size_t max) {
  std::size_t searched = pos_;
  while (true) {
    auto lf = buf_.find('\n', searched);
    // max counts the LF: with max 10, the LF may stand at offset 9 at the latest. One further on
    // falls through to TooLong.
    if (lf != std::string::npos && lf - pos_ < max) {
      std::size_t end = lf > pos_ && buf_[lf - 1] == '\r' ? lf - 1 : lf;
      line.assign(buf_, pos_, end - pos_);
      consumed_ += lf + 1 - pos_;
      pos_ = lf + 1;
      return Line::Ok;
    }
    if (buf_.size() - pos_ >= max) return Line::TooLong;
    const std::size_t pending = buf_.size() - pos_;
    // fill() does not tell an end from a failure, so either one counts as Ended when no byte of
    // the line had come.
    if (!fill()) return pending == 0 ? Line::Ended : Line::Failed;
    // The pending bytes hold no LF, so the search resumes behind them, counted from a pos_ that
    // fill() may have moved.
    searched = pos_ + pending;
  }
}

bool MessageReader::readExact(std::string& out, std::size_t size) {
  while (size > 0) {
    // Buffered bytes go first, and a size of 0 returns without touching the source. On failure,
    // out keeps what had been read.
    if (!buffered() && !fill()) return false;
    std::size_t n = std::min(size, buf_.size() - pos_);
    out.append(buf_, pos_, n);
    pos_ += n;
    consumed_ += n;
    size -= n;
  }
  return true;
}

HeadRead readRequestHead(MessageReader& in, WebRequest& req, RequestFraming& framing) {
  const std::uint64_t start = in.consumed();
  std::string line;
  bool first = true;
  while (true) {
    const std::uint64_t used = in.consumed() - start;
    if (used >= kMaxHeadBytes) return bad(431);
    auto got = in.readLine(line, kMaxHeadBytes - used);
    if (got == MessageReader::Line::TooLong) return bad(431);
    if (got == MessageReader::Line::Ended && used == 0) return {ReadResult::Ended, 0};
    if (got != MessageReader::Line::Ok) return {ReadResult::Failed, 0};
    if (first) {
      // Empty lines before a request line are tolerated, as some clients send one after a body.
      if (line.empty()) continue;
      if (auto r = parseRequestLine(line, req); r.result != ReadResult::Done) return r;
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (req.headers.size() == kMaxHeadFields) return bad(431);
    if (auto r = parseField(line, req); r.result != ReadResult::Done) return r;
  }
  return decideFraming(req, framing);
}

BodyRead readBody(MessageReader& in, const RequestFraming& framing, std::size_t limit,
                  std::string& body) {
  body.clear();
  if (!framing.chunked) {
    // Nothing has been read at this point, so the body's bytes are still ahead in the stream and
    // the connection cannot go on to another request.
    if (framing.contentLength > limit) return BodyRead::TooLarge;
    return in.readExact(body, static_cast<std::size_t>(framing.contentLength)) ? BodyRead::Complete
                                                                               : BodyRead::Failed;
  }
  std::string line;
  auto readLine = [&](std::size_t max) {
    auto got = in.readLine(line, max);
    if (got == MessageReader::Line::TooLong) return BodyRead::Bad;
    return got == MessageReader::Line::Ok ? BodyRead::Complete : BodyRead::Failed;
  };
  while (true) {
    if (auto r = readLine(kMaxChunkLine); r != BodyRead::Complete) return r;
    // The size in hexadecimal, then maybe extensions after ";", which mean nothing here.
    std::string_view size = trimBlanks(std::string_view(line).substr(0, line.find(';')));
    // Fifteen hex digits are 60 bits, so n cannot overflow. "1A" gives 1 * 16 + 10 = 26.
    if (size.empty() || size.size() > 15) return BodyRead::Bad;
    std::uint64_t n = 0;
    for (char c : size) {
      int v = hexValue(c);
      if (v < 0) return BodyRead::Bad;
      n = n * 16 + static_cast<std::uint64_t>(v);
    }
    if (n == 0) break;
    // The body never exceeds limit, so the subtraction cannot wrap below zero.
    if (n > limit - body.size()) return BodyRead::TooLarge;
    if (!in.readExact(body, static_cast<std::size_t>(n))) return BodyRead::Failed;
    // The chunk's data is followed by a line end of its own; anything before it means the size was
    // wrong.
    if (auto r = readLine(kMaxChunkLine); r != BodyRead::Complete) return r;
    if (!line.empty()) return BodyRead::Bad;
  }
  // Trailer fields, up to the empty line that ends the message; none of them is used.
  const std::uint64_t start = in.consumed();
  while (true) {
    // readLine limits a single trailer line; this bounds their sum, so endless trailers end as
    // Bad.
    if (in.consumed() - start >= kMaxHeadBytes) return BodyRead::Bad;
    if (auto r = readLine(kMaxChunkLine); r != BodyRead::Complete) return r;
    if (line.empty()) return BodyRead::Complete;
  }
}

std::string responseHead(const WebResponse& res, Persistence persistence) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " ";
  out += reasonPhrase(res.status);
  out += "\r\n";
  for (const auto& [n, v] : res.headers) out += n + ": " + v + "\r\n";
  // Every answer, whoever made it: no browser reads one as another type than it says.
  if (res.header("X-Content-Type-Options").empty()) out += "X-Content-Type-Options: nosniff\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (persistence == Persistence::Close) out += "Connection: close\r\n";
  if (persistence == Persistence::KeepAlive10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

// A path with its %XX escapes decoded ("+" is not a blank in a path); false on a bad escape.
bool decodePath(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Two digits must follow: in "a%4", i is 1 and i + 2 equals the size, so the path is refused.
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  const std::string_view standard = httpReasonPhrase(status);
  return standard.empty() ? "Unknown" : standard;
}

}  // namespace belvane
