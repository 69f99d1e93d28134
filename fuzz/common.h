// Shared pieces of the fuzz checks. Every check takes one input and returns an empty text when
// the code under test kept its properties, else a description of what broke; the fuzzers abort
// on such a text and the regression test reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belvane::fuzz {

using Input = std::span<const std::uint8_t>;

// Reads an input from the front: single bytes for choices, the rest as text.
class Bytes {
 public:
  explicit Bytes(Input in) : in_(in) {}
  std::uint8_t byte() {
    if (in_.empty()) return 0;
    std::uint8_t b = in_.front();
    in_ = in_.subspan(1);
    return b;
  }
  // Up to the next `sep` (dropped) or the end.
  std::string until(char sep) {
    std::string out;
    while (!in_.empty()) {
      char c = static_cast<char>(in_.front());
      in_ = in_.subspan(1);
      if (c == sep) break;
      out += c;
    }
    return out;
  }
  std::string rest() {
    std::string out(reinterpret_cast<const char*>(in_.data()), in_.size());
    in_ = {};
    return out;
  }
  Input restBytes() {
    Input out = in_;
    in_ = {};
    return out;
  }
  bool empty() const { return in_.empty(); }

 private:
  Input in_;
};

inline std::vector<std::string> splitOn(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == sep) {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at s[i] (no overlongs, no surrogates, nothing
// beyond U+10FFFF), or 0 when none starts there.
inline std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A text shown in a failure: printable ASCII as is, the rest as \xNN, cut at 200 bytes.
inline std::string show(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < 200; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > 200) out += "...";
  return out + "\"";
}

// For the fuzzers: a broken property is a crash, so libFuzzer keeps the input.
inline void require(const std::string& failure) {
  if (failure.empty()) return;
  std::fprintf(stderr, "property broken: %s\n", failure.c_str());
  std::abort();
}

}  // namespace belvane::fuzz
