// The flat interface without an interface: handles, keys, error codes and texts, telegram
// decoding and log targets.
#include "brisk/tessel_brisk.h"

#include "SimFixture.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using tessel_test::TempDir;

namespace {

// The buffer is prefilled with 0x7F and cut at the first zero, so a call that writes no terminator
// shows up as a mismatch rather than passing by chance; for example, size 8 with code 7 gives
// "tesselA".
std::string message(error_t code, uint32_t size = 256)
{
    std::string buf(size, '\x7F');
    tessel_get_error_message(code, buf.data(), size);
    return std::string(buf.c_str());
}

// Holds the last code the error callback received and how many times it ran; tests reset it before
// each call they check.
struct ErrorSeen {
    error_t code = 0;
    int calls = 0;
};

// Registered through `tessel_register_error_callback`, whose user pointer comes back here as the
// ErrorSeen to update.
void onError(error_t code, void* user)
{
    auto* e = static_cast<ErrorSeen*>(user);
    e->code = code;
    ++e->calls;
}

// Far above any handle the counter hands out during a test run, so every call sees it as unknown.
constexpr int32_t kNeverCreated = 0x7FFF0000;

}  // namespace

TEST(FlatInterface, HandlesAndCallbackKeysShareOneCounter)
{
    // Handles and callback keys come from one counter: the key after handle a is a+1, so the next
    // handle is a+2.
    int32_t a = tessel_ap_create();
    ASSERT_GE(a, 1);
    uint32_t key = 0;
    ASSERT_EQ(tessel_ap_register_telegram_callback(a, [](const uint8_t*, uint32_t, void*) {}, nullptr, &key), 0);
    EXPECT_EQ(key, static_cast<uint32_t>(a) + 1);
    int32_t b = tessel_ap_create();
    EXPECT_EQ(b, a + 2);
    // Release reports 1 for a live handle and 0 once it is gone, as the last line of this test
    // shows for a second release of a.
    EXPECT_EQ(tessel_ap_release(b), 1);
    int32_t c = tessel_ap_create();
    EXPECT_EQ(c, b + 1) << "a released handle is not reused";
    EXPECT_EQ(tessel_ap_remove_telegram_callback(a, key), 0);
    // Removing a key that was never issued still succeeds with 0, so remove can be called without
    // checking first.
    EXPECT_EQ(tessel_ap_remove_telegram_callback(a, 12345), 0) << "an unknown key is no error";
    EXPECT_EQ(tessel_ap_release(a), 1);
    EXPECT_EQ(tessel_ap_release(c), 1);
    EXPECT_EQ(tessel_ap_release(a), 0);
}

// Each handle-taking call fails with 7 on an unknown handle, while release and is_open answer 0
// instead of an error code.
TEST(FlatInterface, UnknownHandleFailsWithSeven)
{
    uint8_t sn[6];
    uint16_t ia = 0;
    EXPECT_EQ(tessel_ap_open_usb(kNeverCreated, 0), 7);
    EXPECT_EQ(tessel_ap_close(kNeverCreated), 7);
    EXPECT_EQ(tessel_ap_set_layer(kNeverCreated, 1), 7);
    EXPECT_EQ(tessel_ap_get_serial_no(kNeverCreated, sn), 7);
    EXPECT_EQ(tessel_ap_get_ind_addr(kNeverCreated, &ia), 7);
    EXPECT_EQ(tessel_set_event_callback(kNeverCreated, nullptr, nullptr), 7);
    EXPECT_EQ(message(7), "tesselAccess exception");
    EXPECT_EQ(tessel_ap_release(kNeverCreated), 0);
    EXPECT_EQ(tessel_ap_is_open(kNeverCreated), 0);
}

TEST(FlatInterface, OperationsOnAClosedPort)
{
    int32_t h = tessel_ap_create();
    ASSERT_GE(h, 1);
    // A well-formed L_Data.req group write, so the 0x1002 failure below comes from the port state
    // and not from parsing.
    const uint8_t frame[] = {0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x81};
    EXPECT_EQ(tessel_ap_send(h, frame, sizeof(frame)), 0x1002);
    EXPECT_EQ(message(0x1002), "The port is not open: Access Port is not open");
    EXPECT_EQ(tessel_ap_set_layer(h, 1), 0x1002);
    // Closing a port that is not open succeeds, and a second close does too.
    EXPECT_EQ(tessel_ap_close(h), 0);
    EXPECT_EQ(tessel_ap_close(h), 0);
    EXPECT_EQ(tessel_ap_is_open(h), 0);
    EXPECT_EQ(tessel_ap_release(h), 1);
}

