/*
 * Checks the authorization level and key handling through KnxAuth_OnAuthorize and
 * KnxAuth_OnKeyWrite. Request builds a connected data indication that carries one octet plus a
 * four-octet key. The handler queues its answer in the management down buffer. Answer reads back
 * three octets and frees only that buffer, so the level set by one request is still in force for
 * the next. Each test starts after PropFixture setup and KnxAuth_SetLevel(nullptr), and the tests
 * expect level 1 from there.
 */
#include "KnxAuth.h"
#include "KnxMem.h"
#include "KnxMgm.h"
#include "KnxMsg.h"
#include "mgmt/PropFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Msg = std::array<std::uint8_t, KNXMSG_SIZE>;

// A_Authorize_Request / A_Key_Write on a connection: octet 2, then the four key octets.
Msg Request(std::uint8_t nApci, std::uint8_t nOctet2, const Bytes& key, std::uint8_t nL = 6)
{
    // Zero-initialised, so every octet not set below is 0.
    Msg m{};
    m[KNXMSG_POS_CODE] = MC_T_DATA_CONNECTED_IND;
    m[KNXMSG_POS_CTRL1] = 0xB0;
    KnxMsg_SetAddr(m.data(), KNXMSG_POS_SRC, 0x1105);
    // The APCI octet, octet 2 and the key are copied right after this octet, at KNXMSG_POS_DATA
    // onward.
    m[KNXMSG_POS_TPCI] = 0x03;
    m[KNXMSG_POS_APCI] = nApci;
    m[KNXMSG_POS_DATA] = nOctet2;
    std::copy(key.begin(), key.end(), m.begin() + KNXMSG_POS_DATA + 1);
    // nL counts the APCI octet, octet 2 and the four key octets, so 6 is the correct length. The
    // test that checks lengths passes 5 and 7 to provoke rejection.
    m[KNXMSG_POS_L] = nL;
    m[KNXMSG_POS_LEN] = static_cast<std::uint8_t>(KNXMSG_LEN_BASE + nL);
    return m;
}

// APDU octets 0-2 of the answer, or nothing.
Bytes Answer()
{
    const std::uint8_t* p = KnxMgm_GetAlDownBuffer();
    // A zero length octet means the handler queued nothing, which is how a rejected request shows.
    if (p[KNXMSG_POS_LEN] == 0) {
        return {};
    }
    EXPECT_EQ(p[KNXMSG_POS_CODE], MC_T_DATA_CONNECTED_REQ);
    EXPECT_EQ(p[KNXMSG_POS_L], 2);
    // The TPCI octet, the answer APCI octet and the single data octet, which holds the level or
    // the key-write result.
    Bytes b(p + KNXMSG_POS_TPCI, p + KNXMSG_POS_TPCI + 3);
    // Frees the answer only: a management restart would also reset the level under test.
    KnxMsg_Free(KnxMgm_GetAlDownBuffer());
    return b;
}

Bytes Authorize(const Bytes& key)
{
    Msg m = Request(0xD1, 0, key);
    KnxAuth_OnAuthorize(m.data());
    return Answer();
}

Bytes KeyWrite(std::uint8_t nLevel, const Bytes& key)
{
    Msg m = Request(0xD3, nLevel, key);
    KnxAuth_OnKeyWrite(m.data());
    return Answer();
}

class KnxAuthTest : public PropFixture {
protected:
    void SetUp() override
    {
        PropFixture::SetUp();
        KnxAuth_SetLevel(nullptr);
    }
};

// The level-0 key the fresh image holds at 0x2340B, as the key-write test reads back.
const Bytes g_level0Key = {'K', 'N', 'X', '0'};

TEST_F(KnxAuthTest, LevelsFromKeys)
{
    EXPECT_EQ(KnxAuth_GetLevel(), 1) << "a fresh image's level-1 key is the default key";
    // A key that matches no stored key is answered with level 3, and the client's level becomes 3.
    EXPECT_EQ(Authorize({1, 2, 3, 4}), (Bytes{0x03, 0xD2, 3}));
    EXPECT_EQ(KnxAuth_GetLevel(), 3);
    EXPECT_EQ(Authorize(g_level0Key), (Bytes{0x03, 0xD2, 0}));
    // 0xFF 0xFF 0xFF 0xFF is the fresh image's level-1 key, so the answer is 1.
    EXPECT_EQ(Authorize({0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0x03, 0xD2, 1}));
    // Successful authorizations leave no trace.
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxAuthTest, KeyWrites)
{
    struct Row {
        const char* sWhat;
        std::uint8_t nLevel;
        Bytes key;
        std::uint8_t nAnswer;
        std::string sTrace;
    };
    // The client stays at level 1 through all rows. The key-write answer octet is the written
    // level on success and 0xFF on refusal.
    const Row rows[] = {
        {"more privileged than the client", 0, {9, 9, 9, 9}, 0xFF, "Error: Access denied\n"},
        {"level 3 has no key", 3, {9, 9, 9, 9}, 0xFF, "Error: Level out of key range\n"},
        {"own level", 1, {1, 1, 1, 1}, 1, ""},
        {"a lower level", 2, {2, 2, 2, 2}, 2, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(KeyWrite(row.nLevel, row.key), (Bytes{0x03, 0xD4, row.nAnswer}));
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
    std::uint8_t pKey[4] = {};
    ASSERT_TRUE(KnxMem_ReadArea(0x2340B, pKey, 4));
    EXPECT_EQ(Bytes(pKey, pKey + 4), g_level0Key) << "level 0 unchanged";
    // After the third and fourth rows, level 1's key is 1 1 1 1 and level 2's key is 2 2 2 2.
    EXPECT_EQ(Authorize({2, 2, 2, 2}), (Bytes{0x03, 0xD2, 2}));
    // The old level-1 key now matches nothing, so it falls to level 3.
    EXPECT_EQ(Authorize({0xFF, 0xFF, 0xFF, 0xFF}), (Bytes{0x03, 0xD2, 3})) << "the default key is gone";
}

TEST_F(KnxAuthTest, WrongLengthIsNotAnswered)
{
    // L of 5 for an authorize and 7 for a key write are both refused without an answer, and the
    // level is not touched.
    Msg m = Request(0xD1, 0, g_level0Key, 5);
    KnxAuth_OnAuthorize(m.data());
    EXPECT_EQ(Answer(), Bytes{});
    EXPECT_EQ(m_trace.Take(), "Error: Invalid length of APDU\nKnxAuth_OnAuthorize() Wrong apdu length\n");
    EXPECT_EQ(KnxAuth_GetLevel(), 1);
    m = Request(0xD3, 0, g_level0Key, 7);
    KnxAuth_OnKeyWrite(m.data());
    EXPECT_EQ(Answer(), Bytes{});
    EXPECT_EQ(m_trace.Take(), "Error: Invalid length of APDU\nKnxAuth_OnKeyWrite() Wrong apdu length\n");
}

}  // namespace
