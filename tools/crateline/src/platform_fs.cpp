/*
 * Wraps mkdir, chdir and errno; the error code must be read before another library call can
 * overwrite it.
 */
#include "platform_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

MakeDirResult MakeDir(const char* path)
{
    if (mkdir(path, 0777) == 0) return MakeDirResult::Ok;
    return errno == EEXIST ? MakeDirResult::Exists : MakeDirResult::Error;
}

bool ChangeDir(const char* path)
{
    return chdir(path) == 0;
}

int LastErrorCode()
{
    return errno;
}
