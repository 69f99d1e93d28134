// Listing, probing and capturing through the ffmpeg stand-in, which answers as the macOS input
// does and captures with the real ffmpeg from a source whose channel k carries k x 200 Hz.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/process.h"
#include "feeds/audio.h"
#include "feeds/audio_testutil.h"
#include "feeds/sound_server.h"
#include "feeds/watchdog.h"
#include "platform/platform.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::append;
using testing::Bytes;
using testing::StandinOnPath;

std::string errorText(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// ---- listing and probe ----

TEST(AudioDevicesStandin, ListsAudioInputsOnlyWithTheExactCommand) {
  StandinOnPath standin;
  // Each entry is a device name and its channel count, separated by semicolons. "Broken" cannot be
  // probed but is still expected in the list, because listing does not open the devices.
  standin.set(
      "BELVANE_STANDIN_DEVICES",
      "Dante Virtual Soundcard=64;MacBook Pro Microphone=1;Studio \"A\" \\ B=2;Broken=fail");
  standin.set("BELVANE_STANDIN_ARGV", standin.argvFile());
  auto names = AudioDevices(Scope::background());
  ASSERT_TRUE(names.ok()) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"Dante Virtual Soundcard", "MacBook Pro Microphone",
                                              "Studio \"A\" \\ B", "Broken"}));
  const auto runs = standin.runs();
  // One recorded run means that the listing takes a single ffmpeg call and does not probe the
  // devices it finds.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-hide_banner", "-f", "avfoundation",
                                               "-list_devices", "true", "-i", ""}));
}

TEST(AudioDevicesStandin, NoAudioInputsGivesAnEmptyListWithoutError) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "");
  auto names = AudioDevices(Scope::background());
  // Having no inputs is a success with an empty list, which a caller can tell apart from a listing
  // that failed.
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
}

TEST(DeviceChannelsStandin, CountsAndFailures) {
  StandinOnPath standin;
  // "Hex" is given a layout name that parseChannelCount does not know, and "Empty" a count of 0.
  // Both end in the same error as a device that fails to open or is not there at all.
  standin.set("BELVANE_STANDIN_DEVICES",
              "Mic=1;Pair=2;Surround=6;Dante Virtual Soundcard=64;Big=130;Hex=6:hexagonal;"
              "Empty=0;Broken=fail;Studio \"A\" \\ B=fail");
  struct Case {
    std::string device;
    // Zero can stand for the error because no row expects a successful count of 0; DeviceChannels
    // reports such a device as unreadable.
    int want;  // 0: the "couldn't read" error
  };
  const std::vector<Case> cases = {
      {"Mic", 1},       {"Pair", 2},
      {"Surround", 6},  {"Dante Virtual Soundcard", 64},
      {"Big", 130},     {"Hex", 0},
      {"Empty", 0},     {"Broken", 0},
      {"Not there", 0}, {"Studio \"A\" \\ B", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    auto n = DeviceChannels(Scope::background(), c.device);
    if (c.want != 0) {
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, c.want);
    } else {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().message(), "couldn't read " + quote(c.device) + ": is it running?");
    }
  }
  // The quoting spelled out once, so that a wrong quote() cannot hide here.
  auto odd = DeviceChannels(Scope::background(), "Studio \"A\" \\ B");
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "couldn't read \"Studio \\\"A\\\" \\\\ B\": is it running?");
}

TEST(DeviceChannelsStandin, ExactProbeCommand) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_ARGV", standin.argvFile());
  ASSERT_TRUE(DeviceChannels(Scope::background(), "Dante Virtual Soundcard").ok());
  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  // The colon leaves the video half of AVFoundation's "video:audio" input name empty. "-t 0.05"
  // ends the recording after a twentieth of a second, and the null output throws the sound away,
  // since only the printed stream line is wanted.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"-hide_banner", "-f", "avfoundation", "-i",
                                               ":Dante Virtual Soundcard", "-t", "0.05", "-f",
                                               "null", "-"}));
}

