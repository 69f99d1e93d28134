/*
 * Pins down the parts of audio capture that can be tested without starting ffmpeg. parseDevices
 * and parseChannelCount run over tables of text in the form ffmpeg prints, and captureArgs is
 * compared with a complete command line. readOpus gets Ogg pages built by hand: readAll pushes a
 * stream through a TestPipe and returns the packets the sink was given together with the final
 * result. A stream that ends cleanly still yields the error "EOF", so most of the reading tests
 * compare error text as well as packets.
 */
#include "feeds/audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "feeds/audio_testutil.h"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::append;
using testing::Bytes;
using testing::oggPage;
using testing::opusHead;
using testing::opusHeaders;
using testing::opusTags;
using testing::TestPipe;

// ---- device listing ----

const char* const kMacListing =
    "[AVFoundation indev @ 0x7fb0d0f04a40] AVFoundation video devices:\n"
    "[AVFoundation indev @ 0x7fb0d0f04a40] [0] FaceTime HD Camera\n"
    "[AVFoundation indev @ 0x7fb0d0f04a40] [1] Capture screen 0\n"
    "[AVFoundation indev @ 0x7fb0d0f04a40] AVFoundation audio devices:\n"
    "[AVFoundation indev @ 0x7fb0d0f04a40] [0] Dante Virtual Soundcard\n"
    "[AVFoundation indev @ 0x7fb0d0f04a40] [1] MacBook Pro Microphone\n"
    ": Input/output error\n";

struct DevicesCase {
  const char* name;
  std::string listing;
  std::vector<std::string> want;
};

