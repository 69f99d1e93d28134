#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace belvane {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::size_t kMaxDepth = 10000;

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there does not
// start one (the same ranges as the Unicode standard's table of well-formed sequences).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) -> int {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : -1;
  };
  int b0 = byte(i);
  if (b0 < 0x80) return 1;
  auto inRange = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
  if (inRange(b0, 0xC2, 0xDF)) return inRange(byte(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (inRange(b0, 0xE0, 0xEF)) {
    int lo = b0 == 0xE0 ? 0xA0 : 0x80;
    int hi = b0 == 0xED ? 0x9F : 0xBF;
    return inRange(byte(i + 1), lo, hi) && inRange(byte(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(b0, 0xF0, 0xF4)) {
    int lo = b0 == 0xF0 ? 0x90 : 0x80;
    int hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return inRange(byte(i + 1), lo, hi) && inRange(byte(i + 2), 0x80, 0xBF) &&
                   inRange(byte(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] (advancing i); an invalid byte decodes as U+FFFD, one byte long.
std::uint32_t decodeRune(std::string_view s, std::size_t& i) {
  std::size_t n = utf8SequenceLength(s, i);
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t cp = kReplacement;
  switch (n) {
    case 0:
      n = 1;
      break;
    case 1:
      cp = b(i);
      break;
    case 2:
      cp = ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
      break;
    case 3:
      cp = ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
      break;
    default:
      cp = ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
      break;
  }
  i += n;
  return cp;
}

// ---- Writing ----

void writeString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Shortest text that reads back as the same double: plain decimals, exponent form only for very
// small or very large magnitudes, and then without a leading zero in the exponent.
void writeFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double mag = std::fabs(d);
  bool exponent = mag != 0 && (mag < 1e-6 || mag >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void writeValue(std::string& out, const Json& v, bool indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, depth + 1);
        writeString(out, key);
        out += indent ? ": " : ":";
        writeValue(out, member, indent, depth + 1);
      }
      if (indent) newline(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(out, depth + 1);
        writeValue(out, element, indent, depth + 1);
      }
      if (indent) newline(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      writeFloat(out, v.get<double>());
      return;
    case Json::value_t::null:
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
  out += "null";
}

// ---- Reading ----

// A byte as the reader's error messages show it: in single quotes, escaped when not printable.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = "'";
  switch (c) {
    case '\\':
      q += "\\\\";
      break;
    case '\a':
      q += "\\a";
      break;
    case '\b':
      q += "\\b";
      break;
    case '\f':
      q += "\\f";
      break;
    case '\n':
      q += "\\n";
      break;
    case '\r':
      q += "\\r";
      break;
    case '\t':
      q += "\\t";
      break;
    case '\v':
      q += "\\v";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else if (c < 0x7F) {
        q += static_cast<char>(c);
      } else if (c < 0xA0 || c == 0xAD) {
        // The byte is shown as the code point of the same number; these ones are not printable.
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 0xF];
      } else {
        appendUtf8(q, c);
      }
  }
  q += '\'';
  return q;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reader of one value without recursion: containers being filled sit on an explicit stack, so
// deeply nested input cannot exhaust the thread's stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<Json> read() {
    skipSpace();
    if (eof()) return Error("EOF");
    for (;;) {
      // A value starts here.
      skipSpace();
      if (eof()) return unexpectedEnd();
      Json done;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack_.size() >= kMaxDepth) return invalid(c, "exceeded max depth");
        ++i_;
        stack_.push_back(Frame{c == '{' ? Json::object() : Json::array(), {}});
        skipSpace();
        if (eof()) return unexpectedEnd();
        char close = c == '{' ? '}' : ']';
        if (s_[i_] == close) {
          ++i_;
          done = std::move(stack_.back().value);
          stack_.pop_back();
        } else if (c == '[') {
          continue;
        } else {
          if (s_[i_] != '"') return invalid(s_[i_], "looking for beginning of object key string");
          if (auto r = readKey(); !r) return r.error();
          continue;
        }
      } else if (c == '"') {
        ++i_;
        std::string text;
        if (auto r = readString(text); !r) return r.error();
        done = std::move(text);
      } else if (c == '-' || isDigit(c)) {
        auto r = readNumber();
        if (!r) return r.error();
        done = std::move(r.value());
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto r = readLiteral();
        if (!r) return r.error();
        done = std::move(r.value());
      } else {
        return invalid(c, "looking for beginning of value");
      }

      // Hand finished values to their containers until one needs another value.
      for (;;) {
        if (stack_.empty()) return done;
        Frame& top = stack_.back();
        bool isObject = top.value.is_object();
        if (isObject) {
          // A repeated key keeps its first place and takes the last value.
          top.value[top.key] = std::move(done);
        } else {
          top.value.push_back(std::move(done));
        }
        skipSpace();
        if (eof()) return unexpectedEnd();
        char next = s_[i_];
        if (next == ',') {
          ++i_;
          if (isObject) {
            skipSpace();
            if (eof()) return unexpectedEnd();
            if (s_[i_] != '"') return invalid(s_[i_], "looking for beginning of object key string");
            if (auto r = readKey(); !r) return r.error();
          }
          break;
        }
        if (next == (isObject ? '}' : ']')) {
          ++i_;
          done = std::move(top.value);
          stack_.pop_back();
          continue;
        }
        return invalid(next, isObject ? "after object key:value pair" : "after array element");
      }
    }
  }

 private:
  struct Frame {
    Json value;
    std::string key;  // of the member being read, for objects
  };

  bool eof() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!eof() && isSpace(s_[i_])) ++i_;
  }
  static Error unexpectedEnd() { return Error("unexpected EOF"); }
  static Error invalid(char c, std::string_view context) {
    return Error("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " +
                 std::string(context));
  }

  // At the opening quote of a key: reads it and the colon after it.
  Result<void> readKey() {
    ++i_;
    std::string key;
    if (auto r = readString(key); !r) return r;
    skipSpace();
    if (eof()) return unexpectedEnd();
    if (s_[i_] != ':') return invalid(s_[i_], "after object key");
    ++i_;
    stack_.back().key = std::move(key);
    return {};
  }

  // Four hex digits at s_[at], or -1 when they are not there.
  int peekHex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      int h = hexValue(s_[k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // After the opening quote; stops after the closing one.
  Result<void> readString(std::string& out) {
    for (;;) {
      if (eof()) return unexpectedEnd();
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return invalid(static_cast<char>(c), "in string literal");
      if (c != '\\') {
        // Bytes that are not UTF-8 become U+FFFD, one each.
        std::size_t n = utf8SequenceLength(s_, i_);
        if (n == 0) {
          appendUtf8(out, kReplacement);
          ++i_;
        } else {
          out.append(s_.substr(i_, n));
          i_ += n;
        }
        continue;
      }
      ++i_;
      if (eof()) return unexpectedEnd();
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; ++k) {
            if (eof()) return unexpectedEnd();
            int h = hexValue(s_[i_]);
            if (h < 0) return invalid(s_[i_], "in \\u hexadecimal character escape");
            cp = cp * 16 + static_cast<std::uint32_t>(h);
            ++i_;
          }
          if (cp >= 0xD800 && cp < 0xE000) {
            // A surrogate makes a character only as the first half of a pair written as two
            // escapes in a row; anything else stands for U+FFFD.
            int low =
                (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? peekHex4(i_ + 2) : -1;
            if (cp < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
              i_ += 6;
            } else {
              cp = kReplacement;
            }
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return invalid(e, "in string escape code");
      }
    }
  }

  Result<Json> readNumber() {
    std::size_t start = i_;
    bool integer = true;
    if (s_[i_] == '-') {
      ++i_;
      if (eof()) return unexpectedEnd();
      if (!isDigit(s_[i_])) return invalid(s_[i_], "in numeric literal");
    }
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    if (!eof() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (eof()) return unexpectedEnd();
      if (!isDigit(s_[i_])) return invalid(s_[i_], "after decimal point in numeric literal");
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    if (!eof() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (eof()) return unexpectedEnd();
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (eof()) return unexpectedEnd();
      }
      if (!isDigit(s_[i_])) return invalid(s_[i_], "in exponent of numeric literal");
      while (!eof() && isDigit(s_[i_])) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integer) {
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return Json(v);
      }
      std::uint64_t u = 0;
      if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last) {
        return Json(u);
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond a double's range: infinity (written back as null) or zero, by the power of ten.
      d = outOfRange(std::string_view(first, static_cast<std::size_t>(last - first)));
    }
    return Json(d);
  }

  // The value of a valid number literal that from_chars found out of range.
  static double outOfRange(std::string_view text) {
    long intDigits = 0;
    long zerosAfterPoint = 0;
    bool seenPoint = false;
    bool seenNonZero = false;
    std::size_t k = text[0] == '-' ? 1 : 0;
    for (; k < text.size() && text[k] != 'e' && text[k] != 'E'; ++k) {
      char c = text[k];
      if (c == '.') {
        seenPoint = true;
      } else if (!seenPoint) {
        if (seenNonZero || c != '0') ++intDigits;
        seenNonZero = seenNonZero || c != '0';
      } else if (!seenNonZero) {
        if (c == '0') {
          ++zerosAfterPoint;
        } else {
          seenNonZero = true;
        }
      }
    }
    long exponent = 0;
    bool negativeExponent = false;
    if (k < text.size()) {
      ++k;
      if (text[k] == '+' || text[k] == '-') negativeExponent = text[k++] == '-';
      for (; k < text.size() && exponent < 1000000; ++k) exponent = exponent * 10 + (text[k] - '0');
    }
    long order =
        (intDigits > 0 ? intDigits : -zerosAfterPoint) + (negativeExponent ? -exponent : exponent);
    double mag = order > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return text[0] == '-' ? -mag : mag;
  }

  Result<Json> readLiteral() {
    std::string_view word;
    Json value;
    switch (s_[i_]) {
      case 't':
        word = "true";
        value = true;
        break;
      case 'f':
        word = "false";
        value = false;
        break;
      default:
        word = "null";
        break;
    }
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k, ++i_) {
      if (eof()) return unexpectedEnd();
      if (s_[i_] != word[k]) {
        std::string context = "in literal " + std::string(word) + " (expecting '" + word[k] + "')";
        return invalid(s_[i_], context);
      }
    }
    return value;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
};

