/*
 * Maps numeric access-port error codes to their class texts and builds AccessPortException from a
 * code. The class text is either looked up from the code or taken as given by the caller. The
 * lookup is a linear scan over a fixed table of 33 code and text pairs. The first matching code
 * wins, and any code not listed falls back to the generic text.
 */
#include "utility/Exception.h"

#include <array>
#include <utility>

namespace tessel::access {

namespace {
// BufferTooSmall, UnknownHandle and General are listed with the same text as the fallback, so they
// give the generic text either way; the bare hex codes have no named constant and appear only
// here.
constexpr std::array<std::pair<int32_t, const char*>, 33> kClassTexts{{
    {code::PortNotOpen, "The port is not open"},
    {code::PortType, "The port type is not supported"},
    {code::Protocol, "The protocol is not supported"},
    {code::Layer, "The layer is not supported"},
    {code::ProtocolValidation, "Protocol write validation failed"},
    {code::LdmNotSupported, "The local device management property is not supported"},
    {code::LdmWrite, "Write local device management failed"},
    {code::LDataConTimeout, "L_Data.con timeout"},
    {0x100B, "Any further undefined, possibly implementation specific error has occurred"},
    {0x100C, "The requested host protocol is not supported"},
    {0x100D, "The requested protocol version is not supported"},
    {0x100E, "The received sequence number is out of order"},
    {0x100F, "The device does not support the requested connection type"},
    {0x1010, "The device does not support one or more requested connection options"},
    {0x1011, "Device can not open any more connections"},
    {0x1012, "The device does not support the requested tunneling layer"},
    {0x1013, "The device cannot find an active data connection with the specified ID"},
    {0x1014, "The device detects an error concerning the data connection with the specified ID"},
    {code::NoBus, "No connection to the KNX bus"},
    {code::InvalidTelegram, "Invalid Telegram"},
    {code::TelegramTimeout, "Telegram timeout"},
    {code::NoPreferredProtocol, "No preferred protocol found"},
    {code::NoPreferredLayer, "No preferred layer found"},
    {code::ProtocolNotSet, "The protocol is not set"},
    {0x1027, "Device has no more now unique additional addresses"},
    {0x1028, "The client is not authorized to use the requested individual address"},
    {0x1029, "The requested individual address is not a tunneling individual address"},
    {0x102A, "The requested individual address is in use"},
    {code::LRawConTimeout, "L_Raw.con timeout"},
    {code::BufferTooSmallFrame, "Buffer too small"},
    {code::BufferTooSmall, "tesselAccess exception"},
    {code::UnknownHandle, "tesselAccess exception"},
    {code::General, "tesselAccess exception"},
}};
}  // namespace

// Example: 0x1002 returns "The port is not open"; Timeout (3) is not listed and returns
// "tesselAccess exception". The result is never null.
const char* classTextOf(int32_t c)
{
    for (const auto& [k, text] : kClassTexts) {
        if (k == c) return text;
    }
    return "tesselAccess exception";
}

// Message and code go to Poco::Exception; the looked-up class text is copied into classText_,
// which name() returns.
AccessPortException::AccessPortException(int32_t c, const std::string& msg)
    : Poco::Exception(msg, c), classText_(classTextOf(c))
{
}

// The code is stored but not looked up; the given classText becomes name() as it is.
AccessPortException::AccessPortException(int32_t c, const std::string& classText, const std::string& msg)
    : Poco::Exception(msg, c), classText_(classText)
{
}

}  // namespace tessel::access