// Said wherever ffmpeg is needed for what was chosen: on Linux, whose inputs come from the sound
// server, the list of inputs does not need it.
TEST(FfmpegMissing, EveryOperationThatNeedsItSaysSo) {
  // The search path is replaced a second time below. The destructor still puts back the original
  // one, which the object saved when it was built.
  StandinOnPath standin;
  // A search path holding no ffmpeg at all.
  const std::string empty = standin.dir() + "/empty";
  std::filesystem::create_directory(empty);
  ::setenv("PATH", empty.c_str(), 1);
  // findTool can find ffmpeg in places other than PATH. On such a machine the error cannot be
  // provoked, so the test is skipped.
  if (!findTool("ffmpeg").empty()) GTEST_SKIP() << "an ffmpeg outside the search path is found";
  const std::string want = "ffmpeg is missing: reinstall the app";
  auto names = AudioDevices(Scope::background());
  // Where a sound server supplies the inputs, the listing succeeds without ffmpeg, and each name
  // in it must belong to that server. Elsewhere the listing itself needs ffmpeg and fails.
  if (soundserver::supported()) {
    ASSERT_TRUE(names.ok()) << names.error().message();
    for (const auto& name : *names) EXPECT_TRUE(soundserver::owns(name)) << name;
  } else {
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(names.error().message(), want);
  }
  auto n = DeviceChannels(Scope::background(), "Dante Virtual Soundcard");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), want);
  // Shows that the error comes before any packet, not after a capture that had already begun.
  bool called = false;
  auto r = Capture(Scope::background(), "Dante Virtual Soundcard", 1, [&](const OpusPacket&) {
    called = true;
    return Result<void>();
  });
  EXPECT_EQ(errorText(r), want);
  EXPECT_FALSE(called);
}

// What ffmpeg printed before its scope ended still counts.
TEST(ProbeBounds, ParentCancellationKeepsWhatWasPrinted) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_HANG", "1");
  const std::string ready = standin.dir() + "/ready";
  standin.set("BELVANE_STANDIN_READY", ready);
  Scope parent = Scope::background().child();
  std::thread canceller([&] {
    // Once the answer is out, while the stand-in hangs on.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    parent.cancel();
  });
  const auto start = Clock::now();
  auto n = DeviceChannels(parent, "Dante Virtual Soundcard");
  auto names = AudioDevices(parent);  // already cancelled: nothing runs, nothing is found
  // Must come before the ASSERTs: they return from the test when they fail, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // DeviceChannels goes by the text it has collected, even though the cancellation ended ffmpeg
  // before it exited by itself.
  EXPECT_EQ(*n, 64);
  ASSERT_TRUE(names.ok());
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(standin.taggedProcesses().empty());
}

TEST(ProbeBounds, ListingAndProbeEndAfterTenSeconds) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_HANG", "1");
  const auto start = Clock::now();
  // Run side by side, the two ten-second limits fit under the 15 s checked below; one after the
  // other they would take 20 s.
  auto probe = std::async(std::launch::async, [] {
    return DeviceChannels(Scope::background(), "Dante Virtual Soundcard");
  });
  auto listing = std::async(std::launch::async, [] { return AudioDevices(Scope::background()); });
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(30s), std::future_status::ready);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
  auto n = probe.get();
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 64);
  auto names = listing.get();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 2u);
  EXPECT_TRUE(standin.taggedProcesses().empty());
}

// ---- capture ----

// Runs Capture with a sink that records packets and may cancel or fail; a deadline keeps a
// broken capture from hanging the test.
struct CaptureRun {
  std::vector<OpusPacket> packets;
  Result<void> result;
  // Time from the sink's cancellation until Capture returned; stays zero when the sink did not
  // cancel.
  Clock::duration afterCancel{};
};

// cancelAfter: cancel the scope once this many packets arrived; failOn: the sink fails on this
// packet (0: never, for both).
CaptureRun runCapture(const std::string& device, std::int64_t channel, std::size_t cancelAfter,
                      std::size_t failOn = 0) {
  CaptureRun run;
  // The sink cancels this same scope, so a cancellation comes from inside the capture's own
  // callback. The timeout is only the safety net for a capture that never ends.
  Scope scope = Scope::background().withTimeout(30s);
  Clock::time_point cancelledAt{};
  run.result = Capture(scope, device, channel, [&](const OpusPacket& p) -> Result<void> {
    // Recorded before either check, so the packet that makes the sink fail or cancel is counted:
    // failOn = 3 leaves three packets.
    run.packets.push_back(p);
    if (failOn != 0 && run.packets.size() == failOn) return Error("track is closed");
    if (cancelAfter != 0 && run.packets.size() == cancelAfter) {
      cancelledAt = Clock::now();
      scope.cancel();
    }
    return {};
  });
  // A time point still at its default means that the sink never cancelled.
  if (cancelledAt != Clock::time_point{}) run.afterCancel = Clock::now() - cancelledAt;
  return run;
}

