#include "KnxTlc.h"

bool_t KnxTlc_Init() { return true; }
bool_t KnxTlc_IsConnected() { return false; }
