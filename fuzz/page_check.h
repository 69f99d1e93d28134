// The settings page (renderPage) with any settings and status values: no value adds markup. The
// page is rendered twice, once with the values and once with each value replaced by a harmless
// one of the same presence ("v" and its number, or empty); the page's own markup is the same in
// both, so both must hold as many "<", ">", quotes and apostrophes: any more in the first came
// unescaped from a value.
//
// Input: one flag byte (bit 0 paired, bit 1 server running, bit 2 the device listing failed,
// bits 3-4 the chosen input is the first, second or no listed input, or a text of its own), one
// byte for the channel count, then texts separated by NUL bytes: version, service address,
// church, device, device error, server address, server error, last heartbeat, last error,
// message, listing error, then pairs of input name and label, then after an empty text triples
// of feed label, room and error (a feed is live when its error is "live").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "web/page.h"

namespace belvane::fuzz {

namespace page_detail {

inline std::string countMarkup(const std::string& html) {
  std::size_t counts[4] = {};
  for (char c : html) {
    switch (c) {
      case '<':
        ++counts[0];
        break;
      case '>':
        ++counts[1];
        break;
      case '"':
        ++counts[2];
        break;
      case '\'':
        ++counts[3];
        break;
      default:
        break;
    }
  }
  return std::to_string(counts[0]) + " <, " + std::to_string(counts[1]) + " >, " +
         std::to_string(counts[2]) + " \", " + std::to_string(counts[3]) + " '";
}

// The same data with every text replaced by a harmless one of the same presence, equal texts by
// equal ones, so that the same sections open and the same option is selected.
class Neutral {
 public:
  std::string operator()(const std::string& s) {
    if (s.empty()) return s;
    auto [it, added] = names_.emplace(s, "v" + std::to_string(names_.size()));
    return it->second;
  }

 private:
  std::map<std::string, std::string> names_;
};

inline PageData neutral(const PageData& d) {
  Neutral n;
  PageData out;
  out.S = d.S;
  for (std::string* s :
       {&out.S.Version, &out.S.Quoril, &out.S.Church, &out.S.Device, &out.S.DeviceError,
        &out.S.ServerURL, &out.S.ServerError, &out.S.LastHeartbeat, &out.S.LastError}) {
    *s = n(*s);
  }
  for (auto& f : out.S.Feeds) {
    f.Label = n(f.Label);
    f.Room = n(f.Room);
    f.Error = n(f.Error);
  }
  for (const auto& name : d.Devices) out.Devices.push_back(n(name));
  for (const auto& [name, label] : d.DeviceLabels) out.DeviceLabels[n(name)] = n(label);
  out.DeviceListError = n(d.DeviceListError);
  out.Msg = n(d.Msg);
  return out;
}

}  // namespace page_detail

inline std::string checkPage(Input in) {
  using namespace page_detail;
  Bytes bytes(in);
  const std::uint8_t flags = bytes.byte();
  const std::uint8_t channels = bytes.byte();
  std::vector<std::string> texts = splitOn(bytes.rest(), '\0');
  std::size_t next = 0;
  auto take = [&] { return next < texts.size() ? texts[next++] : std::string(); };

  PageData d;
  d.S.Paired = (flags & 1) != 0;
  d.S.ServerRunning = (flags & 2) != 0;
  d.S.Channels = channels;
  for (std::string* s :
       {&d.S.Version, &d.S.Quoril, &d.S.Church, &d.S.Device, &d.S.DeviceError, &d.S.ServerURL,
        &d.S.ServerError, &d.S.LastHeartbeat, &d.S.LastError, &d.Msg, &d.DeviceListError}) {
    *s = take();
  }
  while (next < texts.size() && !texts[next].empty()) {
    std::string name = take();
    std::string label = take();
    d.Devices.push_back(name);
    if (!label.empty()) d.DeviceLabels[name] = label;
  }
  ++next;
  while (next < texts.size()) {
    FeedStatus f;
    f.Label = take();
    f.Room = take();
    f.Error = take();
    f.Live = f.Error == "live";
    d.S.Feeds.push_back(std::move(f));
  }
  if ((flags & 4) != 0) d.Devices.clear();
  const unsigned chosen = (flags >> 3) & 3;
  if (chosen < 2 && d.Devices.size() > chosen) d.S.Device = d.Devices[chosen];
  if (chosen == 2) d.S.Device.clear();

  const std::string page = renderPage(d);
  const std::string plain = renderPage(neutral(d));
  if (countMarkup(page) != countMarkup(plain)) {
    return "a value added markup: " + countMarkup(page) + " against " + countMarkup(plain) +
           " without the values; church " + show(d.S.Church) + ", message " + show(d.Msg);
  }
  return "";
}

}  // namespace belvane::fuzz
