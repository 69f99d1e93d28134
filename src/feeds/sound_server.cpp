/*
 * Turns the sound server's sources into inputs a user can pick and words the errors about them.
 * inputsOf builds each stored name with deviceOf, distinctLabels tells equal labels apart, and
 * sourceOf turns a stored name back into the source to open. The error builders look names up
 * through shownName in one process-wide table, so a message shows the raw source name until
 * rememberDescription has been called for that source.
 */
#include "feeds/sound_server.h"

#include <map>
#include <mutex>

#include "core/log.h"

namespace belvane::soundserver {

namespace {

// Descriptions seen in this run, so that a message about an input that has gone away can still
// name it the way the settings page did.
struct Descriptions {
  // Guards bySource: listings and the capture reader threads write it while other threads word
  // their errors.
  std::mutex mu;
  std::map<std::string, std::string> bySource;
};

Descriptions& descriptions() {
  static Descriptions d;
  return d;
}

}  // namespace

bool owns(const std::string& device) { return supported() && sourceOf(device).has_value(); }

std::string deviceOf(std::string_view source) {
  std::string device(kPrefix);
  device += source;
  return device;
}

std::optional<std::string> sourceOf(std::string_view device) {
  // The bare prefix is refused too, so a returned source name is never empty: "pulse:" gives
  // nothing, "pulse:mic" gives "mic".
  if (device.size() <= kPrefix.size() || device.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  return std::string(device.substr(kPrefix.size()));
}

std::vector<AudioInput> inputsOf(const std::vector<Source>& sources) {
  std::vector<AudioInput> out;
  out.reserve(sources.size());
  for (bool monitors : {false, true}) {
    for (const auto& s : sources) {
      // A nameless source is left out because its stored name would be the bare prefix, which
      // sourceOf refuses.
      if (s.monitor != monitors || s.name.empty()) continue;
      out.push_back({deviceOf(s.name), s.description.empty() ? s.name : s.description});
    }
  }
  return out;
}

void distinctLabels(std::vector<AudioInput>& inputs) {
  std::map<std::string, int> uses;
  // Counting ends before any label changes, so both of two "Mic" inputs with sources a and b get a
  // suffix: "Mic (a)" and "Mic (b)".
  for (const auto& in : inputs) ++uses[in.Label];
  for (auto& in : inputs) {
    auto source = sourceOf(in.Name);
    if (!source || uses[in.Label] < 2 || in.Label == *source) continue;
    in.Label += " (" + *source + ")";
  }
}

void rememberDescription(const std::string& source, const std::string& description) {
  // An empty description must not overwrite one learned earlier.
  if (description.empty()) return;
  auto& d = descriptions();
  std::lock_guard lock(d.mu);
  d.bySource[source] = description;
}

std::string shownName(const std::string& source) {
  auto& d = descriptions();
  std::lock_guard lock(d.mu);
  auto it = d.bySource.find(source);
  return it != d.bySource.end() ? it->second : source;
}

Error noServer(const std::string& source) {
  return Error(
      format("The audio input %q can't be used because the computer's sound server (PipeWire or "
             "PulseAudio) isn't running.",
             shownName(source)));
}

Error noAnswer(const std::string& source) {
  return Error(format(
      "The computer's sound server didn't answer within 10 seconds, so the audio input %q can't "
      "be used.",
      shownName(source)));
}

Error gone(const std::string& source) {
  return Error(
      format("The audio input %q has gone away (it was unplugged or the sound server removed it).",
             shownName(source)));
}

Error serverLost(const std::string& source) {
  return Error(format(
      "The audio input %q stopped because the computer's sound server (PipeWire or PulseAudio) "
      "went away.",
      shownName(source)));
}

Error noChannels(const std::string& source) {
  return Error(format("The audio input %q has no channels to capture.", shownName(source)));
}

Error stopped(const std::string& source, const std::string& why) {
  return Error(format("The audio input %q stopped: %s.", shownName(source), why));
}

std::optional<Error> channelError(const std::string& source, std::int64_t channel, int count) {
  // Checked before count is used, since capture passes a count of 0 here when it rejects a channel
  // before connecting.
  if (channel < 1) {
    return Error(format("The audio input %q has no channel %d: its channels are numbered from 1.",
                        shownName(source), channel));
  }
  if (channel > count) {
    return Error(format("The audio input %q has no channel %d: it has only %d %s.",
                        shownName(source), channel, count, count == 1 ? "channel" : "channels"));
  }
  return std::nullopt;
}

}  // namespace belvane::soundserver
