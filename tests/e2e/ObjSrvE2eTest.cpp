/*
 * End-to-end tests of the daemon's object server over TCP on loopback. Each test starts a Daemon
 * whose images one of the Prepare lambdas writes (the server port alone, two configured group
 * objects, or those with datapoint types), then connects clients through ConnectObjSrv and checks
 * answers and indications. The tests cover server items and the programming mode, error answers, a
 * third client being closed while two are served, value reads, writes and indications, typed
 * writes by the vardo-obj tool, and that a client that arrives after a change gets no stale
 * indication.
 */
#include "Daemon.h"
#include "KnxMem.h"
#include "ObjSrvClient.h"
#include "e2e/ObjSrvConnect.h"
#include "PfiVmm.h"
#include "support/EtsConfig.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace vardo::objsrv;

// Memory reference that every Prepare lambda here writes the 16-bit object server port to.
constexpr vmmref_t REF_OBJSRV_TCP_PORT = 0x13F02;

// Writes images that put the object server on the given port.
Daemon::Prepare ObjSrvOnPort(std::uint16_t nPort)
{
    // The port is captured by value, so the lambda can run after ObjSrvOnPort has returned.
    return [nPort](const std::string& sDir, const std::string& sMachineIdFile) {
        PfiVmm_SetDirectory(sDir.c_str());
        PfiVmm_SetMachineIdFile(sMachineIdFile.c_str());
        // Init comes after the directory and machine-id file are set, so the memory it opens is
        // the one in sDir.
        ASSERT_TRUE(KnxMem_Init());
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
        ASSERT_TRUE(KnxMem_Flush());
        // Clears the directory again once the images are flushed, so later memory calls in this
        // process are not tied to sDir.
        PfiVmm_SetDirectory(nullptr);
    };
}

