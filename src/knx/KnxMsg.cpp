#include "KnxMsg.h"

bool_t KnxMsg_Init() { return true; }
void KnxMsg_Process() {}
bool_t KnxMsg_IsIdle() { return true; }