// Writes packets as a mono Ogg/Opus file, one packet per page, granules advancing by duration.
std::string writeOgg(const std::string& path, const std::vector<OpusPacket>& packets) {
  Bytes out = testing::oggPage(testing::opusHead(1, 0), 0, 2);
  append(out, testing::oggPage(testing::opusTags(), 0, 0, testing::kSerial, 1));
  std::uint64_t granule = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Nanoseconds to samples at 48 kHz: 20000000 * 48 / 1000000 = 960. Multiplying first keeps
    // parts of a millisecond; 2.5 ms gives 120 samples this way, but only 96 if the division came
    // first.
    granule += static_cast<std::uint64_t>(packets[i].Duration.count()) * 48 / 1000000;
    // The last packet's page carries the end-of-stream flag. With no packets the file is just its
    // two headers.
    const std::uint8_t type = i + 1 == packets.size() ? 4 : 0;
    // The two header pages have sequence numbers 0 and 1, so the audio starts at 2.
    append(out, testing::oggPage(packets[i].Data, granule, type, testing::kSerial,
                                 static_cast<std::uint32_t>(i + 2)));
  }
  // The stream is a temporary, destroyed at the end of this statement. The file is therefore
  // flushed and closed before the caller hands its path to another process.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return path;
}

// Goertzel's algorithm: a two-step recurrence tuned to one frequency, which yields the squared
// strength of that tone without a full transform. The result grows with the number of samples, so
// only values from the same samples can be compared.
double goertzelPower(const std::vector<float>& x, double freq, double rate) {
  const double w = 2 * M_PI * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

TEST(CaptureStandin, PacketsOf20msAndChannelThreeCarries600Hz) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_ARGV", standin.argvFile());
  // A hundred packets of 20 ms are two seconds of sound, enough for the one-second window analysed
  // below.
  auto run = runCapture("Dante Virtual Soundcard", 3, 100);
  EXPECT_EQ(errorText(run.result), "context canceled");
  ASSERT_EQ(run.packets.size(), 100u);
  for (std::size_t i = 0; i < run.packets.size(); ++i) {
    ASSERT_EQ(run.packets[i].Duration, 20ms) << "packet " << i;
    ASSERT_FALSE(run.packets[i].Data.empty());
  }

  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], captureArgs({"-f", "avfoundation", "-i", ":Dante Virtual Soundcard"}, 3));

  // Decode what was captured with the real ffmpeg and find the strongest of the channel tones.
  const std::string ogg = writeOgg(standin.dir() + "/capture.ogg", run.packets);
  auto decoded = runCollect(Scope::background().withTimeout(30s),
                            {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-i", ogg,
                             "-f", "f32le", "-ac", "1", "-ar", "48000", "-"});
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  ASSERT_TRUE(decoded->status.success()) << decoded->err;
  // Rounds down to whole floats, and copying avoids reading the string's bytes through a float
  // pointer.
  std::vector<float> samples(decoded->out.size() / sizeof(float));
  std::memcpy(samples.data(), decoded->out.data(), samples.size() * sizeof(float));
  // The window below ends at sample 9600 + 48000 = 57600. Requiring more than 72000 keeps it
  // inside the decoded sound.
  ASSERT_GT(samples.size(), 48000u * 3 / 2);
  // Leave out the encoder's start.
  std::vector<float> steady(samples.begin() + 9600, samples.begin() + 9600 + 48000);
  std::vector<double> power;
  for (int k = 1; k <= 8; ++k) power.push_back(goertzelPower(steady, 200.0 * k, 48000));
  for (int k = 1; k <= 8; ++k) {
    if (k == 3) continue;
    // power[k - 1] belongs to channel k, so power[2] is channel 3 at 600 Hz. A factor of 100 is 20
    // dB, far more than encoding losses could blur, so a channel number off by one fails here.
    EXPECT_GT(power[2], 100 * power[k - 1]) << "600 Hz against " << 200 * k << " Hz";
  }
  EXPECT_TRUE(standin.taggedProcesses().empty());
}

