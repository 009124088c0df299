#include "console_keys.h"

#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "kit/pendingoutput.h"

namespace streamcut {

namespace {

termios savedMode;
volatile sig_atomic_t modeChanged = 0;

void restoreMode()
{
    if (modeChanged) {
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        modeChanged = 0;
    }
}

// Takes the place of the output helper's handler (installed when the track
// was opened), so it removes the temporary outputs itself.
void restoreAndRaise(int sig)
{
    restoreMode();
    kit::PendingOutputs::removeTemporaries();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool readable(int timeoutMs)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(STDIN_FILENO, &fds);
    timeval tv{0, timeoutMs * 1000};
    return select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &tv) > 0;
}

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

} // namespace

ConsoleKeys::ConsoleKeys()
{
    // A background job may not change the terminal (it would be stopped).
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
    if (tcgetattr(STDIN_FILENO, &savedMode) != 0) return;
    static bool hooked = false;
    if (!hooked) {
        std::atexit(restoreMode);
        for (int sig : kSignals) std::signal(sig, restoreAndRaise);
        hooked = true;
    }
    termios raw = savedMode;
    raw.c_lflag &= ~tcflag_t(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) modeChanged = 1;
}

ConsoleKeys::~ConsoleKeys() { restoreMode(); }

bool ConsoleKeys::keyWaiting() const { return modeChanged && readable(0); }

int ConsoleKeys::readKey() const
{
    unsigned char c = 0;
    if (!modeChanged || read(STDIN_FILENO, &c, 1) != 1) return 0;
    if (c != kEscapeKey || !readable(0)) return c;
    // More bytes right behind an escape: a key's sequence, not escape.
    while (readable(0) && read(STDIN_FILENO, &c, 1) == 1) {
    }
    return 0;
}

} // namespace streamcut