// Each call for a transport or feature left out of the build fails with its own code and text:
// 0x1003 for port types, 9 for data security. The two sequence-number setters return 0 and fire no
// error callback.
TEST(FlatInterface, NotInThisBuild)
{
    const std::string tunnelling = "The port type is not supported: Error: IP Tunneling is not enabled in this build";
    const std::string routing = "The port type is not supported: Error: IP Routing is not enabled in this build";
    const std::string destFilter =
        "The port type is not supported: Error: FT1.2 SerialPort and Routing Port is not enabled in this build";
    const std::string dataSec = "tesselAccess exception: Error: KNXnet/IP and KNX data security are not enabled in this build";
    // Outputs that a failing call must leave as they are.
    uint32_t count = 77;
    bool_t flag = 77;
    uint8_t byte = 77;
    uint16_t addr = 77;
    uint16_t addrs[2] = {77, 77};
    const uint8_t key[16] = {};
    // `call` takes the handle; the enum and device-info entries ignore it because those functions
    // take no handle.
    struct Case {
        const char* name;
        std::function<error_t(int32_t)> call;
        error_t code;
        std::string text;
    };
    const Case cases[] = {
        {"enum_ip_tunn", [&](int32_t) { return tessel_ap_enum_ip_tunn(nullptr, &count); }, 0x1003, tunnelling},
        {"read_ip_tunn_device_info", [](int32_t) { return tessel_ap_read_ip_tunn_device_info("127.0.0.1", 3671, nullptr); },
         0x1003, tunnelling},
        {"open_ip", [](int32_t x) { return tessel_ap_open_ip(x, "127.0.0.1"); }, 0x1003, tunnelling},
        {"open_ip_ex", [](int32_t x) { return tessel_ap_open_ip_ex(x, "127.0.0.1", 3671, "127.0.0.1"); }, 0x1003, tunnelling},
        {"open_ip_tunn", [](int32_t x) { return tessel_ap_open_ip_tunn(x, "127.0.0.1"); }, 0x1003, tunnelling},
        {"open_ip_nat", [](int32_t x) { return tessel_ap_open_ip_nat(x, "127.0.0.1", 3671); }, 0x1003, tunnelling},
        {"open_ip_tunn_nat", [](int32_t x) { return tessel_ap_open_ip_tunn_nat(x, "127.0.0.1", 3671); }, 0x1003, tunnelling},
        {"is_ip_tunn_secure", [&](int32_t x) { return tessel_ap_is_ip_tunn_secure(x, &flag); }, 0x1003, tunnelling},
        {"set_ip_tunn_auth_code", [&](int32_t x) { return tessel_ap_set_ip_tunn_auth_code(x, key, sizeof(key)); }, 0x1003,
         tunnelling},
        {"set_ip_tunn_credentials", [&](int32_t x) { return tessel_ap_set_ip_tunn_credentials(x, 2, key, sizeof(key)); },
         0x1003, tunnelling},
        {"set_ip_tunn_requested_ia", [](int32_t x) { return tessel_ap_set_ip_tunn_requested_ia(x, 0x11FE); }, 0x1003,
         tunnelling},
        {"set_ip_tunn_user_id", [](int32_t x) { return tessel_ap_set_ip_tunn_user_id(x, 2); }, 0x1003, tunnelling},
        {"get_ip_tunn_user_id", [&](int32_t x) { return tessel_ap_get_ip_tunn_user_id(x, &byte); }, 0x1003, tunnelling},
        {"get_tunnel_ind_addr", [&](int32_t x) { return tessel_ap_get_tunnel_ind_addr(x, &addr); }, 0x1003, tunnelling},
        {"set_tunnel_ind_addr", [](int32_t x) { return tessel_ap_set_tunnel_ind_addr(x, 0x11FE); }, 0x1003, tunnelling},
        {"get_additional_ind_addr", [&](int32_t x) { return tessel_ap_get_additional_ind_addr(x, addrs, &count); }, 0x1003,
         tunnelling},
        {"set_additional_ind_addr", [&](int32_t x) { return tessel_ap_set_additional_ind_addr(x, addrs, 2); }, 0x1003,
         tunnelling},
        {"enum_ip_rout", [&](int32_t) { return tessel_ap_enum_ip_rout(nullptr, &count); }, 0x1003, routing},
        {"open_ip_rout", [](int32_t x) { return tessel_ap_open_ip_rout(x, "127.0.0.1"); }, 0x1003, routing},
        {"set_ip_rout_backbone_key", [&](int32_t x) { return tessel_ap_set_ip_rout_backbone_key(x, key, sizeof(key)); },
         0x1003, routing},
        {"is_ip_rout_secure", [&](int32_t x) { return tessel_ap_is_ip_rout_secure(x, &flag); }, 0x1003, routing},
        {"open_serial_ft12", [](int32_t x) { return tessel_ap_open_serial_ft12(x, "/dev/ttyS0"); }, 0x1003,
         "The port type is not supported: Error: FT1.2 Serial is not enabled in this build"},
        {"open_tiny_serial", [](int32_t x) { return tessel_ap_open_tiny_serial(x, "/dev/ttyS0"); }, 0x1003,
         "The port type is not supported: Error: TinySerial is not enabled in this build"},
        {"get_filter_dest_addr", [&](int32_t x) { return tessel_ap_get_filter_dest_addr(x, &flag); }, 0x1003, destFilter},
        {"set_filter_dest_addr", [](int32_t x) { return tessel_ap_set_filter_dest_addr(x, 1); }, 0x1003, destFilter},
        {"set_keyring", [](int32_t x) { return tessel_ap_set_keyring(x, "/nonexistent.knxkeys", "secret"); }, 9, dataSec},
        {"set_data_sec", [](int32_t x) { return tessel_ap_set_data_sec(x, 1); }, 9, dataSec},
        {"get_data_sec", [&](int32_t x) { return tessel_ap_get_data_sec(x, &flag); }, 9, dataSec},
        {"set_data_sec_own_seq_num", [](int32_t x) { return tessel_ap_set_data_sec_own_seq_num(x, 5); }, 0, ""},
        {"set_data_sec_device_seq_num", [](int32_t x) { return tessel_ap_set_data_sec_device_seq_num(x, 0x1105, 5); }, 0,
         ""},
    };
    // The handle is never opened; these calls must fail for the missing feature, not for a closed
    // port.
    int32_t h = tessel_ap_create();
    ErrorSeen seen;
    // Each failing call must report to the registered callback exactly once, with the same code it
    // returns.
    tessel_register_error_callback(onError, &seen);
    for (const auto& c : cases) {
        seen = {};  // the callback shows that this very call recorded its failure
        EXPECT_EQ(c.call(h), c.code) << c.name;
        // Cases expected to succeed must leave the callback untouched.
        if (c.code != 0) {
            EXPECT_EQ(message(c.code), c.text) << c.name;
            EXPECT_EQ(seen.code, c.code) << c.name;
            EXPECT_EQ(seen.calls, 1) << c.name;
        } else {
            EXPECT_EQ(seen.calls, 0) << c.name;
        }
    }
    // `seen` lives on this stack frame, so the callback is removed before the test returns and
    // later failures cannot write into it.
    tessel_register_error_callback(nullptr, nullptr);
    // The 77 sentinels show that no failing call wrote through its output pointers.
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(flag, 77);
    EXPECT_EQ(byte, 77);
    EXPECT_EQ(addr, 77);
    EXPECT_EQ(addrs[0], 77);
    tessel_ap_release(h);
}