TEST(CaptureStandin, CancellationKillsFfmpegAndWinsOverItsMessages) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  standin.set("BELVANE_STANDIN_STDERR", "[opus @ 0x1] something went wrong");
  auto run = runCapture("Mic", 1, 5);
  // A cancelled scope decides the result even though ffmpeg has written to its error output.
  // Without a cancellation that text would be returned, as FfmpegMessagesWinOverTheSinkError
  // shows.
  EXPECT_EQ(errorText(run.result), "context canceled");
  EXPECT_EQ(run.packets.size(), 5u);
  EXPECT_LT(run.afterCancel, 2s);
  EXPECT_TRUE(standin.taggedProcesses().empty());
  // Killing ffmpeg is not enough: Capture must also collect its exit status before it returns, or
  // a zombie would be counted here.
  EXPECT_EQ(testing::zombieChildren(), 0);
}

TEST(CaptureStandin, SinkFailingOnTheThirdPacket) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  auto run = runCapture("Mic", 1, 0, 3);
  // ffmpeg wrote no message in this run, so the sink's own error comes through unchanged.
  EXPECT_EQ(errorText(run.result), "track is closed");
  EXPECT_EQ(run.packets.size(), 3u);
  EXPECT_TRUE(standin.taggedProcesses().empty());
  EXPECT_EQ(testing::zombieChildren(), 0);
}

TEST(CaptureStandin, FfmpegMessagesWinOverTheSinkError) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  standin.set("BELVANE_STANDIN_STDERR", "\n  [pan @ 0x2] overload\n");
  auto run = runCapture("Mic", 1, 0, 3);
  // What ffmpeg says ranks above the sink's error, and the blanks and line feeds around it are
  // trimmed.
  EXPECT_EQ(errorText(run.result), "[pan @ 0x2] overload");
  EXPECT_EQ(run.packets.size(), 3u);
}

TEST(CaptureStandin, SourceEndingGivesEOF) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  standin.set("BELVANE_STANDIN_SECONDS", "1");
  auto run = runCapture("Mic", 1, 0);
  EXPECT_EQ(errorText(run.result), "EOF");
  // One second is 50 packets of 20 ms; five either way allow for what the encoder adds or holds
  // back at the ends.
  EXPECT_GE(run.packets.size(), 45u);
  EXPECT_LE(run.packets.size(), 55u);
}

