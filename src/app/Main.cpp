/*
 * Entry point of the daemon: answers version and help requests without starting anything,
 * otherwise hands the command line to FwkMain_Start and returns its exit status.
 */
#include "FwkMain.h"
#include "VardoVersion.h"

#include <cstdio>
#include <cstring>

namespace {

// "--help" and "--version" are answered on standard output before anything starts, so they
// neither open the stick nor write images into the current directory.
bool AnswerInfoRequest(int argc, char** argv)
{
    // Any position counts, and the first info word found wins; later words are not looked at.
    // Example: "prog --version --help" prints only the version.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vardod %s\n", Vardo_Version());
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: vardod [interface NAME] [time] [color] [prog]\n"
                        "  interface NAME  serve KNXnet/IP and the object server on this network interface\n"
                        "                  (default: the default route's interface, else lo)\n"
                        "  time            time stamps and thread numbers on trace lines\n"
                        "  color           coloured trace lines\n"
                        "  prog            start in programming mode\n"
                        "Keys are bare words. The image files are kept in the working directory; the stick\n"
                        "is the first KNX USB interface, or a vardo-rfsim stick (VARDO_RFSIM names its\n"
                        "directory). See vardod(8).\n");
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (AnswerInfoRequest(argc, argv)) {
        // An info request ends the process with status 0, before any trace, stick or image is
        // touched.
        return 0;
    }
    return FwkMain_Start(argc, argv);
}
