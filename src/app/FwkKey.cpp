/*
 * Forwards board key events to the applications: each process call takes at most one event from
 * the keyboard driver and passes it on as CB_KEY_CHANGED.
 */
#include "FwkKey.h"

#include "FwkApi.h"
#include "KnxRun.h"
#include "PfiBoard.h"

bool_t FwkKey_Init() { return PfiKeyboard_Init(); }

void FwkKey_Process()
{
    TAG_CB_KEY_PAR sKey{};
    if (PfiKeyboard_GetKeyEvent(&sKey.nKeyNo, &sKey.nKeyEv)) {
        KnxRun_CallAppEntry(CB_KEY_CHANGED, &sKey);
    }
}

std::uint8_t FwkKey_GetKeyDownMask() { return 0; }
