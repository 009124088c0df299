/* The low-pass articulator.
 *
 * Coefficients change only when the application asks (update set): the
 * first time the whole low-pass block of the voice is switched on and its
 * history cleared, later only the coefficient pair is marked changed. The
 * roll-off index picks one of 24 (a0, b0) pairs, each pair summing to
 * 32767. An index outside the table changes nothing (and stops a checking
 * build), so a bad index never reads past the table. */
#define MV_MODULE_FILE "axartlpf"
#include <marvesk/os/OS.h>
#include <marvesk/axart/AXART.h>

const u16 __coefs[24][2] = {
    {27145, 5622},  {26737, 6030},  {25699, 7068},  {23987, 8780},
    {22040, 10727}, {19834, 12933}, {17255, 15512}, {14938, 17829},
    {12741, 20026}, {10532, 22235}, {8772, 23995},  {7248, 25519},
    {5824, 26943},  {4754, 28013},  {3864, 28903},  {3061, 29706},
    {2473, 30294},  {1994, 30773},  {1606, 31161},  {1261, 31506},
    {1013, 31754},  {813, 31954},   {637, 32130},   {510, 32257},
};

void AXARTLpf(ArtLpf* articulator, AXVPB* voice)
{
    ASSERT(articulator);
    ASSERT(voice);

    if (articulator->update == 0)
        return;

    ASSERTMSG(articulator->frequency < 24, "AXART: roll off frequency should be < 24");
    if (articulator->frequency >= 24)
        return;

    if (articulator->initLPF) {
        articulator->initLPF = 0;
        voice->pb.lpf.on = 1;
        voice->pb.lpf.yn1 = 0;
        voice->sync |= AX_SYNC_USER_LPF;
    } else {
        voice->sync |= AX_SYNC_USER_LPF_COEF;
    }

    voice->pb.lpf.a0 = __coefs[articulator->frequency][0];
    voice->pb.lpf.b0 = __coefs[articulator->frequency][1];
    articulator->update = 0;
}
