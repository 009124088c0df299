// File utilities of the disc and banner tools.
#include "disctool/disctoolutil.h"

#include "kit/pendingoutput.h"
#include "kit/regularfile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <cstring>
#include <new>

namespace disctool {

void ConvertPath(char* path)
{
    if (!path || path[0] != '/' || path[1] != '/' || path[2] == '\0') return;
    // "//X/rest" -> "X:/rest": the drive letter moves to the front, a ':'
    // follows it, then the rest.
    const char drive = path[2];
    const size_t restLength = std::strlen(path + 3);
    path[0] = drive;
    path[1] = ':';
    std::memmove(path + 2, path + 3, restLength + 1);
}

FILE* PathOpen(char* path, const char* mode)
{
    if (!path) return nullptr;
    ConvertPath(path);
    return fopen(path, mode);
}

bool LoadFile(char* path, std::vector<uint8_t>& data)
{
    if (!path) return false;
    ConvertPath(path);
    // Only a regular file is read: a FIFO would block the open, a device
    // never end; like a folder, they cannot be read.
    FILE* file = kit::openRegularStream(path, "rb");
    if (!file) {
        if (errno == EINVAL)
            fprintf(stderr, "LoadFile: cannot read file\n");
        else
            fprintf(stderr, "LoadFile: cannot open %s\n", path);
        return false;
    }
    long size = -1;
    struct stat st;
    // A folder opens on this system, but holds nothing to read.
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && fseek(file, 0, SEEK_END) == 0) size = ftell(file);
    rewind(file);
    if (size < 0) {
        fclose(file);
        fprintf(stderr, "LoadFile: cannot read file\n");
        return false;
    }
    try {
        data.assign(size_t(size), 0);
    } catch (const std::exception&) {
        fclose(file);
        fprintf(stderr, "LoadFile: ins. memory\n");
        return false;
    }
    if (fread(data.data(), 1, data.size(), file) != data.size()) {
        fclose(file);
        data.clear();
        data.shrink_to_fit();
        fprintf(stderr, "LoadFile: cannot read file\n");
        return false;
    }
    fclose(file);
    return true;
}

const char* BaseName(const char* path)
{
    const char* sep = std::strrchr(path, '\\');
    return sep ? sep + 1 : path;
}

std::string ChangeExtension(const char* path, const char* extension)
{
    const char* dot = std::strrchr(path, '.');
    std::string out(path, dot ? size_t(dot - path) : std::strlen(path));
    return out + extension;
}

void Write(FILE* file, const void* data, size_t size)
{
    if (size == 0) return;
    if (fwrite(data, size, 1, file) != 1) {
        fprintf(stderr, "Write: ins. disk space\n");
        exit(1);
    }
}

void Padding(FILE* file, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (fputc(0, file) == EOF) {
            fprintf(stderr, "Padding: ins. disk space\n");
            exit(1);
        }
    }
}

void CloseWritten(FILE* file)
{
    bool ok = fflush(file) == 0 && !ferror(file);
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "Write: ins. disk space\n");
        exit(1);
    }
}

bool WriteOutput(char* path, const void* data, size_t size)
{
    ConvertPath(path);
    kit::PendingOutputs pending;
    FILE* out = pending.openStream(path, "wb");
    if (!out) return false;
    Write(out, data, size);
    CloseWritten(out);
    if (!pending.commit()) {
        fprintf(stderr, "Write: cannot replace %s\n", path);
        exit(1);
    }
    return true;
}

char* GetLine(char* buffer, int size, FILE* file)
{
    // A CR right before the LF belongs to the line end (text written on
    // systems with CR LF line ends), not to the line.
    int kept = 0;
    int c = getc(file);
    if (c == EOF) return nullptr;
    while (c != EOF && c != '\n') {
        if (c == '\r') {
            int next = getc(file);
            if (next == '\n' || next == EOF) {
                if (next == EOF && kept < size - 1) buffer[kept++] = '\r';
                break;
            }
            ungetc(next, file);
        }
        if (kept < size - 1) buffer[kept++] = char(c);
        c = getc(file);
    }
    buffer[kept] = '\0';
    return buffer;
}

}  // namespace disctool
