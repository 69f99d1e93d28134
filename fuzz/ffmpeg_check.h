// The readers of ffmpeg's device listing and channel probe, against plain string models of
// their patterns (no regular expressions here), on raw text and on listings built from the
// input the way AVFoundation prints them.
//
// Input: a flags byte, then text. The text is read as it is; split at NUL bytes it also names
// devices for a built listing and gives the layout of a built probe.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "common.h"
#include "feeds/audio.h"

namespace belvane::fuzz {

namespace ffmpeg_detail {

inline bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The name of the first "[<digits>] <name>" running to the end of `line`, if any.
inline bool deviceName(std::string_view line, std::string& name) {
  for (std::size_t p = 0; p < line.size(); ++p) {
    if (line[p] != '[') continue;
    std::size_t q = p + 1;
    while (q < line.size() && digit(line[q])) ++q;
    if (q == p + 1 || q + 2 >= line.size() || line[q] != ']' || line[q + 1] != ' ') continue;
    name = std::string(line.substr(q + 2));
    return true;
  }
  return false;
}

inline std::vector<std::string> devicesModel(std::string_view text) {
  std::vector<std::string> names;
  bool audio = false;
  for (const std::string& raw : splitOn(text, '\n')) {
    std::string_view line = trim(raw);
    std::string name;
    if (contains(line, "AVFoundation audio devices")) {
      audio = true;
    } else if (contains(line, "AVFoundation video devices")) {
      audio = false;
    } else if (audio && deviceName(line, name)) {
      names.push_back(name);
    }
  }
  return names;
}

// The layout group of the first "Audio: <no comma>, <digits> Hz, <no comma>".
inline bool streamLayout(std::string_view text, std::string& layout) {
  for (std::size_t p = text.find("Audio: "); p != std::string_view::npos;
       p = text.find("Audio: ", p + 1)) {
    std::size_t q = p + 7;
    const std::size_t comma = text.find(',', q);
    if (comma == std::string_view::npos || comma == q) continue;
    q = comma;
    if (text.substr(q, 2) != ", ") continue;
    q += 2;
    const std::size_t digits = q;
    while (q < text.size() && digit(text[q])) ++q;
    if (q == digits || text.substr(q, 5) != " Hz, ") continue;
    q += 5;
    std::size_t end = text.find(',', q);
    if (end == std::string_view::npos) end = text.size();
    if (end == q) continue;
    layout = std::string(text.substr(q, end - q));
    return true;
  }
  return false;
}

inline int tableCount(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kTable[] = {
      {"mono", 1}, {"stereo", 2}, {"2.1", 3}, {"quad", 4}, {"4.0", 4},
      {"5.0", 5},  {"5.1", 6},    {"6.1", 7}, {"7.1", 8}};
  for (const auto& [n, c] : kTable) {
    if (n == name) return c;
  }
  return 0;
}

inline int countModel(std::string_view text) {
  std::string group;
  if (!streamLayout(text, group)) return 0;
  const std::string_view layout = trim(group);
  if (int n = tableCount(layout)) return n;
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < layout.size();) {
    while (i < layout.size() && space(layout[i])) ++i;
    const std::size_t start = i;
    while (i < layout.size() && !space(layout[i])) ++i;
    if (i > start) words.push_back(layout.substr(start, i - start));
  }
  if (words.size() == 2 && words[1] == "channels") {
    std::string_view w = words[0];
    if (!w.empty() && w[0] == '+') w.remove_prefix(1);
    if (w.empty()) return 0;
    long long n = 0;
    for (char c : w) {
      if (!digit(c)) return 0;
      n = n * 10 + (c - '0');
      if (n > INT_MAX) return 0;
    }
    return static_cast<int>(n);
  }
  const std::size_t paren = layout.find('(');
  if (paren != std::string_view::npos && paren > 0) return tableCount(layout.substr(0, paren));
  return 0;
}

inline std::string showList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& s : v) out += show(s) + " ";
  return out + "]";
}

}  // namespace ffmpeg_detail

inline std::string checkFfmpegOutput(Input in) {
  using namespace ffmpeg_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::string text = bytes.rest();

  if (auto got = parseDevices(text), want = devicesModel(text); got != want) {
    return "parseDevices gave " + showList(got) + ", expected " + showList(want);
  }
  if (int got = parseChannelCount(text), want = countModel(text); got != want) {
    return "parseChannelCount gave " + std::to_string(got) + ", expected " + std::to_string(want);
  }

  // A listing as the AVFoundation input prints it, naming the input's pieces.
  const std::vector<std::string> pieces = splitOn(text, '\0');
  const char* eol = (flags & 1) ? "\r\n" : "\n";
  const std::string indev = "[AVFoundation indev @ 0x7fb0d0f04a40] ";
  std::string listing = indev + "AVFoundation video devices:" + eol + indev +
                        "[0] FaceTime HD Camera" + eol + indev +
                        "AVFoundation audio devices:" + eol;
  std::vector<std::string> names;
  for (const std::string& piece : pieces) {
    std::string name;
    for (char c : piece) {
      if (c != '\n') name += c;
    }
    name = std::string(trim(name));
    if (name.empty() || contains(name, "AVFoundation audio devices") ||
        contains(name, "AVFoundation video devices")) {
      continue;
    }
    listing += indev + "[" + std::to_string(names.size()) + "] " + name + eol;
    names.push_back(name);
  }
  listing += ": Input/output error";
  listing += eol;
  if (auto got = parseDevices(listing); got != names) {
    return "parseDevices of a built listing gave " + showList(got) + ", expected " +
           showList(names);
  }

  // A probe whose stream line carries the first piece as its layout, commas and line feeds
  // taken out; with flags bit 1 a count in front, with bit 2 a table name in front.
  std::string layout;
  for (char c : pieces.front()) {
    if (c != ',' && c != '\n') layout += c;
  }
  static constexpr const char* kNames[] = {"mono", "stereo", "2.1", "quad", "4.0",
                                           "5.0",  "5.1",    "6.1", "7.1"};
  if (flags & 2) layout = std::to_string(flags >> 3) + " channels" + layout;
  if (flags & 4) layout = std::string(kNames[(flags >> 3) % 9]) + layout;
  const std::string probe =
      "Input #0, avfoundation, from ':Dante Virtual Soundcard':" + std::string(eol) +
      "  Stream #0:0: Audio: pcm_f32le, 48000 Hz, " + layout + ", flt, 98304 kb/s" + eol +
      "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16" + eol;
  const int want = countModel(probe);
  if (int got = parseChannelCount(probe); got != want) {
    return "parseChannelCount of layout " + show(layout) + " gave " + std::to_string(got) +
           ", expected " + std::to_string(want);
  }
  if ((flags & 6) == 4 && pieces.front().empty() && want != tableCount(kNames[(flags >> 3) % 9])) {
    return "the model lost a table name";
  }
  return "";
}

}  // namespace belvane::fuzz