// The message text is cut to the caller's buffer size, keeping room for the terminating zero.
TEST(FlatInterface, ErrorMessageIsCutToTheBuffer)
{
    tessel_ap_close(kNeverCreated);
    EXPECT_EQ(message(7, 8), "tesselA");  // the first 7 characters and the zero
}

// A registered callback sees each failure; once it is replaced with null, failures still return 7
// but `calls` stays at 1.
TEST(FlatInterface, SendChecksAndTheErrorCallback)
{
    ErrorSeen seen;
    tessel_register_error_callback(onError, &seen);
    int32_t h = tessel_ap_create();
    EXPECT_EQ(tessel_ap_close(kNeverCreated), 7);
    EXPECT_EQ(seen.code, 7);
    EXPECT_EQ(seen.calls, 1);
    tessel_register_error_callback(nullptr, nullptr);
    EXPECT_EQ(tessel_ap_close(kNeverCreated), 7);
    EXPECT_EQ(seen.calls, 1);
    tessel_ap_release(h);
}

// An unknown code leaves an empty string, and a one-byte buffer gets only the zero over its 'x'.
TEST(FlatInterface, UnknownCodeLeavesTheBufferEmpty)
{
    EXPECT_EQ(message(0x5555), "");
    char tiny[1] = {'x'};
    tessel_get_error_message(7, tiny, 1);
    EXPECT_EQ(tiny[0], 0);
}

