#pragma once

// The version of the build (git describe at configure time), for every --version.
const char* Vardo_Version();
