// Shared set-up of the fuzz targets: device memory started from images in a private temporary
// directory (with a fixed machine identity), the test clock, loopback only and no trace output.
// Every target calls Fuzz_Start once and puts the modules it drives into their start state
// before each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Once per process; later calls do nothing. bConfigured plants a small configuration (group
// addresses, associations and objects of 1, 2 and 4 bytes, individual address 1.1.1) and
// writes it into the images.
void Fuzz_Start(bool bConfigured);
// Puts device memory back to the images of the start when an input changed it.
void Fuzz_RestoreMemory();
// The stack's start sequence, memory aside, without the RF link (frames go into its receive
// ring directly), the host side and run control, whose starts open the sockets.
void Fuzz_StartStackLayers();
// The image directory.
const std::string& Fuzz_Dir();