TEST(FlatInterface, TelegramDecoding)
{
    // L_Data.ind group write from 0x1105 to 0x0A01; each decoder reads one field from the same raw
    // bytes.
    const uint8_t frame[] = {0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81};
    uint16_t src = 0, dst = 0;
    bool_t group = 0;
    uint8_t mc = 0;
    EXPECT_EQ(tessel_ap_get_src(frame, sizeof(frame), &src), 0);
    EXPECT_EQ(tessel_ap_get_dest(frame, sizeof(frame), &dst), 0);
    EXPECT_EQ(tessel_ap_is_group(frame, sizeof(frame), &group), 0);
    EXPECT_EQ(tessel_ap_get_message_code(frame, sizeof(frame), &mc), 0);
    EXPECT_EQ(src, 0x1105);
    EXPECT_EQ(dst, 0x0A01);
    EXPECT_EQ(group, 1);
    EXPECT_EQ(mc, 0x29);
    // Five bytes stop inside the address fields, so decoding fails with 0x1016; a null frame of
    // length 0 fails the same way.
    EXPECT_EQ(tessel_ap_get_src(frame, 5, &src), 0x1016);
    EXPECT_EQ(message(0x1016), "Invalid Telegram: Unable to parse the KNX telegram");
    EXPECT_EQ(tessel_ap_get_dest(nullptr, 0, &dst), 0x1016);
}

namespace frames {
using Bytes = std::vector<uint8_t>;
// L_Data.ind 1.1.5 -> 1/2/1, group value write of the compressed value 1.
const Bytes kWriteShort{0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81};
// The same with the two-byte value 0C 1A after the APCI.
const Bytes kWriteLong{0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x03, 0x00, 0x80, 0x0C, 0x1A};
// Group value read: the APCI octet 0x00 carries neither a write nor a response code, and no value.
const Bytes kRead{0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x00};
// L_Data.con of a group value response with the compressed value 0x3F.
const Bytes kResponseShort{0x2E, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x7F};
// L_Data.req of a group value response with one value byte after the APCI (not compressed).
const Bytes kResponseLong{0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x40, 0xFF};
// Group value write APCI sent to an individual address: not a group telegram.
const Bytes kWriteToIndividual{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x01, 0x00, 0x81};
// Connection-oriented A_Memory_Read of 2 bytes at 0x0010 (count in the APCI octet).
const Bytes kMemoryRead{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x03, 0x42, 0x02, 0x00, 0x10};
// A_PropertyValue_Read (APCI 0x3D5) and A_FunctionPropertyCommand (0x2C7): all ten bits count.
const Bytes kPropValueRead{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x05, 0x43, 0xD5, 0x00, 0x0B, 0x10, 0x01};
const Bytes kFuncPropCommand{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x03, 0x46, 0xC7, 0x03, 0x3C};
// A_DeviceDescriptor_Read of descriptor type 2 (the type in the APCI octet).
const Bytes kDescriptorRead{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x01, 0x43, 0x02};
// A_SystemNetworkParameter_Response (APCI 0x1C9) as a system broadcast.
const Bytes kSystemNetworkParameter{0x29, 0x00, 0xA0, 0xE0, 0x11, 0x05, 0x00, 0x00, 0x03, 0x01, 0xC9, 0x00, 0x00};
// A data-secure group telegram (APCI 0x3F1).
const Bytes kSecure{0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x02, 0x03, 0xF1, 0x10};
// T_Connect: a transport control telegram without an APCI.
const Bytes kConnect{0x29, 0x00, 0xB0, 0x60, 0x11, 0x05, 0x11, 0x06, 0x00, 0x80};
// A group write received over RF: RF-Info 0x04, serial number 00FA12345601, LFN 5.
const Bytes kRfWrite{0x29, 0x0A, 0x02, 0x08, 0x04, 0x00, 0xFA, 0x12, 0x34, 0x56, 0x01, 0x05,
                     0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81};
// An additional-information block of another type before the RF block.
const Bytes kRfWriteSecondBlock{0x29, 0x0E, 0x03, 0x02, 0xAA, 0xBB, 0x02, 0x08, 0x00, 0x00, 0xFA, 0x00, 0x00, 0x00,
                                0x02, 0xFF, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81};
// An M_PropRead.con whose bytes happen to fit the L_Data layout of a group write.
const Bytes kPropReadCon{0xFB, 0x00, 0x00, 0x80, 0x0B, 0x10, 0x01, 0x00, 0x01, 0x00, 0x81};
// Stops after the control fields, before the addresses.
const Bytes kTooShort{0x29, 0x00, 0xBC, 0xD0};
// The length field says one byte follows the TPCI, but two do.
const Bytes kLengthMismatch{0x29, 0x00, 0xBC, 0xD0, 0x11, 0x05, 0x0A, 0x01, 0x01, 0x00, 0x81, 0x00};
}  // namespace frames

