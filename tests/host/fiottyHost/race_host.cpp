// race_host: the host of race.sh's "restart" runs, written as docs/mcc.md
// tells a host program to recover from a target reboot in its session: in
// the system callback, the file-I/O server stopped, MCCInit, the server
// started again (the event thread hands on nothing the next program posts
// meanwhile). The reboot report that MCCInit's own note brings at the next
// tick is that reboot's (the count went up across MCCInit) and asks for
// nothing.
//
//   race_host CHANNEL ROOT
//
// Runs until SIGTERM; prints the servers' lines and "restarted" after each
// recovery. Status 1 when the first session or server cannot start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "portvane/portvane.h"
#include "quillhost/quillhost.h"

namespace {

int gChannel = 0;
std::string gRoot;
// The report that the next tick gives for a reboot MCCInit took note of.
bool gReportOfOwnInit = false;
volatile std::sig_atomic_t gStop = 0;

void OnSystem(int event)
{
    if (event != MCC_SYSEVENT_REBOOT) return;
    if (gReportOfOwnInit) {
        gReportOfOwnInit = false;
        return;
    }
    QuillhostStop();
    const uint32_t before = MCCRebootCount();
    if (MCCInit(0, 0, OnSystem) != 1) std::printf("MCCInit failed: %d\n", int(MCCGetLastError()));
    gReportOfOwnInit = MCCRebootCount() != before;
    if (QuillhostStart(gChannel, 1, gRoot.c_str()) != 1) std::printf("restart failed\n");
    std::printf("restarted\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: race_host CHANNEL ROOT\n");
        return 2;
    }
    gChannel = std::atoi(argv[1]);
    gRoot = argv[2];
    std::signal(SIGTERM, [](int) { gStop = 1; });
    if (MCCInit(0, 5, OnSystem) != 1 || QuillhostStart(gChannel, 1, gRoot.c_str()) != 1) return 1;
    std::fflush(stdout);
    while (!gStop) pause();
    QuillhostStop();
    MCCExit();
    return 0;
}
