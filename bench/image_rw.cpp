// Time to write back and to load the read-write memory image (96256 bytes): encrypt, write,
// flush, rename; read, parse, decrypt, check; and what a write-back costs its caller with the
// image writer running (the file's text made and queued). Runs in a temporary directory.
#include "PfiVmm.h"
#include "VmmSeg.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // Rounds default to 50; an argument that atoi reads as zero or less, a non-number included,
    // ends with the usage text.
    const int nRounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (nRounds < 1) {
        std::fprintf(stderr, "usage: vardo-bench-image [ROUNDS]\n");
        return 2;
    }
    // mkdtemp replaces the six X's in place, so the template has to be a writable array.
    char sTemplate[] = "/tmp/vardo-bench-image-XXXXXX";
    const std::string sDir = mkdtemp(sTemplate);
    // The machine-id file and the image directory both lie in the temporary directory, which is
    // removed at the end.
    std::ofstream(sDir + "/machine-id") << "0123456789abcdef\n";
    PfiVmm_SetMachineIdFile((sDir + "/machine-id").c_str());
    PfiVmm_SetDirectory(sDir.c_str());

    std::vector<std::uint8_t> image(VMM_RW_SIZE);
    for (std::size_t i = 0; i < image.size(); ++i) {
        // Each byte is i*31 cut to 8 bits, e.g. i=9 gives 279-256=23, so the image is not one
        // repeated value.
        image[i] = static_cast<std::uint8_t>(i * 31);
    }
    using Clock = std::chrono::steady_clock;
    double fWrite = 0;
    double fRead = 0;
    for (int n = 0; n < nRounds; ++n) {
        // Flipping bit 0 of byte n makes each round's image differ from the last one written.
        image[static_cast<std::size_t>(n)] ^= 1;
        auto t0 = Clock::now();
        if (!PfiVmm_WriteFile("Mem_KnxRw.json", image.data(), VMM_RW_USR_FIRST, VMM_RW_SIZE)) {
            return 1;
        }
        auto t1 = Clock::now();
        if (PfiVmm_Read("Mem_KnxRw.json", image.data(), VMM_RW_SIZE) != eOK) {
            return 1;
        }
        auto t2 = Clock::now();
        // Sums in milliseconds; they are divided by nRounds at the print to give means.
        fWrite += std::chrono::duration<double, std::milli>(t1 - t0).count();
        fRead += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    double fHandOver = 0;
    // With the writer running, only the hand-over up to WriteFile's return is timed; WaitWrites,
    // outside the timing, lets each round's queued write finish before the next round.
    PfiVmm_StartWriter();
    for (int n = 0; n < nRounds; ++n) {
        image[static_cast<std::size_t>(n)] ^= 1;
        auto t0 = Clock::now();
        if (!PfiVmm_WriteFile("Mem_KnxRw.json", image.data(), VMM_RW_USR_FIRST, VMM_RW_SIZE)) {
            return 1;
        }
        fHandOver += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!PfiVmm_WaitWrites()) {
            return 1;
        }
    }
    PfiVmm_StopWriter();
    // The file size is read before the directory is removed.
    std::printf("RW image %u bytes, file %ju bytes, %d rounds: write-back %.2f ms, load %.2f ms, "
                "write-back handed to the writer %.3f ms (means)\n",
                VMM_RW_SIZE, static_cast<std::uintmax_t>(std::filesystem::file_size(sDir + "/Mem_KnxRw.json")),
                nRounds, fWrite / nRounds, fRead / nRounds, fHandOver / nRounds);
    std::filesystem::remove_all(sDir);
    return 0;
}