// The texts that `message` returns after a 0x1016 failure; which one appears tells a parse failure
// apart from a parsed frame that is not group value data.
constexpr const char* kUnparsable = "Invalid Telegram: Unable to parse the KNX telegram";
constexpr const char* kNotGroupData = "Invalid Telegram: Not a Group Value Data Telegram";

// All three classifiers run on every frame: they either all succeed with their own flag or all
// fail with 0x1016. Non-group services, secure frames and T_Connect answer 0 for each rather than
// failing. M_PropRead.con is rejected by its message code 0xFB even though its bytes fit.
TEST(FlatInterface, GroupServiceClassification)
{
    using namespace frames;
    struct Case {
        const char* name;
        const Bytes& frame;
        error_t code;  // 0, or the failure of all three
        bool_t write, read, response;
    };
    const Case cases[] = {
        {"write, compressed", kWriteShort, 0, 1, 0, 0},
        {"write, long", kWriteLong, 0, 1, 0, 0},
        {"read", kRead, 0, 0, 1, 0},
        {"response, compressed (con)", kResponseShort, 0, 0, 0, 1},
        {"response, long (req)", kResponseLong, 0, 0, 0, 1},
        {"write APCI to an individual address", kWriteToIndividual, 0, 0, 0, 0},
        {"memory read", kMemoryRead, 0, 0, 0, 0},
        {"data secure", kSecure, 0, 0, 0, 0},
        {"T_Connect", kConnect, 0, 0, 0, 0},
        {"RF group write", kRfWrite, 0, 1, 0, 0},
        {"M_PropRead.con", kPropReadCon, 0x1016, 0, 0, 0},
        {"too short", kTooShort, 0x1016, 0, 0, 0},
        {"length mismatch", kLengthMismatch, 0x1016, 0, 0, 0},
    };
    using Fn = error_t (*)(const uint8_t*, uint32_t, bool_t*);
    // Pairs each classifier with the Case member holding its expected flag, so one loop checks all
    // three through `c.*fns[i].second`.
    const std::pair<Fn, bool_t Case::*> fns[] = {
        {tessel_ap_is_group_write, &Case::write},
        {tessel_ap_is_group_read, &Case::read},
        {tessel_ap_is_group_response, &Case::response},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < std::size(fns); ++i) {
            // The 77 sentinel shows whether a successful call wrote its flag; on failure it is not
            // checked.
            bool_t result = 77;
            EXPECT_EQ(fns[i].first(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &result), c.code) << c.name << " #" << i;
            if (c.code == 0) {
                EXPECT_EQ(result, c.*fns[i].second) << c.name << " #" << i;
            } else {
                EXPECT_EQ(message(c.code), kUnparsable) << c.name << " #" << i;
            }
        }
    }
    bool_t result = 0;
    // A null frame fails with 0x1016 even when the stated length is plausible.
    EXPECT_EQ(tessel_ap_is_group_write(nullptr, 11, &result), 0x1016);
}

// Compressed means the value sits in the low six bits of the APCI octet, as with length 1. A value
// after the APCI, even a single byte, is not compressed. Frames that parse but carry no group
// value give the not-group-data text; M_PropRead.con gives the parse-failure text.
TEST(FlatInterface, CompressedGroupData)
{
    using namespace frames;
    struct Case {
        const char* name;
        const Bytes& frame;
        error_t code;
        bool_t compressed;
        const char* text;
    };
    const Case cases[] = {
        {"write, compressed", kWriteShort, 0, 1, nullptr},
        {"write, long", kWriteLong, 0, 0, nullptr},
        {"response, compressed", kResponseShort, 0, 1, nullptr},
        {"response, one byte after the APCI", kResponseLong, 0, 0, nullptr},
        {"read carries no value", kRead, 0x1016, 0, kNotGroupData},
        {"write APCI to an individual address", kWriteToIndividual, 0x1016, 0, kNotGroupData},
        {"memory read", kMemoryRead, 0x1016, 0, kNotGroupData},
        {"T_Connect", kConnect, 0x1016, 0, kNotGroupData},
        {"M_PropRead.con", kPropReadCon, 0x1016, 0, kUnparsable},
    };
    for (const auto& c : cases) {
        bool_t result = 77;
        EXPECT_EQ(tessel_ap_is_compressed_group_data(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &result), c.code)
            << c.name;
        if (c.code == 0) {
            EXPECT_EQ(result, c.compressed) << c.name;
        } else {
            EXPECT_EQ(message(c.code), c.text) << c.name;
        }
    }
}

