// Wavetable lookup over a small ".wt" file image written byte by byte in
// its big-endian file layout, with the synth's table pointers set from the
// image's header as a loader would.
#include <fk_bytes.h>
#include <fk_gtest.h>
#include <fk_syn.h>
#include <marvesk/syn/syn.h>

#include <cstring>
#include <vector>

namespace {

// 3 regions, 2 articulations, 2 samples, 2 ADPCM records.
constexpr u32 kRegionOff = 65560;
// Each table starts where the one before it ends, so a change to a record size or count moves the
// offsets that follow.
constexpr u32 kArtOff = kRegionOff + 3 * 24;   // 65632
constexpr u32 kSampleOff = kArtOff + 2 * 80;   // 65792
constexpr u32 kAdpcmOff = kSampleOff + 2 * 16; // 65824
constexpr u32 kFileSize = kAdpcmOff + 2 * 46;  // 65916

// The synth's table pointers are cast straight into this buffer, so it needs the alignment of the
// records' 32-bit fields, which a plain u8 array does not promise.
alignas(8) u8 gImage[kFileSize];

void be16(u32 at, u32 v) { fk_storeBe16(&gImage[at], u16(v)); }
void be32(u32 at, u32 v) { fk_storeBe32(&gImage[at], v); }

// A program takes 256 bytes, a two-byte region index for each of 128 keys. Melodic program 5, key
// 60 is therefore at 32792 + 5 * 256 + 60 * 2 = 34192. k must stay below 128, or the entry lands
// in the next program.
void key(u32 instOff, unsigned program, unsigned k, u32 region) { be16(instOff + program * 256 + k * 2, region); }

// Mixing i into the key group, attenuation and loop fields makes the regions differ, so reading a
// neighbouring record shows up in the values. art and sample are record indexes, not byte offsets.
void region(unsigned i, u8 unity, u32 art, u32 sample)
{
    u32 at = kRegionOff + i * 24;
    gImage[at] = unity;
    gImage[at + 1] = u8(i + 1);        // keyGroup
    be16(at + 2, 0xFFF0);              // fineTune -16
    be32(at + 4, 0xFFFF0000u - i);     // attn
    be32(at + 8, 100 + i);             // loopStart
    be32(at + 12, 200 + i);            // loopLength
    be32(at + 16, art);
    be32(at + 20, sample);
}

void buildImage()
{
    std::memset(gImage, 0, sizeof gImage);
    // The header itself takes 24 bytes and each instrument table 128 * 256 = 32768, which gives
    // 24, 32792 and then 65560, the value of kRegionOff.
    const u32 header[6] = {24, 32792, kRegionOff, kArtOff, kSampleOff, kAdpcmOff};
    for (int i = 0; i < 6; ++i) be32(i * 4, header[i]);
    // This has to run before the key() calls, which it would erase. It turns the indexes into
    // 0xFFFF; left at zero, they would send unmapped keys to region 0.
    std::memset(gImage + 24, 0xFF, 2 * 32768);  // no key has a region
    key(24, 0, 36, 2);        // percussive program 0, key 36
    key(32792, 5, 60, 0);     // melodic program 5
    key(32792, 5, 61, 1);
    // No region shares its index with its article or its sample, so a lookup that confuses these
    // indexes reaches the wrong record.
    region(0, 60, 1, 1);      // ADPCM sample 1 -> adpcm record 1
    region(1, 61, 0, 0);      // 16-bit sample 0 -> adpcm index 0
    region(2, 36, 1, 0);
    // Values encode their place: field 6 of article 1 holds 2 * 1000 + 6 = 2006.
    for (unsigned a = 0; a < 2; ++a)
        for (unsigned f = 0; f < 20; ++f) be32(kArtOff + a * 80 + f * 4, (a + 1) * 1000 + f);
    // sample 0: 16-bit PCM, 32000 Hz; sample 1: DSP-ADPCM, 22050 Hz, record 1
    be16(kSampleOff + 0, 1); be16(kSampleOff + 2, 32000); be32(kSampleOff + 4, 2); be32(kSampleOff + 8, 500);
    be16(kSampleOff + 16, 0); be16(kSampleOff + 18, 22050); be32(kSampleOff + 20, 16); be32(kSampleOff + 24, 700);
    // Sample 0 needs no such line, as the memset left its ADPCM index at 0.
    be16(kSampleOff + 28, 1);
    // Same scheme in halfwords: record 1 runs from 0x200 to 0x216.
    for (unsigned d = 0; d < 2; ++d)
        for (unsigned f = 0; f < 23; ++f) be16(kAdpcmOff + d * 46 + f * 2, (d + 1) * 0x100 + f);
}

u32 beAt(u32 at) { return fk_loadBe32(&gImage[at]); }

class SynWtTest : public fk::FkTest {
protected:
    // Rebuilds the image and clears synth and voice for each test, then turns the header's offsets
    // into pointers. The image must be built before the offsets are read back from it.
    void SetUp() override
    {
        fk::FkTest::SetUp();
        buildImage();
        std::memset(&synth, 0, sizeof synth);
        std::memset(&voice, 0, sizeof voice);
        u32 off[6];
        for (int i = 0; i < 6; ++i) off[i] = beAt(i * 4);
        synth.percussiveInst = reinterpret_cast<WTINST*>(gImage + off[0]);
        synth.melodicInst = reinterpret_cast<WTINST*>(gImage + off[1]);
        synth.region = reinterpret_cast<WTREGION*>(gImage + off[2]);
        synth.art = reinterpret_cast<WTART*>(gImage + off[3]);
        synth.sample = reinterpret_cast<WTSAMPLE*>(gImage + off[4]);
        synth.adpcm = reinterpret_cast<WTADPCM*>(gImage + off[5]);
        for (auto& inst : synth.inst) inst = synth.melodicInst + 5;
        // Has to follow the loop, which points channel 9 at the melodic program too.
        synth.inst[9] = synth.percussiveInst;
        voice.synth = &synth;
    }
    int lookup(u8 channel, u8 key)
    {
        voice.midiChannel = channel;
        voice.keyNum = key;
        return __SYNGetWavetableData(&voice);
    }
    SYNSYNTH synth;
    SYNVOICE voice;
};

TEST_F(SynWtTest, KeysFindTheirRecordsAtTheFileOffsets)
{
    struct Case {
        u8 channel, key;
        u32 region, art, sample, adpcm;  // byte offsets in the file
    };
    const Case cases[] = {
        {0, 60, kRegionOff, kArtOff + 80, kSampleOff + 16, kAdpcmOff + 46},
        {15, 61, kRegionOff + 24, kArtOff, kSampleOff, kAdpcmOff},
        {9, 36, kRegionOff + 48, kArtOff + 80, kSampleOff, kAdpcmOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.key));
        // Stops at a failed lookup, because voice would still hold the pointers of the previous
        // case.
        ASSERT_EQ(1, lookup(c.channel, c.key));
        EXPECT_EQ(reinterpret_cast<u8*>(voice.region), gImage + c.region);
        EXPECT_EQ(reinterpret_cast<u8*>(voice.art), gImage + c.art);
        EXPECT_EQ(reinterpret_cast<u8*>(voice.sample), gImage + c.sample);
        EXPECT_EQ(reinterpret_cast<u8*>(voice.adpcm), gImage + c.adpcm);
    }
}

