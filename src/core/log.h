// The program's one logger: one line per event on standard error, prefixed with the local time
// as "YYYY/MM/DD HH:MM:SS ". Formats understand %s %d %v (plain value), %q (quoted with
// backslash escapes) and %%.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace belvane {

class FmtArg {
 public:
  enum class Kind { Text, Int, Uint, Float, Bool };
  FmtArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}    // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::Text), text_(s) {}        // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::Text), text_(s) {}      // NOLINT
  FmtArg(const Error& e) : kind_(Kind::Text), text_(e.message()) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}                       // NOLINT
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}                    // NOLINT
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  FmtArg(I v) {  // NOLINT
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<std::int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<std::uint64_t>(v);
    }
  }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::int64_t i() const { return i_; }
  std::uint64_t u() const { return u_; }
  double d() const { return d_; }

 private:
  Kind kind_ = Kind::Text;
  std::string text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
};

std::string formatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Double-quoted with backslash escapes for quotes, backslashes and control characters.
std::string quote(std::string_view text);

// Writes one line (prefix added, one write call so lines never interleave).
void logLine(std::string_view text);

template <typename... A>
void logf(std::string_view fmt, const A&... args) {
  logLine(format(fmt, args...));
}

// Tests capture log lines here: the sink gets each line's text without the time prefix and the
// final newline, instead of standard error. An empty function restores standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace belvane
