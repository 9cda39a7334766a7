#pragma once

#include "FwkDefs.h"

#include <cstdint>

struct TAG_PROP_REQ;

// Production mode: a window of memory references the factory may read and write directly,
// read-only memory included. Off at process start, never persisted.
// True when the area may be accessed now.
bool_t KnxProd_IsProdModeAccessible(vmmref_t nRef, std::uint32_t nSize);
// Opens the window nRefStart ... nRefEnd (both inclusive).
void KnxProd_EnableProdMode(vmmref_t nRefStart, vmmref_t nRefEnd);
// Completes pending memory writes and closes the window.
void KnxProd_DisableProdMode();
// The keyed production function property of the device object (command and state read).
bool_t KnxProd_OnFnctProduction(TAG_PROP_REQ* pPropReq);
