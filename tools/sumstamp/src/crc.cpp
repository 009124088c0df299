// CRC-32 for sumstamp. The byte-wise table is the definition; eight
// derived tables let the portable path take eight bytes a step, and the
// storage acceleration library (carry-less multiply folding), when the
// build finds it, does the same work several times faster.
#include "crc.h"

#include "kit/byteorder.h"

#include <cassert>

#ifdef SUMSTAMP_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {
constexpr uint32_t kPolynomial = 0xEDB88320u;
uint32_t gTables[8][256];
}

const uint32_t* CRCTable = nullptr;

void BuildCrcTable()
{
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        gTables[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
        for (int t = 1; t < 8; ++t) gTables[t][n] = (gTables[t - 1][n] >> 8) ^ gTables[0][gTables[t - 1][n] & 0xFF];
    CRCTable = gTables[0];
}

uint32_t ComputeCrcPortable(const uint8_t* data, size_t size)
{
    return ContinueCrcPortable(0, data, size);
}

uint32_t ContinueCrcPortable(uint32_t previous, const uint8_t* data, size_t size)
{
    assert(CRCTable);
    uint32_t crc = ~previous;
    // Eight bytes a step: the register absorbs the first four, each byte
    // then looks up its contribution eight, seven, ... one steps ahead.
    while (size >= 8) {
        uint32_t lo = kit::loadLe32(data) ^ crc;
        uint32_t hi = kit::loadLe32(data + 4);
        crc = gTables[7][lo & 0xFF] ^ gTables[6][(lo >> 8) & 0xFF] ^ gTables[5][(lo >> 16) & 0xFF] ^
              gTables[4][lo >> 24] ^ gTables[3][hi & 0xFF] ^ gTables[2][(hi >> 8) & 0xFF] ^
              gTables[1][(hi >> 16) & 0xFF] ^ gTables[0][hi >> 24];
        data += 8;
        size -= 8;
    }
    while (size--) crc = (crc >> 8) ^ CRCTable[(crc ^ *data++) & 0xFF];
    return ~crc;
}

uint32_t ComputeCrc(const uint8_t* data, size_t size)
{
    return ContinueCrc(0, data, size);
}

uint32_t ContinueCrc(uint32_t previous, const uint8_t* data, size_t size)
{
    assert(CRCTable);
#ifdef SUMSTAMP_HAVE_ISAL
    // crc32_gzip_refl takes the previous CRC (0 to start) and complements
    // on the way in and out itself.
    return crc32_gzip_refl(previous, data, size);
#else
    return ContinueCrcPortable(previous, data, size);
#endif
}
