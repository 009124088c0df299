// CRC-32 of ISO-HDLC (reflected polynomial 0xEDB88320, start value
// 0xFFFFFFFF, result complemented), the CRC that zlib computes.
#ifndef SUMSTAMP_CRC_H
#define SUMSTAMP_CRC_H

#include <cstddef>
#include <cstdint>

// Byte-at-a-time table: entry n is n shifted right eight times, XOR-ed
// with the polynomial whenever a 1 is shifted out. Null until built.
extern const uint32_t* CRCTable;

void BuildCrcTable();
// The CRC-32 of one block, starting afresh.
uint32_t ComputeCrc(const uint8_t* data, size_t size);
// The same through the portable tables alone (no library).
uint32_t ComputeCrcPortable(const uint8_t* data, size_t size);
// The CRC of the bytes before and then these: previous is the CRC of what
// came before (0 for nothing), so a block can be checksummed in pieces.
uint32_t ContinueCrc(uint32_t previous, const uint8_t* data, size_t size);
uint32_t ContinueCrcPortable(uint32_t previous, const uint8_t* data, size_t size);

#endif
