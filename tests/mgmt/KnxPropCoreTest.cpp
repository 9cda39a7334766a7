/*
 * Checks the property core's descriptor table and element storage on a freshly initialised device
 * image. The checks cover element sizes and maxima, full descriptions, value references, element
 * reads and writes, and the current element count. Each test starts from the same image because
 * SetUp closes RAM and reinitialises memory. SetUp then drains the trace capture, so each
 * comparison of m_trace.Take() sees only the output of that test's own calls. The table-driven
 * tests loop over rows under SCOPED_TRACE, so a failure names the row it came from.
 */
#include "KnxMem.h"
#include "KnxPropCore.h"
#include "KnxRam.h"
#include "mem/MemTestDir.h"
#include "support/TraceCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

class KnxPropCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Closing RAM before KnxMem_Init makes every test initialise from a closed RAM, whatever
        // the previous test left behind.
        KnxRam_Close();
        // If init fails, its trace is streamed into the assertion message so the cause shows in
        // the failure output.
        ASSERT_TRUE(KnxMem_Init()) << m_trace.Take();
        // Discards the output of init, so the empty-trace expectations below only see this test's
        // own calls.
        m_trace.Take();
    }
    void TearDown() override { KnxRam_Close(); }

    // As a member, it is constructed before SetUp and destroyed after TearDown, so it spans the
    // whole test.
    MemTestDir m_dir;
    TraceCapture m_trace;
};

TEST_F(KnxPropCoreTest, DescriptorsOfTheDeviceImage)
{
    struct Row {
        std::uint8_t nObjectIdx;
        std::uint16_t nPropId;
        std::uint8_t nElementSize;
        std::uint16_t nMaxElem;
    };
    // Each row gives the element size in octets and the maximum element count that both getters
    // must report for one object and PID.
    const Row rows[] = {
        {0, 1, 2, 1},        // object type, unsigned int
        {0, 11, 6, 1},       // serial number, generic 06
        {0, 21, 1, 30},      // description
        {0, 252, 10, 7},     // manufacturer block, generic 10
        {0, 254, 255, 1},    // function: no fixed size
        {1, 23, 2, 2000},    // address table
        {4, 27, 8, 8},       // memory control blocks of the application
        {6, 61, 3, 4},       // RF source-address filter table, generic 03
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << int(row.nObjectIdx) << "/" << row.nPropId);
        std::uint8_t nSize = 0;
        std::uint16_t nMax = 0;
        EXPECT_TRUE(KnxPropCore_GetPropertyValueLengthById(row.nObjectIdx, row.nPropId, &nSize));
        EXPECT_EQ(nSize, row.nElementSize);
        EXPECT_TRUE(KnxPropCore_GetPropertyMaxLengthById(row.nObjectIdx, row.nPropId, &nMax));
        EXPECT_EQ(nMax, row.nMaxElem);
    }
    // Checked once after the loop: a getter that succeeds but still writes an error trace fails
    // the test here.
    EXPECT_EQ(m_trace.Take(), "");
}

TEST_F(KnxPropCoreTest, FillCopiesTheDescriptor)
{
    TAG_PROP_REQ sReq{};
    sReq.nObjectIdx = 0;
    sReq.nPropId = 8;  // service control: unsigned int, 1, 3/2, we, 0x08, RW 0x23400
    // Copies the stored descriptor into the request. The expectations below check write enable,
    // data type, maximum count, access octet, flags and the two access-level words.
    ASSERT_TRUE(KnxPropCore_FillPropertyDescription(&sReq));
    EXPECT_TRUE(sReq.bWriteEn);
    EXPECT_EQ(sReq.nDataType, 0x04);
    EXPECT_EQ(sReq.nMaxElem, 1);
    EXPECT_EQ(sReq.nAccess, 0x32);
    EXPECT_EQ(sReq.nFlags, 0x08);
    EXPECT_EQ(sReq.nAccSecOff, 0x03FF);
    EXPECT_EQ(sReq.nAccSecOn, 0x00CC);
    vmmref_t nRef = 0;
    // Element 1 sits exactly at 0x23400, so this property has no count word in front of its data.
    // In ElementValues, element 3 of the address table sits at base + 2 + (3 - 1) * 2 instead.
    EXPECT_TRUE(KnxPropCore_GetPropertyValueRefById(0, 8, 1, &nRef));
    EXPECT_EQ(nRef, 0x23400u);
}

