/*
 * Tests reading, writing and calling interface object properties through RunProp. Going by the
 * rows, the request fields are object index, property ID, start, count, access level and data.
 * RunRows runs a table in order and checks each outcome and the exact trace, so a row's write is
 * seen by the rows after it. The later tests plant objects into the application program by writing
 * its header and object lists into memory. They then check that lookups, the IO list and writes
 * reach those objects.
 */
#include "KnxMem.h"
#include "KnxPropCore.h"
#include "mgmt/PropFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class KnxPropAccessTest : public PropFixture {};

struct Row {
    const char* sWhat;
    PropService eService;
    PropRequest sReq;
    PropOutcome sExpected;
    std::string sTrace;
};

// Takes the trace after every row, so each row is compared with its own trace only.
void RunRows(TraceCapture& trace, const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        EXPECT_EQ(RunProp(row.eService, row.sReq), row.sExpected);
        EXPECT_EQ(trace.Take(), row.sTrace);
    }
}

constexpr auto R = PropService::Read;
constexpr auto W = PropService::Write;
constexpr auto C = PropService::Command;
constexpr auto S = PropService::State;

TEST_F(KnxPropAccessTest, ValueReads)
{
    ASSERT_TRUE(KnxMem_WriteUint16(0x10FA2, 20));  // association table: 20 entries of 4 octets
    // Element 0 answers a count: the maximum when the property has no length field, or the stored
    // 20 for object 2 PID 23. Elements 19 and 20 lie within 20, but start 20 with count 2 reaches
    // 21 and fails. 12 elements of 4 octets fit the 50-octet limit and 13 do not. PID 0x101 shows
    // as 257 in the trace.
    RunRows(m_trace, {
        {"object type", R, {0, 1, 1, 1, 3}, {true, 0, {0x00, 0x00}}, ""},
        {"type of the RF medium object", R, {6, 1, 1, 1, 3}, {true, 0, {0x00, 0x13}}, ""},
        {"maximum APDU length", R, {0, 56, 1, 1, 3}, {true, 0, {0x00, 55}}, ""},
        {"element 0 without a length field is the maximum", R, {0, 252, 0, 1, 3}, {true, 0, {0x00, 0x00}}, ""},
        {"element 0 of the IO list", R, {0, 71, 0, 1, 3}, {true, 0, {0x00, 9}}, ""},
        {"element 0 with a length field is the stored count", R, {2, 23, 0, 1, 3}, {true, 0, {0x00, 20}}, ""},
        {"element 0 answers one count whatever the request's count", R, {1, 23, 0, 1, 0}, {true, 0, {0, 0}}, ""},
        {"elements within the count", R, {2, 23, 19, 2, 3}, {true, 0, Bytes(8, 0)}, ""},
        {"beyond the current count", R, {2, 23, 20, 2, 3}, {false, 0x99, {}}, "Error: Prop. read out of act. range\n"},
        {"count 0", R, {0, 1, 1, 0, 3}, {false, 0xFD, {}}, "Error: Prop. number of elements = 0\n"},
        {"a function is no value", R, {0, 254, 1, 1, 0}, {false, 0xFE, {}},
         "Error: Invalid data type for property value read\n"},
        {"13 x 4 octets do not fit 50", R, {2, 23, 1, 13, 3}, {false, 0xF4, {}}, "Error: Ill. count of bytes to read\n"},
        {"12 x 4 octets do", R, {2, 23, 1, 12, 3}, {true, 0, Bytes(48, 0)}, ""},
        {"unknown PID", R, {0, 99, 1, 1, 3}, {false, 0xFD, {}}, "Error: Property id: 99  in object 0  not found\n"},
        {"unknown object", R, {9, 1, 1, 1, 3}, {false, 0xFD, {}},
         "Object index APP out of range!\nError: Property id: 1  in object 9  not found\n"},
        {"PID above 255", R, {0, 0x101, 1, 1, 3}, {false, 0xFD, {}}, "Error: Property id: 257  in object 0  not found\n"},
        {"level 3 may read access 0x32", R, {0, 8, 1, 1, 3}, {true, 0, {0x00, 0x04}}, ""},
    });
}

