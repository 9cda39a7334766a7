#pragma once

// Keeps the command line; options are bare words looked up anywhere after the program name.
void FwkArgs_Init(int argc, char** argv);
// The first argument at position 1 or later equal to the key, or null.
const char* FwkArgs_GetKey(const char* sKey);
// The argument following the first occurrence of the key that has one, or null.
const char* FwkArgs_GetValue(const char* sKey);
