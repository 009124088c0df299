// Big-endian field access over byte buffers. Reads and writes go through
// memcpy, so unaligned offsets are fine, and through swap16/swap32, so byte
// order lives in one place.
#ifndef KIT_BIGENDIAN_H
#define KIT_BIGENDIAN_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "kit/swap.h"

namespace kit {

inline uint16_t loadBe16(const void* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return swap16(v);
}

inline uint32_t loadBe32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return swap32(v);
}

inline void storeBe16(void* p, uint16_t v)
{
    v = swap16(v);
    std::memcpy(p, &v, 2);
}

inline void storeBe32(void* p, uint32_t v)
{
    v = swap32(v);
    std::memcpy(p, &v, 4);
}

// Appends big-endian fields to a growing byte vector.
class BeWriter {
public:
    explicit BeWriter(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { size_t at = grow(2); storeBe16(&out_[at], v); }
    void u32(uint32_t v) { size_t at = grow(4); storeBe32(&out_[at], v); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }

private:
    size_t grow(size_t n) { size_t at = out_.size(); out_.resize(at + n); return at; }
    std::vector<uint8_t>& out_;
};

// Reads big-endian fields from a bounded view; reading past the end sets
// the failure flag and returns zeros instead of touching memory outside.
class BeReader {
public:
    explicit BeReader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t u8() { return take(1) ? in_[pos_ - 1] : 0; }
    uint16_t u16() { return take(2) ? loadBe16(&in_[pos_ - 2]) : 0; }
    uint32_t u32() { return take(4) ? loadBe32(&in_[pos_ - 4]) : 0; }
    void skip(size_t n) { take(n); }
    size_t pos() const { return pos_; }
    bool ok() const { return ok_; }

private:
    bool take(size_t n)
    {
        if (!ok_ || in_.size() - pos_ < n) { ok_ = false; return false; }
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

} // namespace kit

#endif
