// The few directory services crateline needs from the host system: creating
// a directory (telling "already there" from other failures), changing the
// working directory and the last system error code.
#ifndef CRATELINE_PLATFORM_FS_H
#define CRATELINE_PLATFORM_FS_H

enum class MakeDirResult { Ok, Exists, Error };

MakeDirResult MakeDir(const char* path);
bool ChangeDir(const char* path);
int LastErrorCode();

#endif
