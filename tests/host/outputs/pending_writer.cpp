// pending_writer NAME TEXT [NAME TEXT ...]: writes each TEXT as the output
// NAME through kit::PendingOutputs, then commits them together; the
// program the outputs tests run under call holds, as any tool would be.
// Status 0 when committed; 1 when an output cannot be opened or written,
// 2 when the commit fails, each with "NAME: reason" on standard error.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/pendingoutput.h"

namespace {

int refuse(int status, const std::string& name)
{
    std::fprintf(stderr, "pending_writer: %s: %s\n", name.c_str(), std::strerror(errno));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc % 2 == 0) {
        std::fprintf(stderr, "usage: pending_writer NAME TEXT [NAME TEXT ...]\n");
        return 64;
    }
    kit::PendingOutputs outputs;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int fd = outputs.open(argv[i]);
        if (fd < 0)
            return refuse(1, argv[i]);
        const size_t size = std::strlen(argv[i + 1]);
        const bool written = ::write(fd, argv[i + 1], size) == ssize_t(size);
        if (::close(fd) != 0 || !written)
            return refuse(1, argv[i]);
    }
    if (!outputs.commit())
        return refuse(2, outputs.failedName());
    return 0;
}
