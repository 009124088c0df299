/* Big-endian fields in byte buffers, for tests and device models that build
 * or read file images and wire bytes byte by byte. Written with shifts, so
 * any offset is fine and the code says the byte order whatever the host. */
#ifndef FK_BYTES_H
#define FK_BYTES_H

#include <stdint.h>

static inline uint16_t fk_loadBe16(const void* p)
{
    const uint8_t* b = (const uint8_t*)p;
    return (uint16_t)((b[0] << 8) | b[1]);
}

static inline uint32_t fk_loadBe32(const void* p)
{
    const uint8_t* b = (const uint8_t*)p;
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

static inline void fk_storeBe16(void* p, uint16_t v)
{
    uint8_t* b = (uint8_t*)p;
    b[0] = (uint8_t)(v >> 8);
    b[1] = (uint8_t)v;
}

static inline void fk_storeBe32(void* p, uint32_t v)
{
    uint8_t* b = (uint8_t*)p;
    b[0] = (uint8_t)(v >> 24);
    b[1] = (uint8_t)(v >> 16);
    b[2] = (uint8_t)(v >> 8);
    b[3] = (uint8_t)v;
}

#endif
