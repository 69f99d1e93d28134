// HTTP/1.1 messages as the settings server reads and writes them: a request's head and body from
// a connection's bytes, and an answer's bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"

namespace belvane {

struct WebRequest {
  std::string method;
  std::string target;   // as sent: the path and the query
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  HttpHeaders headers;  // in arrival order, names as sent, values without surrounding blanks
  std::string remoteAddr;

  // The first value of the field `name` (letter case ignored), whole; empty when absent.
  std::string header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headerCount(name) > 0; }
  // The part of the target after "?", as sent.
  std::string rawQuery() const;
};

struct WebResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  // Sets the field `name` to `value`, replacing what it had.
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  void setContent(std::string content, std::string contentType);
};

// How a request's body travels, and what the client asked of the connection.
struct RequestFraming {
  bool chunked = false;
  std::uint64_t contentLength = 0;  // when not chunked
  bool keepAlive = true;            // the client takes another answer on this connection
  bool expectContinue = false;      // the client waits for "100 Continue" before the body
  bool hasBody() const { return chunked || contentLength > 0; }
};

// Where a connection's bytes come from: up to `size` bytes, 0 at the end of the stream, -1 when
// reading failed or its time ran out.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ssize_t read(char* buf, std::size_t size) = 0;
};

// A connection's incoming bytes. The buffer lives as long as the connection, so the bytes of a
// pipelined request that arrived with the previous one are kept for it.
class MessageReader {
 public:
  explicit MessageReader(ByteSource& source) : source_(source) {}

  bool buffered() const { return pos_ < buf_.size(); }
  // How many bytes have been taken out so far, line ends included.
  std::uint64_t consumed() const { return consumed_; }

  enum class Line { Ok, Ended, Failed, TooLong };
  // One line ending in LF, without it and a CR before it. Ended: the stream ended before any of
  // its bytes; TooLong: `max` bytes came without a line end.
  Line readLine(std::string& line, std::size_t max);
  // Appends exactly `size` bytes to `out`; false when the stream ended or failed first.
  bool readExact(std::string& out, std::size_t size);

 private:
  // Reads more from the source; false at its end or on failure.
  bool fill();

  ByteSource& source_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;
};

enum class ReadResult {
  Done,
  Ended,   // the stream ended cleanly before any byte of a request
  Failed,  // the stream ended, failed or ran out of time inside a request
  Bad      // the bytes are not a request this server takes; `status` is the answer
};

struct HeadRead {
  ReadResult result = ReadResult::Done;
  int status = 0;
};

// The largest request head read (request line and header fields), and the most fields in it:
// the page's own requests carry about a dozen fields in well under 2 KiB.
constexpr std::size_t kMaxHeadBytes = 16 << 10;
constexpr std::size_t kMaxHeadFields = 100;

HeadRead readRequestHead(MessageReader& in, WebRequest& req, RequestFraming& framing);

enum class BodyRead {
  Complete,
  TooLarge,  // more than the limit: the rest is left unread
  Failed,    // the stream ended or failed first
  Bad        // malformed chunked encoding
};
BodyRead readBody(MessageReader& in, const RequestFraming& framing, std::size_t limit,
                  std::string& body);

enum class Persistence {
  KeepAlive,    // HTTP/1.1's default: nothing to say
  KeepAlive10,  // an HTTP/1.0 client asked to keep the connection
  Close
};
// The status line and header fields of an answer, with its Content-Length (the body's size, also
// for HEAD) and the connection's fate.
std::string responseHead(const WebResponse& res, Persistence persistence);

std::string_view reasonPhrase(int status);

// A path with its %XX escapes decoded ("+" is not a blank in a path); false on a bad escape.
bool decodePath(std::string_view in, std::string& out);

}  // namespace belvane