// `length` carries the buffer capacity in and the value length out. A compressed value is the APCI
// octet's low six bits (0x81 gives 0x01, 0x7F gives 0x3F). A long value is the bytes after the
// APCI. Capacity 2 for a two-byte value is enough, while 1 fails with code 6.
TEST(FlatInterface, GroupData)
{
    using namespace frames;
    struct Case {
        const char* name;
        const Bytes& frame;
        uint32_t capacity;
        error_t code;
        Bytes value;
        const char* text;
    };
    const Case cases[] = {
        {"compressed write", kWriteShort, 14, 0, {0x01}, nullptr},
        {"long write", kWriteLong, 14, 0, {0x0C, 0x1A}, nullptr},
        {"long write, exact capacity", kWriteLong, 2, 0, {0x0C, 0x1A}, nullptr},
        {"compressed response", kResponseShort, 1, 0, {0x3F}, nullptr},
        {"long response", kResponseLong, 14, 0, {0xFF}, nullptr},
        {"RF write", kRfWrite, 14, 0, {0x01}, nullptr},
        {"buffer too small", kWriteLong, 1, 6, {}, "tesselAccess exception: The specified buffer is too small to hold the data"},
        {"read", kRead, 14, 0x1016, {}, kNotGroupData},
        {"individual address", kWriteToIndividual, 14, 0x1016, {}, kNotGroupData},
        {"data secure", kSecure, 14, 0x1016, {}, kNotGroupData},
        {"unparsable", kLengthMismatch, 14, 0x1016, {}, kUnparsable},
    };
    for (const auto& c : cases) {
        // The 0xEE fill shows that nothing is written past the value on success and nothing at all
        // on failure.
        Bytes out(16, 0xEE);
        uint32_t length = c.capacity;
        EXPECT_EQ(tessel_ap_get_group_data(c.frame.data(), static_cast<uint32_t>(c.frame.size()), out.data(), &length), c.code)
            << c.name;
        if (c.code == 0) {
            EXPECT_EQ(Bytes(out.begin(), out.begin() + length), c.value) << c.name;
            EXPECT_EQ(out[length], 0xEE) << c.name << ": nothing written past the value";
        } else {
            EXPECT_EQ(message(c.code), c.text) << c.name;
            EXPECT_EQ(out[0], 0xEE) << c.name;
        }
    }
}

// The APCI is the TPCI octet's low two bits followed by the next octet, with data bits cleared for
// services that carry data there. For example, 0x43 0xD5 gives 0x3D5 in full, but 0x42 0x02 gives
// 0x200 once the count is dropped, and 0x00 0x81 gives 0x080. A frame without an APCI octet, such
// as T_Connect with length 0, fails with 0x1016.
TEST(FlatInterface, Apci)
{
    using namespace frames;
    struct Case {
        const char* name;
        const Bytes& frame;
        error_t code;
        uint16_t apci;
    };
    const Case cases[] = {
        {"compressed write: the value bits are not part of it", kWriteShort, 0, 0x080},
        {"long write", kWriteLong, 0, 0x080},
        {"read", kRead, 0, 0x000},
        {"compressed response", kResponseShort, 0, 0x040},
        {"long response", kResponseLong, 0, 0x040},
        {"memory read: the count is not part of it", kMemoryRead, 0, 0x200},
        {"device descriptor read: the type is not part of it", kDescriptorRead, 0, 0x300},
        {"system network parameter response", kSystemNetworkParameter, 0, 0x1C9},
        {"property value read", kPropValueRead, 0, 0x3D5},
        {"function property command", kFuncPropCommand, 0, 0x2C7},
        {"data secure", kSecure, 0, 0x3F1},
        {"T_Connect has none", kConnect, 0x1016, 0},
        {"M_PropRead.con", kPropReadCon, 0x1016, 0},
        {"too short", kTooShort, 0x1016, 0},
    };
    for (const auto& c : cases) {
        // 0xFFFF is no expected value, so a successful call that left it unset would fail the
        // comparison.
        uint16_t apci = 0xFFFF;
        EXPECT_EQ(tessel_ap_get_apci(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &apci), c.code) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(apci, c.apci) << c.name;
        } else {
            EXPECT_EQ(message(c.code), kUnparsable) << c.name;
        }
    }
}