TEST_F(KnxPropAccessTest, ValueWrites)
{
    // Only the level 2 write passes. Level 3, a read-only property, a 1-octet value for a 2-octet
    // element, element 2 of a one-element property, count 0 and a function each fail with their
    // own code.
    RunRows(m_trace, {
        {"level 2 writes access 0x32", W, {0, 8, 1, 1, 2, {0x00, 0x05}}, {true, 0, {0x00, 0x05}}, ""},
        {"level 3 may not", W, {0, 8, 1, 1, 3, {0x00, 0x06}}, {false, 0xFC, {}}, "Error: Prop. write access denied\n"},
        {"read-only", W, {0, 56, 1, 1, 0, {0x00, 0x01}}, {false, 0xFB, {}}, "Error: Prop. not write enabled\n"},
        {"wrong data length", W, {0, 8, 1, 1, 0, {0x05}}, {false, 0xFE, {}}, "Error: Ill. count of bytes to r/w\n"},
        {"beyond the maximum", W, {0, 8, 2, 1, 0, {0x00, 0x05}}, {false, 0x99, {}}, "Error: Prop. item out of max range\n"},
        {"count 0", W, {0, 8, 1, 0, 0, {}}, {false, 0xFD, {}}, "Error: Prop. number of elements = 0\n"},
        {"a function is no value", W, {0, 254, 1, 1, 0, {1}}, {false, 0xFE, {}},
         "Error: Invalid data type for property value write\n"},
        {"unknown PID", W, {1, 99, 1, 1, 0, {1}}, {false, 0xFD, {}}, "Error: Property id: 99  in object 1  not found\n"},
    });
    // Object 0 PID 8 is stored at 0x23400, which is read back directly here.
    std::uint16_t nValue = 0;
    ASSERT_TRUE(KnxMem_ReadUint16(0x23400, &nValue));
    EXPECT_EQ(nValue, 0x0005) << "only the allowed write reached memory";
}

// Object 1 PID 23 keeps a 2-octet count at 0x10000 and 2-octet elements after it, element n at
// 0x10000 + 2 + (n - 1) * 2. Starting at count 3, writing elements 5 and 6 raises the count to 6,
// the last element written.
TEST_F(KnxPropAccessTest, ArrayGrowsWithTheLastWrittenElement)
{
    ASSERT_TRUE(KnxMem_WriteUint16(0x10000, 3));
    EXPECT_EQ(RunProp(W, {1, 23, 5, 2, 2, {0x0A, 0x05, 0x0A, 0x06}}), (PropOutcome{true, 0, {0x0A, 0x05, 0x0A, 0x06}}));
    EXPECT_EQ(RunProp(R, {1, 23, 0, 1, 3}), (PropOutcome{true, 0, {0x00, 6}}));
    EXPECT_EQ(KnxMem_GetByte(0x10000 + 2 + 4 * 2), 0x0A);
    EXPECT_EQ(KnxMem_GetByte(0x10000 + 2 + 5 * 2 + 1), 0x06);
    EXPECT_EQ(RunProp(W, {1, 23, 2, 1, 2, {0x0B, 0x01}}), (PropOutcome{true, 0, {0x0B, 0x01}}));
    EXPECT_EQ(RunProp(R, {1, 23, 0, 1, 3}), (PropOutcome{true, 0, {0x00, 6}})) << "a lower element leaves the count";
    EXPECT_EQ(m_trace.Take(), "");
}

