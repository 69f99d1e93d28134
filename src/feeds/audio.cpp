/*
 * Finds audio inputs, works out how many channels an input has, and turns one channel into a run
 * of Opus packets. Devices the sound server owns are passed on to it; the others are handled by
 * running ffmpeg as a child process and matching its standard error text. An ffmpeg capture pulls
 * Ogg pages from the child's output pipe on the calling thread, so a slow sink holds back the
 * reading. The ffmpeg options and the page reading depend on each other: one page has to carry one
 * packet.
 */
#include "feeds/audio.h"

#include <array>
#include <cstring>
#include <limits>
// With sanitizers on, GCC 12 takes its own regex internals for maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
#include <string_view>
#include <utility>

#include "core/log.h"
#include "core/process.h"
#include "core/text.h"
#include "feeds/ogg.h"
#include "feeds/sound_server.h"
#include "platform/platform.h"
#include "platform/priority.h"

namespace belvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 10s;
// Used when two page positions give no length. It equals the 20 ms frame asked for in captureArgs,
// so the two have to change together.
constexpr auto kFallbackDuration = std::chrono::nanoseconds(20ms);
constexpr std::uint64_t kSampleRate = 48000;

Error ffmpegMissing() { return Error("ffmpeg is missing: reinstall the app"); }

// libstdc++ matches recursively by default, one stack frame per character a repetition takes,
// so a long line could overflow the stack; its polynomial mode runs without that recursion.
constexpr auto kRegexFlags = std::regex::ECMAScript
#if defined(__GLIBCXX__)
                             | std::regex_constants::__polynomial
#endif
    ;

// "[i] name" up to the end of the examined text. ECMAScript's "." also stops at a carriage
// return; a name may hold anything but a line feed, hence [^\n].
const std::regex& deviceLine() {
  static const std::regex re(R"(\[(\d+)\] ([^\n]+)$)", kRegexFlags);
  return re;
}

// Codec, sample rate, then the channel layout up to the next comma ([^,] crosses line feeds).
const std::regex& streamLine() {
  static const std::regex re(R"(Audio: [^,]+, \d+ Hz, ([^,]+))", kRegexFlags);
  return re;
}

constexpr std::array<std::pair<std::string_view, int>, 9> kLayouts = {{
    {"mono", 1},
    {"stereo", 2},
    {"2.1", 3},
    {"quad", 4},
    {"4.0", 4},
    {"5.0", 5},
    {"5.1", 6},
    {"6.1", 7},
    {"7.1", 8},
}};

int layoutChannels(std::string_view name) {
  for (const auto& [layout, count] : kLayouts) {
    if (layout == name) return count;
  }
  return 0;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal count, optionally with "+"; a sign of "-" or a value beyond int is no count.
int parseCount(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Checking after each digit keeps n within int before the next multiplication, so n * 10
    // cannot overflow long long however many digits follow.
    if (n > std::numeric_limits<int>::max()) return 0;
  }
  return static_cast<int>(n);
}

// AVFoundation input names read "video:audio"; nothing before the colon means that no video is
// opened.
std::string deviceArg(const std::string& device) { return ":" + device; }

// The channel number minus one, without overflowing at the bottom of the range.
std::string sourceChannel(std::int64_t channel) {
  if (channel == std::numeric_limits<std::int64_t>::min()) return "-9223372036854775809";
  return std::to_string(channel - 1);
}

// Everything ffmpeg writes on standard error under `scope`; how the run ended does not matter.
std::string stderrOf(const Scope& scope, std::vector<std::string> argv) {
  auto ran = runCollect(scope, std::move(argv));
  return ran ? ran->err : "";
}