TEST(ParseDevices, Table) {
  // An audio marker opens a section and a video marker closes it. Inside an open section a line
  // counts when it has digits in brackets, a blank and a name that is not empty; a log prefix may
  // stand before that. Of the five lines in the "not device lines" row only "[12] Twelve"
  // qualifies, because "[1] " has no name left once the line is trimmed.
  const std::vector<DevicesCase> cases = {
      {"video then audio section",
       kMacListing,
       {"Dante Virtual Soundcard", "MacBook Pro Microphone"}},
      {"device line before any marker is ignored",
       "[0] Stray\n[x] AVFoundation audio devices:\n[x] [0] Real\n",
       {"Real"}},
      {"audio section closed by a later video section",
       "AVFoundation audio devices:\n[0] A\nAVFoundation video devices:\n[0] Cam\n[1] Cam2\n"
       "AVFoundation audio devices:\n[1] B\n",
       {"A", "B"}},
      {"duplicates stay, order kept",
       "AVFoundation audio devices:\n[0] Same\n[1] Same\n[2] Z\n",
       {"Same", "Same", "Z"}},
      {"carriage returns and blanks trimmed from lines",
       "AVFoundation audio devices:\r\n  [0] Dante Virtual Soundcard  \r\n[1] Mic\r\n",
       {"Dante Virtual Soundcard", "Mic"}},
      {"leftmost bracket wins; the rest of the line is the name",
       "AVFoundation audio devices:\n[AVFoundation indev @ 0x1] [3] Studio [2] \"B\" \\ C\n",
       {"Studio [2] \"B\" \\ C"}},
      {"a carriage return inside a name belongs to it",
       "AVFoundation audio devices:\n[0] A\rB\n",
       {"A\rB"}},
      {"lines that are not device lines are skipped",
       "AVFoundation audio devices:\n[a] Letters\n[0]NoBlank\n[1] \n[] Empty\n[12] Twelve\n",
       {"Twelve"}},
      {"no audio section", "AVFoundation video devices:\n[0] Cam\n", {}},
      {"empty text", "", {}},
      {"no final line feed", "AVFoundation audio devices:\n[0] Last", {"Last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDevices(c.listing), c.want);
  }
}

TEST(ParseDevices, VeryLongLineDoesNotCrash) {
  // A name of 300000 characters shows up a matcher whose stack use grows with the length of the
  // line, and the comparison also proves that the name is not cut short.
  const std::string name(300000, 'n');
  EXPECT_EQ(parseDevices("AVFoundation audio devices:\n[0] " + name + "\n"),
            std::vector<std::string>{name});
}

// ---- channel probe ----

std::string probeText(const std::string& layout) {
  // The layout under test stands in the input's stream line. The output's stream line further down
  // says "stereo", so a parser that went on to later lines would answer 2 for an unknown layout
  // where the tables expect 0.
  return "Input #0, avfoundation, from ':Dante Virtual Soundcard':\n"
         "  Duration: N/A, start: 86112.204599, bitrate: 98304 kb/s\n"
         "  Stream #0:0: Audio: pcm_f32le, 48000 Hz, " +
         layout +
         ", flt, 98304 kb/s\n"
         "Stream mapping:\n"
         "  Stream #0:0 -> #0:0 (pcm_f32le (native) -> pcm_s16le (native))\n"
         "Output #0, null, to 'pipe:':\n"
         "  Stream #0:0: Audio: pcm_s16le, 48000 Hz, stereo, s16, 1536 kb/s\n";
}

TEST(ParseChannelCount, Table) {
  // Zero stands for "no usable count". A suffix in parentheses is accepted only when it touches
  // the layout, so "5.1(side)" gives 6 but "5.1 (side)" gives 0. Numbers may carry a plus sign,
  // leading zeros and blanks around them, and 2147483648, one more than a 32-bit int holds, gives
  // 0 instead of wrapping.
  const std::vector<std::pair<std::string, int>> layouts = {
      {"mono", 1},
      {"stereo", 2},
      {"2.1", 3},
      {"quad", 4},
      {"4.0", 4},
      {"5.0", 5},
      {"5.1", 6},
      {"6.1", 7},
      {"7.1", 8},
      {"5.1(side)", 6},
      {"5.0(side)", 5},
      {"7.1(wide)", 8},
      {"64 channels", 64},
      {"130 channels", 130},
      {"1 channels", 1},
      {"0 channels", 0},
      {"  64   channels ", 64},
      {"hexagonal", 0},
      {"(side)", 0},
      {"5.1 (side)", 0},
      {"x channels", 0},
      {"+8 channels", 8},
      {"0000000064 channels", 64},
      {"2147483648 channels", 0},
      {"+ channels", 0},
      {"-5 channels", 0},
      {"99999999999 channels", 0},
      {"64 channels extra", 0},
      {"64 tracks", 0},
  };
  for (const auto& [layout, want] : layouts) {
    SCOPED_TRACE(layout);
    EXPECT_EQ(parseChannelCount(probeText(layout)), want);
  }
}

TEST(ParseChannelCount, FirstMatchAnywhereAndNoMatch) {
  // The first stream line decides, even when a later one would give a count.
  EXPECT_EQ(parseChannelCount(probeText("hexagonal")), 0);
  // Without a comma after it the layout runs to the end of the text, which serves as the closing
  // mark.
  EXPECT_EQ(parseChannelCount("Stream #0:0: Audio: pcm_s16le, 44100 Hz, quad"), 4);
  // The layout runs to the next comma, across line feeds.
  EXPECT_EQ(parseChannelCount("Audio: pcm, 48000 Hz, stereo\nnext line, more"), 0);
  // A line feed at the very end is trimmed away, while the one in the middle of the text above
  // stays part of the layout and spoils the match.
  EXPECT_EQ(parseChannelCount("Audio: pcm, 48000 Hz, stereo\n"), 2);
  EXPECT_EQ(parseChannelCount("Audio: pcm, 48000 Hz,"), 0);
  // The sample rate must have its digits: a bare "Hz" does not make this a stream line, although a
  // valid layout follows it.
  EXPECT_EQ(parseChannelCount("Audio: pcm, Hz, stereo,"), 0);
  EXPECT_EQ(parseChannelCount("[AVFoundation indev @ 0x1] Audio device not found\n"
                              ":Nope: Input/output error\n"),
            0);
  EXPECT_EQ(parseChannelCount(""), 0);
  // A long text without commas after the stream line must not overflow the stack.
  EXPECT_EQ(parseChannelCount("Audio: pcm, 48000 Hz, " + std::string(300000, 'x')), 0);
}

// ---- capture command line ----

TEST(CaptureArgs, WholeListAroundTheInput) {
  // The input arguments go in unchanged between the six general options and the encoder options.
  // Channel 3 becomes c2 because pan counts from zero. The page duration is in microseconds, so
  // 20000 equals the 20 ms frame and each packet leaves ffmpeg on a page of its own instead of
  // waiting for others.
  const std::vector<std::string> input = {"-f", "avfoundation", "-i", ":Dante Virtual Soundcard"};
  const std::vector<std::string> want = {"-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-fflags",
                                         "nobuffer",
                                         "-f",
                                         "avfoundation",
                                         "-i",
                                         ":Dante Virtual Soundcard",
                                         "-af",
                                         "pan=mono|c0=c2,aresample=48000",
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
  EXPECT_EQ(captureArgs(input, 3), want);
}

TEST(CaptureArgs, FilterNamesTheChannelFromZero) {
  // The lowest 64-bit value must come out as one less than itself, -9223372036854775809. No 64-bit
  // integer holds that number, so the subtraction cannot be done in the channel's own type.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {1, "pan=mono|c0=c0,aresample=48000"},
      {12, "pan=mono|c0=c11,aresample=48000"},
      {128, "pan=mono|c0=c127,aresample=48000"},
      {0, "pan=mono|c0=c-1,aresample=48000"},  // no range test: ffmpeg reports it
      {INT64_MIN, "pan=mono|c0=c-9223372036854775809,aresample=48000"},
  };
  for (const auto& [channel, filter] : cases) {
    auto args = captureArgs({}, channel);
    // With no input arguments the list is the 6 options before the input and the 17 after it,
    // which puts "-af" at index 6 and its filter at 7.
    ASSERT_EQ(args.size(), 6u + 17u);
    EXPECT_EQ(args[6], "-af");
    EXPECT_EQ(args[7], filter);
  }
}

// ---- reading the Ogg/Opus stream ----

struct Collected {
  std::vector<OpusPacket> packets;
  Result<void> result;
};

// Feeds the stream from the pipe's own thread, so a long one cannot block the test before reading
// starts, and closing the write end gives readOpus its end of file. When readOpus stops early, the
// unread rest must fit in the pipe's buffer, because TestPipe joins the writer before it closes
// the read end.
Collected readAll(const Bytes& stream) {
  TestPipe pipe;
  pipe.feedAndClose(stream);
  Collected c;
  c.result = readOpus(pipe.readFd(), [&](const OpusPacket& p) -> Result<void> {
    c.packets.push_back(p);
    return {};
  });
  return c;
}

// Success becomes "<ok>", so one string comparison covers both outcomes and a failure prints what
// was really returned.
std::string errorText(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }

// The whole payload is one repeated byte, so a test can tell from a packet's data which page it
// came from.
Bytes audioPage(std::uint64_t granule, std::uint8_t fill, std::size_t size = 120) {
  return oggPage(Bytes(size, fill), granule);
}

// Granules count samples at 48 kHz, so a packet lasts the difference to the previous granule
// divided by 48, in milliseconds: 2232 - 1272 = 960 gives 20 ms and 5112 - 3192 = 1920 gives 40
// ms. The first packet has no earlier granule to measure from and gets the 20 ms fallback; 1272
// taken as a length would be 26.5 ms.
TEST(ReadOpus, DurationsFromGranulesWithTheFallback) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(1272, 1));
  append(stream, audioPage(2232, 2));
  append(stream, audioPage(3192, 3, 300));  // two segments
  append(stream, audioPage(5112, 4));
  auto c = readAll(stream);
  EXPECT_EQ(errorText(c.result), "EOF");
  // Has to be an ASSERT, since the lines below index the packets and would run past the end if one
  // were missing.
  ASSERT_EQ(c.packets.size(), 4u);
  EXPECT_EQ(c.packets[0].Duration, 20ms);
  EXPECT_EQ(c.packets[1].Duration, 20ms);
  EXPECT_EQ(c.packets[2].Duration, 20ms);
  EXPECT_EQ(c.packets[3].Duration, 40ms);
  for (std::size_t i = 0; i < c.packets.size(); ++i) {
    // The third page has 300 bytes, laced as 255 and 45, and must come back as one packet with its
    // bytes joined.
    EXPECT_EQ(c.packets[i].Data, Bytes(i == 2 ? 300 : 120, static_cast<std::uint8_t>(i + 1)));
  }
}

