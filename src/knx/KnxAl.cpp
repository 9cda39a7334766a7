#include "KnxAl.h"

bool_t KnxAl_Init() { return true; }
bool_t KnxAl_Close() { return true; }
bool_t KnxAl_IsIdle() { return true; }
