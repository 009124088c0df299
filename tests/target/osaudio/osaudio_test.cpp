// The audio DSP bootstrap and stop against the DSP interface model: the
// register sequence, the program bytes transferred, the staging area, and
// the checks of a DSP in the wrong state.
#include <fk_dsp.h>
#include <fk_gtest.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const u32 kStaging = HW_DSP_STAGING;
const u32 kArenaHi = 0x81700000;

class AudioTest : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        OSSetArenaHi((void*)kArenaHi);
        for (u32 i = 0; i < 128; i++) {
            fk_lm_w8(kStaging + i, u8(0x30 + i));
            fk_lm_w8(kArenaHi - 128 + i, 0xEE);
        }
        fk_time_autoadvance(100);
    }
    // The register accesses, "W addr value" / "R addr value", 16/32-bit.
    static std::vector<std::string> log()
    {
        std::vector<std::string> out;
        for (int i = 0; i < fk_mmio_count(); i++) {
            const FkMmioAccess* a = fk_mmio_log(i);
            char line[48];
            std::snprintf(line, sizeof line, "%c%d %04x %x", a->rw, a->width * 8, a->addr & 0xFFFF,
                          (unsigned)a->value);
            out.push_back(line);
        }
        return out;
    }
    // Index of the first entry at or after from that starts with prefix.
    static int find(const std::vector<std::string>& l, const std::string& prefix, int from = 0)
    {
        for (int i = from; i < (int)l.size(); i++)
            if (l[i].compare(0, prefix.size(), prefix) == 0)
                return i;
        return -1;
    }
};

TEST_F(AudioTest, BootstrapRegisterSequence)
{
    FkDspScript s = {0x0004, 3, 2, 2, 0x8D5A0B07u, 2};
    fk_dsp_install(&s);
    __OSInitAudioSystem();
    auto l = log();
    // In order: the 0x43 write, the state reads, reset, mailbox drain, two
    // transfers with acknowledges, boot mode off, DSP DMA wait, release,
    // the reply (high then low), halt and reset.
    const char* steps[] = {
        "W16 5012 43", "R16 500a", "W16 500a 8ac", "R16 500a", "W16 500a 88d", "R16 500a 88c",
        "W16 5000 0", "R16 5004", "R16 5006",
        "W32 5020 1000000", "W32 5024 0", "W32 5028 20", "R16 500a", "W16 500a",
        "W32 5020 1000000", "W32 5024 0", "W32 5028 20", "R16 500a", "W16 500a",
        "R16 500a", "W16 500a", "R16 500a", "R16 500a", "W16 500a",
        "R16 5004 8d5a", "R16 5006 b07",
        "R16 500a", "W16 500a", "W16 500a 8ac", "R16 500a", "W16 500a 88d", "R16 500a 88c",
    };
    int at = 0;
    for (const char* step : steps) {
        int i = find(l, step, at);
        ASSERT_GE(i, 0) << "missing \"" << step << "\" after entry " << at;
        at = i + 1;
    }
    // Each transfer's end is acknowledged by writing back the very value
    // read (bit 0x20 included), before anything else touches the DSP.
    int acks = 0;
    for (int i = find(l, "W32 5028 20"); i >= 0; i = find(l, "W32 5028 20", i + 1)) {
        int j = i + 1;
        unsigned v = 0;
        while (j < (int)l.size() && std::sscanf(l[j].c_str(), "R16 500a %x", &v) == 1 && !(v & 0x20))
            j++;
        ASSERT_LT(j + 1, (int)l.size());
        ASSERT_EQ(std::sscanf(l[j].c_str(), "R16 500a %x", &v), 1) << l[j];
        char ack[32];
        std::snprintf(ack, sizeof ack, "W16 500a %x", v);
        EXPECT_EQ(l[j + 1], ack) << "transfer " << acks;
        acks++;
    }
    EXPECT_EQ(acks, 2);
    // The drain read the two stale words and stopped at an empty mailbox.
    EXPECT_EQ(fk_dsp_mailbox_words(), 0);
    // Boot mode cleared before the release; halt cleared, then set again.
    int bootOff = -1, release = -1, halt = -1;
    for (int i = 0; i < (int)l.size(); i++) {
        unsigned v;
        char rw;
        int w;
        unsigned addr;
        if (std::sscanf(l[i].c_str(), "%c%d %x %x", &rw, &w, &addr, &v) == 4 && rw == 'W' && addr == 0x500a) {
            if (bootOff < 0 && i > find(l, "W32 5028") && !(v & 0x800))
                bootOff = i;
            if (release < 0 && bootOff >= 0 && !(v & 0x4))
                release = i;
            if (release >= 0 && (v & 0x4) && halt < 0 && i > release)
                halt = i;
        }
    }
    EXPECT_GT(bootOff, 0);
    EXPECT_GT(release, bootOff);
    EXPECT_GT(halt, release);
}