TEST_F(SynWtTest, RecordFieldsReadAsTheFileStoresThem)
{
    // Key 60 leads to region 0, article 1, sample 1 and ADPCM record 1, hence the values from 2000
    // and 0x200 below.
    ASSERT_EQ(1, lookup(0, 60));
    EXPECT_EQ(60, voice.region->unityNote);
    EXPECT_EQ(1, voice.region->keyGroup);
    // Stored as 0xFFF0, which is -16 only when read as a signed halfword.
    EXPECT_EQ(-16, voice.region->fineTune);
    EXPECT_EQ(-65536, voice.region->attn);
    EXPECT_EQ(100u, voice.region->loopStart);
    EXPECT_EQ(200u, voice.region->loopLength);
    EXPECT_EQ(2000, voice.art->lfoFreq);
    EXPECT_EQ(2006, voice.art->eg1Attack);
    EXPECT_EQ(2018, voice.art->eg2Pitch);
    EXPECT_EQ(2019, voice.art->pan);
    EXPECT_EQ(0, voice.sample->format);
    EXPECT_EQ(22050, voice.sample->sampleRate);
    EXPECT_EQ(16u, voice.sample->offset);
    EXPECT_EQ(700u, voice.sample->length);
    EXPECT_EQ(1, voice.sample->adpcmIndex);
    EXPECT_EQ(0x200, voice.adpcm->a[0][0]);
    // Halfword 7 * 2 + 1 = 15 of the record, so the coefficients are laid out pair by pair.
    EXPECT_EQ(0x20F, voice.adpcm->a[7][1]);
    EXPECT_EQ(0x210, voice.adpcm->gain);
    EXPECT_EQ(0x211, voice.adpcm->pred_scale);
    EXPECT_EQ(0x214, voice.adpcm->loop_pred_scale);
    EXPECT_EQ(0x216, voice.adpcm->loop_yn2);
}

TEST_F(SynWtTest, KeyWithoutRegionLeavesTheVoiceAlone)
{
    // A neighbour of a mapped key, the last key, and two keys mapped only in the other instrument
    // table.
    const std::pair<u8, u8> misses[] = {{0, 59}, {0, 127}, {0, 36}, {9, 60}};
    for (auto [channel, key] : misses) {
        SCOPED_TRACE(int(key));
        // Marker addresses that are only compared, so a write to the voice on a miss is noticed.
        voice.region = reinterpret_cast<WTREGION*>(0x1111);
        voice.art = reinterpret_cast<WTART*>(0x2222);
        voice.sample = reinterpret_cast<WTSAMPLE*>(0x3333);
        voice.adpcm = reinterpret_cast<WTADPCM*>(0x4444);
        EXPECT_EQ(0, lookup(channel, key));
        EXPECT_EQ(reinterpret_cast<WTREGION*>(0x1111), voice.region);
        EXPECT_EQ(reinterpret_cast<WTART*>(0x2222), voice.art);
        EXPECT_EQ(reinterpret_cast<WTSAMPLE*>(0x3333), voice.sample);
        EXPECT_EQ(reinterpret_cast<WTADPCM*>(0x4444), voice.adpcm);
    }
}

}  // namespace