std::chrono::nanoseconds samplesDuration(std::uint64_t samples) {
  // The product passes 64 bits after about 18 billion samples, so it is formed in 128. 960 samples
  // give 960 * 1000000000 / 48000 = 20000000 ns, or 20 ms.
  const unsigned __int128 ns = static_cast<unsigned __int128>(samples) * 1000000000u / kSampleRate;
  constexpr auto kMax = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  if (ns > static_cast<unsigned __int128>(kMax)) return std::chrono::nanoseconds(kMax);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

bool startsWith(std::span<const std::uint8_t> data, std::string_view prefix) {
  return data.size() >= prefix.size() &&
         std::memcmp(data.data(), prefix.data(), prefix.size()) == 0;
}

// The first page must be a whole Opus identification header.
Result<void> checkOpusHead(const OggPage& page) {
  // Exactly 2: the beginning-of-stream flag alone, with neither the continued nor the end flag
  // set.
  if (page.headerType() != 2) {
    return Error("The encoded audio does not start at the beginning of a stream.");
  }
  const auto head = page.payload;
  if (head.size() < 19 || !startsWith(head, "OpusHead")) {
    return Error("The encoded audio does not start with an Opus header.");
  }
  const int channels = head[9];
  const int family = head[18];
  std::size_t want = 0;
  if (family == 0) {
    want = 19;
  } else if (family == 1 || family == 2 || family == 255) {
    // These families add a stream count, a coupled count and one mapping byte per channel: 2
    // channels make 19 + 2 + 2 = 23 bytes.
    want = 21 + static_cast<std::size_t>(channels);
  } else {
    return Error(
        format("The encoded audio uses Opus channel mapping family %d, which cannot be published.",
               family));
  }
  if (head.size() != want) {
    return Error(format(
        "The encoded audio's Opus header (%d bytes) does not fit its channel mapping family %d.",
        head.size(), family));
  }
  return {};
}

}  // namespace

std::vector<std::string> parseDevices(const std::string& listing) {
  std::vector<std::string> names;
  bool audio = false;
  std::string_view rest = listing;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = trimAsciiSpace(rest.substr(0, nl));
    if (line.find("AVFoundation audio devices") != std::string_view::npos) {
      audio = true;
    } else if (line.find("AVFoundation video devices") != std::string_view::npos) {
      audio = false;
    } else if (audio) {
      std::match_results<std::string_view::const_iterator> m;
      // A bracketed logger name in front of the index is passed over, as the brackets must hold
      // digits only.
      if (std::regex_search(line.begin(), line.end(), m, deviceLine())) names.push_back(m[2].str());
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return names;
}

int parseChannelCount(const std::string& probe) {
  std::smatch m;
  if (!std::regex_search(probe, m, streamLine())) return 0;
  // The layout below is a view into this string, so it needs a name to stay alive.
  const std::string group = m[1].str();
  const std::string_view layout = trimAsciiSpace(group);
  // Three spellings are tried: "stereo" gives 2 from the table, "4 channels" gives 4 from its
  // number, and "5.1(side)" is cut at the parenthesis and gives 6. Anything else ends as 0, which
  // DeviceChannels reports as an unreadable input.
  if (int n = layoutChannels(layout); n != 0) return n;
  const auto words = fields(layout);
  if (words.size() == 2 && words[1] == "channels") return parseCount(words[0]);
  const std::size_t paren = layout.find('(');
  if (paren != std::string_view::npos && paren > 0) return layoutChannels(layout.substr(0, paren));
  return 0;
}

Result<std::vector<AudioInput>> AudioInputs(const Scope& scope) {
  std::vector<AudioInput> inputs = soundserver::inputs(scope);
  const std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) {
    // Where the sound server is the real source of inputs, ffmpeg only ever adds its stand-in.
    if (!soundserver::supported()) return ffmpegMissing();
  } else {
    const Scope bounded = scope.withTimeout(kProbeTimeout);
    const std::string listing = stderrOf(
        bounded, {ffmpeg, "-hide_banner", "-f", "avfoundation", "-list_devices", "true", "-i", ""});
    for (auto& name : parseDevices(listing)) inputs.push_back({name, name});
  }
  soundserver::distinctLabels(inputs);
  return inputs;
}

Result<std::vector<std::string>> AudioDevices(const Scope& scope) {
  auto inputs = AudioInputs(scope);
  if (!inputs) return inputs.error();
  std::vector<std::string> names;
  names.reserve(inputs->size());
  for (auto& in : *inputs) names.push_back(std::move(in.Name));
  return names;
}

Result<int> DeviceChannels(const Scope& scope, const std::string& device) {
  if (soundserver::owns(device)) return soundserver::channels(scope, device);
  const std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return ffmpegMissing();
  const Scope bounded = scope.withTimeout(kProbeTimeout);
  // Opens the input for 0.05 s and throws the audio away; what counts is the stream line ffmpeg
  // prints on the way.
  const std::string probe = stderrOf(bounded, {ffmpeg, "-hide_banner", "-f", "avfoundation", "-i",
                                               deviceArg(device), "-t", "0.05", "-f", "null", "-"});
  if (int n = parseChannelCount(probe); n != 0) return n;
  return Error(format("couldn't read %q: is it running?", device));
}

