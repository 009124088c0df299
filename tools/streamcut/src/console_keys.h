// Our stand-in for the console keyboard checks (key waiting? read it) that
// the encoder makes between frames so the user can stop it with escape.
//
// Only a terminal on standard input in the foreground is polled: it is put
// in non-canonical, no-echo mode so single keys arrive at once, and its mode
// is restored when the object goes away, at exit, and on the usual
// terminating signals. Without a terminal no key is ever waiting, so piped
// or redirected runs never block.
#ifndef STREAMCUT_CONSOLE_KEYS_H
#define STREAMCUT_CONSOLE_KEYS_H

namespace streamcut {

constexpr int kEscapeKey = 27;

class ConsoleKeys {
public:
    ConsoleKeys();
    ~ConsoleKeys();
    ConsoleKeys(const ConsoleKeys&) = delete;
    ConsoleKeys& operator=(const ConsoleKeys&) = delete;

    // True when a key can be read without waiting.
    bool keyWaiting() const;
    // Reads one key. A terminal's escape sequence (an arrow key and the
    // like) is taken whole and returned as 0, so only a lone escape is 27.
    int readKey() const;
};

} // namespace streamcut

#endif