TEST(CaptureStandin, FfmpegEndingAtOnce) {
  struct Case {
    const char* name;
    const char* fail;  // BELVANE_STANDIN_FAIL, or null for an unknown device
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no output, no message", "", "EOF"},
      {"a message", "\n  Error opening output pipe:1: Broken pipe \n\n",
       "Error opening output pipe:1: Broken pipe"},
      {"an input that cannot be opened", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the failure set for one row is gone before the next. The
    // unknown-device row depends on that setting being absent.
    StandinOnPath standin;
    standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
    // Tests the pointer, not the text: the first row's message is empty but still asks for a
    // failure, while null leaves the setting out.
    if (c.fail) standin.set("BELVANE_STANDIN_FAIL", c.fail);
    auto run = runCapture(c.fail ? "Mic" : "No \"such\" input", 1, 0);
    EXPECT_TRUE(run.packets.empty());
    ASSERT_FALSE(run.result.ok());
    if (c.fail) {
      EXPECT_EQ(run.result.error().message(), c.want);
    } else {
      EXPECT_NE(run.result.error().message().find("Audio device not found\n:No \"such\" input: "
                                                  "Input/output error"),
                std::string::npos)
          << run.result.error().message();
      EXPECT_EQ(run.result.error().message().back(), 'r');  // trimmed
    }
    EXPECT_TRUE(standin.taggedProcesses().empty());
  }
}

TEST(CaptureStandin, DeviceNameReachesFfmpegUnchanged) {
  StandinOnPath standin;
  // Quotes, a backslash, a command substitution and backticks would each come out changed if the
  // command line passed through a shell.
  const std::string name = "Studio \"A\" \\ B $(true) `x` 'y'";
  standin.set("BELVANE_STANDIN_DEVICES", name + "=2");
  standin.set("BELVANE_STANDIN_ARGV", standin.argvFile());
  auto run = runCapture(name, 2, 2);
  EXPECT_EQ(errorText(run.result), "context canceled");
  EXPECT_EQ(run.packets.size(), 2u);
  const auto runs = standin.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_GT(runs[0].size(), 9u);
  // Index 9 is the input's name: six general options come first, then "-f", "avfoundation" and
  // "-i".
  EXPECT_EQ(runs[0][9], ":" + name);
}

// ---- the watchdog around the real capture ----

struct WatchedRun {
  Result<void> result;
  std::size_t packets = 0;
  Clock::duration longestGap{};       // between two packets
  Clock::duration sinceLastPacket{};  // from the last packet to the end of the capture
};

// The stand-in's capture under the watchdog; the scope is cancelled after `cancelAfter` packets
// (0: never).
WatchedRun runWatched(const WatchdogLimits& limits, std::size_t cancelAfter = 0) {
  WatchedRun run;
  Scope scope = Scope::background().withTimeout(60s);
  Clock::time_point last{};
  // Capture itself is passed in as the function to supervise, so the watchdog's cut has to end a
  // real child process.
  run.result = captureWatched(
      scope, Capture, "Mic", 1,
      [&](const OpusPacket&) -> Result<void> {
        const auto now = Clock::now();
        // The first packet has no predecessor; measured from the default time point, its gap would
        // be meaningless.
        if (run.packets > 0) run.longestGap = std::max(run.longestGap, now - last);
        last = now;
        // The count is at least 1 once it has been raised, so a cancelAfter of 0 never matches.
        if (++run.packets == cancelAfter) scope.cancel();
        return {};
      },
      limits);
  run.sinceLastPacket = Clock::now() - last;
  return run;
}

TEST(CaptureWatchdogStandin, AStalledFfmpegIsKilledWithItsHelperAndTheErrorNamesTheInput) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  standin.set("BELVANE_STANDIN_STALL_AFTER", "1");
  // The second limit is the one this test runs into: once packets have come, one second of silence
  // ends the capture, and the message repeats that figure.
  auto run = runWatched({5s, 1s});
  EXPECT_EQ(errorText(run.result), "No sound has come from \"Mic\" for 1 second.");
  EXPECT_GE(run.packets, 10u) << "the stand-in never delivered";
  // The other side of the limit: the capture must not be cut before a full second has passed
  // without a packet.
  EXPECT_GE(run.sinceLastPacket, 1s);
  // Polls instead of looking once, because the helper is not Capture's own child and may take a
  // moment to disappear after the kill.
  EXPECT_TRUE(standin.taggedProcessesAfter(5s).empty()) << "a stalled process was left behind";
  EXPECT_EQ(testing::zombieChildren(), 0);
}

// A pause shorter than the limit is a hiccup: the capture goes on after it.
TEST(CaptureWatchdogStandin, AnInputThatPausesForLessThanTheLimitIsNotCut) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  standin.set("BELVANE_STANDIN_STALL_AFTER", "1");
  standin.set("BELVANE_STANDIN_STALL_FOR", "0.5");
  // 150 packets are three seconds of sound, so the count can be reached only by carrying on after
  // the pause. The half-second pause stays well under the 3 s limit.
  auto run = runWatched({10s, 3s}, 150);
  EXPECT_EQ(errorText(run.result), "context canceled");
  EXPECT_EQ(run.packets, 150u);
  // Without a real pause the test would pass while proving nothing. The bound lies a little under
  // 0.5 s because packets do not arrive perfectly evenly.
  EXPECT_GE(run.longestGap, 400ms) << "the stand-in did not pause";
  EXPECT_TRUE(standin.taggedProcessesAfter(5s).empty());
}

TEST(CaptureWith, StartFailureAndCancelledScope) {
  const PacketSink never = [](const OpusPacket&) -> Result<void> {
    ADD_FAILURE() << "no packet expected";
    return {};
  };
  auto missing = captureWith(Scope::background(), "/nonexistent/ffmpeg", {"-version"}, never);
  ASSERT_FALSE(missing.ok());
  // A program that cannot be started must not look like a source that ended normally.
  EXPECT_NE(missing.error().message(), "EOF");
  EXPECT_NE(missing.error().message().find("no such file or directory"), std::string::npos)
      << missing.error().message();

  Scope done = Scope::background().child();
  done.cancel();
  // The program prints nothing, which would otherwise read as "EOF"; the scope that had already
  // ended takes precedence.
  EXPECT_EQ(errorText(captureWith(done, "/bin/true", {}, never)), "context canceled");
}

