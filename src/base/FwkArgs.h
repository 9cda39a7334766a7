#pragma once

// Keeps the command line; options are bare words looked up anywhere after the program name.
void FwkArgs_Init(int argc, char** argv);
// The first argument at position 1 or later equal to the key, or null.
const char* FwkArgs_GetKey(const char* sKey);
// The argument following the first occurrence of the key that has one, or null.
const char* FwkArgs_GetValue(const char* sKey);
// Traces each word that is no key the daemon knows, once, as a warning (the words are still
// ignored); and a key "interface" without a value.
void FwkArgs_TraceUnknownKeys();
