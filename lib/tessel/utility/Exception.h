// Failure classes of the bus-access library: one family with a numeric code and a class
// text; the flat interface turns them into error codes and recorded texts.
#pragma once

#include <Poco/Exception.h>

#include <cstdint>
#include <string>

namespace tessel::access {

// Error codes shared by the library and its flat interface.
namespace code {
constexpr int32_t Ok = 0;
constexpr int32_t Standard = 1;
constexpr int32_t Library = 2;
constexpr int32_t Timeout = 3;
constexpr int32_t BufferTooSmall = 6;
constexpr int32_t UnknownHandle = 7;
constexpr int32_t DataSecurity = 9;
constexpr int32_t Range = 14;
constexpr int32_t DataFormat = 15;
constexpr int32_t General = 0x1000;
constexpr int32_t PortNotOpen = 0x1002;
constexpr int32_t PortType = 0x1003;
constexpr int32_t Protocol = 0x1004;
constexpr int32_t Layer = 0x1005;
constexpr int32_t ProtocolValidation = 0x1006;
constexpr int32_t LdmNotSupported = 0x1007;
constexpr int32_t LdmWrite = 0x1008;
constexpr int32_t LDataConTimeout = 0x100A;
constexpr int32_t NoBus = 0x1015;
constexpr int32_t InvalidTelegram = 0x1016;
constexpr int32_t TelegramTimeout = 0x1017;
constexpr int32_t NoPreferredProtocol = 0x1023;
constexpr int32_t NoPreferredLayer = 0x1024;
constexpr int32_t ProtocolNotSet = 0x1025;
constexpr int32_t LRawConTimeout = 0x10F0;
constexpr int32_t BufferTooSmallFrame = 0x7002;
}  // namespace code

// Class text of a code ("The port is not open" for 0x1002); "tesselAccess exception" for
// codes without one of their own.
const char* classTextOf(int32_t code);

// Base of every access-port failure; name() is the class text, so displayText() is
// "class text: message" as the flat interface records it.
class AccessPortException : public Poco::Exception {
public:
    explicit AccessPortException(int32_t code, const std::string& msg = {});
    AccessPortException(int32_t code, const std::string& classText, const std::string& msg);
    const char* name() const noexcept override { return classText_.c_str(); }
    const char* className() const noexcept override { return "AccessPortException"; }
    Poco::Exception* clone() const override { return new AccessPortException(*this); }
    void rethrow() const override { throw *this; }

private:
    std::string classText_;
};

}  // namespace tessel::access
