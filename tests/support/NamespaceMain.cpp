#include "KnxStack.h"
#include "support/LoopbackNet.h"

#include <gtest/gtest.h>

// Every test process runs in a network namespace of its own whose only interface is lo: tests
// bind the fixed KNXnet/IP port and join multicast groups without meeting a daemon the user
// runs or a test running in parallel, and nothing reaches the host's interfaces. Where
// namespaces are not allowed the tests run in the host's namespace, on loopback as before.
// The layers are connected once, as the daemon's start does, for tests that start modules
// one by one.
int main(int argc, char** argv)
{
    EnterLoopbackOnlyNamespace();
    KnxStack_Connect();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
