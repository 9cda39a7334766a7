// A foreign commissioning tool reads, writes and describes properties of the daemon over the
// simulated RF medium, connectionless, and compares every answer octet.
#include "e2e/Daemon.h"
#include "KnxMem.h"
#include "PfiVmm.h"
#include "RfSim.h"
#include "support/EtsConfig.h"
#include "support/FreePort.h"
#include "support/SimulatedMedium.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Memory reference that receives the object server's TCP port in SetUp.
constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;
// IA is the daemon's individual address and TOOL_IA the foreign tool's; Ask accepts only frames
// sent from IA to TOOL_IA.
constexpr std::uint16_t IA = 0x1101, TOOL_IA = 0x1207;
// Positions in a frame as the simulator's monitor shows it.
constexpr std::size_t MON_SRC = 14, MON_DST = 16, MON_L = 18, MON_TPCI = 19;

// Reads two octets at n and n + 1 as one big-endian word, so octets 0x11, 0x01 give 0x1101; the
// caller must make sure n + 1 is inside the frame.
std::uint16_t Word(const Bytes& f, std::size_t n) { return static_cast<std::uint16_t>(f[n] << 8 | f[n + 1]); }

class PropE2eTest : public ::testing::Test {
protected:
    // Writes the images with the port and individual address, waits until stick 0 is in link-layer
    // mode with that address, and then polls the device descriptor until the stack answers.
    void SetUp() override
    {
        ASSERT_TRUE(m_medium.Started());
        const std::uint16_t nPort = FreePort();
        m_daemon = std::make_unique<Daemon>(
            std::vector<std::string>{},
            [=](const std::string& sDir, const std::string& sMachineIdFile) {
                std::string sError;
                ASSERT_TRUE(EtsConfig_WriteImages({{0x0801}, {{1, 1}}, {{0x5C, 7}}}, sDir, sMachineIdFile, &sError))
                    << sError;
                ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
                ASSERT_TRUE(KnxMem_WriteUint16(REF_IND_ADDR, IA));
                ASSERT_TRUE(KnxMem_WriteUint16(0x10FA2, 100));  // association table count for the long read
                // Runs after the three direct writes, so the checksums it computes cover the
                // values they wrote.
                ASSERT_TRUE(EtsConfig_UpdateChecksums());
                ASSERT_TRUE(KnxMem_Flush());
                PfiVmm_SetDirectory(nullptr);
            },
            m_medium.Dir());
        // Waits up to 10000 ms for stick 0 to report comm mode 0x00 and the daemon's individual
        // address.
        ASSERT_TRUE(m_medium.Sim().waitState(
            0, [](const rfsim::StickState& s) { return s.commMode == 0x00 && s.individualAddress == IA; }, 10000))
            << m_daemon->Trace();
        // The stack may still be starting when the stick is ready: ask for the device
        // descriptor until it answers.
        bool bAnswered = false;
        // At most 8 tries of 1 s each; an answer whose first octet is 0x03 counts as the stack
        // being up.
        for (int i = 0; i < 8 && !bAnswered; ++i) {
            bAnswered = Ask({0x03, 0x00}, 0x03, 1s).has_value();
        }
        ASSERT_TRUE(bAnswered) << m_daemon->Trace();
    }

