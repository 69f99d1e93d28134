// The settings server's request reader (web/http_message) against bytes from anywhere: it never
// reads past what it was given, a body is never longer than the limit or than its length says,
// what it accepts is well formed, and the result does not depend on how the bytes were split
// into reads.
//
// Input: one byte that sets the size of each read (1 + its value), then the bytes a client sent.
//
// The same input also builds one of the shapes by which two readers of a request come to
// disagree on where it ends (a length beside a coding, two lengths, a bad chunk size, a folded
// line, a control character, an unknown coding, a coding in HTTP/1.0, a blank before the colon),
// with letter case, blanks, the method and a field of its own taken from the input; each shape
// must get its answer, whatever the rest.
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

// One shape of request smuggling: the request's bytes, and the answer it must get (for a bad
// chunk size the head is read and the body refused, which the server answers 400).
struct Shape {
  std::string bytes;
  int status;
  bool badBody;
};

inline std::string mixCase(const std::string& name, unsigned mask) {
  std::string out = name;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (((mask >> (i % 8)) & 1) == 0) continue;
    char& c = out[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

inline Shape shapeFrom(std::uint8_t choice, const std::string& text) {
  // From the input: a letter-case mask, the blanks around values, the method, a field value.
  const unsigned mask = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  const std::string blank = text.size() > 1 && (text[1] & 1) ? "\t" : " ";
  const std::string method = text.size() > 2 && (text[2] & 1) ? "PUT" : "POST";
  std::string value;
  for (char c : text.size() > 3 ? text.substr(3) : std::string()) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') value += c;
  }
  if (value.empty()) value = "x";
  const std::string head =
      method + " /pair HTTP/1.1\r\nHost: 127.0.0.1:4457\r\nX-Fill:" + blank + value + "\r\n";
  auto field = [&](const std::string& name, const std::string& v) {
    return mixCase(name, mask) + ":" + blank + v + blank + "\r\n";
  };
  const unsigned variant = choice / 8;
  switch (choice % 8) {
    case 0:  // a length beside a coding, in either order
      return {
          head +
              (variant & 1 ? field("Transfer-Encoding", "chunked") + field("Content-Length", "5")
                           : field("Content-Length", "5") + field("Transfer-Encoding", "chunked")) +
              "\r\n5\r\nhello\r\n0\r\n\r\n",
          400, false};
    case 1: {  // two lengths that differ, in two fields or in one
      const std::string lengths = variant & 1
                                      ? field("Content-Length", "5, 6")
                                      : field("Content-Length", "5") + field("Content-Length", "6");
      return {head + lengths + "\r\nhello!", 400, false};
    }
    case 2: {  // a bad chunk size
      static const char* const kSizes[] = {"-1", "0x5", "5 5",  "zz", "1111111111111111",
                                           "",   "+5",  "5\x0b"};
      return {head + field("Transfer-Encoding", "chunked") + "\r\n" + kSizes[variant % 8] +
                  "\r\nhello\r\n0\r\n\r\n",
              0, true};
    }
    case 3:  // a folded line
      return {head + field("Content-Length", "5") + blank + "folded\r\n\r\nhello", 400, false};
    case 4: {  // a control character in a value (not a line feed, which ends the line)
      char c = static_cast<char>(variant % 31);
      if (c == '\t' || c == '\n') c = 0x7F;
      return {head + field("X-Note", std::string("a") + c + "b") + "\r\n", 400, false};
    }
    case 5: {  // a coding this server does not take
      static const char* const kCodings[] = {"gzip", "chunked, gzip", "chunked, chunked",
                                             "identity"};
      return {head + field("Transfer-Encoding", kCodings[variant % 4]) + "\r\n", 501, false};
    }
    case 6:  // a coding in HTTP/1.0, which has none
      return {method + " /pair HTTP/1.0\r\nHost: 127.0.0.1:4457\r\n" +
                  field("Transfer-Encoding", "chunked") + "\r\n5\r\nhello\r\n0\r\n\r\n",
              400, false};
    default:  // a blank between a field's name and its colon
      return {head + mixCase("Content-Length", mask) + blank + ":" + blank + "5\r\n\r\nhello", 400,
              false};
  }
}

inline std::string checkShape(std::uint8_t choice, const std::string& text, std::size_t piece) {
  const Shape shape = shapeFrom(choice, text);
  PieceSource source(shape.bytes, piece);
  MessageReader in(source);
  WebRequest req;
  RequestFraming framing;
  const HeadRead head = readRequestHead(in, req, framing);
  if (shape.badBody) {
    std::string body;
    if (head.result != ReadResult::Done ||
        readBody(in, framing, kBodyLimit, body) != BodyRead::Bad) {
      return "a bad chunk size was taken: " + show(shape.bytes);
    }
    return "";
  }
  if (head.result != ReadResult::Bad || head.status != shape.status) {
    return "status " + std::to_string(head.status) + " instead of " + std::to_string(shape.status) +
           " for " + show(shape.bytes);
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
  if (auto broke = checkShape(static_cast<std::uint8_t>(piece - 1), text, piece); !broke.empty()) {
    return broke;
  }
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
