// Compiled-in default contents of the memory stores, generated at build time from
// memory/device-memory.txt. The stores copy them at start; image files then replace them.
#pragma once

#include <cstdint>

// Each segment runs from FIRST up to, but not including, END, so its size is END minus FIRST; for
// RO, 0x00D00 − 0x00100 = 0xC00 = 3072 bytes.
inline constexpr std::uint32_t VMM_RO_FIRST = 0x00100;
inline constexpr std::uint32_t VMM_RO_END = 0x00D00;
inline constexpr std::uint32_t VMM_RW_USR_FIRST = 0x10000;
inline constexpr std::uint32_t VMM_RW_USR_END = 0x23400;
// System RW starts exactly where user RW ends, which is why VMM_RW_SIZE can add the two sizes as
// one contiguous span.
inline constexpr std::uint32_t VMM_RW_SYS_FIRST = 0x23400;
inline constexpr std::uint32_t VMM_RW_SYS_END = 0x27800;
inline constexpr std::uint32_t VMM_RAM_FIRST = 0x31000;
inline constexpr std::uint32_t VMM_RAM_END = 0x35000;

inline constexpr std::uint32_t VMM_RO_SIZE = VMM_RO_END - VMM_RO_FIRST;
inline constexpr std::uint32_t VMM_RW_USR_SIZE = VMM_RW_USR_END - VMM_RW_USR_FIRST;
inline constexpr std::uint32_t VMM_RW_SYS_SIZE = VMM_RW_SYS_END - VMM_RW_SYS_FIRST;
inline constexpr std::uint32_t VMM_RW_SIZE = VMM_RW_USR_SIZE + VMM_RW_SYS_SIZE;
inline constexpr std::uint32_t VMM_RAM_SIZE = VMM_RAM_END - VMM_RAM_FIRST;
// Not tied to an address range; only the NV-RAM array below takes this size.
inline constexpr std::uint32_t VMM_EEPROM_SIZE = 512;

// These pin the derived sizes, so a changed bound fails at compile time until the asserted numbers
// are updated too.
static_assert(VMM_RO_SIZE == 3072 && VMM_RW_USR_SIZE == 78848 && VMM_RW_SYS_SIZE == 17408);
static_assert(VMM_RW_SIZE == 96256 && VMM_RAM_SIZE == 16384);

extern const std::uint8_t g_cVmmSegRo[VMM_RO_SIZE];
extern const std::uint8_t g_cVmmSegRwUser[VMM_RW_USR_SIZE];
extern const std::uint8_t g_cVmmSegRwSys[VMM_RW_SYS_SIZE];
extern const std::uint8_t g_cVmmSegRam[VMM_RAM_SIZE];
extern const std::uint8_t g_cVmmSegNvRam[VMM_EEPROM_SIZE];
