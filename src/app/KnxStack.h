// KNX stack core: the stack life cycle (KnxStack), messages and their buffers (KnxMsg), the
// media dispatcher and network layer (KnxMDis, KnxNl), transport (KnxTlg, KnxTlc), group
// objects (KnxAl, KnxAlQue), tables (KnxTbl, KnxTblAdv), the host dispatcher (KnxHDis),
// conversions (KnxDpt, KnxPrt), run control and programming mode (KnxRun, KnxPrg) and load
// control (KnxLc). All of it runs on the main thread.
#pragma once

#include "FwkDefs.h"

bool_t KnxStack_Init();
// One pass of the stack: a pending soft start, or the layers' process steps in order.
bool_t KnxStack_Process();
bool_t KnxStack_IsIdle();
// Nothing is queued for the next pass, so the loop may sleep until its next due time. Unlike
// idle, an open transport connection allows it: it only waits for frames, which end the
// wait, and for its time-outs, which it registers. A requested restart does not.
bool_t KnxStack_MayYield();
bool_t KnxStack_SoftStart();
void KnxStack_MasterReset(bool_t bResetIndAddr);