// Starting again from count 3: 2 is applied, and 4 is applied with a trace. 2001 (0x07D1) is
// refused with 0xF5 while the answer reports the count 4 still in force. For object 0 PID 8, which
// has no length field, the answer is only the count 1 read back.
TEST_F(KnxPropAccessTest, CountWrites)
{
    ASSERT_TRUE(KnxMem_WriteUint16(0x10000, 3));
    RunRows(m_trace, {
        {"shorter", W, {1, 23, 0, 1, 2, {0x00, 0x02}}, {true, 0, {0x00, 0x02}}, ""},
        {"longer is applied with a trace", W, {1, 23, 0, 1, 2, {0x00, 0x04}}, {true, 0, {0x00, 0x04}},
         "Error: Prop. write length failed #2\n"},
        {"above the maximum answers the old count", W, {1, 23, 0, 1, 2, {0x07, 0xD1}}, {true, 0xF5, {0x00, 0x04}},
         "Error: Prop. write length failed #2\nError: Actual length out of range\n"},
        {"no length field: only the read-back", W, {0, 8, 0, 1, 2, {0x00, 0x09}}, {true, 0, {0x00, 0x01}}, ""},
        {"count of a read-only property", W, {0, 252, 0, 1, 0, {0x00, 0x01}}, {false, 0xFB, {}},
         "Error: Prop. not write enabled\n"},
    });
    // 0x0004 matches what the level 3 read in ValueReads returns, so the element-0 write of 0x0009
    // did not reach the value.
    std::uint16_t nValue = 0;
    ASSERT_TRUE(KnxMem_ReadUint16(0x23400, &nValue));
    EXPECT_EQ(nValue, 0x0004) << "a count write never reaches a value";
}

// A mismatched service kind answers 0xFE, level 3 on a level 2 function 0xFC, and count 0 0xFD. A
// level 2 command to the application function that nothing serves fails with return code 0.
TEST_F(KnxPropAccessTest, FunctionChecks)
{
    RunRows(m_trace, {
        {"not a function", C, {0, 8, 1, 1, 0, {0}}, {false, 0xFE, {}},
         "KnxPropCore_OnPropertyFnctCmd: Prop. not a function\n"},
        {"not a function (state)", S, {0, 8, 1, 1, 0, {0}}, {false, 0xFE, {}},
         "KnxPropCore_OnPropertyFnctRead: Prop. not a function\n"},
        {"no such property answers as no function", C, {0, 99, 1, 1, 0, {0}}, {false, 0xFE, {}},
         "Error: Property id: 99  in object 0  not found\n"},
        {"write level 2 needed", C, {0, 251, 1, 1, 3, {0}}, {false, 0xFC, {}},
         "Error: Prop. func. command access denied\n"},
        {"read level 2 needed", S, {0, 251, 1, 1, 3, {0}}, {false, 0xFC, {}}, "Error: Prop. func. read access denied\n"},
        {"count 0", C, {6, 60, 1, 0, 0, {10}}, {false, 0xFD, {}}, "Error: Prop. number of elements = 0\n"},
        {"application function nobody serves", C, {0, 251, 1, 1, 2, {0}}, {false, 0, {}},
         "No prop function cmd in APP\n"},
    });
}

// Instance numbers count from 1. Instance 0 is refused with a trace, while a missing type or
// instance gives PROP_NO_OBJECT silently. GetPropertyId and GetPropertyIndex map position and ID
// both ways, with 255 meaning not found. Position 25 of object 0 is beyond its list.
TEST_F(KnxPropAccessTest, LookupsByTypeAndPosition)
{
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0013, 1), 6);
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x000B, 1), 7);
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0009, 1), 3);
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0013, 2), PROP_NO_OBJECT) << "one RF medium object only";
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0077, 1), PROP_NO_OBJECT);
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0000, 0), PROP_NO_OBJECT);
    EXPECT_EQ(m_trace.Take(), "Error: Ill. interface object instance\n");

    EXPECT_EQ(KnxPropCore_GetPropertyId(0, 2), 11);
    EXPECT_EQ(KnxPropCore_GetPropertyIndex(0, 11), 2);
    EXPECT_EQ(KnxPropCore_GetPropertyIndex(0, 99), 255);
    EXPECT_EQ(KnxPropCore_GetPropertyId(3, 6), 66) << "the diagnostic function follows the error code";
    EXPECT_EQ(KnxPropCore_GetPropertyId(4, 8), 52);
    EXPECT_EQ(m_trace.Take(), "");
    EXPECT_EQ(KnxPropCore_GetPropertyId(0, 25), 0);
    EXPECT_EQ(m_trace.Take(), "Error: Property index out of range\n");
}