// The serial number is taken from the type 0x02 additional-info block wherever it sits. In
// kRfWriteSecondBlock, a two-byte type 0x03 block comes first and is skipped. A frame that parses
// but has no RF block gets its own text.
TEST(FlatInterface, SerialNumberFromTheRfBlock)
{
    using namespace frames;
    struct Case {
        const char* name;
        const Bytes& frame;
        error_t code;
        std::array<uint8_t, 6> serial;
        const char* text;
    };
    const Case cases[] = {
        {"RF group write", kRfWrite, 0, {0x00, 0xFA, 0x12, 0x34, 0x56, 0x01}, nullptr},
        {"RF block after another block", kRfWriteSecondBlock, 0, {0x00, 0xFA, 0x00, 0x00, 0x00, 0x02}, nullptr},
        {"no additional information", kWriteShort, 0x1016, {}, "Invalid Telegram: No RF medium information in the KNX telegram"},
        {"unparsable", kTooShort, 0x1016, {}, kUnparsable},
    };
    for (const auto& c : cases) {
        // Seven bytes, so the last 0xEE shows that exactly six were written.
        std::array<uint8_t, 7> out;
        out.fill(0xEE);
        EXPECT_EQ(tessel_ap_get_serial_number(c.frame.data(), static_cast<uint32_t>(c.frame.size()), out.data()), c.code)
            << c.name;
        if (c.code == 0) {
            EXPECT_TRUE(std::equal(c.serial.begin(), c.serial.end(), out.begin())) << c.name;
            EXPECT_EQ(out[6], 0xEE) << c.name;
        } else {
            EXPECT_EQ(message(c.code), c.text) << c.name;
        }
    }
}

// The group flag follows the destination type; the secure flag is set only for the 0x3F1 frame,
// which is also a group telegram.
TEST(FlatInterface, DataSecureAndGroupFlags)
{
    using namespace frames;
    struct Case {
        const Bytes& frame;
        bool_t group, secure;
    };
    const Case cases[] = {{kWriteShort, 1, 0}, {kSecure, 1, 1}, {kMemoryRead, 0, 0}, {kConnect, 0, 0}};
    for (const auto& c : cases) {
        bool_t group = 77, secure = 77;
        EXPECT_EQ(tessel_ap_is_group(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &group), 0);
        EXPECT_EQ(tessel_ap_is_data_sec(c.frame.data(), static_cast<uint32_t>(c.frame.size()), &secure), 0);
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(secure, c.secure);
    }
}

TEST(FlatInterface, PacketTraceNeedsAKnownHandle)
{
    EXPECT_EQ(tessel_ap_packet_trace_connect(kNeverCreated), 7);
    EXPECT_EQ(tessel_ap_packet_trace_disconnect(kNeverCreated), 7);
    EXPECT_EQ(tessel_ap_set_packet_trace_callback(kNeverCreated, nullptr, nullptr), 7);
    int32_t h = tessel_ap_create();
    // Tracing can be connected on a created handle before any port is opened; only unknown handles
    // fail with 7.
    EXPECT_EQ(tessel_ap_packet_trace_connect(h), 0) << "works before the port is open";
    EXPECT_EQ(tessel_ap_packet_trace_disconnect(h), 0);
    tessel_ap_release(h);
}

// The logger calls return nothing, so this checks only that null texts, a null dump and null
// callbacks are accepted without crashing.
TEST(FlatInterface, LoggerFunctionsNeverFail)
{
    tessel_logger_set_level(3);
    tessel_logger_console();
    tessel_logger(6, "not shown at level 3");
    tessel_logger(3, nullptr);
    tessel_logger_ex(6, "%s %d", "value", 5);
    tessel_logger_ex(3, nullptr);
    tessel_logger_file_ex(nullptr);
    tessel_logger_dump(3, nullptr, nullptr, 5);
    tessel_logger_set_callback(nullptr);
    SUCCEED();
}

