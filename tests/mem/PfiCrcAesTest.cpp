#include "PfiCrc.h"
#include "PfiSecAes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Block = std::array<std::uint8_t, 16>;

Block FromHex(const char* s)
{
    Block b{};
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = static_cast<std::uint8_t>(std::stoul(std::string(s + 2 * i, 2), nullptr, 16));
    }
    return b;
}

TEST(PfiCrcTest, KnownValues)
{
    struct Case {
        const char* sData;
        std::uint16_t nCrc;
    };
    // CRC-16/AUG-CCITT: the check value of "123456789" is 0xE5CC.
    for (const Case& c : {Case{"", 0x1D0F}, Case{"123456789", 0xE5CC}, Case{"A", 0x9479}}) {
        EXPECT_EQ(PfiCrc_CalcChecksum(reinterpret_cast<const std::uint8_t*>(c.sData), std::strlen(c.sData)), c.nCrc)
            << '"' << c.sData << '"';
    }
}

TEST(PfiCrcTest, PiecewiseEqualsWhole)
{
    const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>("123456789");
    EXPECT_EQ(PfiCrc_Update(PfiCrc_Update(PFI_CRC_INIT, p, 4), p + 4, 5), PfiCrc_CalcChecksum(p, 9));
    // Long runs go eight bytes at a time: every length and start gives what a byte at a time does.
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7);
    }
    EXPECT_EQ(PfiCrc_CalcChecksum(data.data(), data.size()), 0x291E);
    for (std::size_t nStart = 0; nStart < 9; ++nStart) {
        std::uint16_t nByByte = PFI_CRC_INIT;
        for (std::size_t nLength = 0; nLength < 40; ++nLength) {
            ASSERT_EQ(PfiCrc_CalcChecksum(data.data() + nStart, nLength), nByByte) << nStart << " " << nLength;
            nByByte = PfiCrc_Update(nByByte, data.data() + nStart + nLength, 1);
        }
    }
}

TEST(PfiSecAesTest, Fips197Vectors)
{
    struct Case {
        const char* sKey;
        const char* sPlain;
        const char* sCipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    };
    // Set up beside, as the daemon's start does; the first use waits for it.
    PfiSecAes_BeginInit();
    PfiSecAes_BeginInit();
    ASSERT_TRUE(PfiSecAes_Init());
    for (const Case& c : cases) {
        const Block key = FromHex(c.sKey);
        const Block plain = FromHex(c.sPlain);
        Block out{};
        ASSERT_TRUE(PfiSecAes_ECB_Encrypt(plain.data(), key.data(), out.data()));
        EXPECT_EQ(out, FromHex(c.sCipher)) << c.sKey;
        Block back{};
        ASSERT_TRUE(PfiSecAes_ECB_Decrypt(out.data(), key.data(), back.data()));
        EXPECT_EQ(back, plain);
        // In place gives the same as separate buffers.
        Block inPlace = plain;
        PfiSecAes_ECB_Encrypt(inPlace.data(), key.data(), inPlace.data());
        EXPECT_EQ(inPlace, out);
        PfiSecAes_ECB_Decrypt(inPlace.data(), key.data(), inPlace.data());
        EXPECT_EQ(inPlace, plain);
    }
}

// Key and direction change from block to block, as in an image: every block goes through its
// own key, whatever the block before it used.
TEST(PfiSecAesTest, ManyKeysInTurn)
{
    ASSERT_TRUE(PfiSecAes_Init());
    const Block vectorKey = FromHex("2b7e151628aed2a6abf7158809cf4f3c");
    const Block plain = FromHex("3243f6a8885a308d313198a2e0370734");
    std::vector<Block> firstRound;
    for (int nRound = 0; nRound < 2; ++nRound) {
        for (std::uint8_t n = 0; n < 40; ++n) {
            Block key = vectorKey;
            key[0] ^= n;
            Block out{};
            ASSERT_TRUE(PfiSecAes_ECB_Encrypt(plain.data(), key.data(), out.data()));
            if (nRound == 0) {
                firstRound.push_back(out);
            } else {
                EXPECT_EQ(out, firstRound[n]) << "key " << int(n);
            }
            Block back{};
            ASSERT_TRUE(PfiSecAes_ECB_Decrypt(out.data(), key.data(), back.data()));
            EXPECT_EQ(back, plain) << "key " << int(n);
        }
    }
    EXPECT_EQ(firstRound[0], FromHex("3925841d02dc09fbdc118597196a0b32"));
    EXPECT_NE(firstRound[1], firstRound[0]);
}

}  // namespace
