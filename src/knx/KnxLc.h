#pragma once

#include "FwkDefs.h"

#include <cstdint>

// Load control: the load states of the memory objects during a download. So far only the
// question whether all tables are loaded; the load state machine itself comes later.

inline constexpr std::uint8_t LC_STATE_UNLOADED = 0;
inline constexpr std::uint8_t LC_STATE_LOADED = 1;
inline constexpr std::uint8_t LC_STATE_LOADING = 2;
inline constexpr std::uint8_t LC_STATE_ERROR = 3;

bool_t KnxLc_Init();
void KnxLc_OnMasterReset();
// Stored load state of memory object 0-5; 3 (error) for an unknown object.
std::uint8_t KnxLc_GetLoadState(std::uint8_t nObjectIdx);
// Recomputes and answers whether objects 1-4 (address, association, group object table,
// application) are all loaded.
bool_t KnxLc_CheckLoadStates();
// The answer of the last KnxLc_CheckLoadStates, for per-telegram use.
bool_t KnxLc_CheckLoadStatesFast();

// The download counter for reporting: an odd value (a download not yet reported) is raised
// to the next even one first. 0xFFFF when it cannot be read or written.
std::uint16_t KnxLc_GetDownloadCounter();
