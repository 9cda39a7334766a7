// Application slots: the built-in user application (App) and the system application
// (AppSys), which hosts the object server. Both are entered only by run control on the
// main thread.
#pragma once

#include <cstdint>

// The built-in user application: it handles almost nothing and passes the rest on.
std::uint8_t App_Entry(std::uint16_t nCode, void* pData);
