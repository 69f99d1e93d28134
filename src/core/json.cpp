#include "core/json.h"

#include <algorithm>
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

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// The text as the parser takes it: every byte that is not part of well-formed UTF-8 becomes
// U+FFFD, and so does a \u escape of half a surrogate pair without its other half. Both are read
// leniently (the service's text is shown, not refused); the parser would refuse them.
std::string readable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      appendUtf8(out, kReplacement);
      ++i;
      continue;
    }
    char c = s[i];
    if (!inString || c != '\\') {
      if (c == '"') inString = !inString;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    int unit = escapedUnit(s, i);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      int low = escapedUnit(s, i + 6);
      if (unit <= 0xDBFF && low >= 0xDC00 && low <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
      continue;
    }
    // Any other escape: the backslash and the byte after it, so an escaped quote stays inside.
    out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
    i += 2;
  }
  return out;
}

// Builds the value from the parser's events. Containers being filled sit on a stack of our own,
// so deep input costs memory, not the thread's stack; a repeated key keeps its first place and
// takes the last value.
class Builder : public nlohmann::json_sax<Json> {
 public:
  enum class Failure { None, Syntax, TooDeep };

  Json result;
  Failure failure = Failure::None;
  std::size_t position = 0;  // where the parser gave up, counted in bytes read

  bool null() override { return add(nullptr); }
  bool boolean(bool v) override { return add(v); }
  bool number_integer(number_integer_t v) override { return add(v); }
  bool number_unsigned(number_unsigned_t v) override { return add(v); }
  bool number_float(number_float_t v, const string_t&) override { return add(v); }
  bool string(string_t& v) override { return add(std::move(v)); }
  bool binary(binary_t&) override { return add(nullptr); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool key(string_t& k) override {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const Json::exception&) override {
    failure = Failure::Syntax;
    position = pos;
    return false;
  }

 private:
  struct Frame {
    Json value;
    std::string key;  // of the member being read, for objects
  };

  bool add(Json v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (Frame& top = stack_.back(); top.value.is_object()) {
      top.value[top.key] = std::move(v);
    } else {
      top.value.push_back(std::move(v));
    }
    return true;
  }
  bool open(Json empty) {
    if (stack_.size() >= kMaxDepth) {
      failure = Failure::TooDeep;
      return false;
    }
    stack_.push_back(Frame{std::move(empty), {}});
    return true;
  }
  bool close() {
    Json done = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(done));
  }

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

// `"token" holds a number where text belongs.`
Error typeError(const Json& v, std::string_view key, std::string_view wanted) {
  return Error("\"" + std::string(key) + "\" holds " + jsonKind(v) + " where " +
               std::string(wanted) + " belongs.");
}

}  // namespace

std::string writeJson(const Json& value, JsonLayout layout) {
  std::string out;
  writeValue(out, value, layout == JsonLayout::Indented, 0);
  return out;
}

Result<Json> readFirstJson(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), isSpace)) return Error("EOF");
  // The parser would skip a byte order mark, which JSON does not allow.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error("the text is not valid JSON");
  const std::string input = readable(text);
  Builder builder;
  try {
    // Not strict: the parser stops after the first value, whatever follows it.
    Json::sax_parse(input, &builder, Json::input_format_t::json, false);
  } catch (const std::exception& e) {
    // Only allocation can throw here; report it as this value's failure.
    return Error(std::string("the JSON text could not be read: ") + e.what());
  }
  switch (builder.failure) {
    case Builder::Failure::None:
      return std::move(builder.result);
    case Builder::Failure::TooDeep:
      return Error("the JSON text nests more than " + std::to_string(kMaxDepth) +
                   " lists and objects");
    case Builder::Failure::Syntax:
      break;
  }
  // The parser counts the attempt to read past the end as one more byte.
  if (builder.position > input.size()) return Error("the JSON text ends before its value does");
  return Error("the text is not valid JSON");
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
  if (!m->is_string()) return typeError(*m, key, "text");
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
  return typeError(*m, key, "a whole number");
}

Result<void> readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* m = findMember(obj, key);
  if (m == nullptr || m->is_null()) return {};
  if (!m->is_boolean()) return typeError(*m, key, "true or false");
  out = m->get<bool>();
  return {};
}

std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "text";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::boolean:
      return "true or false";
    default:
      return "null";
  }
}

}  // namespace belvane