std::vector<std::string> captureArgs(const std::vector<std::string>& input, std::int64_t channel) {
  // captureWith takes any text on standard error as the failure, so the log level must stay at
  // error: a banner or a warning would turn up as the result.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-fflags",   "nobuffer"};
  args.insert(args.end(), input.begin(), input.end());
  // A 20 ms frame and a page limit of 20000 microseconds put one Opus packet in each page, which
  // readOpus relies on when it hands on a whole payload as one packet. Flushing after each packet
  // sends a page down the pipe without waiting for a fuller buffer. Channel 2 gives
  // "pan=mono|c0=c1", as pan counts from 0.
  const std::vector<std::string> output = {
      "-af",
      "pan=mono|c0=c" + sourceChannel(channel) + ",aresample=48000",
      "-c:a",
      "libopus",
      "-b:a",
      "64k",
      "-application",
      "lowdelay",
      "-frame_duration",
      "20",
      "-page_duration",
      "20000",
      "-flush_packets",
      "1",
      "-f",
      "ogg",
      "pipe:1"};
  args.insert(args.end(), output.begin(), output.end());
  return args;
}

Result<void> captureWith(const Scope& scope, const std::string& path,
                         const std::vector<std::string>& args, const PacketSink& sink) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  Invocation inv = readingOutput(std::move(argv));
  inv.priority = ChildPriority::Raised;
  auto started = Process::start(scope, std::move(inv));
  if (!started) return started.error();
  Process& proc = **started;
  raiseChildThreads(proc.pid());

  // Pages already in the pipe when the scope is cancelled are not handed on.
  const PacketSink untilCancelled = [&](const OpusPacket& packet) -> Result<void> {
    if (auto cancelled = scope.err()) return *cancelled;
    return sink(packet);
  };
  Result<void> read = readOpus(proc.stdoutFd(), untilCancelled);
  // Reading may have stopped while ffmpeg still runs, for instance when the sink failed; without
  // the kill the wait could last as long as the capture.
  proc.kill();
  proc.wait();

  // Checked before the error text, which may hold messages that only result from the cancellation.
  if (auto cancelled = scope.err()) return *cancelled;
  const std::string stderrText = proc.stderrText();
  // When ffmpeg fails, the reader may see no more than the end of the pipe, so this text says more
  // than the read result does.
  if (const std::string_view errors = trimAsciiSpace(stderrText); !errors.empty()) {
    return Error(std::string(errors));
  }
  return read;
}

Result<void> Capture(const Scope& scope, const std::string& device, std::int64_t channel,
                     const PacketSink& sink) {
  // This thread reads (or encodes) every packet and hands it to the sink; it is the feed's task,
  // which goes back to its own work afterwards.
  RaisedWhileAlive raised;
  if (soundserver::owns(device)) return soundserver::capture(scope, device, channel, sink);
  const std::string ffmpeg = findTool("ffmpeg");
  if (ffmpeg.empty()) return ffmpegMissing();
  return captureWith(scope, ffmpeg,
                     captureArgs({"-f", "avfoundation", "-i", deviceArg(device)}, channel), sink);
}

Result<void> readOpus(int fd, const PacketSink& sink) {
  OggPageReader reader(fd);
  {
    // The header page is checked and dropped; the sink never sees it. A stream that ends inside it
    // keeps its "unexpected EOF", unlike the later pages.
    auto head = reader.next(/*requireCapturePattern=*/true);
    if (!head) return head.error();
    if (auto ok = checkOpusHead(*head); !ok) return ok;
  }

  std::uint64_t previous = 0;
  OpusPacket packet;
  while (true) {
    auto page = reader.next();
    if (!page) {
      // A child that stops can leave a half-written page, so after the header a cut page counts as
      // a plain end of stream.
      if (page.error().is(&kOggUnexpectedEOF)) return oggEOF();
      return page.error();
    }
    const auto payload = page->payload;
    if (payload.empty() || startsWith(payload, "OpusTags")) continue;

    const std::uint64_t granule = page->granule();
    // Page positions count 48 kHz samples: 1920 after 960 leaves 960 samples, 20 ms. The first
    // audio page has no earlier position to measure from, and a position that does not advance
    // gives no length; both get the fallback.
    packet.Duration = previous != 0 && granule > previous ? samplesDuration(granule - previous)
                                                          : kFallbackDuration;
    previous = granule;
    // A later next() may overwrite the page's bytes, hence the copy. The same packet object is
    // refilled each time, so a sink that keeps the data must copy it.
    packet.Data.assign(payload.begin(), payload.end());
    if (auto ok = sink(packet); !ok) return ok;
  }
}

}  // namespace belvane
