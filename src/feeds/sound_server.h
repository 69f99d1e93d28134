// The computer's own sound server as a source of audio inputs: PipeWire (through pipewire-pulse)
// or PulseAudio on Linux, spoken to with libpulse (sound_server_linux.cpp). Other systems have no
// such backend (sound_server_darwin.cpp) and take their inputs from ffmpeg alone.
//
// An input of the server is kept in the settings as "pulse:" and the server's name of the source
// (its node.name under PipeWire). That name is derived from the device itself, so it finds the
// same input after the server or the computer restarts, and it is unique where descriptions are
// not; the settings page shows the description. The prefix tells which backend a stored name
// belongs to even while the server is down or the input unplugged.
//
// Capture: one record stream of all of a source's channels is shared by every capture of that
// source (sound_server_linux.cpp); each capture takes its channel out of it and encodes it with
// libopus on its own thread, so a slow sink holds up only its own feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/scope.h"
#include "feeds/audio.h"

namespace belvane::soundserver {

// --- the backend, per system ---

// Whether this build has the backend at all.
bool supported();

// The server's inputs, real ones first, then monitors of outputs, each in the server's order.
// Empty when no server answers within 10 s; the program never starts one.
std::vector<AudioInput> inputs(const Scope& scope);

// The channel count of a stored input (owns(device) holds), bounded to 10 s.
Result<int> channels(const Scope& scope, const std::string& device);

// Captures one channel (counted from 1) of a stored input as 20 ms Opus packets, handed to
// `sink` on the calling thread; ends with an error value like Capture.
Result<void> capture(const Scope& scope, const std::string& device, std::int64_t channel,
                     const PacketSink& sink);

// --- portable rules, the same on every system ---

inline constexpr std::string_view kPrefix = "pulse:";

// Whether `device` is a stored name of this backend (and the backend is built in).
bool owns(const std::string& device);

// The stored name of a source, and back (none when `device` is not one).
std::string deviceOf(std::string_view source);
std::optional<std::string> sourceOf(std::string_view device);

// One capture source as the server describes it.
struct Source {
  std::string name;         // the server's name of it
  std::string description;  // what the desktop's sound settings show
  bool monitor = false;     // the monitor of an output
};

// Inputs in listing order (real sources first, then monitors, otherwise in the server's order),
// labelled with the description, or the name when there is none.
std::vector<AudioInput> inputsOf(const std::vector<Source>& sources);

// Gives every server input whose label is not unique in `inputs` its source name in
// parentheses; other inputs keep their labels.
void distinctLabels(std::vector<AudioInput>& inputs);

// The most channels a capture can take: the PulseAudio protocol's limit (PipeWire offers a
// larger source's first 32 through it).
inline constexpr int kMaxChannels = 32;

// The name an input goes by in messages: its description once known, else its source name.
void rememberDescription(const std::string& source, const std::string& description);
std::string shownName(const std::string& source);

// The messages of this backend, whole sentences naming the input as shownName has it.
Error noServer(const std::string& source);
Error noAnswer(const std::string& source);
Error gone(const std::string& source);
Error serverLost(const std::string& source);
Error noChannels(const std::string& source);
Error stopped(const std::string& source, const std::string& why);
// A channel the input lacks (below 1 or beyond `count`); none when `channel` is one of them.
std::optional<Error> channelError(const std::string& source, std::int64_t channel, int count);

}  // namespace belvane::soundserver
