// The capture watchdog around fake captures: what is cut, what never is, and which error wins.
// Limits are shortened here; the ffmpeg stand-in meets the real ones in publish_e2e_test.
#include "feeds/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace belvane {
namespace {

using namespace std::chrono_literals;

const std::string kDante = "Dante Virtual Soundcard";

// A capture that waits `firstAfter`, hands over a packet every 20 ms for `runFor`, then ends as
// `end` says. Every wait ends when its scope is cancelled, as a killed ffmpeg ends a capture.
struct FakeInput {
  enum class End { Eof, Stall, SinkError };
  Clock::duration firstAfter = 0ms;
  Clock::duration runFor = 0ms;
  End end = End::Eof;
};

struct Seen {
  std::atomic<int> packets{0};
  std::atomic<bool> scopeCancelled{false};
  Clock::time_point lastPacket{};
  Clock::time_point returned{};
};

CaptureFn fakeCapture(FakeInput in, Seen& seen) {
  return [in, &seen](const Scope& scope, const std::string&, std::int64_t,
                     const PacketSink& sink) -> Result<void> {
    auto ended = [&](Result<void> r) {
      seen.scopeCancelled = scope.cancelled();
      seen.returned = Clock::now();
      return r;
    };
    if (!scope.sleepFor(in.firstAfter)) return ended(*scope.err());
    const auto stop = Clock::now() + in.runFor;
    do {
      if (auto r = sink(OpusPacket{{0xf8, 0xff, 0xfe}, 20ms}); !r.ok()) return ended(r);
      ++seen.packets;
      seen.lastPacket = Clock::now();
      if (!scope.sleepFor(20ms)) return ended(*scope.err());
    } while (Clock::now() < stop);
    switch (in.end) {
      case FakeInput::End::Eof:
        return ended(Error("EOF"));
      case FakeInput::End::SinkError:
        return ended(Error("unreachable"));
      case FakeInput::End::Stall:
        // The process lives on and writes nothing.
        while (scope.sleepFor(1h)) {
        }
        return ended(*scope.err());
    }
    return ended(Error("unreachable"));
  };
}

std::string text(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

PacketSink acceptAll() {
  return [](const OpusPacket&) { return Result<void>(); };
}

TEST(NoSoundError, NamesTheInputAndTheLimitInAWholeSentence) {
  EXPECT_EQ(noSoundError(kDante, kSilenceLimit, true).message(),
            "No sound has come from \"Dante Virtual Soundcard\" for 3 seconds.");
  EXPECT_EQ(noSoundError(kDante, kFirstPacketLimit, false).message(),
            "No sound has come from \"Dante Virtual Soundcard\" in the 10 seconds since it was "
            "opened.");
  EXPECT_EQ(noSoundError("Studio \"A\"", 1s, true).message(),
            "No sound has come from \"Studio \\\"A\\\"\" for 1 second.");
  EXPECT_EQ(noSoundError(kDante, 300ms, true).message(),
            "No sound has come from \"Dante Virtual Soundcard\" for 0.3 seconds.");
}

// ---- inputs that deliver are never cut ----

// Long enough for the 20 ms cadence to hold on a loaded machine, short enough to stay quick.
const WatchdogLimits kGenerous{3s, 1s};

TEST(WatchdogNeverCuts, PacketsEvery20msForLongerThanBothLimits) {
  Seen seen;
  auto feed = Scope::background().child();
  const auto r = captureWatched(feed, fakeCapture({0ms, 4s, FakeInput::End::Eof}, seen), kDante, 3,
                                acceptAll(), kGenerous);
  EXPECT_EQ(text(r), "EOF");
  EXPECT_FALSE(seen.scopeCancelled);
  EXPECT_GE(seen.packets.load(), 60);
  EXPECT_FALSE(feed.cancelled());
}

TEST(WatchdogNeverCuts, AFirstPacketLaterThanTheSilenceLimitButWithinTheFirstLimit) {
  Seen seen;
  auto feed = Scope::background().child();
  const auto r = captureWatched(feed, fakeCapture({2s, 2s, FakeInput::End::Eof}, seen), kDante, 3,
                                acceptAll(), kGenerous);
  EXPECT_EQ(text(r), "EOF");
  EXPECT_FALSE(seen.scopeCancelled);
  EXPECT_GE(seen.packets.load(), 30);
}

// ---- inputs that stop are cut, with the watchdog's sentence ----

const WatchdogLimits kShort{600ms, 300ms};

TEST(WatchdogCuts, AnInputThatStopsOrNeverStarts) {
  struct Case {
    std::string what;
    FakeInput input;
    std::string want;
    Clock::duration quietAtLeast;  // the silence before the cut, from the start or the last packet
    bool delivered;
  } cases[] = {
      {"stops after delivering",
       {0ms, 400ms, FakeInput::End::Stall},
       "No sound has come from \"Dante Virtual Soundcard\" for 0.3 seconds.",
       300ms,
       true},
      {"never delivers",
       {1h, 0ms, FakeInput::End::Stall},
       "No sound has come from \"Dante Virtual Soundcard\" in the 0.6 seconds since it was opened.",
       600ms,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    auto feed = Scope::background().child();
    const auto start = Clock::now();
    const auto r = captureWatched(feed, fakeCapture(c.input, seen), kDante, 3, acceptAll(), kShort);
    EXPECT_EQ(text(r), c.want);
    EXPECT_TRUE(seen.scopeCancelled) << "the capture was not told to end";
    EXPECT_FALSE(feed.cancelled()) << "the feed's own scope must live on for the retry";
    EXPECT_EQ(seen.packets.load() > 0, c.delivered);
    const auto quietFrom = c.delivered ? seen.lastPacket : start;
    EXPECT_GE(seen.returned - quietFrom, c.quietAtLeast) << "cut before the limit";
  }
}

// ---- which error wins ----

TEST(WatchdogResult, TheFeedsOwnCancellationWinsOverTheWatchdog) {
  // Stopped while waiting for the first packet: the scope's error, at once.
  {
    Seen seen;
    auto feed = Scope::background().child();
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      feed.cancel();
    });
    const auto r = captureWatched(feed, fakeCapture({1h, 0ms, FakeInput::End::Stall}, seen), kDante,
                                  3, acceptAll(), {1h, 1h});
    stopper.join();
    EXPECT_EQ(text(r), "context canceled");
  }
  // Stopped after the watchdog fired but before the capture returned: still the scope's error.
  {
    auto feed = Scope::background().child();
    CaptureFn capture = [&](const Scope& scope, const std::string&, std::int64_t,
                            const PacketSink& sink) -> Result<void> {
      (void)sink(OpusPacket{{0xf8}, 20ms});
      while (scope.sleepFor(1h)) {
      }
      feed.cancel();
      return *scope.err();
    };
    EXPECT_EQ(text(captureWatched(feed, capture, kDante, 3, acceptAll(), kShort)),
              "context canceled");
  }
  // A feed scope with a deadline of its own that passes: its error, not the watchdog's.
  {
    Seen seen;
    auto feed = Scope::background().withTimeout(100ms);
    const auto r = captureWatched(feed, fakeCapture({1h, 0ms, FakeInput::End::Stall}, seen), kDante,
                                  3, acceptAll(), {1h, 1h});
    EXPECT_EQ(text(r), "context deadline exceeded");
  }
}

TEST(WatchdogResult, TheCapturesOwnEndPassesThrough) {
  struct Case {
    std::string what;
    CaptureFn capture;
    PacketSink sink;
    std::string want;
  };
  Seen seen;
  int calls = 0;
  const Case cases[] = {
      {"ffmpeg's message",
       [](const Scope&, const std::string&, std::int64_t, const PacketSink&) -> Result<void> {
         return Error("Unknown input channel c63");
       },
       acceptAll(), "Unknown input channel c63"},
      {"the sink's error", fakeCapture({0ms, 1h, FakeInput::End::SinkError}, seen),
       [&calls](const OpusPacket&) -> Result<void> {
         if (++calls == 3) return Error("the track couldn't take the frame: flushing");
         return {};
       },
       "the track couldn't take the frame: flushing"},
      {"a stand-in capture that ends without an error",
       [](const Scope&, const std::string&, std::int64_t, const PacketSink&) -> Result<void> {
         return {};
       },
       acceptAll(), "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto feed = Scope::background().child();
    EXPECT_EQ(text(captureWatched(feed, c.capture, kDante, 3, c.sink, kShort)), c.want);
  }
  EXPECT_EQ(calls, 3);
}

// The device and channel reach the capture unchanged, and every packet the sink.
TEST(WatchdogResult, HandsOnTheDeviceChannelAndEveryPacket) {
  std::string device;
  std::int64_t channel = 0;
  std::vector<std::size_t> sizes;
  CaptureFn capture = [&](const Scope&, const std::string& d, std::int64_t ch,
                          const PacketSink& sink) -> Result<void> {
    device = d;
    channel = ch;
    for (std::size_t n = 1; n <= 5; ++n) {
      if (auto r = sink(OpusPacket{std::vector<std::uint8_t>(n, 0xf8), 20ms}); !r.ok()) return r;
    }
    return Error("EOF");
  };
  auto r = captureWatched(
      Scope::background(), capture, "Stage Box", 12,
      [&](const OpusPacket& p) {
        sizes.push_back(p.Data.size());
        return Result<void>();
      },
      kShort);
  EXPECT_EQ(text(r), "EOF");
  EXPECT_EQ(device, "Stage Box");
  EXPECT_EQ(channel, 12);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace belvane