    // Sends a connectionless TPDU to the daemon and returns the TPDU of its first answer whose
    // TPCI/APCI octet 0 is nTpci.
    std::optional<Bytes> Ask(const Bytes& tpdu, std::uint8_t nTpci, std::chrono::milliseconds timeout = 10s)
    {
        // Starts the scan after the frames already recorded, so that answers to earlier requests
        // are never matched again.
        std::size_t nSeen = m_medium.Sim().waitFrames(0, 0).size();
        m_medium.Sim().inject(ForeignFrame(TOOL_IA, 0x60, IA, tpdu));
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits at most 100 ms for a further frame, so the deadline is checked several times a
            // second.
            const auto frames = m_medium.Sim().waitFrames(nSeen + 1, 100);
            for (; nSeen < frames.size(); ++nSeen) {
                const Bytes& f = frames[nSeen].frame;
                // The size check keeps the reads at MON_SRC, MON_DST and MON_TPCI inside the
                // frame.
                if (f.size() > MON_TPCI && Word(f, MON_SRC) == IA && Word(f, MON_DST) == TOOL_IA && f[MON_TPCI] == nTpci) {
                    // Copies L + 1 octets starting at the TPCI octet; for example L = 7 gives the
                    // eight octets of the "maximum APDU length" answer.
                    return Bytes(f.begin() + MON_TPCI, f.begin() + MON_TPCI + 1 + f[MON_L]);
                }
            }
        }
        // No matching frame before the deadline; a table row then fails, because it compares this
        // empty value with its expected answer.
        return std::nullopt;
    }

    // A medium with one stick, which the daemon opens as stick 0.
    SimulatedMedium m_medium{1};
    std::unique_ptr<Daemon> m_daemon;
};

TEST_F(PropE2eTest, PropertyServicesOverRf)
{
    // One property exchange: a label for the failure trace, the request TPDU and the expected
    // answer TPDU, compared octet by octet.
    struct Row {
        const char* sWhat;
        Bytes request;
        Bytes answer;
    };
    const Row rows[] = {
        {"maximum APDU length", {0x03, 0xD5, 0, 56, 0x10, 0x01}, {0x03, 0xD6, 0, 56, 0x10, 0x01, 0x00, 55}},
        {"IO list count", {0x03, 0xD5, 0, 71, 0x10, 0x00}, {0x03, 0xD6, 0, 71, 0x10, 0x00, 0x00, 9}},
        {"unknown property", {0x03, 0xD5, 0, 99, 0x10, 0x01}, {0x03, 0xD6, 0, 99, 0x00, 0x01}},
        {"description by position", {0x03, 0xD8, 0, 0, 2}, {0x03, 0xD9, 0, 11, 2, 0x16, 0, 1, 0x31}},
        {"diagnostic function descriptor", {0x03, 0xD8, 3, 66, 0}, {0x03, 0xD9, 3, 66, 6, 0xBE, 0, 1, 0x32}},
        {"extended read of 65 x 4 octets", {0x01, 0xCC, 0x00, 0x02, 0x00, 0x10, 23, 65, 0x00, 0x01},
         {0x01, 0xCD, 0x00, 0x02, 0x00, 0x10, 23, 0, 0x00, 0x01, 0xF4}},
        {"extended PID 300", {0x01, 0xCC, 0x00, 0x00, 0x00, 0x11, 0x2C, 1, 0x00, 0x01},
         {0x01, 0xCD, 0x00, 0x00, 0x00, 0x11, 0x2C, 0, 0x00, 0x01, 0xFD}},
        {"write to a read-only property", {0x03, 0xD7, 0, 56, 0x10, 0x01, 0x00, 0x20}, {0x03, 0xD6, 0, 56, 0x00, 0x01}},
        {"routing count write", {0x03, 0xD7, 0, 51, 0x10, 0x01, 0x50}, {0x03, 0xD6, 0, 51, 0x10, 0x01, 0x50}},
        {"function on a value", {0x02, 0xC7, 0, 8, 1}, {0x02, 0xC9, 0, 8}},
        {"secured family refused", {0x02, 0xC7, 7, 94, 0, 0, 3, 1}, {0x02, 0xC9, 7, 94, 0xF8}},
    };
    // Each answer is looked for by the request's first octet, since Ask matches on the TPCI octet
    // and every expected answer here starts with the same octet as its request.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sWhat);
        // An answer that never arrives is an empty optional, which compares unequal to the
        // expected bytes.
        EXPECT_EQ(Ask(row.request, row.request[0]), row.answer) << m_daemon->Trace();
    }
    // The daemon is still running after every row, including the refused write and the refused
    // secured request.
    EXPECT_TRUE(m_daemon->IsRunning());
}

}  // namespace
