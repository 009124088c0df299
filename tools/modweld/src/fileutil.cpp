// File utilities of the object-file tools (namespace objtool): path
// conversion, whole-file load, outputs put in place only when written in
// full, checked writes that end the program with "ERROR: ins. disk space"
// on failure (an exit that leaves no temporary file), and the usage banner.
#include "fileutil.hpp"

#include "kit/regularfile.h"

#include <strings.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <new>

namespace objtool {

void Fail()
{
    std::exit(1);
}

void PrintBanner(const char* title)
{
    std::fprintf(stderr, "Veltrano %s (Build %s %s)\n", title, __DATE__, __TIME__);
    std::fprintf(stderr, "Copyright (C) Veltrano. All rights reserved.\n\n");
}

void ConvertPath(std::string& path)
{
    static constexpr char kCygdrive[] = "/cygdrive/";
    if (path.size() >= 10 && strncasecmp(path.c_str(), kCygdrive, 10) == 0) path.erase(1, 8);
    // "//x" is a drive only for a single letter x; "//tmp/a" and UNC-style
    // "//server/share" are ordinary paths here and stay as they are.
    if (path.size() >= 3 && path[0] == '/' && path[1] == '/' &&
        std::isalpha(static_cast<unsigned char>(path[2])) &&
        (path.size() == 3 || path[3] == '/' || path[3] == '\\')) {
        char drive = path[2];
        path.replace(0, 3, std::string{drive, ':'});
    }
}

FILE* PathOpen(std::string& path, const char* mode)
{
    ConvertPath(path);
    return std::fopen(path.c_str(), mode);
}

FILE* PathOpenOutput(kit::PendingOutputs& outputs, std::string& path)
{
    ConvertPath(path);
    return outputs.openStream(path, "wb");
}

void CommitOutputs(kit::PendingOutputs& outputs)
{
    if (outputs.commit()) return;
    std::fprintf(stderr, "ERROR: cannot create %s\n", outputs.failedName().c_str());
    Fail();
}

std::optional<std::vector<uint8_t>> LoadFile(std::string& path, size_t* size)
{
    ConvertPath(path);
    FilePtr stream(kit::openRegularStream(path.c_str(), "rb"));  // a FIFO would block the open
    struct stat st;
    if (!stream || fstat(fileno(stream.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "ERROR: cannot open file '%s'\n", path.c_str());
        return std::nullopt;
    }
    long end = -1;
    if (std::fseek(stream.get(), 0, SEEK_END) == 0) end = std::ftell(stream.get());
    if (end < 0 || std::fseek(stream.get(), 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "ERROR: cannot read file '%s'\n", path.c_str());
        return std::nullopt;
    }
    if (size) *size = size_t(end);
    std::vector<uint8_t> block;
    try {
        block.resize(size_t(end));
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "ERROR: ins. memory\n");
        return std::nullopt;
    }
    // One read of one item: an empty file reads no item and fails here.
    if (std::fread(block.data(), block.size(), 1, stream.get()) != 1) {
        std::fprintf(stderr, "ERROR: cannot read file '%s'\n", path.c_str());
        return std::nullopt;
    }
    return block;
}

std::string ChangeExtension(std::string_view path, std::string_view extension)
{
    size_t nameStart = path.find_last_of("/\\");
    nameStart = nameStart == std::string_view::npos ? 0 : nameStart + 1;
    size_t dot = path.rfind('.');
    std::string result(path.substr(0, dot != std::string_view::npos && dot >= nameStart ? dot : path.size()));
    result += extension;
    return result;
}

static void DiskFull()
{
    std::fprintf(stderr, "ERROR: ins. disk space\n");
    Fail();
}

void Write(FILE* stream, const void* data, size_t size)
{
    if (size == 0) return;
    if (std::fwrite(data, size, 1, stream) != 1) DiskFull();
}

void Padding(FILE* stream, uint64_t count)
{
    // One byte per write through the stream's buffer: cheap even for the
    // large gaps that big alignments ask for.
    for (uint64_t i = 0; i < count; ++i)
        if (std::fputc(0, stream) == EOF) DiskFull();
}

void AlignFile(FILE* stream, uint64_t alignment)
{
    uint64_t position = uint64_t(TellFile(stream));
    uint64_t aligned = (position + alignment - 1) / alignment * alignment;
    if (aligned != position) Padding(stream, aligned - position);
}

void SeekFile(FILE* stream, long position)
{
    if (std::fseek(stream, position, SEEK_SET) != 0) DiskFull();
}

long TellFile(FILE* stream)
{
    long position = std::ftell(stream);
    if (position < 0) DiskFull();
    return position;
}

void CloseOutput(FILE* stream)
{
    // Buffered data reaches the disk here; a full disk found now must not
    // end as success over a truncated file.
    bool failed = std::ferror(stream) != 0;
    if (std::fclose(stream) != 0 || failed) DiskFull();
}

}  // namespace objtool