// Log targets; the loggers' channel and the level of "tessel.brisk" are put back afterwards.
class LoggerTargets : public ::testing::Test {
protected:
    // A plain function pointer carries no user data, so lines go to a function-local static vector
    // that SetUp clears.
    static void onLine(uint8_t level, const char* line) { lines().emplace_back(level, line); }
    static std::vector<std::pair<uint8_t, std::string>>& lines()
    {
        static std::vector<std::pair<uint8_t, std::string>> l;
        return l;
    }
    // The saved channel and level are put back in TearDown, and the trace level lets every test
    // level through to the targets.
    void SetUp() override
    {
        saved_ = Poco::Logger::root().getChannel();
        savedLevel_ = brisk().getLevel();
        brisk().setLevel(Poco::Message::PRIO_TRACE);
        lines().clear();
    }
    // The saved channel is put back on every named logger, not just the root, because a new target
    // also reaches loggers that already exist, as ReachesLoggersThatExistedBefore shows.
    void TearDown() override
    {
        tessel_logger_set_callback(nullptr);
        Poco::Logger::root().setChannel(saved_);
        std::vector<std::string> names;
        Poco::Logger::names(names);
        for (const auto& n : names) Poco::Logger::get(n).setChannel(saved_);
        brisk().setLevel(savedLevel_);
    }
    // The logger that the `tessel_logger` functions write to, as the "[tessel.brisk]" in every
    // checked line shows.
    static Poco::Logger& brisk() { return Poco::Logger::get("tessel.brisk"); }
    static std::string readFile(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    Poco::Channel::Ptr saved_;
    int savedLevel_ = 0;
};

TEST_F(LoggerTargets, CallbackGetsLevelAndFormattedLine)
{
    tessel_logger_set_callback(onLine);
    tessel_logger(4, "a warning");
    tessel_logger_ex(7, "value %d", 42);
    // Level 4 comes out as 'W' and level 7 as 'D' in the formatted line, next to the source name
    // and the text.
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0].first, 4);
    EXPECT_EQ(lines()[1].first, 7);
    // "%Y-%m-%d %H:%M:%S.%i %q [%s] %t"
    const std::regex line(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} W \[tessel\.brisk\] a warning)");
    EXPECT_TRUE(std::regex_match(lines()[0].second, line)) << lines()[0].second;
    EXPECT_NE(lines()[1].second.find(" D [tessel.brisk] value 42"), std::string::npos) << lines()[1].second;

    tessel_logger_set_callback(nullptr);
    tessel_logger(3, "after removal");
    EXPECT_EQ(lines().size(), 2u) << "a removed callback is not called";
}

TEST_F(LoggerTargets, ReachesLoggersThatExistedBefore)
{
    // Created and given its level before the callback is set, so this checks that setting a target
    // reaches loggers that already exist.
    auto& early = Poco::Logger::get("tessel.test.early");
    early.setLevel(Poco::Message::PRIO_TRACE);
    tessel_logger_set_callback(onLine);
    early.error("from an older logger");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].second.find("[tessel.test.early] from an older logger"), std::string::npos);
}

TEST_F(LoggerTargets, DumpShowsTheBytesInHex)
{
    tessel_logger_set_callback(onLine);
    const uint8_t data[] = {0x29, 0x00, 0xBC, 0xD0, 0xFF};
    tessel_logger_dump(6, "frame", data, sizeof(data));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].first, 6);
    EXPECT_NE(lines()[0].second.find("frame"), std::string::npos);
    // The bytes appear as uppercase hex pairs separated by single spaces.
    EXPECT_NE(lines()[0].second.find("29 00 BC D0 FF"), std::string::npos) << lines()[0].second;
    // At error level, a level-6 dump is filtered like any other line.
    brisk().setLevel(Poco::Message::PRIO_ERROR);
    tessel_logger_dump(6, "hidden", data, sizeof(data));
    EXPECT_EQ(lines().size(), 1u) << "the level applies to dumps";
}

TEST_F(LoggerTargets, FileAtAPath)
{
    TempDir dir;
    const std::string path = dir.path() + "/tessel.log";
    tessel_logger_file_ex(path.c_str());
    tessel_logger(3, "into the file");
    // Switching to the callback closes the file before it is read. The line was written before the
    // switch, so the callback receives nothing.
    tessel_logger_set_callback(onLine);  // closes the file
    auto text = readFile(path);
    EXPECT_NE(text.find(" E [tessel.brisk] into the file"), std::string::npos) << text;
    EXPECT_TRUE(lines().empty());
}

// Creating the file fails, so the callback set before stays the target and still receives the next
// line.
TEST_F(LoggerTargets, FileThatCannotBeCreatedKeepsThePreviousTarget)
{
    tessel_logger_set_callback(onLine);
    tessel_logger_file_ex("/nonexistent-dir/sub/tessel.log");
    tessel_logger(3, "still here");
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].second.find("still here"), std::string::npos);
}

// Without a path, the file is logfile_<pid>.txt in the current working directory. The directory is
// restored before reading, and the callback switch closes the file first.
TEST_F(LoggerTargets, DefaultFileInTheWorkingDirectory)
{
    TempDir dir;
    auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    tessel_logger_file();
    tessel_logger(3, "default file");
    tessel_logger_set_callback(onLine);
    std::filesystem::current_path(before);
    auto text = readFile(dir.path() + "/logfile_" + std::to_string(::getpid()) + ".txt");
    EXPECT_NE(text.find("[tessel.brisk] default file"), std::string::npos) << text;
}

// Syslog replaces the callback as the target, so nothing reaches `lines()`.
TEST_F(LoggerTargets, SyslogReplacesTheTarget)
{
    tessel_logger_set_callback(onLine);
    tessel_logger_syslog();
    tessel_logger(8, "vardo tessel test: syslog target");
    EXPECT_TRUE(lines().empty());
}
