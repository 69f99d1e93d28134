// Capture of one channel of an audio input as Opus packets: listing the inputs, counting an
// input's channels, capturing. Two backends stand behind these calls: ffmpeg with its AVFoundation
// input (macOS; on Linux only its stand-in offers one), and the computer's own sound server where
// the system has one (PipeWire or PulseAudio on Linux, feeds/sound_server.h). An input is
// captured by the backend that listed it; every backend hands packets to the sink on the calling
// thread and ends when the scope is cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/scope.h"

namespace belvane {

struct OpusPacket {
  std::vector<std::uint8_t> Data;       // exactly one Ogg page's payload
  std::chrono::nanoseconds Duration{};  // audio carried by the packet
};

// Returning an error stops the capture.
using PacketSink = std::function<Result<void>(const OpusPacket&)>;

// Same shape as Capture; the publisher takes one so tests can stand in for ffmpeg.
using CaptureFn = std::function<Result<void>(const Scope&, const std::string& device,
                                             std::int64_t channel, const PacketSink&)>;

struct AudioInput {
  std::string Name;   // what the settings keep as the chosen input, for DeviceChannels and Capture
  std::string Label;  // what the settings page shows; the same as Name for ffmpeg's inputs
};

// The sound server's inputs (none when it is not running), then ffmpeg's in its order; labels
// are made distinct. The only error is "ffmpeg is missing: reinstall the app", and only where
// ffmpeg is the sole source of inputs (macOS).
Result<std::vector<AudioInput>> AudioInputs(const Scope& scope);
// The Names of AudioInputs.
Result<std::vector<std::string>> AudioDevices(const Scope& scope);
std::vector<std::string> parseDevices(const std::string& listing);

// The input's channel count (bounded to 10 s): as many as can be captured; 0 with the error on
// failure.
Result<int> DeviceChannels(const Scope& scope, const std::string& device);
int parseChannelCount(const std::string& probe);

// Captures until the scope is cancelled, the input ends or fails, or the sink fails; always
// returns an error.
Result<void> Capture(const Scope& scope, const std::string& device, std::int64_t channel,
                     const PacketSink& sink);

// The whole capture argument list around the input arguments ("-f", "avfoundation", "-i", ...),
// keeping `channel` (counted from 1) as mono.
std::vector<std::string> captureArgs(const std::vector<std::string>& input, std::int64_t channel);

// Runs `path` with `args` under `scope` and reads its standard output as Ogg/Opus. The result is
// the scope's error once cancelled, else ffmpeg's trimmed standard error when it wrote any, else
// how reading ended.
Result<void> captureWith(const Scope& scope, const std::string& path,
                         const std::vector<std::string>& args, const PacketSink& sink);

// Reads an Ogg/Opus stream from `fd` (not owned) and hands each audio page's payload to `sink`
// as soon as the page is complete. Always ends with an error: "EOF" when the stream ends after
// the first page, the sink's error, or the reader's.
Result<void> readOpus(int fd, const PacketSink& sink);

}  // namespace belvane
