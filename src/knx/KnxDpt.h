#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Datapoint conversion: the bus encoding of the common KNX datapoint types (the bytes of a
// group object value, high byte first) to and from plain numbers and records. Pure functions;
// each returns true on success and writes its result through the out-parameter.

struct TAG_TIME_OF_DAY {
    std::uint8_t nDayOfWeek;  // 0 = no day, 1 = Monday ... 7 = Sunday
    std::uint8_t nHour;
    std::uint8_t nMin;
    std::uint8_t nSec;
};

struct TAG_DATE {
    std::uint8_t nDay;
    std::uint8_t nMonth;
    std::uint16_t nYear;  // full year
};

struct TAG_ACCESS_DATA {
    std::uint8_t nD[6];  // decimal digits, nD[0] the lowest
    std::uint8_t nFlags;  // 4 bits
    std::uint8_t nIndex;  // 4 bits
};

struct TAG_DATE_TIME {
    std::uint16_t nYear;
    std::uint8_t nMonth;
    std::uint8_t nDay;
    std::uint8_t nDayOfWeek;
    std::uint8_t nHour;
    std::uint8_t nMin;
    std::uint8_t nSec;
    std::uint16_t nFlags;
};

// Value state answered by the typed group object getters.
using gvdr_t = std::uint8_t;
enum : gvdr_t { GVDR_INVALID = 0x00, GVDR_VALID = 0x10, GVDR_UPDATE = 0x18, GVDR_CHANGE = 0x38, GVDR_ERROR = 0x80 };

// Bus sizes of the types.
inline constexpr unsigned KNXDPT_SIZE_07 = 2;
inline constexpr unsigned KNXDPT_SIZE_08 = 2;
inline constexpr unsigned KNXDPT_SIZE_09 = 2;
inline constexpr unsigned KNXDPT_SIZE_10 = 3;
inline constexpr unsigned KNXDPT_SIZE_11 = 3;
inline constexpr unsigned KNXDPT_SIZE_12 = 4;
inline constexpr unsigned KNXDPT_SIZE_13 = 4;
inline constexpr unsigned KNXDPT_SIZE_14 = 4;
inline constexpr unsigned KNXDPT_SIZE_15 = 4;
inline constexpr unsigned KNXDPT_SIZE_19 = 8;

// DPT 7: unsigned 16 bit.
bool_t KnxDpt_Dpt07ToUint16(const std::uint8_t* pDpt, std::uint16_t* pnValue);
bool_t KnxDpt_Uint16ToDpt07(std::uint16_t nValue, std::uint8_t* pDpt);
// DPT 8: signed 16 bit.
bool_t KnxDpt_Dpt08ToSint16(const std::uint8_t* pDpt, std::int16_t* pnValue);
bool_t KnxDpt_Sint16ToDpt08(std::int16_t nValue, std::uint8_t* pDpt);
// DPT 9: 2-byte float; the integer forms count hundredths. 0x7F 0xFF is "invalid".
bool_t KnxDpt_Dpt09ToSint32(const std::uint8_t* pDpt, std::int32_t* pnValue);
bool_t KnxDpt_Sint32ToDpt09(std::int32_t nValue, std::uint8_t* pDpt);
bool_t KnxDpt_Dpt09ToFloat32(const std::uint8_t* pDpt, float* pfValue);
bool_t KnxDpt_Float32ToDpt09(float fValue, std::uint8_t* pDpt);
// DPT 10: time of day.
bool_t KnxDpt_Dpt10ToTimeOfDay(const std::uint8_t* pDpt, TAG_TIME_OF_DAY* psValue);
bool_t KnxDpt_TimeOfDayToDpt10(const TAG_TIME_OF_DAY* psValue, std::uint8_t* pDpt);
// DPT 11: date, years 1990 to 2089.
bool_t KnxDpt_Dpt11ToDate(const std::uint8_t* pDpt, TAG_DATE* psValue);
bool_t KnxDpt_DateToDpt11(const TAG_DATE* psValue, std::uint8_t* pDpt);
// DPT 12: unsigned 32 bit.
bool_t KnxDpt_Dpt12ToUint32(const std::uint8_t* pDpt, std::uint32_t* pnValue);
bool_t KnxDpt_Uint32ToDpt12(std::uint32_t nValue, std::uint8_t* pDpt);
// DPT 13: signed 32 bit.
bool_t KnxDpt_Dpt13ToSint32(const std::uint8_t* pDpt, std::int32_t* pnValue);
bool_t KnxDpt_Sint32ToDpt13(std::int32_t nValue, std::uint8_t* pDpt);
// DPT 14: IEEE 754 single precision.
bool_t KnxDpt_Dpt14ToFloat32(const std::uint8_t* pDpt, float* pfValue);
bool_t KnxDpt_Float32ToDpt14(float fValue, std::uint8_t* pDpt);
// DPT 15: access data, six decimal digits with flags and index.
bool_t KnxDpt_Dpt15ToAccessData(const std::uint8_t* pDpt, TAG_ACCESS_DATA* psValue);
bool_t KnxDpt_AccessDataToDpt15(const TAG_ACCESS_DATA* psValue, std::uint8_t* pDpt);
// DPT 19: date and time, years 1900 to 2155.
bool_t KnxDpt_Dpt19ToDateTime(const std::uint8_t* pDpt, TAG_DATE_TIME* psValue);
bool_t KnxDpt_DateTimeToDpt19(const TAG_DATE_TIME* psValue, std::uint8_t* pDpt);
