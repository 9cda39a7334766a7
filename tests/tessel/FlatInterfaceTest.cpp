// The flat interface without an interface: handles, keys, error codes and texts.
#include "brisk/tessel_brisk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

std::string message(error_t code, uint32_t size = 256)
{
    std::string buf(size, '\x7F');
    tessel_get_error_message(code, buf.data(), size);
    return std::string(buf.c_str());
}

struct ErrorSeen {
    error_t code = 0;
    int calls = 0;
};

void onError(error_t code, void* user)
{
    auto* e = static_cast<ErrorSeen*>(user);
    e->code = code;
    ++e->calls;
}

constexpr int32_t kNeverCreated = 0x7FFF0000;

}  // namespace

TEST(FlatInterface, HandlesAndCallbackKeysShareOneCounter)
{
    int32_t a = tessel_ap_create();
    ASSERT_GE(a, 1);
    uint32_t key = 0;
    ASSERT_EQ(tessel_ap_register_telegram_callback(a, [](const uint8_t*, uint32_t, void*) {}, nullptr, &key), 0);
    EXPECT_EQ(key, static_cast<uint32_t>(a) + 1);
    int32_t b = tessel_ap_create();
    EXPECT_EQ(b, a + 2);
    EXPECT_EQ(tessel_ap_release(b), 1);
    int32_t c = tessel_ap_create();
    EXPECT_EQ(c, b + 1) << "a released handle is not reused";
    EXPECT_EQ(tessel_ap_remove_telegram_callback(a, key), 0);
    EXPECT_EQ(tessel_ap_remove_telegram_callback(a, 12345), 0) << "an unknown key is no error";
    EXPECT_EQ(tessel_ap_release(a), 1);
    EXPECT_EQ(tessel_ap_release(c), 1);
    EXPECT_EQ(tessel_ap_release(a), 0);
}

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
    const uint8_t frame[] = {0x11, 0x00, 0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x01, 0x01, 0x00, 0x81};
    EXPECT_EQ(tessel_ap_send(h, frame, sizeof(frame)), 0x1002);
    EXPECT_EQ(message(0x1002), "The port is not open: Access Port is not open");
    EXPECT_EQ(tessel_ap_set_layer(h, 1), 0x1002);
    EXPECT_EQ(tessel_ap_close(h), 0);
    EXPECT_EQ(tessel_ap_close(h), 0);
    EXPECT_EQ(tessel_ap_is_open(h), 0);
    EXPECT_EQ(tessel_ap_release(h), 1);
}

TEST(FlatInterface, NotInThisBuild)
{
    struct Case {
        std::function<error_t(int32_t)> call;
        error_t code;
        const char* text;
    };
    int32_t h = tessel_ap_create();
    const Case cases[] = {
        {[](int32_t x) { return tessel_ap_open_ip_tunn(x, "192.0.2.1"); }, 0x1003,
         "The port type is not supported: Error: IP Tunneling is not enabled in this build"},
        {[](int32_t x) { return tessel_ap_open_serial_ft12(x, "/dev/ttyS0"); }, 0x1003,
         "The port type is not supported: Error: FT1.2 Serial is not enabled in this build"},
        {[](int32_t x) { return tessel_ap_open_tiny_serial(x, "/dev/ttyS0"); }, 0x1003,
         "The port type is not supported: Error: TinySerial is not enabled in this build"},
        {[](int32_t x) { return tessel_ap_set_data_sec(x, 1); }, 9,
         "tesselAccess exception: Error: KNXnet/IP and KNX data security are not enabled in this build"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(h), c.code);
        EXPECT_EQ(message(c.code), c.text) << "only the last text of a code is kept";
    }
    EXPECT_EQ(tessel_ap_set_data_sec_own_seq_num(h, 5), 0);
    tessel_ap_release(h);
}

TEST(FlatInterface, ErrorMessageIsCutToTheBuffer)
{
    tessel_ap_close(kNeverCreated);
    EXPECT_EQ(message(7, 8), "tesselA");  // the first 7 characters and the zero
}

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

TEST(FlatInterface, UnknownCodeLeavesTheBufferEmpty)
{
    EXPECT_EQ(message(0x5555), "");
    char tiny[1] = {'x'};
    tessel_get_error_message(7, tiny, 1);
    EXPECT_EQ(tiny[0], 0);
}

TEST(FlatInterface, TelegramDecoding)
{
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
    EXPECT_EQ(tessel_ap_get_src(frame, 5, &src), 0x1016);
    EXPECT_EQ(message(0x1016), "Invalid Telegram: Unable to parse the KNX telegram");
    EXPECT_EQ(tessel_ap_get_dest(nullptr, 0, &dst), 0x1016);
}

TEST(FlatInterface, LoggerFunctionsNeverFail)
{
    tessel_logger_set_level(3);
    tessel_logger_console();
    tessel_logger(6, "not shown at level 3");
    tessel_logger(3, nullptr);
    tessel_logger_ex(6, "%s %d", "value", 5);
    tessel_logger_ex(3, nullptr);
    SUCCEED();
}