TEST_F(KnxPropCoreTest, MissingPropertiesAndObjects)
{
    struct Row {
        std::uint8_t nObjectIdx;
        std::uint16_t nPropId;
        std::string sTrace;
    };
    // 0x115 is traced as 277 in decimal. Object 9 produces two lines: the out-of-range message,
    // then the not-found message.
    const Row rows[] = {
        {0, 99, "Error: Property id: 99  in object 0  not found\n"},
        {0, 0x115, "Error: Property id: 277  in object 0  not found\n"},
        {9, 1, "Object index APP out of range!\nError: Property id: 1  in object 9  not found\n"},
    };
    for (const Row& row : rows) {
        TAG_PROP_REQ sReq{};
        sReq.nObjectIdx = row.nObjectIdx;
        sReq.nPropId = row.nPropId;
        // A missing property or object makes the fill fail, and PROP_RC_NOT_EXIST is left in the
        // request for the caller to send back.
        EXPECT_FALSE(KnxPropCore_FillPropertyDescription(&sReq));
        EXPECT_EQ(sReq.nReturnCode, PROP_RC_NOT_EXIST);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
        std::uint16_t nMax = 0;
        EXPECT_FALSE(KnxPropCore_GetPropertyMaxLengthById(row.nObjectIdx, row.nPropId, &nMax));
        // Only the failure of the max-length getter is checked; whatever it traces is dropped so
        // the next row's trace comparison starts clean.
        m_trace.Take();
    }
}

TEST_F(KnxPropCoreTest, ElementValues)
{
    std::uint8_t p[2] = {};
    // The value of PID 56 is one two-octet element, read big-endian: 0x00, 55.
    ASSERT_TRUE(KnxPropCore_GetPropertyValueById(0, 56, 1, p));  // maximum APDU length, read-only
    EXPECT_THAT(p, ElementsAre(0x00, 55));
    // Element numbers start at 1 and stop at the maximum count of 1, so both 0 and 2 must fail.
    EXPECT_FALSE(KnxPropCore_GetPropertyValueById(0, 56, 2, p)) << "beyond the maximum";
    EXPECT_FALSE(KnxPropCore_GetPropertyValueById(0, 56, 0, p)) << "element 0 is no value";

    const std::uint8_t pAddr[2] = {0x0A, 0x01};
    // Element 3 of the address table lands at 0x10000 + 2 + (3 - 1) * 2 = 0x10006. The first two
    // octets are the count word.
    ASSERT_TRUE(KnxPropCore_SetPropertyValueById(1, 23, 3, pAddr));
    EXPECT_EQ(KnxMem_GetByte(0x10000 + 2 + 4), 0x0A) << "behind the count, two octets per element";
    EXPECT_EQ(KnxMem_GetByte(0x10000 + 2 + 5), 0x01);
    vmmref_t nRef = 0;
    EXPECT_TRUE(KnxPropCore_GetPropertyValueRefById(1, 23, 3, &nRef));
    EXPECT_EQ(nRef, 0x10006u);

    // PID 54 is not stored as an array, so there is no memory reference to give, and the getter
    // fails with a trace.
    EXPECT_FALSE(KnxPropCore_GetPropertyValueRefById(0, 54, 1, &nRef)) << "served by a handler";
    EXPECT_EQ(m_trace.Take(), "Error: No property array ref\n");
}

TEST_F(KnxPropCoreTest, CurrentElementCount)
{
    struct Row {
        const char* sWhat;
        std::uint8_t nObjectIdx;
        std::uint16_t nPropId;
        std::uint16_t nSet;
        bool bSetOk;
        std::uint16_t nGet;
        std::string sTrace;
    };
    const Row rows[] = {
        {"within the maximum", 1, 23, 5, true, 5, ""},
        {"the maximum", 1, 23, 2000, true, 2000, ""},
        {"above the maximum", 1, 23, 2001, false, 5, "Error: Actual length out of range\n"},
        {"no length field", 0, 56, 1, false, 1, "Error: No length field\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        // Sets the count back to 5 before every row, so a refused set can be seen leaving the
        // previous value untouched.
        KnxPropCore_SetPropertyActualLengthById(1, 23, 5);
        // Row 3 asks for 2001 against a maximum of 2000; the set fails and the read still gives 5.
        // Row 4 targets PID 56, which has no count word, so the set fails but the read succeeds
        // and reports 1.
        EXPECT_EQ(KnxPropCore_SetPropertyActualLengthById(row.nObjectIdx, row.nPropId, row.nSet), row.bSetOk);
        std::uint16_t nLength = 0;
        EXPECT_TRUE(KnxPropCore_GetPropertyActualLengthById(row.nObjectIdx, row.nPropId, &nLength));
        EXPECT_EQ(nLength, row.nGet);
        EXPECT_EQ(m_trace.Take(), row.sTrace);
    }
}

TEST_F(KnxPropCoreTest, StoredCountAboveTheMaximumIsClipped)
{
    // Writes 2500 straight into the count word at the base of the address table, bypassing the
    // setter's range check. The getter then clips it to the maximum of 2000 and traces the excess.
    ASSERT_TRUE(KnxMem_WriteUint16(0x10000, 2500));
    std::uint16_t nLength = 0;
    EXPECT_TRUE(KnxPropCore_GetPropertyActualLengthById(1, 23, &nLength));
    EXPECT_EQ(nLength, 2000);
    EXPECT_EQ(m_trace.Take(), "Error: Prop. act. length exceeds max length\n");
}

}  // namespace
