#include "KnxTlc.h"

// Until the transport layer is in place there is never a connection: it has nothing to send
// and declines every message, which the message dispatch then drops.
bool_t KnxTlc_Init() { return true; }
bool_t KnxTlc_IsConnected() { return false; }
bool_t KnxTlc_IsWaiting() { return false; }
bool_t KnxTlc_OnUpFrame(std::uint8_t*) { return false; }
bool_t KnxTlc_OnDownFrame(std::uint8_t*) { return false; }
bool_t KnxTlc_GetUpFrame(std::uint8_t*) { return false; }
bool_t KnxTlc_GetDownFrame(std::uint8_t*) { return false; }
