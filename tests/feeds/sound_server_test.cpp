// The sound-server backend's portable rules: stored names, the order and labels of the list, and
// the messages about channels an input lacks.
#include "feeds/sound_server.h"

#include <gtest/gtest.h>

#include <limits>

namespace belvane::soundserver {
namespace {

// Checks the backend's naming, listing and message rules on plain values, without a sound server.
// Source names are turned into stored names and back, hand-written source lists into ordered and
// labelled inputs, and channel numbers into errors or none. Descriptions given to the backend are
// remembered by source name and outlive the call, so the message tests use different source names
// to keep out of each other's way.
TEST(SoundServerNames, StoredNamesCarryTheSourceName) {
  EXPECT_EQ(deviceOf("alsa_input.usb-Behringer_X32-00.multichannel-input"),
            "pulse:alsa_input.usb-Behringer_X32-00.multichannel-input");
  EXPECT_EQ(sourceOf("pulse:stagebox"), "stagebox");
  // The macOS inputs and anything else are not this backend's, even when they look close.
  for (const char* other :
       {"Dante Virtual Soundcard", "pulse:", "Pulse:stagebox", "pulse", " pulse:stagebox", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(sourceOf(other).has_value());
    EXPECT_FALSE(owns(other));
  }
  // Ownership also depends on whether the backend is supported here, whereas splitting the name
  // above works regardless.
  EXPECT_EQ(owns("pulse:stagebox"), supported());
}

TEST(SoundServerList, RealInputsFirstThenMonitorsEachInTheServersOrder) {
  // The third field marks a monitor. Monitors and real inputs are interleaved on purpose, so that
  // a plain copy, or a sort by name, would fail.
  const std::vector<Source> sources = {
      {"alsa_output.pci.analog-stereo.monitor", "Monitor of Built-in Audio", true},
      {"stagebox", "Stage Box 32", false},
      {"aes67", "", false},
      {"hdmi.monitor", "Monitor of HDMI", true},
      {"mic", "Lectern Mic", false},
  };
  const std::vector<AudioInput> want = {
      {"pulse:stagebox", "Stage Box 32"},
      {"pulse:aes67", "aes67"},  // no description: the name stands in
      {"pulse:mic", "Lectern Mic"},
      {"pulse:alsa_output.pci.analog-stereo.monitor", "Monitor of Built-in Audio"},
      {"pulse:hdmi.monitor", "Monitor of HDMI"},
  };
  const auto got = inputsOf(sources);
  // Fatal, because the loop below indexes both lists by the length of `want`.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].Name) << i;
    EXPECT_EQ(got[i].Label, want[i].Label) << i;
  }
}

TEST(SoundServerList, SharedLabelsGetTheirSourceNamesOthersStayAsTheyAre) {
  std::vector<AudioInput> inputs = {
      {"pulse:usb-a", "USB Audio"},
      {"pulse:usb-b", "USB Audio"},
      {"pulse:stagebox", "Stage Box 32"},
      {"pulse:dvs", "Dante Virtual Soundcard"},
      // ffmpeg's inputs are their own labels and keep them exactly.
      {"Dante Virtual Soundcard", "Dante Virtual Soundcard"},
      {"Mic", "Mic"},
      {"Mic", "Mic"},
  };
  // Labels are compared across both kinds of input, but only the "pulse:" ones are changed. "Dante
  // Virtual Soundcard" appears twice, so the sound server's gains "(dvs)" while the other stays;
  // the two "Mic" entries are equal and neither changes.
  distinctLabels(inputs);
  const std::vector<std::string> want = {"USB Audio (usb-a)",
                                         "USB Audio (usb-b)",
                                         "Stage Box 32",
                                         "Dante Virtual Soundcard (dvs)",
                                         "Dante Virtual Soundcard",
                                         "Mic",
                                         "Mic"};
  ASSERT_EQ(inputs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(inputs[i].Label, want[i]) << i;
}

TEST(SoundServerMessages, ChannelsAnInputLacks) {
  // The messages put the description in quotes and escape its own quotes and backslashes, which is
  // why the expected texts below carry extra backslashes.
  rememberDescription("box", "Chor \"Süd\" \\ Empore");
  struct Case {
    std::int64_t channel;
    int count;
    const char* want;  // empty: the channel is there
  } cases[] = {
      {1, 32, ""},
      {32, 32, ""},
      {1, 1, ""},
      {33, 32,
       "The audio input \"Chor \\\"Süd\\\" \\\\ Empore\" has no channel 33: it has only 32 "
       "channels."},
      {2, 1,
       "The audio input \"Chor \\\"Süd\\\" \\\\ Empore\" has no channel 2: it has only 1 "
       "channel."},
      {0, 32,
       "The audio input \"Chor \\\"Süd\\\" \\\\ Empore\" has no channel 0: its channels are "
       "numbered from 1."},
      {std::numeric_limits<std::int64_t>::min(), 32,
       "The audio input \"Chor \\\"Süd\\\" \\\\ Empore\" has no channel -9223372036854775808: its "
       "channels are numbered from 1."},
      {std::int64_t{std::numeric_limits<int>::max()} + 1, 32,
       "The audio input \"Chor \\\"Süd\\\" \\\\ Empore\" has no channel 2147483648: it has only 32 "
       "channels."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    auto e = channelError("box", c.channel, c.count);
    if (*c.want == '\0') {
      // The message is read only when the check fails, which is exactly when there is an error to
      // read.
      EXPECT_FALSE(e.has_value()) << e->message();
    } else {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e->message(), c.want);
    }
  }
}

TEST(SoundServerMessages, AnInputNeverSeenGoesByItsSourceName) {
  // With no description remembered, the source name takes its place in the sentence.
  EXPECT_EQ(gone("never-seen").message(),
            "The audio input \"never-seen\" has gone away (it was unplugged or the sound server "
            "removed it).");
  rememberDescription("seen", "Stage Box 32");
  rememberDescription("seen", "");  // an empty description does not wipe out the known one
  // The description from the first call must survive the empty one; otherwise the sentence would
  // fall back to "seen".
  EXPECT_EQ(serverLost("seen").message(),
            "The audio input \"Stage Box 32\" stopped because the computer's sound server "
            "(PipeWire or PulseAudio) went away.");
}

}  // namespace
}  // namespace belvane::soundserver
