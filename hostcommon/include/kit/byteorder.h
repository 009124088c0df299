// The host tools' one byte-order layer.
//
// Console files are big-endian; PC formats (WAV, DLS, the adapter's wire
// records) are little-endian. Every field that crosses a file or a wire goes
// through this header:
//   - loads and stores at a byte address (loadBe32, storeLe16, ...): memcpy
//     underneath, so any offset is fine;
//   - fields that carry their byte order (Be16, Be32, Le16, Le32): raw bytes
//     with a conversion to and from the host value, alignment 1, so a record
//     built from them has no padding and can be copied out of a file image
//     at any offset and read without a swap pass;
//   - an appending writer and a bounded reader per byte order. The reader is
//     the way outside input is taken apart: reading past the end sets its
//     failure flag and yields zeros, it never touches memory outside the view.
// The host is assumed little-endian; kit/swap.h refuses to build otherwise.
#ifndef KIT_BYTEORDER_H
#define KIT_BYTEORDER_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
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

inline uint16_t loadLe16(const void* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

inline uint32_t loadLe32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void storeLe16(void* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void storeLe32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Load and store in one byte order, for the templates below.
template <std::endian Order> struct ByteOrder;
template <> struct ByteOrder<std::endian::big> {
    static uint16_t load16(const void* p) { return loadBe16(p); }
    static uint32_t load32(const void* p) { return loadBe32(p); }
    static void store16(void* p, uint16_t v) { storeBe16(p, v); }
    static void store32(void* p, uint32_t v) { storeBe32(p, v); }
};
template <> struct ByteOrder<std::endian::little> {
    static uint16_t load16(const void* p) { return loadLe16(p); }
    static uint32_t load32(const void* p) { return loadLe32(p); }
    static void store16(void* p, uint16_t v) { storeLe16(p, v); }
    static void store32(void* p, uint32_t v) { storeLe32(p, v); }
};

// An unsigned field of a file record, stored in the file's byte order.
template <typename T, std::endian Order> class Field {
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t>);

public:
    Field() = default;
    Field(T v) { set(v); }
    Field& operator=(T v)
    {
        set(v);
        return *this;
    }
    operator T() const { return get(); }
    T get() const
    {
        if constexpr (sizeof(T) == 2)
            return ByteOrder<Order>::load16(bytes_);
        else
            return ByteOrder<Order>::load32(bytes_);
    }
    void set(T v)
    {
        if constexpr (sizeof(T) == 2)
            ByteOrder<Order>::store16(bytes_, v);
        else
            ByteOrder<Order>::store32(bytes_, v);
    }

private:
    uint8_t bytes_[sizeof(T)];
};

using Be16 = Field<uint16_t, std::endian::big>;
using Be32 = Field<uint32_t, std::endian::big>;
using Le16 = Field<uint16_t, std::endian::little>;
using Le32 = Field<uint32_t, std::endian::little>;

static_assert(sizeof(Be16) == 2 && alignof(Be16) == 1 && std::is_trivially_copyable_v<Be16>);
static_assert(sizeof(Be32) == 4 && alignof(Be32) == 1 && std::is_trivially_copyable_v<Be32>);
static_assert(sizeof(Le16) == 2 && alignof(Le16) == 1 && std::is_trivially_copyable_v<Le16>);
static_assert(sizeof(Le32) == 4 && alignof(Le32) == 1 && std::is_trivially_copyable_v<Le32>);

// A record made of typed fields and bytes only: no padding, any offset.
template <typename Record>
inline constexpr bool kIsFileRecord = std::is_trivially_copyable_v<Record> && alignof(Record) == 1;

// Copies the record at `offset` of `bytes` into `out`; false, and `out`
// untouched, when it does not lie wholly inside.
template <typename Record> bool readRecord(std::span<const uint8_t> bytes, uint64_t offset, Record& out)
{
    static_assert(kIsFileRecord<Record>);
    if (offset > bytes.size() || bytes.size() - offset < sizeof(Record)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(Record));
    return true;
}

// Appends fields in one byte order to a growing byte vector.
template <std::endian Order> class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { ByteOrder<Order>::store16(&out_[grow(2)], v); }
    void u32(uint32_t v) { ByteOrder<Order>::store32(&out_[grow(4)], v); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    // The characters of a tag or name, without a terminator.
    void text(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    template <typename Record> void record(const Record& r)
    {
        static_assert(kIsFileRecord<Record>);
        std::memcpy(&out_[grow(sizeof r)], &r, sizeof r);
    }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }

private:
    size_t grow(size_t n)
    {
        size_t at = out_.size();
        out_.resize(at + n);
        return at;
    }
    std::vector<uint8_t>& out_;
};

// Reads fields in one byte order from a bounded view; reading past the end
// sets the failure flag and returns zeros instead of touching memory outside.
template <std::endian Order> class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t u8() { return take(1) ? in_[pos_ - 1] : 0; }
    uint16_t u16() { return take(2) ? ByteOrder<Order>::load16(&in_[pos_ - 2]) : 0; }
    uint32_t u32() { return take(4) ? ByteOrder<Order>::load32(&in_[pos_ - 4]) : 0; }
    // The next n bytes as a view (empty, and the flag set, when fewer are left).
    std::span<const uint8_t> bytes(size_t n) { return take(n) ? in_.subspan(pos_ - n, n) : std::span<const uint8_t>{}; }
    template <typename Record> bool record(Record& out)
    {
        static_assert(kIsFileRecord<Record>);
        if (!take(sizeof out)) return false;
        std::memcpy(&out, &in_[pos_ - sizeof out], sizeof out);
        return true;
    }
    void skip(size_t n) { take(n); }
    // Moves to an absolute position; past the end sets the failure flag.
    void seek(size_t pos)
    {
        if (pos > in_.size()) ok_ = false;
        else pos_ = pos;
    }
    size_t pos() const { return pos_; }
    size_t remaining() const { return in_.size() - pos_; }
    bool ok() const { return ok_; }

private:
    bool take(size_t n)
    {
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return false;
        }
        pos_ += n;
        return true;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

using BeWriter = ByteWriter<std::endian::big>;
using LeWriter = ByteWriter<std::endian::little>;
using BeReader = ByteReader<std::endian::big>;
using LeReader = ByteReader<std::endian::little>;

} // namespace kit

#endif
