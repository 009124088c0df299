// Byte swaps shared by every host tool. Console files are big-endian and the
// host is little-endian: fields are converted with these on read and write.
// The host's byte order is checked when this header is compiled, so a build
// on a big-endian host stops here instead of producing wrong files.
#ifndef KIT_SWAP_H
#define KIT_SWAP_H

#include <stdint.h>

#ifdef __cplusplus
#include <bit>
static_assert(std::endian::native == std::endian::little,
              "the host byte-order layer assumes a little-endian host");
extern "C++" {
#else
_Static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the host byte-order layer assumes a little-endian host");
#endif

static inline uint16_t swap16(uint16_t v) { return (uint16_t)((v >> 8) | (v << 8)); }

static inline uint32_t swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0x0000FF00u) | ((v << 8) & 0x00FF0000u) | (v << 24);
}

// Swaps `count` 16-bit values in place, first to last (sample buffers).
static inline void swapArray16(int16_t* p, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i)
        p[i] = (int16_t)swap16((uint16_t)p[i]);
}

#ifdef __cplusplus
}
#endif

#endif
