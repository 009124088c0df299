// Named shared mappings: "<namespace>/map.<name>", a file of this user.
//
// Each handle (and each view) holds a shared flock on the file; the creator
// decides under a second lock file whether anyone else holds it: if no one
// does, it empties and regrows the file, so the first creator always sees
// zeros, and the mapping is gone (in effect) once its last holder is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace zv {
namespace {

class MappingObject : public detail::HandleObject {
public:
    MappingObject(int fd, size_t size) : fd_(fd), size_(size) {}
    ~MappingObject() override {
        if (fd_ >= 0) close(fd_);
    }
    void OnClose() override {}
    int Fd() const { return fd_; }
    size_t Size() const { return size_; }

private:
    int fd_;
    size_t size_;
};

struct Views {
    std::mutex mutex;
    std::map<const void*, std::pair<size_t, int>> views;   // address -> size, fd kept for the lock
};
Views& AllViews() {
    static Views* v = new Views;
    return *v;
}

// Names become file names: letters, digits and "$_.-" stay, the rest is %XX.
std::string FileNameFor(const char* name) {
    std::string out = "map.";
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalnum(c) || c == '$' || c == '_' || c == '-' || (c == '.' && p != name)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

int OpenPrivate(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

void LockWait(int fd, int op) {
    while (flock(fd, op) != 0 && errno == EINTR) {
    }
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, void* security, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE || security != nullptr || protect != PAGE_READWRITE || sizeHigh != 0 ||
        sizeLow == 0 || name == nullptr || *name == '\0' || std::strlen(name) > MaxObjectName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string& ns = NamespaceDir();
    if (ns.empty()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string path = ns + "/" + FileNameFor(name);
    int guard = OpenPrivate(path + ".lock");
    if (guard < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    LockWait(guard, LOCK_EX);
    int fd = OpenPrivate(path);
    bool created = false;
    size_t size = sizeLow;
    bool ok = fd >= 0;
    if (ok) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            created = true;
            ok = ftruncate(fd, 0) == 0 && ftruncate(fd, static_cast<off_t>(sizeLow)) == 0;
            LockWait(fd, LOCK_SH);   // safe to downgrade: creators queue on the guard
        } else {
            LockWait(fd, LOCK_SH);
            struct stat st{};
            ok = fstat(fd, &st) == 0;
            if (ok && static_cast<size_t>(st.st_size) < sizeLow) {
                ok = ftruncate(fd, static_cast<off_t>(sizeLow)) == 0;
            } else if (ok) {
                size = static_cast<size_t>(st.st_size);
            }
        }
    }
    flock(guard, LOCK_UN);
    close(guard);
    if (!ok) {
        if (fd >= 0) close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE h = detail::AddHandle(std::make_shared<MappingObject>(fd, size));
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return h;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
    auto m = detail::LookupAs<MappingObject>(mapping);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (offsetHigh != 0 || offsetLow != 0 || (bytes != 0 && bytes > m->Size())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int keep = fcntl(m->Fd(), F_DUPFD_CLOEXEC, 0);   // the view keeps the mapping's lock
    if (keep < 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* p = mmap(nullptr, m->Size(), PROT_READ | PROT_WRITE, MAP_SHARED, m->Fd(), 0);
    if (p == MAP_FAILED) {
        close(keep);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Views& v = AllViews();
    std::lock_guard<std::mutex> lock(v.mutex);
    v.views[p] = {m->Size(), keep};
    return p;
}

BOOL UnmapViewOfFile(const void* view) {
    Views& v = AllViews();
    std::pair<size_t, int> entry;
    {
        std::lock_guard<std::mutex> lock(v.mutex);
        auto it = v.views.find(view);
        if (it == v.views.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        entry = it->second;
        v.views.erase(it);
    }
    munmap(const_cast<void*>(view), entry.first);
    close(entry.second);
    return TRUE;
}

}  // namespace zv
