// A run's output files, put in place together only when the whole run
// succeeded. What a run then leaves, what a replaced file keeps and what
// happens to links, devices, FIFOs and names switched by another user is
// the kit's promise to its users, in docs/tools.md (the paragraphs that
// start "Outputs are written under a temporary name"); how it is done is
// at the top of hostcommon/src/pendingoutput.cpp.
//
//   kit::PendingOutputs outs;
//   std::FILE* f = outs.openStream(name, "wb");  // or outs.open(name)
//   ... write, close, and check every write and the close ...
//   if (!outs.commit())
//       report(outs.failedName(), errno);
//
// A run that ends any other way (commit() never called, the object
// destroyed, exit(), SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE) leaves
// no new file and no temporary file.
//
// What a tool must know:
// - Call commit() only when every write and close succeeded. Nothing is
//   synced to disk.
// - While outputs are open SIGXFSZ is ignored: a write past the file size
//   limit fails (EFBIG) as a full disk does, and the tool's check sees it.
// - The first temporary file installs an exit handler and handlers for
//   those five signals (not for an ignored one). They remove the temporary files,
//   then run the handler that was there before, or end the process by the
//   same signal. A handler the tool installs later is wrapped the same way
//   when the next temporary file is made; one that must run while outputs
//   are open, and then ends the process, calls removeTemporaries() first.
// - The signals may come on any thread: one that comes while commit()
//   works ends the run once every output is in place.
// - At most 256 temporary files at once are known to the handlers; more
//   are still removed on every other path.
#ifndef KIT_PENDINGOUTPUT_H
#define KIT_PENDINGOUTPUT_H

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A file by its device and inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static FileIdentity of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
};

class PendingOutputs {
public:
    // Why prepare() failed with ENOTSUP, for the tool's message.
    static constexpr const char* kNoSafeName =
        "no /proc/self/fd here to name its temporary file by, and a name another user could switch is not handed out";

    PendingOutputs();
    ~PendingOutputs();  // discard()
    PendingOutputs(const PendingOutputs&) = delete;
    PendingOutputs& operator=(const PendingOutputs&) = delete;

    // Starts the output `name`: a descriptor open for writing (close-on-
    // exec; the caller closes it), or -1 with errno set.
    int open(const std::string& name);

    // The same for a tool that changes a file it read first: `replaces` is
    // the file it read (or looked at) under that name, or none when the
    // name led to no file. The output replaces that very file, or makes a
    // new one where there was none; when the name leads elsewhere now, it
    // fails with ESTALE.
    int open(const std::string& name, const std::optional<FileIdentity>& replaces);

    // open() as a stdio stream ("w", "wb"); nullptr with errno set.
    std::FILE* openStream(const std::string& name, const char* mode);

    // For a writer that opens its output by name (a library, std::ofstream):
    // "/proc/self/fd/N", a name that leads to the file this output writes
    // (the temporary file, empty, or the file written directly) through a
    // descriptor held until commit() or discard(), whatever becomes of the
    // names on the way. "" with errno set when it cannot; ENOTSUP (see
    // kNoSafeName) where /proc/self/fd does not lead there, as without
    // /proc: no other name is safe from a user who may write the folder.
    std::string prepare(const std::string& name);

    // Puts every output in place. False (errno the system's reason,
    // failedName() the output) when one cannot be; the outputs already in
    // place are then put back and the temporary files removed.
    bool commit();

    // Removes every temporary file not yet put in place.
    void discard();

    // The output that commit() could not put in place.
    const std::string& failedName() const { return failed_; }

    // Removes the temporary files of every PendingOutputs and
    // PendingTemporary of the process (none while a commit is under way),
    // and makes no more: for a tool's own handler that then ends the
    // process. Async-signal-safe.
    static void removeTemporaries();

private:
    struct Output;
    enum class For { Writing, Naming };  // a descriptor to write, or one to name
    int start(const std::string& name, For use, const std::optional<FileIdentity>* replaces);
    bool putInPlace();
    bool failedAt(const Output& output, size_t placed);
    void endRun();

    std::vector<Output> outputs_;
    // Outputs written directly that prepare() named: the files found, held
    // open until commit() or discard().
    std::vector<int> heldDirect_;
    std::string failed_;
    bool sizeLimitSetAside_ = false;
};

// A temporary file a writer makes and renames into place itself (relative
// to a folder's descriptor, say), removed by the same handlers as
// PendingOutputs' files: while it is pending it is removed on exit(), on
// those five signals and by this object's end; from the first one on,
// SIGXFSZ is ignored while the object lives. One file at a time.
class PendingTemporary {
public:
    PendingTemporary() = default;
    ~PendingTemporary();
    PendingTemporary(const PendingTemporary&) = delete;
    PendingTemporary& operator=(const PendingTemporary&) = delete;

    // The name PendingOutputs would give a temporary file beside `path`
    // (".<name>.XXXXXX" in its folder).
    static std::string nameBeside(const std::string& path);

    // Makes the file: `make` creates it and returns its descriptor or -1
    // (errno set), while no signal handler can miss it; `path` names it
    // from the current folder.
    int create(const std::string& path, const std::function<int()>& make);

    // The file was renamed into place or removed: nothing left to remove.
    void settle();

private:
    std::string path_;
    char* registered_ = nullptr;
    bool pending_ = false;
    bool sizeLimitSetAside_ = false;
};

} // namespace kit

#endif
