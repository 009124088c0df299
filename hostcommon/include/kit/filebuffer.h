// Reading large files, or ranges of them, into one allocation.
//
// A `vector<uint8_t>` of the file's size zero-fills every byte before the
// kernel copies the file over it, so each page is written twice. A
// `ByteBuffer` leaves its bytes uninitialised: the caller fills all of them
// (by a read, or by zeroing what no read covers). Buffers of several
// megabytes are an anonymous mapping aligned to 2 MiB and advised for huge
// pages, so the kernel's copy into them takes a few hundred page faults
// instead of one per 4 KiB.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <utility>

namespace kit {

class ByteBuffer {
public:
    ByteBuffer() = default;
    // Throws std::bad_alloc when the memory is not there.
    explicit ByteBuffer(size_t size) : size_(size)
    {
        if (size == 0) return;
        if (size < kMappedFrom) {
            data_ = static_cast<uint8_t*>(std::malloc(size));
            if (!data_) throw std::bad_alloc();
            return;
        }
        // Over-allocate by one huge page and trim both ends, so that the
        // buffer starts on a huge-page boundary.
        size_t length = RoundUp(size, kHugePage);
        size_t reserved = length + kHugePage;
        void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<uintptr_t>(p);
        uintptr_t aligned = RoundUp(start, kHugePage);
        if (aligned > start) munmap(p, aligned - start);
        size_t tail = start + reserved - (aligned + length);
        if (tail) munmap(reinterpret_cast<void*>(aligned + length), tail);
        data_ = reinterpret_cast<uint8_t*>(aligned);
        mapped_ = length;
#ifdef MADV_HUGEPAGE
        madvise(data_, mapped_, MADV_HUGEPAGE); // advice only: 4 KiB pages work too
#endif
    }
    ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        if (this != &other) {
            Release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            mapped_ = std::exchange(other.mapped_, 0);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { Release(); }

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    std::span<uint8_t> span() { return {data_, size_}; }
    std::span<const uint8_t> span() const { return {data_, size_}; }

private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    static constexpr size_t kMappedFrom = size_t(4) << 20;

    static constexpr size_t RoundUp(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }

    void Release()
    {
        if (mapped_)
            munmap(data_, mapped_);
        else
            std::free(data_);
        data_ = nullptr;
        size_ = mapped_ = 0;
    }

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t mapped_ = 0; // length of the mapping; 0 when the bytes came from malloc
};

// Reads exactly `out.size()` bytes of `fd` from `offset` on. False when a
// read fails or the file ends first (the bytes of `out` are then unspecified).
inline bool ReadExactly(int fd, uint64_t offset, std::span<uint8_t> out)
{
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

} // namespace kit