TEST(ReadOpus, GranuleThatDoesNotGrowCountsAsFallbackAndBecomesTheBase) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(1000, 1));
  append(stream, audioPage(1000, 2));  // equal: 20 ms
  append(stream, audioPage(1480, 3));  // 480 samples after the equal one: 10 ms
  append(stream, audioPage(500, 4));   // going back: 20 ms, and the base drops to 500
  append(stream, audioPage(501, 5));   // one sample: 20833 ns, truncated
  append(stream, audioPage(0, 6));     // zero granule: 20 ms, base 0 again
  append(stream, audioPage(960, 7));   // previous is 0: fallback
  auto c = readAll(stream);
  EXPECT_EQ(errorText(c.result), "EOF");
  ASSERT_EQ(c.packets.size(), 7u);
  EXPECT_EQ(c.packets[1].Duration, 20ms);
  EXPECT_EQ(c.packets[2].Duration, 10ms);
  EXPECT_EQ(c.packets[3].Duration, 20ms);
  // One sample is 1000000000 / 48000 = 20833.3 ns, and the fraction is dropped.
  EXPECT_EQ(c.packets[4].Duration, std::chrono::nanoseconds(20833));
  EXPECT_EQ(c.packets[5].Duration, 20ms);
  EXPECT_EQ(c.packets[6].Duration, 20ms);
}

