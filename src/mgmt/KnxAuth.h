#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Access authorization: the KNX access level (0 highest to 3 free) of the current management
// client, from the key it presented. Main thread only.
inline constexpr std::uint8_t AUTH_LEVEL_FREE = 3;

// Sets the level from a 4-octet key, or from the default key when pKey is null.
void KnxAuth_SetLevel(const std::uint8_t* pKey);
std::uint8_t KnxAuth_GetLevel();
// A_Authorize_Request and A_Key_Write (connection-oriented only); answers in the AL buffer.
void KnxAuth_OnAuthorize(std::uint8_t* pBuffer);
void KnxAuth_OnKeyWrite(std::uint8_t* pBuffer);
