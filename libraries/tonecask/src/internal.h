// Shared by the WAV and AIFF halves of tonecask: an input file that only
// ever moves forward and never past its end, and the sample reader.
#ifndef TONECASK_INTERNAL_H
#define TONECASK_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kit/byteorder.h"
#include "tonecask/tonecask.h"

namespace tonecask {

class InputFile {
public:
    explicit InputFile(const char* path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool isOpen() const { return f_ != nullptr; }
    uint64_t position() const { return pos_; }
    uint64_t size() const { return size_; }
    uint64_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

    // All-or-nothing reads; false at the end of the file.
    bool read(void* out, uint64_t n);
    // A file record (kit/byteorder.h) as it lies at the position.
    template <typename Record> bool readRecord(Record& r)
    {
        static_assert(kit::kIsFileRecord<Record>);
        return read(&r, sizeof r);
    }
    // Forward only and within the file; false otherwise (nothing moves).
    bool skip(uint64_t n);
    bool seekForwardTo(uint64_t at) { return at >= pos_ && skip(at - pos_); }
    // The next byte without consuming it; -1 at the end.
    int peekByte();
    // Back to a position already passed (the sample data after a walk).
    bool rewindTo(uint64_t at);
    // Reads up to n bytes; the part the file lacks is zero-filled.
    void readPadded(void* out, uint64_t n);

private:
    FILE* f_ = nullptr;
    uint64_t pos_ = 0;
    uint64_t size_ = 0;
};

// Bytes of sample data for the record's width, or -1 when it does not fit
// the record's 32-bit field.
int64_t bufferLengthFor(uint32_t frames, uint32_t channels, uint32_t bits);

// With `announced`, also the frames COMM announces (the record holds those
// SSND holds).
int readAiffFile(const char* path, SoundInfo* info, void* samples, uint32_t* announced);

// Creates `path` and writes head, data and tail; false when the file cannot
// be created, a write fails or the close fails.
bool writeFile(const char* path, const std::vector<uint8_t>& head, const void* data, size_t dataBytes,
               const std::vector<uint8_t>& tail);

} // namespace tonecask

#endif
