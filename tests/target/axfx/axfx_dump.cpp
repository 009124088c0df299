// Runs one reverb over samples read from standard input and prints the
// results, for the independent python model (reverb_model.py) to compare.
//
//   axfx_dump std|hi coloration mix time damping preDelay frames
//             [atFrame coloration mix time damping preDelay]
//
// Input: frames x channels x 160 decimal samples (per frame: channel 0's
// 160, then channel 1's ...). Output: "init R", then for each frame the
// processed samples in the same order, one per line; with the optional
// group, "settings R" before frame atFrame is processed.
#include <fakekit.h>
#include <fk_axfx.h>
#include <marvesk/axfx/AXFX.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

template <class R> void setParams(R& r, char** a)
{
    r.coloration = std::strtof(a[0], nullptr);
    r.mix = std::strtof(a[1], nullptr);
    r.time = std::strtof(a[2], nullptr);
    r.damping = std::strtof(a[3], nullptr);
    r.preDelay = std::strtof(a[4], nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 8 && argc != 14) {
        std::fprintf(stderr, "usage: axfx_dump std|hi col mix time damp pre frames [at col mix time damp pre]\n");
        return 2;
    }
    fk_reset();
    fk_ax_set_mode(AX_MODE_DPL2);
    const bool hi = argv[1][0] == 'h';
    const int channels = hi ? 4 : 3;
    const int frames = std::atoi(argv[7]);
    const int at = argc == 14 ? std::atoi(argv[8]) : -1;
    static AXFX_STDREVERB stdRev;
    static AXFX_REVERBHI_DPL2 hiRev;
    if (hi) {
        setParams(hiRev, argv + 2);
        std::printf("init %d\n", AXFXReverbHiInitDpl2(&hiRev));
    } else {
        setParams(stdRev, argv + 2);
        std::printf("init %d\n", AXFXReverbStdInit(&stdRev));
    }
    std::vector<s32> buf(channels * 160);
    for (int f = 0; f < frames; f++) {
        for (auto& s : buf)
            if (std::scanf("%d", &s) != 1) {
                std::fprintf(stderr, "short input\n");
                return 2;
            }
        if (f == at) {
            if (hi) {
                setParams(hiRev, argv + 9);
                std::printf("settings %d\n", AXFXReverbHiSettingsDpl2(&hiRev));
            } else {
                setParams(stdRev, argv + 9);
                std::printf("settings %d\n", AXFXReverbStdSettings(&stdRev));
            }
        }
        if (hi) {
            AXFX_BUFFERUPDATE_DPL2 u = {&buf[0], &buf[160], &buf[320], &buf[480]};
            AXFXReverbHiCallbackDpl2(&u, &hiRev);
        } else {
            AXFX_BUFFERUPDATE u = {&buf[0], &buf[160], &buf[320]};
            AXFXReverbStdCallback(&u, &stdRev);
        }
        for (s32 s : buf)
            std::printf("%d\n", s);
    }
    if (hi)
        AXFXReverbHiShutdownDpl2(&hiRev);
    else
        AXFXReverbStdShutdown(&stdRev);
    if (fk_heap_live_blocks() != 0) {
        std::fprintf(stderr, "%d heap blocks left after shutdown\n", fk_heap_live_blocks());
        return 1;
    }
    return 0;
}
