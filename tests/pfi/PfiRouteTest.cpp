/*
 * Checks PfiRoute_ParseLine on single lines of the kernel's routing-table text. It also checks
 * PfiRoute_FindFirst, which reads a table file line by line and stops at the first route a
 * predicate accepts. FindFirst reports through bFound whether a route matched, and through its
 * return whether the file could be read.
 */
#include "PfiRoute.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* g_cnHeading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";

std::string Line(const std::string& sIf, const std::string& sGateway, const std::string& sFlags)
{
    // Eleven tab-separated fields: interface, destination, gateway, flags, two counters, metric,
    // mask, MTU, window and IRTT. Gateway and flags are in hex.
    return sIf + "\t00000000\t" + sGateway + "\t" + sFlags + "\t0\t0\t100\t00000000\t0\t0\t0";
}

TEST(PfiRoute, LinesOfTheTable)
{
    struct Case {
        std::string sLine;
        bool bParsed;
        std::string sIf;
        std::uint32_t nGateway;
        std::uint32_t nFlags;
    };
    // Taken: a 15-character interface, and trailing spaces with a carriage return. Refused: a
    // 16-character interface, the heading, a non-hex gateway, flags with trailing text, ten
    // fields, a negative metric and an empty line.
    const Case cases[] = {
        {Line("eth0", "0102A8C0", "0003"), true, "eth0", 0x0102A8C0, 3},
        {Line("eth0", "0102A8C0", "0003") + "   \r", true, "eth0", 0x0102A8C0, 3},
        {Line("wlan-with-15ch", "00000000", "0001"), true, "wlan-with-15ch", 0, 1},
        {Line("interface-16-chr", "00000000", "0001"), false, "", 0, 0},
        {g_cnHeading, false, "", 0, 0},
        {Line("eth0", "ZZ02A8C0", "0003"), false, "", 0, 0},
        {Line("eth0", "0102A8C0", "0003x"), false, "", 0, 0},
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0", false, "", 0, 0},
        {"eth0\t00000000\t0102A8C0\t0003\t0\t0\t-1\t00000000\t0\t0\t0", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        TAG_PFI_ROUTE sRoute{};
        ASSERT_EQ(PfiRoute_ParseLine(c.sLine, &sRoute), c.bParsed) << c.sLine;
        if (c.bParsed) {
            EXPECT_EQ(sRoute.sIf, c.sIf);
            EXPECT_EQ(sRoute.nGateway, c.nGateway);
            EXPECT_EQ(sRoute.nFlags, c.nFlags);
        }
    }
}

// A table longer than the read buffer, with a line longer than the buffer in it: lines
// across buffer ends are read whole, and the over-long line is skipped, never read in parts.
TEST(PfiRoute, LongTablesAreReadLineByLine)
{
    char sPath[] = "/tmp/vardo-route-XXXXXX";
    const int nFd = mkstemp(sPath);
    ASSERT_GE(nFd, 0);
    close(nFd);
    {
        std::ofstream file(sPath);
        file << g_cnHeading << "\n";
        for (int n = 0; n < 200; ++n) {
            file << Line("dummy" + std::to_string(n), "00000000", "0001") << "\n";
        }
        // The 5000 characters run this line past the read buffer. Read in parts, its tail would be
        // a matching gateway route.
        file << std::string(5000, 'x') << " " << Line("bogus", "01010101", "0003") << "\n";
        file << Line("eth1", "0102A8C0", "0003");  // the last line has no line end
    }
    // Flag 0x02 is the kernel's gateway flag; flags 0003 carry it, and 0001 does not.
    const auto fnGatewayRoute = [](const TAG_PFI_ROUTE& r) { return (r.nFlags & 0x02) != 0; };
    TAG_PFI_ROUTE sRoute{};
    bool_t bFound = false;
    ASSERT_TRUE(PfiRoute_FindFirst(fnGatewayRoute, &sRoute, &bFound, sPath));
    ASSERT_TRUE(bFound);
    EXPECT_STREQ(sRoute.sIf, "eth1");
    EXPECT_EQ(sRoute.nGateway, 0x0102A8C0u) << "192.168.2.1 in memory, as the kernel prints it";

    int nCount = 0;
    // A predicate that counts and never accepts makes FindFirst walk the whole file and report
    // bFound false.
    ASSERT_TRUE(PfiRoute_FindFirst([&nCount](const TAG_PFI_ROUTE&) { return ++nCount, false; }, &sRoute, &bFound, sPath));
    EXPECT_FALSE(bFound);
    EXPECT_EQ(nCount, 201) << "200 dummies and eth1; neither the heading nor the long line";
    std::remove(sPath);

    // A file that cannot be opened makes FindFirst return false, unlike a readable file with no
    // match.
    EXPECT_FALSE(PfiRoute_FindFirst(fnGatewayRoute, &sRoute, &bFound, "/nonexistent/route"));
}

}  // namespace
