#include "KnxTlg.h"

// Until the group transport layer is in place it declines every message; the message dispatch
// then drops it with its "Service untouched" trace.
bool_t KnxTlg_OnUpFrame(std::uint8_t*) { return false; }
bool_t KnxTlg_OnDownFrame(std::uint8_t*) { return false; }
