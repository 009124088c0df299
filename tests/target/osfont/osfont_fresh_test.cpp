// OSFont behaviour that needs the module's state as it is at load time
// (each case runs in a forked child of a process that never called the
// module), linked against the optimised library.
#include "font_builder.h"

#include <fk_gtest.h>
#include <fk_osfont.h>
#include <marvesk/os/OSFont.h>
#include <marvesk/private/hw.h>

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>


namespace {

// Runs fn in a child; returns its exit status (fn's result), -1 on a crash.
template <class F> int inChild(F fn)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

class FreshFontTest : public fk::FkTest {};

TEST_F(FreshFontTest, FirstUseChoosesTheEncodingFromTheHardware)
{
    struct { u32 word; u16 vi; int encode; } cases[] = {
        {0, 0x0002, OS_FONT_ENCODE_SJIS},
        {0, 0xFFFF, OS_FONT_ENCODE_SJIS},
        {1, 0x0002, OS_FONT_ENCODE_ANSI},
        {0x80000000u, 0x0002, OS_FONT_ENCODE_ANSI},
        {0, 0xFFFD, OS_FONT_ENCODE_ANSI},
        {0, 0x0000, OS_FONT_ENCODE_ANSI},
    };
    for (auto& c : cases) {
        int got = inChild([&] {
            fk_lm_w32(HW_LM_FONT_ENCODE, c.word);
            fk_mmio_plain_write(HW_VI_DTV_STATUS, 2, c.vi);
            u16 first = OSGetFontEncode();
            // Chosen once: later hardware changes do not matter.
            fk_lm_w32(HW_LM_FONT_ENCODE, c.word ^ 1);
            return first == OSGetFontEncode() ? first : 99;
        });
        EXPECT_EQ(got, c.encode) << "word " << c.word << " vi " << c.vi;
    }
    // OSSetFontEncode chooses first too, and returns that choice.
    int got = inChild([] {
        fk_lm_w32(HW_LM_FONT_ENCODE, 0);  // the windows are shared with the parent
        fk_mmio_plain_write(HW_VI_DTV_STATUS, 2, 2);
        return OSSetFontEncode(OS_FONT_ENCODE_UTF8) == OS_FONT_ENCODE_SJIS &&
               OSGetFontEncode() == OS_FONT_ENCODE_UTF8;
    });
    EXPECT_EQ(got, 1);
}

TEST_F(FreshFontTest, OptimisedBuildIgnoresABadEncoding)
{
    int got = inChild([] {
        OSSetFontEncode(OS_FONT_ENCODE_UTF16);
        u16 prev = OSSetFontEncode(6);
        return prev == OS_FONT_ENCODE_UTF16 && OSGetFontEncode() == OS_FONT_ENCODE_UTF16;
    });
    EXPECT_EQ(got, 1);
}

TEST_F(FreshFontTest, AnEncodingWhoseFontWasNotLoadedDrawsNothing)
{
    using namespace fontkit;
    static const Bytes sjis = yayCompress(buildFont(sjisSpec()));
    static const Bytes rom = buildRom(sjis, {});
    int got = inChild([] {
        fk_rom_set(rom.data(), (u32)rom.size());
        OSSetFontEncode(OS_FONT_ENCODE_SJIS);
        void* buf = std::aligned_alloc(32, OS_FONT_SIZE_SJIS);
        if (!OSInitFont((OSFontHeader*)buf))
            return 2;
        OSSetFontEncode(OS_FONT_ENCODE_ANSI);
        void* image = (void*)1;
        s32 x = -1, y = -1, w = -1;
        const char* s = "A";
        if (OSGetFontTexture(s, &image, &x, &y, &w) != s + 1)
            return 3;
        if (image != nullptr || x != 0 || y != 0 || w != 0)
            return 4;
        u8 tex[64] = {};
        w = -1;
        if (OSGetFontTexel(s, tex, 0, 4, &w) != s + 1 || w != 0)
            return 5;
        for (u8 b : tex)
            if (b)
                return 6;
        return 1;
    });
    EXPECT_EQ(got, 1);
}

}  // namespace