// Images with two group objects (1 byte and 2 bytes, both communicating) and the object
// server on the given port.
Daemon::Prepare ConfiguredDevice(std::uint16_t nPort)
{
    return [nPort](const std::string& sDir, const std::string& sMachineIdFile) {
        EtsConfig sConfig;
        sConfig.addrs = {EtsGroupAddr(1, 0, 1), EtsGroupAddr(1, 0, 2)};
        // Both addresses and both associations are listed in the same order, one for each of the
        // two group objects.
        sConfig.assocs = {{1, 1}, {2, 2}};
        sConfig.gos = {{0xDC, 7}, {0xDC, 8}};
        std::string sError;
        ASSERT_TRUE(EtsConfig_WriteImages(sConfig, sDir, sMachineIdFile, &sError)) << sError;
        // There is no KnxMem_Init before this write: it relies on EtsConfig_WriteImages leaving
        // the memory open on sDir.
        ASSERT_TRUE(KnxMem_WriteUint16(REF_OBJSRV_TCP_PORT, nPort));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

// As ConfiguredDevice, with datapoint types: object 1 a switch (DPT 1), object 2 a 2-byte
// float (DPT 9).
Daemon::Prepare TypedDevice(std::uint16_t nPort)
{
    return [nPort](const std::string& sDir, const std::string& sMachineIdFile) {
        // ConfiguredDevice ends by clearing the directory, so the directory has to be set and the
        // memory opened again before the type bytes can be written.
        ConfiguredDevice(nPort)(sDir, sMachineIdFile);
        PfiVmm_SetDirectory(sDir.c_str());
        ASSERT_TRUE(KnxMem_Init());
        // Following the comment above, these two bytes give the datapoint types of objects 1 and 2
        // (1 and 9).
        ASSERT_TRUE(KnxMem_WriteByte(0x13F04, 1));
        ASSERT_TRUE(KnxMem_WriteByte(0x13F05, 9));
        ASSERT_TRUE(KnxMem_Flush());
        PfiVmm_SetDirectory(nullptr);
    };
}

// Runs the command-line client (beside the daemon in the build tree); its exit status.
int RunVardoObj(std::vector<std::string> args)
{
    // vardo-obj is looked up in the same build directory as the daemon.
    const std::string sTool = std::filesystem::path(VARDOD_PATH).parent_path() / "vardo-obj";
    if (!std::filesystem::exists(sTool)) {
        ADD_FAILURE() << sTool << " is not built";
        return -1;
    }
    args.insert(args.begin(), sTool);
    const pid_t nPid = fork();
    if (nPid == 0) {
        // Only the forked child reaches this call, and its output goes to /dev/null.
        ExecLogged(args, "/dev/null", 0);
    }
    int nStatus = 0;
    waitpid(nPid, &nStatus, 0);
    // A child killed by a signal counts as -1, the same as a tool that was never built.
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

class ObjSrvE2eTest : public ::testing::Test {
protected:
    // m_nPort is declared before m_daemon, so it already holds the free port when the daemon's
    // images are prepared.
    ObjSrvE2eTest() : m_nPort(FreePort()), m_daemon({}, ObjSrvOnPort(m_nPort)) {}

    std::uint16_t m_nPort;
    Daemon m_daemon;
};

TEST_F(ObjSrvE2eTest, ItemsAndProgrammingModeOverTcp)
{
    auto first = ConnectObjSrv(m_nPort);
    ASSERT_NE(first, nullptr) << m_daemon.Trace();
    auto second = ConnectObjSrv(m_nPort);
    // ConnectObjSrv returns only after an answer, so by this point both clients hold slots and
    // will both see the next change.
    ASSERT_NE(second, nullptr);

    auto items = first->Request(RequestRange(GetServerItem, 1, 53), 5s);
    ASSERT_TRUE(items) << m_daemon.Trace();
    EXPECT_EQ(items->nSubService, 0x81);
    // The count field in the answer has to match the number of records that actually parse.
    EXPECT_EQ(ParseItemRecords(*items).size(), items->nCount);

    // Setting item 15 to 1 switches the programming mode on. Each client then expects an
    // indication carrying that single item.
    auto set = first->Request(RequestSetServerItem(15, {0x01}), 5s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ErrorCode(), 0);
    for (auto* client : {first.get(), second.get()}) {
        auto indication = client->NextIndication(5s);
        ASSERT_TRUE(indication) << "both clients see the programming mode change";
        EXPECT_EQ(indication->nSubService, ServerItemInd);
        const auto records = ParseItemRecords(*indication);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].nId, 15);
        EXPECT_EQ(records[0].value, Bytes{0x01});
    }
    // With two clients connected, item 36 is expected to read 2.
    auto answer = second->Request(RequestRange(GetServerItem, 36, 1), 5s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(ParseItemRecords(*answer).size(), 1u);
    EXPECT_EQ(ParseItemRecords(*answer)[0].value, Bytes{0x02}) << "two object-server clients";
}

TEST_F(ObjSrvE2eTest, ErrorAnswerByName)
{
    auto client = ConnectObjSrv(m_nPort);
    ASSERT_NE(client, nullptr) << m_daemon.Trace();
    // The device has no configuration, so a value request is expected to get an error answer. If
    // the code differs, the failure message prints its name.
    auto answer = client->Request(RequestGetObjValue(1, 1, 3), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorCode(), 6) << ErrorName(answer->ErrorCode().value_or(0));
    EXPECT_EQ(ErrorName(7), "bad id (7)");
}

TEST_F(ObjSrvE2eTest, ThirdClientIsClosed)
{
    auto first = ConnectObjSrv(m_nPort);
    auto second = ConnectObjSrv(m_nPort);
    ASSERT_TRUE(first && second);
    // The second client must be served before the third connects, otherwise both slots might not
    // yet be taken.
    ASSERT_TRUE(second->Request(RequestRange(GetServerItem, 2, 1), 5s)) << "both are being served";
    Client third("127.0.0.1", m_nPort);
    EXPECT_FALSE(third.Receive(5s)) << "closed at once";
    EXPECT_FALSE(third.Connected());
}

TEST(ObjSrvE2eConfigured, ValuesAreReadWrittenAndIndicated)
{
    const std::uint16_t nPort = FreePort();
    Daemon daemon({}, ConfiguredDevice(nPort));
    auto writer = ConnectObjSrv(nPort);
    ASSERT_NE(writer, nullptr) << daemon.Trace();
    auto watcher = ConnectObjSrv(nPort);
    ASSERT_NE(watcher, nullptr);

    // Starting at object 1 with a count of 2 returns two records. Object 2 starts as two zero
    // bytes.
    auto values = writer->Request(RequestGetObjValue(1, 2, 0), 5s);
    ASSERT_TRUE(values) << daemon.Trace();
    ASSERT_EQ(ParseValueRecords(*values).size(), 2u) << daemon.Trace();
    EXPECT_EQ(ParseValueRecords(*values)[1].value, (Bytes{0x00, 0x00}));

    auto set = writer->Request(RequestSetObjValue(2, 1, {0x12, 0x34}), 5s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ErrorCode(), 0);
    // The watcher reads back what the writer stored, so the value is shared between the two
    // connections.
    values = watcher->Request(RequestGetObjValue(2, 1, 0), 5s);
    ASSERT_TRUE(values);
    ASSERT_EQ(ParseValueRecords(*values).size(), 1u);
    EXPECT_EQ(ParseValueRecords(*values)[0].value, (Bytes{0x12, 0x34}));

    // Set and send: after the hold time both clients are told of the new value.
    set = writer->Request(RequestSetObjValue(1, 3, {0x42}), 5s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ErrorCode(), 0);
    for (auto* client : {writer.get(), watcher.get()}) {
        std::optional<Message> indication;
        // Skips any other indications, such as item indications, until a value indication arrives
        // or the 5 s wait runs out.
        while ((indication = client->NextIndication(5s)) && indication->nSubService != ObjValueInd) {
        }
        ASSERT_TRUE(indication) << daemon.Trace();
        const auto records = ParseValueRecords(*indication);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].nObject, 1);
        EXPECT_EQ(records[0].value, Bytes{0x42});
    }
}

