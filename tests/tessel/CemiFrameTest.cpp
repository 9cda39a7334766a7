/*
 * Tests `parseLData` on raw cEMI byte vectors. A well-formed RF indication decodes into source,
 * destination, group flag and the RF block's info, address and LFN. Frames whose length fields
 * disagree with their byte count are rejected as a whole. An RF block shorter than its declared
 * size still lets the frame parse, but yields no RF information.
 */
#include "access/core/CemiFrame.h"

#include <gtest/gtest.h>

using namespace tessel::access::cemi;

TEST(CemiFrame, ParsesAnRfIndication)
{
    // Layout: message code 0x29, additional-info length 10, block type 0x02 with 8 bytes (info
    // 0x04, address 1..6, LFN 0x03), then control 0xBC/0xD0, source 0x1105, destination 0x0A01,
    // length 1, TPCI 0x00 and APCI 0x81.
    const std::vector<uint8_t> f{0x29, 10, 0x02, 0x08, 0x04, 1, 2, 3, 4, 5, 6, 0x03, 0xBC, 0xD0,
                                 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81};
    auto d = parseLData(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->src, 0x1105);
    EXPECT_EQ(d->dst, 0x0A01);
    EXPECT_TRUE(d->isGroup());
    // A group destination of 0x0A01 is not the system broadcast, so only the group flag is set.
    EXPECT_FALSE(d->isSystemBroadcast());
    auto rf = d->rfInfo();
    ASSERT_TRUE(rf);
    EXPECT_EQ(rf->rfInfo, 0x04);
    EXPECT_EQ(rf->address, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(rf->lfn, 0x03);
}

TEST(CemiFrame, RejectsInconsistentFrames)
{
    // The first two cases end before the additional-info length or the fixed header is complete,
    // so parsing cannot even reach the length checks.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x29},
        {0x29, 10, 0x02, 0x08},                                   // additional info longer than the frame
        {0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x00},  // length 2, one byte present
        {0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x00, 0x80},  // trailing byte
    };
    // Streaming the size names the failing case, since each case has a different length.
    for (const auto& f : bad) EXPECT_FALSE(parseLData(f)) << f.size();
}

TEST(CemiFrame, RfBlockMustBeWhole)
{
    // Additional-info length 4 covers a type 0x02 block that claims 8 bytes but holds only two;
    // the frame parses, and the RF lookup must not read past the block.
    const std::vector<uint8_t> f{0x29, 4, 0x02, 0x08, 0x00, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x00, 0x00};
    auto d = parseLData(f);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->rfInfo());
}
