#pragma once

#include <cstdio>
#include <string>

// Standard output of a shell command (tshark, the tools), for tests that check what it prints.
inline std::string Shell(const std::string& sCommand)
{
    std::string sOut;
    FILE* p = popen(sCommand.c_str(), "r");
    if (p == nullptr) {
        return "popen failed";
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
        sOut += buf;
    }
    pclose(p);
    return sOut;
}
