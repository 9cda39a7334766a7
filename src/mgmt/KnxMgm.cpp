#include "KnxMgm.h"

bool_t KnxMgm_Init() { return true; }
bool_t KnxMgm_IsIdle() { return true; }
