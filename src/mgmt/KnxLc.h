#pragma once

#include "FwkDefs.h"

#include <cstdint>

struct TAG_PROP_REQ;

// Load control: the load state machine through which a commissioning tool downloads the
// tables and the application (memory objects 0-5), the memory control blocks of the allocated
// blocks, the download counter, and whether a management memory access is allowed.
// Main thread only.

inline constexpr std::uint8_t LC_STATE_UNLOADED = 0;
inline constexpr std::uint8_t LC_STATE_LOADED = 1;
inline constexpr std::uint8_t LC_STATE_LOADING = 2;
inline constexpr std::uint8_t LC_STATE_ERROR = 3;

// Load events: the first byte of a value written to the load-control property.
inline constexpr std::uint8_t LC_EVENT_NONE = 0;
inline constexpr std::uint8_t LC_EVENT_START = 1;
inline constexpr std::uint8_t LC_EVENT_COMPLETE = 2;
inline constexpr std::uint8_t LC_EVENT_SEGMENT = 3;
inline constexpr std::uint8_t LC_EVENT_UNLOAD = 4;

// Results of the memory access checks.
inline constexpr std::uint8_t LC_ACCESS_ALLOWED = 0;
inline constexpr std::uint8_t LC_ACCESS_NOT_LOADING = 0xF1;
inline constexpr std::uint8_t LC_ACCESS_LEVEL = 0xFC;
inline constexpr std::uint8_t LC_ACCESS_NOT_ALLOCATED = 0xFD;

inline constexpr std::uint8_t LC_MCB_SIZE = 8;

// Stack start: tables that finished loading after the loaded application (a download cut off
// before its application) go to the error state, with a warning.
bool_t KnxLc_Init();
void KnxLc_OnMasterReset();
// One load event for the request's object (the value written to its load-control property).
bool_t KnxLc_OnLoadControl(TAG_PROP_REQ* pPropReq);
// Stored load state of memory object 0-5; 3 (error) for an unknown object.
std::uint8_t KnxLc_GetLoadState(std::uint8_t nObjectIdx);
bool_t KnxLc_SetLoadState(std::uint8_t nObjectIdx, std::uint8_t nState);
// Recomputes and answers whether objects 1-4 (address, association, group object table,
// application) are all loaded, and loaded in one download: no table finished loading after the
// application did (a download loads the application last).
bool_t KnxLc_CheckLoadStates();
// The answer of the last KnxLc_CheckLoadStates, for per-telegram use.
bool_t KnxLc_CheckLoadStatesFast();
// True when the object is in the error state.
bool_t KnxLc_GetErrorCode(std::uint8_t nObjectIdx);

// Management memory access checks: LC_ACCESS_... codes.
std::uint8_t KnxLc_IsReadingAllowed(vmmref_t nRefStart, std::uint8_t nLength);
std::uint8_t KnxLc_IsWritingAllowed(vmmref_t nRefStart, std::uint8_t nLength);
// The MCB whose block contains the reference, and the block's start.
bool_t KnxLc_GetMcbByRef(vmmref_t nRef, vmmref_t* pnBlockStart, std::uint8_t* pMcb);

// The memory-object table; 0 (traced) for an index or reference outside it.
vmmref_t KnxLc_GetMemStartRefByObjIdx(std::uint8_t nObjectIdx);
std::uint32_t KnxLc_GetMaxObjectSize(std::uint8_t nObjectIdx);
vmmref_t KnxLc_GetLoadStateRefByObjIdx(std::uint8_t nObjectIdx);
vmmref_t KnxLc_GetAllocSizeRef(std::uint8_t nObjectIdx);
std::uint8_t KnxLc_GetObjectIdxByRef(vmmref_t nRef);
// Table pointer and allocated size to 0, or the table pointer to the object's start.
bool_t KnxLc_ClearRefPointer(std::uint8_t nObjectIdx);
bool_t KnxLc_SetRefPointer(std::uint8_t nObjectIdx);

// The download counter for reporting: an odd value (a download not yet reported) is raised
// to the next even one first. 0xFFFF when it cannot be read or written.
std::uint16_t KnxLc_GetDownloadCounter();
// Marks a download: an even counter becomes odd.
void KnxLc_IncDownloadCounter();
