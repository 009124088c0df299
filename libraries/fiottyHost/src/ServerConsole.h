// The servers' console lines (quillhost, echoward and the file-I/O
// requests). Each line is flushed as it is said, so a program or test that
// reads the servers' output through a pipe sees it when it happens.
#ifndef FIOTTY_SERVER_CONSOLE_H
#define FIOTTY_SERVER_CONSOLE_H

#include <cstdarg>
#include <cstdio>

namespace fio {

inline void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

} // namespace fio

#endif