// Planted application objects: a second object of type 0x0013 is found as instance 2.
TEST_F(KnxPropAccessTest, SecondInstanceOfAType)
{
    // REF_LIST sits 0x20 below 0x13F00, inside the application program. Header octet 6 is set to
    // 1, and the references at header offsets 12 and 16 point to one object reference and one
    // type. Giving that entry object 6's record and type 0x0013 makes it index 9, instance 2 of
    // the type.
    constexpr vmmref_t REF_LIST = 0x13F00 - 0x20;  // scratch inside the application program
    ASSERT_TRUE(KnxMem_WriteByte(REF_APP_HEADER + 6, 1));
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_APP_HEADER + 12, REF_LIST));       // object references
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_APP_HEADER + 16, REF_LIST + 4));   // object types
    vmmref_t nRfObject = 0;
    ASSERT_TRUE(KnxPropCore_GetObjectRef(6, &nRfObject));
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_LIST, nRfObject));                 // same record as object 6
    ASSERT_TRUE(KnxMem_WriteUint16(REF_LIST + 4, 0x0013));
    EXPECT_EQ(KnxPropCore_GetObjectIndex(0x0013, 2), 9);
    // The IO list grows from 9 to 10 entries, and elements 9 and 10 end with the planted type
    // 0x0013.
    EXPECT_EQ(RunProp(R, {0, 71, 0, 1, 3}), (PropOutcome{true, 0, {0x00, 10}})) << "IO list counts it";
    EXPECT_EQ(RunProp(R, {0, 71, 9, 2, 3}), (PropOutcome{true, 0, {0x00, 0x08, 0x00, 0x13}}));
}

}  // namespace

namespace {

// An application object from a download whose control property keeps its value in memory:
// a write of 15 elements with one octet of input must not read past the input.
TEST_F(KnxPropAccessTest, ControlPropertyInMemoryNeedsItsInput)
{
    // The record sits 8 octets after the list, inside the application program below 0x13F00. The
    // header and references are planted as in SecondInstanceOfAType.
    constexpr vmmref_t REF_LIST = 0x13F00 - 0x40;
    constexpr vmmref_t REF_RECORD = REF_LIST + 8;
    const std::uint8_t pRecord[1 + 18] = {1, 0x05, 0x80, 0x00, 0x0F, 0x32, 0x00, 0x01, 0x3F, 0x00, 0x08};
    ASSERT_TRUE(KnxMem_WriteByte(REF_APP_HEADER + 6, 1));
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_APP_HEADER + 12, REF_LIST));
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_APP_HEADER + 16, REF_LIST + 4));
    ASSERT_TRUE(KnxMem_WriteVmmRef(REF_LIST, REF_RECORD));
    ASSERT_TRUE(KnxMem_WriteArea(REF_RECORD, pRecord, sizeof pRecord));
    // 15 elements with 1 octet of input are refused with 0xFE. 2 elements with 2 octets pass, and
    // the second octet lands at 0x13F01.
    EXPECT_EQ(RunProp(W, {9, 5, 1, 15, 0, {0x01}}), (PropOutcome{false, 0xFE, {}}));
    EXPECT_EQ(m_trace.Take(), "Error: Ill. count of bytes to r/w\n");
    EXPECT_EQ(RunProp(W, {9, 5, 1, 2, 0, {0x01, 0x02}}), (PropOutcome{true, 0, {0x01, 0x02}}));
    EXPECT_EQ(KnxMem_GetByte(0x13F00 + 1), 0x02);
}

}  // namespace
