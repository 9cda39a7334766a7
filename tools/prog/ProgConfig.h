// The configuration vardo-prog downloads and dumps (docs/configuration.md), how it lies in
// the device's memory, and the download itself through the load state machine.
#pragma once

#include "ProgClient.h"

#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vardo::prog {

struct GroupObject {
    std::uint16_t nNumber = 0;
    std::uint8_t nConfig = 0;     // priority (bits 1-0) and flags
    std::uint8_t nValueType = 0;  // 0-60
    std::uint8_t nDpt = 0;        // datapoint type (main number) for the object server
    std::uint16_t nDptSub = 0;    // kept for the file only
    std::string sDescription;
};

struct Association {
    std::uint16_t nGroupAddr = 0;
    std::uint16_t nObject = 0;
};

struct Config {
    std::optional<std::uint16_t> nIndAddr;
    std::vector<std::uint16_t> groupAddrs;  // ascending, no duplicates
    std::vector<GroupObject> objects;       // numbers 1..N in order
    std::vector<Association> assocs;
    Bytes params;
    std::string sName = "Vardo";            // object-server friendly name, at most 30 characters
    std::uint16_t nObjSrvPort = 12004;
};

// Parses the JSON text; false with a message naming the offending entry.
bool Config_Parse(const std::string& sText, Config* pConfig, std::string* psError);
std::string Config_ToJson(const Config& c);

// The four loadable objects in memory: address table, association table, group object table,
// application program (with the object server's area).
struct LoadImage {
    const char* sName;
    std::uint16_t nObjType;
    std::uint32_t nStartRef;
    Bytes bytes;
};
std::vector<LoadImage> Config_ToImages(const Config& c);

// Programs the device: individual address, then each table through unload, start, allocation,
// memory writes and load complete; then reads everything back. Progress lines go to pOut.
// False with the reason in *psError. The restart that activates the tables is the caller's.
bool Config_Download(Device& dev, const Config& c, std::FILE* pOut, std::string* psError);
// Reads the configuration back from the device.
bool Config_Dump(Device& dev, Config* pConfig, std::string* psError);

// Value type of a datapoint type's main number; nullopt when it is not known.
std::optional<std::uint8_t> ValueTypeOfDpt(std::uint16_t nMain);

}  // namespace vardo::prog
