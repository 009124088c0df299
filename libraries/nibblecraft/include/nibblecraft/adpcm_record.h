// WTADPCM as the sound files carry it (the .dsp header, the sound player's
// table, the wavetable file): the same 23 16-bit fields in the same order,
// big-endian. For the host programs that write or read those files; the
// codec library itself only deals in host-order WTADPCM.
#ifndef NIBBLECRAFT_ADPCM_RECORD_H
#define NIBBLECRAFT_ADPCM_RECORD_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kit/byteorder.h"
#include "nibblecraft/nibblecraft.h"

namespace nibblecraft {

struct AdpcmRecord {
    kit::Be16 a[8][2];
    kit::Be16 gain;
    kit::Be16 pred_scale;
    kit::Be16 yn1;
    kit::Be16 yn2;
    kit::Be16 loop_pred_scale;
    kit::Be16 loop_yn1;
    kit::Be16 loop_yn2;
};
static_assert(sizeof(AdpcmRecord) == sizeof(WTADPCM) && kit::kIsFileRecord<AdpcmRecord>);
static_assert(offsetof(AdpcmRecord, gain) == offsetof(WTADPCM, gain) &&
              offsetof(AdpcmRecord, pred_scale) == offsetof(WTADPCM, pred_scale) &&
              offsetof(AdpcmRecord, yn2) == offsetof(WTADPCM, yn2) &&
              offsetof(AdpcmRecord, loop_pred_scale) == offsetof(WTADPCM, loop_pred_scale) &&
              offsetof(AdpcmRecord, loop_yn2) == offsetof(WTADPCM, loop_yn2));

// Both are 23 16-bit words in one order, so the conversions go word by word.
inline constexpr size_t kAdpcmRecordWords = sizeof(WTADPCM) / 2;

inline AdpcmRecord toAdpcmRecord(const WTADPCM& host)
{
    uint16_t words[kAdpcmRecordWords];
    std::memcpy(words, &host, sizeof words);
    uint8_t bytes[sizeof(AdpcmRecord)];
    for (size_t i = 0; i < kAdpcmRecordWords; ++i)
        kit::storeBe16(bytes + 2 * i, words[i]);
    AdpcmRecord record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

inline WTADPCM fromAdpcmRecord(const AdpcmRecord& record)
{
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    uint16_t words[kAdpcmRecordWords];
    for (size_t i = 0; i < kAdpcmRecordWords; ++i)
        words[i] = kit::loadBe16(bytes + 2 * i);
    WTADPCM host;
    std::memcpy(&host, words, sizeof host);
    return host;
}

} // namespace nibblecraft

#endif
