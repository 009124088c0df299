// Byte builders shared by the servers' tests: big-endian request words, the
// hex text that usb2exi-peer's steps and Python's bytes.hex() use, seeded
// data for transfers.
#ifndef FIO_TEST_BYTES_H
#define FIO_TEST_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kit/byteorder.h"
#include "kit/cmdline.h"

namespace fiotest {

// Big-endian words, then `tail` and, unless it is empty or `nul` is false,
// its NUL.
inline std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, const std::string& tail = {},
                                  bool nul = true)
{
    std::vector<uint8_t> out;
    kit::BeWriter w(out);
    for (uint32_t v : words) w.u32(v);
    w.bytes({reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
    if (nul && !tail.empty()) w.u8(0);
    return out;
}

// A request payload as a peer step takes it: the words and the name with
// its NUL, in hex.
inline std::string Request(std::initializer_list<uint32_t> words, const std::string& name = {})
{
    return kit::hex(Words(words, name));
}

// `n` bytes from a seeded generator: the same data in every run.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

} // namespace fiotest

#endif
