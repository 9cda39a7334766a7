#include "ObjSrvCore.h"

bool_t ObjSrv_Init() { return true; }
bool_t ObjSrv_Process() { return true; }
bool_t ObjSrv_IsIdle() { return true; }