// A step of nearly 2^64 samples, turned into nanoseconds, is far beyond a signed 64-bit count, so
// the duration must stop at the maximum and not come out negative or small.
TEST(ReadOpus, HugeGranuleStepSaturatesInsteadOfWrapping) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(960, 1));
  append(stream, audioPage(~0ull, 2));
  auto c = readAll(stream);
  ASSERT_EQ(c.packets.size(), 2u);
  EXPECT_EQ(c.packets[1].Duration, std::chrono::nanoseconds::max());
}

TEST(ReadOpus, EmptyAndCommentPagesAreSkippedWithoutTouchingTheBase) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(1920, 1));
  // oggPage gives an empty payload a single lacing value of 0, so this page has a segment but no
  // bytes to hand over.
  append(stream, oggPage(Bytes{}, 9999));
  append(stream, oggPage(opusTags(), 50000));
  append(stream, audioPage(2880, 2));  // measured from 1920
  auto c = readAll(stream);
  ASSERT_EQ(c.packets.size(), 2u);
  EXPECT_EQ(c.packets[1].Duration, 20ms);
  EXPECT_EQ(c.packets[1].Data, Bytes(120, 2));
}

TEST(ReadOpus, OnlyTheFirstPageIsHeldToTheStreamRules) {
  // Later pages may change serial, sequence, header type and even the capture pattern.
  Bytes stream = opusHeaders(1);
  // Header type 4 is Ogg's end-of-stream flag, and reading must go on past it to the next page.
  append(stream, oggPage(Bytes(10, 1), 960, 4, 77, 99));
  Bytes odd = oggPage(Bytes(10, 2), 1920);
  odd[1] = 'X';
  // The checksum covers the capture pattern too. Without this the altered page would be refused
  // for its checksum, and the test would say nothing about the pattern.
  testing::fixCrc(odd);
  append(stream, odd);
  auto c = readAll(stream);
  EXPECT_EQ(errorText(c.result), "EOF");
  EXPECT_EQ(c.packets.size(), 2u);
}

struct BadStart {
  const char* name;
  Bytes stream;
  std::string want;
};

