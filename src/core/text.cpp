/*
 * Trims and compares text byte by byte, independent of the locale. The trim functions copy
 * nothing: they return views into the caller's text, which must outlive them, while lowerAscii
 * builds a new string. trimSpace strips one whole character per round, using the lengths its two
 * helpers measure, and stops at 0.
 */
#include "core/text.h"

namespace belvane {

namespace {

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the white-space character at the start of `s`, or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s[0])) return 1;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    // substr shortens itself near the end of the text, so a cut-off sequence simply fails to
    // match.
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

// The length of the white-space character at the end of `s`, or 0.
std::size_t trailingSpace(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n) {
    // The match must fill the whole tail: for C2 A0 followed by "x", the three-byte tail gives 2,
    // not 3, so the "x" stays.
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

std::string_view trimAsciiSpace(std::string_view text) {
  while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && asciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trimLeft(std::string_view text, std::string_view chars) {
  const std::size_t first = text.find_first_not_of(chars);
  // When every byte is listed in `chars`, or the text is empty, nothing is left and the view is
  // empty.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view trimRight(std::string_view text, std::string_view chars) {
  const std::size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Lowering ASCII letters never changes the length, so unequal sizes settle it and the loop can
  // index both views.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace belvane
