#pragma once

#include "FwkDefs.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Plants a configuration into device memory the way an ETS download leaves it: the group
// address, association and group object tables, their load states (loaded), one memory
// control block per table with its checksum, and a cleared sorted-tables flag, so the next
// KnxTbl_Init builds the derived tables. Everything goes through the memory operations.

struct EtsGo {
    std::uint8_t nConfig;     // config byte (priority, communication, read, write, ...)
    std::uint8_t nValueType;  // value type 0-60
};

struct EtsAssoc {
    std::uint16_t nConnNo;  // 1-based position in the address table
    std::uint16_t nGoNo;
};

struct EtsConfig {
    std::vector<std::uint16_t> addrs;  // group addresses, ascending
    std::vector<EtsAssoc> assocs;      // in download order
    std::vector<EtsGo> gos;            // group object 1 first
    // Telegram rate limit; unset leaves the memory's value.
    std::optional<std::uint16_t> nRatePeriodMs = std::nullopt;
    std::optional<std::uint16_t> nRateMaxTelegrams = std::nullopt;
};

// A 3-level group address main/middle/sub.
constexpr std::uint16_t EtsGroupAddr(unsigned nMain, unsigned nMiddle, unsigned nSub)
{
    return static_cast<std::uint16_t>(((nMain & 0x1F) << 11) | ((nMiddle & 0x07) << 8) | (nSub & 0xFF));
}

// The address, association and group object table as they lie in memory, count first.
std::array<std::vector<std::uint8_t>, 3> EtsConfig_TableImages(const EtsConfig& sConfig);

// Plants the configuration into the memory of this process (memory must be initialised).
// False, with the reason in *psError when given, if a memory operation fails.
bool EtsConfig_Plant(const EtsConfig& sConfig, std::string* psError = nullptr);
// Recomputes the checksums of the three tables, after a test changed table bytes directly.
bool EtsConfig_UpdateChecksums();
// Image files for a daemon: starts memory from the files in sDir (machine identity from
// sMachineIdFile), plants the configuration and writes the images back into sDir. Leaves the
// image directory and machine-identity file set to these paths.
bool EtsConfig_WriteImages(const EtsConfig& sConfig, const std::string& sDir, const std::string& sMachineIdFile,
                           std::string* psError = nullptr);