// Simple case folding: ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic capitals, and the
// signs that fold onto ASCII letters.
std::uint32_t foldRune(std::uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 32;
  if (r == 0x178) return 0xFF;
  if (r == 0x17F) return 's';
  if ((r >= 0x100 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) return r | 1;
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r & 1) ? r + 1 : r;
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (foldRune(decodeRune(a, i)) != foldRune(decodeRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

Error typeError(const Json& v, std::string_view key, std::string_view type) {
  return Error("json: cannot unmarshal " + jsonKind(v) + " into field " + std::string(key) +
               " of type " + std::string(type));
}

}  // namespace

std::string writeJson(const Json& value, JsonLayout layout) {
  std::string out;
  writeValue(out, value, layout == JsonLayout::Indented, 0);
  return out;
}

Result<Json> readFirstJson(std::string_view text) {
  try {
    return Reader(text).read();
  } catch (const std::exception& e) {
    // Only allocation can throw here; report it as this value's failure.
    return Error(std::string("json: ") + e.what());
  }
}

const Json* findMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (const auto& [name, value] : obj.items()) {
    if (name == key) return &value;
    if (equalFold(name, key)) folded = &value;
  }
  return folded;
}

Result<void> readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_string()) return typeError(*m, key, "string");
  out = m->get_ref<const std::string&>();
  return {};
}

Result<void> readInt64(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<std::int64_t>();
    return {};
  }
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return typeError(*m, key, "int64");
}

Result<void> readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_boolean()) return typeError(*m, key, "bool");
  out = m->get<bool>();
  return {};
}

std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "null";
  }
}

}  // namespace belvane
