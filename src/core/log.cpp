/*
 * Builds text from a format string and a list of typed values, and delivers it as log lines.
 * formatArgs takes the values in order and renders each through plain, or through quote for text
 * under %q. quote walks its input with decodeRune, copies what printable accepts and leaves the
 * rest to the escape helpers. logLine hands the finished text to the sink in the shared LogState
 * if one is set, and otherwise writes it with a time prefix to standard error.
 */
#include "core/log.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/sys.h"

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
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // upwards would pass U+10FFFF, so these all fall to the last branch.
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
  // min catches the overlong forms the lead byte lets through: E0 80 80 decodes to 0, which is
  // below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {char32_t(-1), 1};
  return {cp, len};
}

// Characters shown as \u escapes: controls, separators other than the ASCII space, invisible
// format characters, private use and non-characters. What stays is what a reader of the log can
// see and tell apart.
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

void appendEscaped(std::string& out, char32_t r) {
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
  if (r == '"') {
    out += "\\\"";
  } else if (r < 0x20 || r == 0x7F) {
    appendHex(out, "\\x", r, 2);
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    auto [r, len] = decodeRune(text, i);
    if (r == char32_t(-1)) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
    } else if (printable(r) && r != '"' && r != '\\') {
      out.append(text.substr(i, len));
    } else {
      appendEscaped(out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

// Shortest representation, in exponent form when the exponent is below -4 or at least 6
// (%v of a float64).
std::string formatFloat(double d) {
  // NaN and the infinities must leave first: to_chars writes them without an exponent, and
  // std::stoi below would throw on the text.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 6) return s;
  // Only exponents from -4 to 5 get here, so the fixed form stays short enough for buf.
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

struct LogState {
  std::mutex sinkMu;
  // Null means standard error. Shared, so that a call in progress keeps its function alive while
  // setLogSink puts in another.
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  std::mutex writeMu;  // one line at a time even when a write comes back short
};

LogState& logState() {
  static LogState state;
  return state;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    // A % at the very end has no verb and is copied as it stands.
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out += fmt[i];
      continue;
    }
    const char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The formats are the program's own and fixed: a verb without its value prints nothing.
    if (next >= args.size()) continue;
    const FmtArg& a = args[next++];
    // %q quotes text only; a number under %q, like a value under an unknown verb, prints plain.
    // Values left over at the end are dropped.
    out += verb == 'q' && a.kind() == FmtArg::Kind::Text ? quote(a.text()) : plain(a);
  }
  return out;
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto& st = logState();
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(st.sinkMu);
    // Copied under the lock but called outside it, so a sink may itself log or call setLogSink
    // without deadlock.
    sink = st.sink;
  }
  if (sink) {
    (*sink)(text);
    return;
  }

  // POSIX does not require localtime_r to read the time zone settings, so tzset runs once before
  // the first use.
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
  (void)writeAll(STDERR_FILENO, line);
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  auto& st = logState();
  std::shared_ptr<const std::function<void(std::string_view)>> next;
  // An empty function leaves next null, which logLine takes as standard error.
  if (sink) next = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
  std::lock_guard lock(st.sinkMu);
  st.sink = std::move(next);
}

}  // namespace belvane
