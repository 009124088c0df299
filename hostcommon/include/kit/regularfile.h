// Opens a named input for reading only when it is a regular file. The type
// is checked on the open descriptor, and the open itself does not wait, so
// a FIFO named as an input never blocks the tool and a device such as
// /dev/zero is never read as an endless file.
#ifndef KIT_REGULARFILE_H
#define KIT_REGULARFILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kit {

// A descriptor for reading, or -1 (errno set; EINVAL for a name that is not
// a regular file).
inline int openRegularFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same as a stdio stream ("r" or "rb"); nullptr when refused.
inline std::FILE* openRegularStream(const char* path, const char* mode)
{
    const int fd = openRegularFile(path);
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, mode);
    if (!f)
        ::close(fd);
    return f;
}

} // namespace kit

#endif
