#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

namespace belvane {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and its length, or -1 and 1 for
// a byte that does not start a valid sequence (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {char32_t(-1), 1};
  }
  if (i + len > s.size()) return {char32_t(-1), 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {char32_t(-1), 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {char32_t(-1), 1};
  return {cp, len};
}

// Characters shown as \u escapes: controls, separators other than the ASCII space, invisible
// format characters, private use and non-characters (the common part of Go's IsPrint).
bool printable(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range hidden[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},   {0x70F, 0x70F},     {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F}, {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if (r < 0x20 || r == 0x7F) return false;
  for (const auto& h : hidden) {
    if (r >= h.lo && r <= h.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, const char* prefix, std::uint32_t v, int digits) {
  static constexpr char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, char32_t r, char quoteChar) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (r == static_cast<char32_t>(quoteChar)) {
    out += '\\';
    out += quoteChar;
  } else if (r < 0x20 || r == 0x7F) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

std::string quoteWith(std::string_view text, char quoteChar) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quoteChar;
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = decodeRune(text, i);
    if (r == char32_t(-1)) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (printable(r) && r != static_cast<char32_t>(quoteChar) && r != '\\') {
      out.append(text.substr(i, len));
    } else {
      appendEscaped(out, r, quoteChar);
    }
    i += len;
  }
  out += quoteChar;
  return out;
}

std::string encodeRune(char32_t r) {
  std::string s;
  if (r < 0x80) {
    s += static_cast<char>(r);
  } else if (r < 0x800) {
    s += static_cast<char>(0xC0 | (r >> 6));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    s += static_cast<char>(0xE0 | (r >> 12));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (r >> 18));
    s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (r & 0x3F));
  }
  return s;
}

// A code point as a single-quoted literal; invalid code points become U+FFFD.
std::string quoteRune(std::int64_t v) {
  char32_t r = 0xFFFD;
  if (v >= 0 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) r = static_cast<char32_t>(v);
  return quoteWith(encodeRune(r), '\'');
}

// Shortest representation, in exponent form when the exponent is below -4 or at least 6
// (%v of a float64).
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

std::string plain(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      return a.text();
    case FmtArg::Kind::Int:
      return std::to_string(a.i());
    case FmtArg::Kind::Uint:
      return std::to_string(a.u());
    case FmtArg::Kind::Float:
      return formatFloat(a.d());
    case FmtArg::Kind::Bool:
      return a.i() ? "true" : "false";
  }
  return {};
}

const char* typeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Text:
      return "string";
    case FmtArg::Kind::Int:
      return "int";
    case FmtArg::Kind::Uint:
      return "uint";
    case FmtArg::Kind::Float:
      return "float64";
    case FmtArg::Kind::Bool:
      return "bool";
  }
  return "?";
}

std::string badVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + typeName(a) + "=" + plain(a) + ")";
}

bool numeric(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint ||
         a.kind() == FmtArg::Kind::Float;
}

std::string pad(std::string s, std::size_t width, bool left, bool zeros) {
  if (s.size() >= width) return s;
  const std::size_t n = width - s.size();
  if (left) return s + std::string(n, ' ');
  if (zeros) {
    const std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.insert(sign, n, '0');
  }
  return std::string(n, ' ') + s;
}

struct LogState {
  std::mutex sinkMu;
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  std::mutex writeMu;  // one line at a time even when a write comes back short
};

LogState& logState() {
  static LogState state;
  return state;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string quote(std::string_view text) { return quoteWith(text, '"'); }

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    ++i;
    bool left = false;
    bool zeros = false;
    for (; i < fmt.size() && (fmt[i] == '-' || fmt[i] == '0'); ++i) {
      (fmt[i] == '-' ? left : zeros) = true;
    }
    std::size_t width = 0;
    for (; i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9'; ++i)
      width = width * 10 + (fmt[i] - '0');
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    std::string piece;
    switch (verb) {
      case 's':
      case 'd':
      case 'v':
        piece = plain(a);
        break;
      case 'q':
        if (a.kind() == FmtArg::Kind::Text) {
          piece = quote(a.text());
        } else if (a.kind() == FmtArg::Kind::Int) {
          piece = quoteRune(a.i());
        } else if (a.kind() == FmtArg::Kind::Uint) {
          piece = quoteRune(a.u() > 0x10FFFF ? -1 : static_cast<std::int64_t>(a.u()));
        } else {
          piece = badVerb(verb, a);
        }
        break;
      default:
        piece = badVerb(verb, a);
        break;
    }
    out += pad(std::move(piece), width, left, zeros && !left && numeric(a));
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]);
      out += '=';
      out += plain(args[k]);
    }
    out += ')';
  }
  return out;
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto& st = logState();
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(st.sinkMu);
    sink = st.sink;
  }
  if (sink) {
    (*sink)(text);
    return;
  }

  static const bool tzReady = [] {
    ::tzset();
    return true;
  }();
  (void)tzReady;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);

  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n);
  line.append(text);
  line += '\n';
  std::lock_guard lock(st.writeMu);
  writeAll(STDERR_FILENO, line);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  auto& st = logState();
  std::shared_ptr<const std::function<void(std::string_view)>> next;
  if (sink) next = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
  std::lock_guard lock(st.sinkMu);
  st.sink = std::move(next);
}

}  // namespace belvane
