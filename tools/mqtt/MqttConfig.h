// vardo-mqtt's settings: /etc/vardo/mqtt.conf ("key = value" lines) and the same keys as
// --KEY VALUE on the command line, which win over the file.
#pragma once

#include "DptValue.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vardo::mqtt {

struct MqttConfig {
    std::string sHost = "localhost";
    std::uint16_t nPort = 1883;
    std::string sUsername;
    std::string sPassword;
    std::string sCaFile;
    std::string sCertFile;
    std::string sKeyFile;
    int nProtocol = 4;  // 4: MQTT 3.1.1, 5: MQTT 5
    std::string sPrefix = "vardo";
    std::string sObjSrvHost = "127.0.0.1";
    std::uint16_t nObjSrvPort = 12004;
    bool bDiscovery = true;
    std::string sDiscoveryPrefix = "homeassistant";
    // Subtypes the device does not store ("dpt.4 = 9.001"), by object number.
    std::map<std::uint16_t, dpt::Dpt> dpts;
};

inline constexpr const char* g_csDefaultConfigFile = "/etc/vardo/mqtt.conf";

// One key; false with the reason in *psError.
bool MqttConfig_Set(MqttConfig* pConfig, const std::string& sKey, const std::string& sValue, std::string* psError);
// The file's text; errors name the file and the line.
bool MqttConfig_ParseText(const std::string& sText, const std::string& sFileName, MqttConfig* pConfig,
                          std::string* psError);

enum class Action { Run, Help, Version };
// The whole command line: the file (--config or the default one, which may be missing), then
// every --KEY VALUE over it.
bool MqttConfig_ParseArgs(const std::vector<std::string>& args, MqttConfig* pConfig, Action* pAction,
                          std::string* psError);

}  // namespace vardo::mqtt