TEST(ReadOpus, FirstPageFailures) {
  const Bytes head = oggPage(opusHead(), 0, 2);
  Bytes badCrc = head;
  // The last byte belongs to the payload, so the stored checksum stays as it was and no longer
  // matches.
  badCrc.back() ^= 0xff;
  // Type 2 marks the beginning of a stream and type 1 a continued packet, which makes 3 both at
  // once. oggPage computes a correct checksum for each payload, so these pages can fail only for
  // what they contain.
  auto headWith = [](Bytes payload, std::uint8_t type = 2) {
    return oggPage(std::move(payload), 0, type);
  };
  // The header's length is fixed by its mapping family: 19 bytes for family 0, and 21 plus one per
  // channel otherwise. One extra byte makes 20 here, and the two-channel family 1 headers below
  // have 22 and 24 bytes around the correct 23.
  Bytes family0Long = opusHead(1, 0);
  family0Long.push_back(0);
  Bytes family1Short = opusHead(2, 1);
  family1Short.pop_back();
  Bytes family1Long = opusHead(2, 1);
  family1Long.push_back(0);
  Bytes family3 = opusHead(2, 1);
  // Byte 18 holds the mapping family, after 8 bytes of magic, version, channels, 2 of pre-skip, 4
  // of sample rate and 2 of gain.
  family3[18] = 3;
  Bytes family254 = opusHead(2, 1);
  family254[18] = 254;
  Bytes shortHead = opusHead();
  // Eighteen bytes end just before the mapping family, so the magic is right but the header is
  // incomplete.
  shortHead.resize(18);
  Bytes notOpus = opusHead();
  notOpus[7] = 'X';

  const std::vector<BadStart> cases = {
      {"empty stream", {}, "EOF"},
      {"ends inside the capture pattern", {'O', 'g'}, "unexpected EOF"},
      {"ends inside the header", Bytes(head.begin(), head.begin() + 20), "unexpected EOF"},
      {"ends inside the payload", Bytes(head.begin(), head.end() - 1), "unexpected EOF"},
      {"not an Ogg stream", testing::bytesOf("RIFF....WAVEfmt "),
       "The encoded audio is damaged: a page does not start where one should."},
      {"checksum mismatch", badCrc, "The encoded audio is damaged: a page fails its checksum."},
      {"not a beginning-of-stream page", headWith(opusHead(), 0),
       "The encoded audio does not start at the beginning of a stream."},
      {"continuation flag too", headWith(opusHead(), 3),
       "The encoded audio does not start at the beginning of a stream."},
      {"comment header first", headWith(opusTags()),
       "The encoded audio does not start with an Opus header."},
      {"other magic", headWith(notOpus), "The encoded audio does not start with an Opus header."},
      {"header of 18 bytes", headWith(shortHead),
       "The encoded audio does not start with an Opus header."},
      {"family 0 with 20 bytes", headWith(family0Long),
       "The encoded audio's Opus header (20 bytes) does not fit its channel mapping family 0."},
      {"family 1 one byte short", headWith(family1Short),
       "The encoded audio's Opus header (22 bytes) does not fit its channel mapping family 1."},
      {"family 1 one byte long", headWith(family1Long),
       "The encoded audio's Opus header (24 bytes) does not fit its channel mapping family 1."},
      {"family 3", headWith(family3),
       "The encoded audio uses Opus channel mapping family 3, which cannot be published."},
      {"family 254", headWith(family254),
       "The encoded audio uses Opus channel mapping family 254, which cannot be published."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = c.stream;
    // A good audio page behind the bad start must never reach the sink.
    if (!stream.empty() && c.want.find("EOF") == std::string::npos) {
      // Added only to rows that fail on content. Behind a truncated row these bytes would fill the
      // gap, and the expected end of file would not happen.
      append(stream, audioPage(960, 1));
    }
    auto got = readAll(stream);
    EXPECT_EQ(errorText(got.result), c.want);
    EXPECT_TRUE(got.packets.empty());
  }
}

TEST(ReadOpus, AcceptedIdentificationHeaders) {
  for (auto [channels, family] : {std::pair{1, 0}, std::pair{2, 0}, std::pair{2, 1},
                                  std::pair{6, 1}, std::pair{3, 2}, std::pair{8, 255}}) {
    SCOPED_TRACE(family);
    // No comment page follows the identification header, and the audio page is still delivered:
    // reading does not insist on the second header.
    Bytes stream = oggPage(
        opusHead(static_cast<std::uint8_t>(channels), static_cast<std::uint8_t>(family)), 0, 2);
    append(stream, audioPage(960, 1));
    auto c = readAll(stream);
    EXPECT_EQ(errorText(c.result), "EOF");
    EXPECT_EQ(c.packets.size(), 1u);
  }
}

// Once the first page has been accepted, a stream may stop anywhere, even inside a page, and the
// result is plain "EOF". "unexpected EOF" is kept for a first page that is cut short.
TEST(ReadOpus, EndsOfTheStreamAfterTheFirstPage) {
  const Bytes next = audioPage(960, 1);
  struct Case {
    const char* name;
    Bytes tail;
    std::size_t packets;
  };
  // Forty bytes are the 27 of the fixed header, one lacing value and 12 of the payload, so the cut
  // falls inside the packet.
  Bytes half(next.begin(), next.begin() + 40);
  const std::vector<Case> cases = {
      {"right after the identification header", {}, 0},
      {"inside the second page's header", Bytes(next.begin(), next.begin() + 5), 0},
      {"at a page boundary", next, 1},
      {"inside a later page",
       [&] {
         Bytes b = next;
         append(b, half);
         return b;
       }(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = oggPage(opusHead(), 0, 2);
    append(stream, c.tail);
    auto got = readAll(stream);
    EXPECT_EQ(errorText(got.result), "EOF");
    EXPECT_EQ(got.packets.size(), c.packets);
  }
}

TEST(ReadOpus, GarbageAfterTheHeadersStopsWithTheReadersError) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(960, 1));
  Bytes garbage(400);
  // Byte 26 of a page is its segment count. Here it is 26 * 37 = 962, which is 194 as a byte, so
  // the bogus page claims 194 segments and reaches far past the 400 bytes of garbage.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37);
  append(stream, garbage);
  // The stream goes on, so the bogus page the garbage starts is completed and checked.
  for (int i = 2; i < 300; ++i) append(stream, audioPage(960u * i, 2));
  auto c = readAll(stream);
  EXPECT_EQ(errorText(c.result), "The encoded audio is damaged: a page fails its checksum.");
  EXPECT_EQ(c.packets.size(), 1u);
}

TEST(ReadOpus, ChecksumMismatchOnALaterPage) {
  Bytes stream = opusHeaders();
  append(stream, audioPage(960, 1));
  Bytes bad = audioPage(1920, 2);
  // Audio starts at byte 28 of a page with one lacing value, so this flips a bit in the packet and
  // leaves the page's structure intact. The good page after it must not be reached.
  bad[40] ^= 0x10;
  append(stream, bad);
  append(stream, audioPage(2880, 3));
  auto c = readAll(stream);
  EXPECT_EQ(errorText(c.result), "The encoded audio is damaged: a page fails its checksum.");
  EXPECT_EQ(c.packets.size(), 1u);
}

TEST(ReadOpus, SinkErrorStopsAtOnce) {
  Bytes stream = opusHeaders();
  for (int i = 1; i <= 6; ++i) append(stream, audioPage(960u * i, static_cast<std::uint8_t>(i)));
  TestPipe pipe;
  pipe.feedAndClose(stream);
  int calls = 0;
  auto r = readOpus(pipe.readFd(), [&](const OpusPacket&) -> Result<void> {
    // The sink's error comes back with its text unchanged, and the three pages still waiting are
    // not offered to it.
    if (++calls == 3) return Error("track closed");
    return {};
  });
  EXPECT_EQ(errorText(r), "track closed");
  EXPECT_EQ(calls, 3);
}

// The sink must see each packet while the writer is still holding the pipe open.
TEST(ReadOpus, PacketArrivesAsSoonAsItsPageIsComplete) {
  TestPipe pipe;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> seen;
  std::thread reader([&] {
    auto r = readOpus(pipe.readFd(), [&](const OpusPacket& p) -> Result<void> {
      std::lock_guard lock(mu);
      seen.push_back(p.Data.at(0));
      cv.notify_all();
      return {};
    });
    EXPECT_EQ(errorText(r), "EOF");
  });
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(mu);
    // The limit turns a packet that never arrives into a failed check instead of a hang.
    return cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  };

  pipe.write(opusHeaders());
  pipe.write(audioPage(960, 1));
  EXPECT_TRUE(waitFor(1));
  const Bytes second = audioPage(1920, 2);
  pipe.write(Bytes(second.begin(), second.end() - 1));
  // That nothing arrives cannot be waited for, so the reader gets 50 ms in which to hand over the
  // incomplete page by mistake.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.size(), 1u) << "a page was handed over before its last byte arrived";
  }
  pipe.write(Bytes(second.end() - 1, second.end()));
  EXPECT_TRUE(waitFor(2));
  // Must come before the join: the reader returns only when it sees the end of the pipe.
  pipe.closeWrite();
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
}

}  // namespace
}  // namespace belvane
