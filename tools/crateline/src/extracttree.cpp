// The folder tree an unpack writes. Every level below the extraction folder
// is made and entered relative to its parent's descriptor, and nothing is
// opened through a symbolic link (O_NOFOLLOW on every level and on the file
// itself), so a link planted in the fresh folder, by the table or by a
// concurrent process, can never send an item outside it. The chain of
// folders open for the previous item is kept, so items of one folder cost
// one open each. A file is written under a temporary name in its folder
// and renamed to its name (never over another) once it is complete.
#include "crateline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

const char* Prog() { return gState.programName.c_str(); }

// Failures the name itself causes: the item falls back to a generated name.
bool NameCaused(int error)
{
    switch (error) {
    case EEXIST: case ENOTDIR: case EISDIR: case ELOOP: case ENAMETOOLONG: case EINVAL: case EILSEQ:
        return true;
    default:
        return false;
    }
}

} // namespace

ExtractTree::ExtractTree(const std::string& root) : root_(root)
{
    rootFd_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (rootFd_ < 0) {
        int code = errno;
        fprintf(stderr, "%s: Failed to open directory %s\n", Prog(), root.c_str());
        Fail("last error: %d\n", code);
    }
}

ExtractTree::~ExtractTree()
{
    CloseFrom(0);
    if (rootFd_ >= 0) close(rootFd_);
}

void ExtractTree::CloseFrom(size_t level)
{
    for (size_t i = level; i < chain_.size(); ++i) close(chain_[i].fd);
    chain_.resize(std::min(level, chain_.size()));
}

ExtractTree::Result ExtractTree::EnterDirs(std::string_view relative, size_t count, int* dirFd)
{
    int parent = rootFd_;
    size_t level = 0, start = 0;
    for (; level < count; ++level) {
        size_t slash = relative.find('/', start);
        std::string_view name = relative.substr(start, slash - start);
        start = slash + 1;
        if (level < chain_.size() && chain_[level].name == name) {
            parent = chain_[level].fd;
            continue;
        }
        CloseFrom(level);
        std::string component(name);
        Verbose("%s/%.*s/\n", root_.c_str(), int(slash), relative.data());
        if (mkdirat(parent, component.c_str(), 0777) != 0 && errno != EEXIST) {
            if (NameCaused(errno)) return Result::NameTaken;
            Fail("%s: Error occurred when creating directory %s/%.*s\n", Prog(), root_.c_str(), int(slash),
                 relative.data());
        }
        int fd = openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (NameCaused(errno)) return Result::NameTaken;
            Fail("%s: Error occurred when opening directory %s/%.*s\n", Prog(), root_.c_str(), int(slash),
                 relative.data());
        }
        chain_.push_back({std::move(component), fd});
        parent = fd;
    }
    CloseFrom(count);  // the chain is this path's folders and no more
    *dirFd = parent;
    return Result::Done;
}

ExtractTree::Result ExtractTree::CreateFile(const std::string& relative, int* fd)
{
    size_t levels = 0;
    for (char c : relative) levels += c == '/';
    int dir = -1;
    if (EnterDirs(relative, levels, &dir) != Result::Done) return Result::NameTaken;
    const size_t slash = relative.rfind('/');
    const std::string leaf = relative.substr(slash + 1);
    // Written under a temporary name beside it (a name already taken shows
    // at the rename); the removal on a failed or interrupted run goes by
    // its path from the current folder.
    const std::string shown = root_ + "/" + (slash == std::string::npos ? "" : relative.substr(0, slash + 1));
    std::string temporary;
    *fd = -1;
    for (int tries = 0; tries < 100 && *fd < 0; ++tries) {
        temporary = kit::PendingTemporary::nameBeside(leaf);
        *fd = pending_.create(shown + temporary, [&] {
            return openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        });
        if (*fd < 0 && errno != EEXIST) break;
    }
    if (*fd < 0) {
        if (NameCaused(errno)) return Result::NameTaken;
        Fail("%s: Error occurred when opening file %s/%s\n", Prog(), root_.c_str(), relative.c_str());
    }
    fileDir_ = dir;
    fileName_ = leaf;
    fileTemporary_ = temporary;
    fileShownAs_ = relative;
    return Result::Done;
}

ExtractTree::Result ExtractTree::FinishFile()
{
    const char* from = fileTemporary_.c_str();
    const char* to = fileName_.c_str();
    int moved = renameat2(fileDir_, from, fileDir_, to, RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        // A file system that cannot refuse to replace: the name is looked
        // at first (nothing else writes in the fresh folder).
        struct stat st;
        if (fstatat(fileDir_, to, &st, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
        else moved = renameat(fileDir_, from, fileDir_, to);
    }
    if (moved == 0) {
        pending_.settle();
        return Result::Done;
    }
    const int error = errno;
    unlinkat(fileDir_, from, 0);
    pending_.settle();
    if (NameCaused(error)) return Result::NameTaken;
    Fail("%s: Error occurred when opening file %s/%s\n", Prog(), root_.c_str(), fileShownAs_.c_str());
}

ExtractTree::Result ExtractTree::MakeDirs(const std::string& relative)
{
    size_t levels = 0;
    for (char c : relative) levels += c == '/';
    int dir = -1;
    return EnterDirs(relative, levels, &dir);
}
