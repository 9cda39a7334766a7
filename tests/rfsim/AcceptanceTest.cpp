// vardo-rfsim as a process, and a client that uses only the flat interface: enumerate,
// open in link-layer mode, set the addresses, send a group telegram that the bus monitor
// shows, receive a frame injected from a foreign device with its RF information.
#include "SimFixture.h"

#include "brisk/tessel_brisk.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// posix_spawn is given environ, so the child inherits the test's environment, including
// VARDO_RFSIM set in the test.
extern char** environ;

namespace {

// A child process with its standard output on a pipe.
class Process {
public:
    explicit Process(std::vector<std::string> args)
    {
        int fds[2];
        // If the pipe cannot be made, pid_ stays -1 and started() reports false.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // O_CLOEXEC keeps both pipe ends out of the child; only the copy made on descriptor 1
        // survives the spawn, because dup2 clears that flag on the new descriptor.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn does not search PATH, so args[0] must be a path to the program; on failure
        // pid_ is reset to -1.
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The parent keeps only the read end; with its write end closed, read returns 0 once the
        // child exits.
        out_ = fds[0];
    }
    // SIGTERM and a reap on destruction keep a test that stops early from leaving the simulator
    // running or a zombie behind.
    ~Process()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        if (out_ >= 0) ::close(out_);
    }
    int wait()
    {
        // The raw waitpid status is returned, or -1 if there is no child; a normal exit with code
        // 0 gives 0, which the inject check compares against.
        int status = -1;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Reads output until a line contains `text`, for at most timeoutMs.
    bool waitForOutput(const std::string& text, unsigned timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // buffer_ keeps everything read so far, so text printed before this call still counts.
        while (buffer_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            // A timeout, a poll error or any event other than readable data ends the wait with
            // false.
            if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
            char buf[512];
            ssize_t n = ::read(out_, buf, sizeof(buf));
            // End of output, meaning the child closed stdout, or a read error ends the wait.
            if (n <= 0) return false;
            buffer_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

bool waitForFile(const std::string& path, unsigned timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The path is checked every 10 ms until it exists or the deadline passes.
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void onTelegram(const uint8_t* t, uint32_t n, void* user)
{
    // The user pointer is the Collector registered in the test; each telegram is copied into it as
    // a vector.
    static_cast<tessel_test::Collector<std::vector<uint8_t>>*>(user)->add(std::vector<uint8_t>(t, t + n));
}

}  // namespace

TEST(Acceptance, FlatInterfaceOverTheSimulatorProcess)
{
    tessel_test::TempDir dir;
    ::setenv("VARDO_RFSIM", dir.path().c_str(), 1);
    tessel::io::usb::UsbDriverEnumerator::instance().setHiddevPattern(dir.path() + "/hiddev*");
    Process sim({VARDO_RFSIM_PATH, "run", "--dir", dir.path(), "--sticks", "1"});
    ASSERT_TRUE(sim.started());
    // The control file appearing is taken as the sign that the simulator is ready for clients.
    ASSERT_TRUE(waitForFile(dir.path() + "/control", 5000));

    usb_dev_t devs[4];
    uint32_t count = 4;
    // count goes in as the capacity of devs and comes back as the number found; one stick is
    // expected because the simulator was started with --sticks 1.
    ASSERT_EQ(tessel_ap_enum_usb_ex(devs, &count), 0);
    ASSERT_EQ(count, 1u);
    int32_t h = tessel_ap_create();
    tessel_test::Collector<std::vector<uint8_t>> got;
    uint32_t key = 0;
    // The callback is registered before the port opens, so telegrams that arrive right after
    // opening also reach got.
    ASSERT_EQ(tessel_ap_register_telegram_callback(h, onTelegram, &got, &key), 0);
    ASSERT_EQ(tessel_ap_open_usb(h, devs[0].internal_usb_index), 0);
    ASSERT_EQ(tessel_ap_set_layer(h, 1), 0);
    ASSERT_EQ(tessel_ap_set_ind_addr(h, 0x1105), 0);
    const uint8_t doa[6] = {0x00, 0xFA, 0xAB, 0xCD, 0xEF, 0x01};
    ASSERT_EQ(tessel_ap_set_rf_domain_addr(h, doa), 0);

    const uint8_t groupWrite[] = {0x11, 10, 0x02, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0xFF,
                                  0xBC, 0xE0, 0x00, 0x00, 0x0A, 0x03, 0x01, 0x00, 0x81};
    ASSERT_EQ(tessel_ap_send(h, groupWrite, sizeof(groupWrite)), 0);
    // The simulator's bus monitor output must show the group write sent above, with the domain
    // address set earlier.
    EXPECT_TRUE(sim.waitForOutput("doa 00FAABCDEF01 lfn 0 1.1.5 -> 1/2/3 tpdu 00 81", 5000));

    const std::string foreign = "290A020804" "00FAABCDEF01" "05" "BCE01207" "0A03" "010080";
    Process inject({VARDO_RFSIM_PATH, "inject", "--dir", dir.path(), foreign});
    EXPECT_EQ(inject.wait(), 0);
    // The wait ends once any received telegram starts with 0x29, the first byte of the injected
    // frame.
    ASSERT_TRUE(got.waitFor([](const auto& v) {
        return std::any_of(v.begin(), v.end(), [](const auto& t) { return !t.empty() && t[0] == 0x29; });
    }));
    // Every received telegram starting with 0x29 must equal the injected bytes exactly.
    for (const auto& t : got.items()) {
        if (t[0] != 0x29) continue;
        const std::vector<uint8_t> expected{0x29, 0x0A, 0x02, 0x08, 0x04, 0x00, 0xFA, 0xAB, 0xCD, 0xEF, 0x01, 0x05,
                                            0xBC, 0xE0, 0x12, 0x07, 0x0A, 0x03, 0x01, 0x00, 0x80};
        EXPECT_EQ(t, expected);
    }
    EXPECT_EQ(tessel_ap_close(h), 0);
    EXPECT_EQ(tessel_ap_release(h), 1);
}