// cat writes the whole stream at once, so pages are waiting in the pipe when the scope ends.
TEST(CaptureWith, NoPacketAfterCancellation) {
  StandinOnPath standin;  // for its temporary directory
  Bytes stream = testing::opusHeaders();
  for (int i = 1; i <= 50; ++i) {
    // Each page is 27 + 1 + 100 = 128 bytes, so the whole stream is about 6500 bytes and fits in
    // the pipe at once.
    append(stream, testing::oggPage(Bytes(100, static_cast<std::uint8_t>(i)), 960u * i));
  }
  const std::string path = standin.dir() + "/stream.ogg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  Scope scope = Scope::background().child();
  int calls = 0;
  auto r = captureWith(scope, "/bin/cat", {path}, [&](const OpusPacket&) -> Result<void> {
    if (++calls == 2) scope.cancel();
    return {};
  });
  EXPECT_EQ(errorText(r), "context canceled");
  // The scope is looked at before each packet, so the 48 pages still unread are dropped and not
  // delivered.
  EXPECT_EQ(calls, 2);
}

TEST(CaptureWith, NonOggOutputIsTheReadersError) {
  const PacketSink never = [](const OpusPacket&) -> Result<void> {
    ADD_FAILURE() << "no packet expected";
    return {};
  };
  // echo prints 25 bytes, fewer than the 27 of a page's fixed header. The wrong start must
  // therefore be noticed from the first bytes, before a complete header is asked for, or the error
  // would be about a truncated stream.
  auto r = captureWith(Scope::background(), "/bin/echo", {"hello, not an Ogg stream"}, never);
  EXPECT_EQ(errorText(r), "The encoded audio is damaged: a page does not start where one should.");
}

TEST(CaptureSoak, TwoHundredStartCancelCyclesLeaveNothingBehind) {
  StandinOnPath standin;
  standin.set("BELVANE_STANDIN_DEVICES", "Mic=1");
  // One cycle first, so that lazily opened descriptors (the deadline thread...) are counted.
  {
    Scope s = Scope::background().child();
    s.cancel();
    (void)Capture(s, "Mic", 1, [](const OpusPacket&) { return Result<void>(); });
  }
  // Taken after the warm-up cycle; the count at the end must match it exactly, so even one
  // descriptor leaked in 200 cycles shows.
  const int fdsBefore = testing::openFdCount();
  int withPackets = 0;
  for (int i = 0; i < 200; ++i) {
    Scope scope = Scope::background().withTimeout(30s);
    std::atomic<bool> got{false};
    // Cancel at once, after a delay, or from inside the sink, so that the kill meets ffmpeg at
    // every stage of its start.
    std::thread canceller;
    // Cycles rotate through four kinds: cancelling after 0, 15 or 30 ms from a second thread, and
    // for a remainder of 3 from the sink at the first packet.
    if (i % 4 != 3) {
      canceller = std::thread([&, delay = std::chrono::milliseconds((i % 4) * 15)] {
        std::this_thread::sleep_for(delay);
        scope.cancel();
      });
    }
    auto r = Capture(scope, "Mic", 1, [&](const OpusPacket&) -> Result<void> {
      got = true;
      if (i % 4 == 3) scope.cancel();
      return {};
    });
    // Joined before the ASSERT, which may leave the test, and before the scope that the thread
    // cancels goes out of use.
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(errorText(r), "context canceled") << "cycle " << i;
    if (got) ++withPackets;
  }
  // A quarter of the 200 cycles cancel only once a packet has arrived, which guarantees 50; the
  // timed ones may add more.
  EXPECT_GE(withPackets, 50);  // the in-sink cancels at least
  EXPECT_TRUE(standin.taggedProcesses().empty());
  EXPECT_EQ(testing::zombieChildren(), 0);
  EXPECT_EQ(testing::openFdCount(), fdsBefore);
}

}  // namespace
}  // namespace belvane