TEST(ObjSrvE2eConfigured, ToolWritesTypedValues)
{
    const std::uint16_t nPort = FreePort();
    Daemon daemon({}, TypedDevice(nPort));
    auto reader = ConnectObjSrv(nPort);
    ASSERT_NE(reader, nullptr) << daemon.Trace();
    const std::string sPort = std::to_string(nPort);
    struct {
        std::vector<std::string> args;
        int nStatus;
        std::uint16_t nObject;
        Bytes value;  // the object's value afterwards
    } const cases[] = {
        {{"--port", sPort, "set", "1", "on", "--no-send"}, 0, 1, {0x01}},
        {{"--port", sPort, "set", "1", "off", "--no-send"}, 0, 1, {0x00}},
        {{"--port", sPort, "set", "2", "21.5", "--no-send"}, 0, 2, {0x0C, 0x33}},
        {{"--port", sPort, "set", "2", "0x1234", "--no-send"}, 0, 2, {0x12, 0x34}},
        {{"--port", sPort, "set", "2", "warm", "--no-send"}, 2, 2, {0x12, 0x34}},
    };
    // Worked case for DPT 9: 21.5 is 2150 hundredths, which is too large for the 11-bit mantissa.
    // Halving gives 1075 (0x433) with exponent 1, which encodes as 0x0C33. "0x1234" is taken as
    // the raw bytes. "warm" fails with status 2 and leaves the previous value in place.
    for (const auto& c : cases) {
        EXPECT_EQ(RunVardoObj(c.args), c.nStatus) << c.args[3] << " " << c.args[4];
        auto values = reader->Request(RequestGetObjValue(c.nObject, 1, 0), 5s);
        ASSERT_TRUE(values) << daemon.Trace();
        ASSERT_EQ(ParseValueRecords(*values).size(), 1u);
        EXPECT_EQ(ParseValueRecords(*values)[0].value, c.value) << c.args[3] << " " << c.args[4];
    }
}

// The next value indication the client receives, passing over item indications.
std::optional<Message> NextValueIndication(Client& client)
{
    // Returns nullopt once a 5 s wait brings no indication at all.
    std::optional<Message> indication;
    while ((indication = client.NextIndication(5s)) && indication->nSubService != ObjValueInd) {
    }
    return indication;
}

TEST(ObjSrvE2eConfigured, ClientConnectingAfterAChangeGetsNoStaleIndication)
{
    const std::uint16_t nPort = FreePort();
    Daemon daemon({}, ConfiguredDevice(nPort));
    auto first = ConnectObjSrv(nPort);
    ASSERT_NE(first, nullptr) << daemon.Trace();
    // With indication sending off, a change stays pending for both connections.
    auto answer = first->Request(RequestSetServerItem(17, {0x00}), 5s);
    ASSERT_TRUE(answer) << daemon.Trace();
    EXPECT_EQ(answer->ErrorCode(), 0);
    answer = first->Request(RequestSetObjValue(1, 3, {0x42}), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorCode(), 0);

    // The second client connects while the change to object 1 is still pending.
    auto second = ConnectObjSrv(nPort);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->Request(RequestRange(GetServerItem, 2, 1), 5s)) << "the second client is being served";
    // Turning indication sending back on releases the pending change, and only the first client
    // may receive it.
    answer = first->Request(RequestSetServerItem(17, {0x01}), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorCode(), 0);

    auto indication = NextValueIndication(*first);
    ASSERT_TRUE(indication) << "the first client was connected at the change" << daemon.Trace();
    auto records = ParseValueRecords(*indication);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].nObject, 1);
    EXPECT_EQ(records[0].value, Bytes{0x42});

    // A change made while both are connected reaches both; it is the second client's first.
    answer = first->Request(RequestSetObjValue(2, 3, {0x12, 0x34}), 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ErrorCode(), 0);
    // The second client is checked first. Its first value indication must hold only object 2, with
    // no record of object 1's earlier change.
    for (auto* client : {second.get(), first.get()}) {
        indication = NextValueIndication(*client);
        ASSERT_TRUE(indication) << daemon.Trace();
        records = ParseValueRecords(*indication);
        ASSERT_EQ(records.size(), 1u) << "no record of the change made before the second client came";
        EXPECT_EQ(records[0].nObject, 2);
        EXPECT_EQ(records[0].value, (Bytes{0x12, 0x34}));
    }
}

}  // namespace
