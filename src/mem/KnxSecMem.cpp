/*
 * Both requests are refused; the flags reader first zeroes its output.
 */
#include "KnxSecMem.h"

bool_t KnxSecMem_GetGoSecFlags(std::uint16_t, std::uint8_t* pnFlags)
{
    *pnFlags = 0;
    return false;
}

bool_t KnxSecMem_GetGroupKey(std::uint16_t, std::uint8_t*) { return false; }
