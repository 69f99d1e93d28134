#include "feeds/ogg.h"

#include <gtest/gtest.h>

#include <string>

#include "feeds/audio_testutil.h"

namespace belvane {
namespace {

using testing::Bytes;
using testing::oggPage;
using testing::TestPipe;

TEST(OggCrc, MatchesTheStandardCheckValue) {
  // CRC-32 with polynomial 0x04c11db7, initial value 0, no reflection and no final xor.
  const std::string check = "123456789";
  EXPECT_EQ(oggCrc({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
            0x89a1897fu);
  Bytes varied(1000);
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<std::uint8_t>(i * 7 + 3);
  EXPECT_EQ(oggCrc(varied), testing::slowOggCrc(varied));
  // Computed in two parts, as the reader does around the checksum field.
  EXPECT_EQ(oggCrc({varied.data() + 10, varied.size() - 10}, oggCrc({varied.data(), 10})),
            oggCrc(varied));
}

TEST(OggPageReader, ReadsPagesOfEverySizeAndTheirFields) {
  Bytes payloadMax(255 * 255);
  for (std::size_t i = 0; i < payloadMax.size(); ++i) payloadMax[i] = static_cast<std::uint8_t>(i);
  const Bytes exact255(255, 0xab);  // needs a trailing zero lacing value
  Bytes stream;
  testing::append(stream, oggPage({1, 2, 3}, 0, 2));
  testing::append(stream, oggPage(payloadMax, 0xfedcba9876543210ull));
  testing::append(stream, oggPage(exact255, 7));
  testing::append(stream, oggPage(Bytes{}, 8));
  TestPipe pipe;
  pipe.feedAndClose(stream);

  OggPageReader reader(pipe.readFd());
  auto p1 = reader.next(true);
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(p1->headerType(), 2);
  EXPECT_EQ(Bytes(p1->payload.begin(), p1->payload.end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(p1->header.size(), 28u);

  auto p2 = reader.next();
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(p2->granule(), 0xfedcba9876543210ull);
  EXPECT_EQ(Bytes(p2->payload.begin(), p2->payload.end()), payloadMax);

  auto p3 = reader.next();
  ASSERT_TRUE(p3.ok()) << p3.error().message();
  EXPECT_EQ(p3->header.size(), 27u + 2u);
  EXPECT_EQ(Bytes(p3->payload.begin(), p3->payload.end()), exact255);

  auto p4 = reader.next();
  ASSERT_TRUE(p4.ok()) << p4.error().message();
  EXPECT_TRUE(p4->payload.empty());
  EXPECT_EQ(p4->granule(), 8u);

  auto end = reader.next();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_TRUE(end.error().is(&kOggEOF));
}

TEST(OggPageReader, EndInsideAPageIsUnexpected) {
  const Bytes page = oggPage(Bytes(300, 9));
  // Cut inside the fixed header, inside the segment table, and inside the payload.
  for (std::size_t cut : {std::size_t{1}, std::size_t{20}, std::size_t{27}, std::size_t{28},
                          std::size_t{29}, page.size() - 1}) {
    SCOPED_TRACE(cut);
    Bytes stream = oggPage({5});
    stream.insert(stream.end(), page.begin(), page.begin() + static_cast<std::ptrdiff_t>(cut));
    TestPipe pipe;
    pipe.feedAndClose(stream);
    OggPageReader reader(pipe.readFd());
    ASSERT_TRUE(reader.next().ok());
    auto r = reader.next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unexpected EOF");
    EXPECT_TRUE(r.error().is(&kOggUnexpectedEOF));
  }
}

TEST(OggPageReader, AnyChangedByteFailsTheChecksum) {
  const Bytes good = oggPage(Bytes(40, 0x55), 960);
  // Every byte except the lacing value, whose change would alter the page's length.
  for (std::size_t at :
       {std::size_t{0}, std::size_t{5}, std::size_t{6}, std::size_t{13}, std::size_t{18},
        std::size_t{22}, std::size_t{25}, std::size_t{27 + 1}, good.size() - 1}) {
    SCOPED_TRACE(at);
    Bytes bad = good;
    bad[at] ^= 0x01;
    TestPipe pipe;
    pipe.feedAndClose(bad);
    OggPageReader reader(pipe.readFd());
    auto r = reader.next();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "The encoded audio is damaged: a page fails its checksum.");
  }
}

TEST(OggPageReader, CapturePatternIsCheckedOnlyWhenAsked) {
  Bytes page = oggPage({1});
  page[0] = 'X';
  testing::fixCrc(page);  // only the pattern is wrong
  {
    TestPipe pipe;
    pipe.feedAndClose(page);
    OggPageReader reader(pipe.readFd());
    EXPECT_TRUE(reader.next(false).ok());
  }
  {
    TestPipe pipe;
    // Only four bytes arrive and the writer stays open: the refusal must not wait for more.
    pipe.write({'R', 'I', 'F', 'F'});
    OggPageReader reader(pipe.readFd());
    auto r = reader.next(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "The encoded audio is damaged: a page does not start where one should.");
  }
}

TEST(OggPageReader, HandsOutAPageWithoutWaitingForMoreData) {
  TestPipe pipe;
  const Bytes first = oggPage(Bytes(100, 1), 1);
  const Bytes second = oggPage(Bytes(100, 2), 2);
  // The first page plus half of the second, in pieces; the write end stays open.
  pipe.write(Bytes(first.begin(), first.begin() + 10));
  pipe.write(Bytes(first.begin() + 10, first.end()));
  pipe.write(Bytes(second.begin(), second.begin() + 50));
  OggPageReader reader(pipe.readFd());
  auto p1 = reader.next();  // would block forever if it waited for a full buffer
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  EXPECT_EQ(p1->granule(), 1u);
  pipe.write(Bytes(second.begin() + 50, second.end()));
  auto p2 = reader.next();
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  EXPECT_EQ(p2->granule(), 2u);
  EXPECT_EQ(p2->payload[99], 2);
}

TEST(OggPageReader, ManyPagesAcrossBufferRefills) {
  // Enough data to wrap the reader's buffer many times, with pages straddling every refill.
  Bytes stream;
  const int pages = 400;
  for (int i = 0; i < pages; ++i) {
    testing::append(stream, oggPage(Bytes(static_cast<std::size_t>(97 + i * 131 % 3000),
                                          static_cast<std::uint8_t>(i)),
                                    static_cast<std::uint64_t>(i)));
  }
  TestPipe pipe;
  pipe.feedAndClose(stream);
  OggPageReader reader(pipe.readFd());
  for (int i = 0; i < pages; ++i) {
    auto p = reader.next();
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().message();
    ASSERT_EQ(p->granule(), static_cast<std::uint64_t>(i));
    ASSERT_EQ(p->payload.size(), static_cast<std::size_t>(97 + i * 131 % 3000));
    ASSERT_EQ(p->payload.back(), static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(reader.next().error().message(), "EOF");
}

TEST(OggPageReader, ReadFailureCarriesTheSystemText) {
  OggPageReader reader(-1);
  auto r = reader.next();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Bad file descriptor");
}

}  // namespace
}  // namespace belvane
