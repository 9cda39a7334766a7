#include "DpsvSock.h"

bool_t DpsvSock_Init() { return true; }
