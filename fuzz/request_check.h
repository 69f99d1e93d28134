// The settings server's request reader (web/http_message) against bytes from anywhere: it never
// reads past what it was given, a body is never longer than the limit or than its length says,
// what it accepts is well formed, and the result does not depend on how the bytes were split
// into reads.
//
// Input: one byte that sets the size of each read (1 + its value), then the bytes a client sent.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"
#include "web/http_message.h"

namespace belvane::fuzz {

namespace request_detail {

constexpr std::size_t kBodyLimit = 256;

class PieceSource final : public ByteSource {
 public:
  PieceSource(const std::string& bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
  ssize_t read(char* buf, std::size_t size) override {
    std::size_t n = std::min({size, piece_, bytes_.size() - pos_});
    bytes_.copy(buf, n, pos_);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  const std::string& bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Every request read from `bytes`, one line each, until the reader stops; or what broke.
inline std::string readAll(const std::string& bytes, std::size_t piece,
                           std::vector<std::string>& seen) {
  PieceSource source(bytes, piece);
  MessageReader in(source);
  for (int i = 0; i < 8; ++i) {
    WebRequest req;
    RequestFraming framing;
    const HeadRead head = readRequestHead(in, req, framing);
    if (in.consumed() > bytes.size()) return "the reader consumed more bytes than it was given";
    if (head.result != ReadResult::Done) {
      seen.push_back("head " + std::to_string(static_cast<int>(head.result)) + " " +
                     std::to_string(head.status));
      return "";
    }
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
      return "accepted the version " + show(req.version);
    }
    if (req.method.empty() || req.method.find_first_of(" \r\n:") != std::string::npos) {
      return "accepted the method " + show(req.method);
    }
    for (const auto& [name, value] : req.headers) {
      if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos) {
        return "accepted the field " + show(name) + ": " + show(value);
      }
    }
    if (framing.chunked && framing.contentLength != 0) return "both chunked and a length";
    std::string body;
    const BodyRead got = readBody(in, framing, kBodyLimit, body);
    if (body.size() > kBodyLimit) return "a body of " + std::to_string(body.size()) + " bytes";
    if (got == BodyRead::Complete && !framing.chunked && body.size() != framing.contentLength) {
      return "a body of " + std::to_string(body.size()) + " bytes for a length of " +
             std::to_string(framing.contentLength);
    }
    seen.push_back(req.method + " " + req.target + " " + std::to_string(req.headers.size()) +
                   " body " + std::to_string(static_cast<int>(got)) + " " + show(body));
    if (got != BodyRead::Complete) return "";
  }
  return "";
}

}  // namespace request_detail

inline std::string checkRequest(Input in) {
  using namespace request_detail;
  Bytes bytes(in);
  const std::size_t piece = 1 + bytes.byte();
  const std::string text = bytes.rest();
  std::vector<std::string> inPieces;
  std::vector<std::string> whole;
  if (auto broke = readAll(text, piece, inPieces); !broke.empty()) return broke;
  if (auto broke = readAll(text, text.size() + 1, whole); !broke.empty()) return broke;
  if (inPieces != whole) {
    std::string what = "reads of " + std::to_string(piece) + " bytes gave";
    for (const auto& s : inPieces) what += " [" + s + "]";
    what += ", one read gave";
    for (const auto& s : whole) what += " [" + s + "]";
    return what;
  }
  return "";
}

}  // namespace belvane::fuzz