TEST_F(AudioTest, TransfersTheProgramAndRestoresTheStagingArea)
{
    fk_dsp_install(nullptr);
    fk_trace_clear();
    __OSInitAudioSystem();
    ASSERT_EQ(fk_dsp_dma_count(), 2);
    for (int i = 0; i < 2; i++) {
        const FkDspDma* d = fk_dsp_dma(i);
        EXPECT_EQ(d->mm, static_cast<u32>(HW_DSP_STAGING_PHYS));
        EXPECT_EQ(d->ar, 0u);
        EXPECT_EQ(d->len, 0x20u);
        // The program posts the ready reply with two stores to the CPU
        // mailbox (0xFFFC high, 0xFFFD low) and halts.
        const u8 program[10] = {0x16, 0xFC, 0x8D, 0x5A, 0x16, 0xFD, 0x0B, 0x07, 0x00, 0x21};
        EXPECT_EQ(0, std::memcmp(d->data, program, sizeof program));
    }
    EXPECT_GE(fk_dsp_dma(1)->time - fk_dsp_dma(0)->time, 2194);
    EXPECT_EQ(std::string(fk_trace_text()), "DCFlushRange 81000000 80");
    for (u32 i = 0; i < 128; i++) {
        ASSERT_EQ(fk_lm_r8(kStaging + i), u8(0x30 + i)) << "staging byte " << i;
        // The arena top holds the copy the bootstrap kept there.
        ASSERT_EQ(fk_lm_r8(kArenaHi - 128 + i), u8(0x30 + i)) << "arena byte " << i;
    }
}

TEST_F(AudioTest, ChecksOfTheDspState)
{
    struct { u16 control; u32 reply; const char* panic; } cases[] = {
        {0x0204, 0x8D5A0B07u, "__OSInitAudioSystem(): ARAM DMA already in progress"},
        {0x0404, 0x8D5A0B07u, "__OSInitAudioSystem(): DSP DMA already in progress"},
        {0x0000, 0x8D5A0B07u, "__OSInitAudioSystem(): DSP already working"},
        {0x0004, 0x8D5A0B08u, "__OSInitAudioSystem(): DSP returns invalid message"},
    };
    for (auto& c : cases) {
        FkDspScript s = {c.control, 2, 1, 1, c.reply, 0};
        fk_dsp_install(&s);
        FK_EXPECT_PANIC(c.panic, __OSInitAudioSystem());
        EXPECT_STREQ(fk_panic_file(), "OSAudioSystem");
    }
}

TEST_F(AudioTest, StopSequence)
{
    FkDspScript s = {0x0004, 2, 1, 1, 0, 1};
    fk_dsp_install(&s);
    fk_mmio_plain_write(HW_DSP_DMA_CONTROL, 2, 0xFFFF);
    fk_time_autoadvance(5);
    OSTime before = fk_time();
    fk_mmio_clear();
    __OSStopAudioSystem();
    auto l = log();
    const char* steps[] = {
        "W16 500a 804", "R16 5036 ffff", "W16 5036 7fff", "R16 500a", "R16 500a",
        "W16 500a 8ac", "W16 5000 0", "R16 5004 8000", "R16 5006 0", "R16 5004 0", "R16 5006",
        "R16 500a", "W16 500a 88d", "R16 500a 88c",
    };
    int at = 0;
    for (const char* step : steps) {
        int i = find(l, step, at);
        ASSERT_GE(i, 0) << "missing \"" << step << "\" after entry " << at;
        at = i + 1;
    }
    EXPECT_GE(fk_time() - before, 44);
}

}  // namespace
