// File utilities of the object-file tools, in their own namespace: the disc
// tools have an edition of their own (disctool::).
#ifndef MODWELD_FILEUTIL_HPP
#define MODWELD_FILEUTIL_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/pendingoutput.h"

namespace objtool {

// Rewrites "/cygdrive/x/..." and "//x/..." (x a drive letter) into "x:/...".
// On this host the result stays a literal path string: "c:/src" is a
// relative path whose first folder is named "c:".
void ConvertPath(std::string& path);

// ConvertPath on the caller's text, then fopen with the given mode.
FILE* PathOpen(std::string& path, const char* mode);

// ConvertPath on the caller's text, then opens it for writing as one of the
// run's outputs, under a temporary name (kit/pendingoutput.h); nullptr when
// it cannot be opened.
FILE* PathOpenOutput(kit::PendingOutputs& outputs, std::string& path);

// Puts the run's outputs in place once every one was written and closed;
// when one cannot be, prints "ERROR: cannot create <name>" and ends the
// program with status 1, leaving no temporary file.
void CommitOutputs(kit::PendingOutputs& outputs);

// The whole file in a heap block; prints why and returns none on failure
// (an empty file fails with the read message).
std::optional<std::vector<uint8_t>> LoadFile(std::string& path, size_t* size = nullptr);

// The path with the extension of its file-name component replaced (or, when
// that component has none, appended); folders are never touched.
std::string ChangeExtension(std::string_view path, std::string_view extension);

// Checked output: every failure prints "ERROR: ins. disk space" and ends the
// program with status 1.
void Write(FILE* stream, const void* data, size_t size);
void Padding(FILE* stream, uint64_t count);
void AlignFile(FILE* stream, uint64_t alignment);
void SeekFile(FILE* stream, long position);
long TellFile(FILE* stream);
void CloseOutput(FILE* stream);

// Closes input streams (and abandoned outputs) when a scope ends.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

[[noreturn]] void Fail();

// "Veltrano <title> (Build <date> <time>)", the maker's notice and an empty
// line, on the standard error stream: the opening of every usage text.
void PrintBanner(const char* title);

}  // namespace objtool

#endif
