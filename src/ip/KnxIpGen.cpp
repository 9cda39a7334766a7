#include "KnxIpGen.h"

bool_t KnxIpGen_Restart() { return true; }
bool_t KnxIpGen_CheckPendingJobs() { return false; }
