/* Fakes for the synthesizer's kit tables that the envelope and lookup
 * modules read: the attack attenuation table (a test pattern, not the
 * kit's curve: entry i is -6.0 x (99 - i), so every entry is below full
 * level and the attack can only end by passing position 99.0) and the
 * i / 128 table of the channel-control module. Both are weak so a real
 * definition linked in later wins. */
#include "fk_syn.h"

#define FK_ATT(i) (-(99 - (i)) * 6 * 65536)

MV_WEAK s32 __SYNAttackAttnTable[99] = {
    FK_ATT(0), FK_ATT(1), FK_ATT(2), FK_ATT(3), FK_ATT(4), FK_ATT(5), FK_ATT(6), FK_ATT(7),
    FK_ATT(8), FK_ATT(9), FK_ATT(10), FK_ATT(11), FK_ATT(12), FK_ATT(13), FK_ATT(14), FK_ATT(15),
    FK_ATT(16), FK_ATT(17), FK_ATT(18), FK_ATT(19), FK_ATT(20), FK_ATT(21), FK_ATT(22), FK_ATT(23),
    FK_ATT(24), FK_ATT(25), FK_ATT(26), FK_ATT(27), FK_ATT(28), FK_ATT(29), FK_ATT(30), FK_ATT(31),
    FK_ATT(32), FK_ATT(33), FK_ATT(34), FK_ATT(35), FK_ATT(36), FK_ATT(37), FK_ATT(38), FK_ATT(39),
    FK_ATT(40), FK_ATT(41), FK_ATT(42), FK_ATT(43), FK_ATT(44), FK_ATT(45), FK_ATT(46), FK_ATT(47),
    FK_ATT(48), FK_ATT(49), FK_ATT(50), FK_ATT(51), FK_ATT(52), FK_ATT(53), FK_ATT(54), FK_ATT(55),
    FK_ATT(56), FK_ATT(57), FK_ATT(58), FK_ATT(59), FK_ATT(60), FK_ATT(61), FK_ATT(62), FK_ATT(63),
    FK_ATT(64), FK_ATT(65), FK_ATT(66), FK_ATT(67), FK_ATT(68), FK_ATT(69), FK_ATT(70), FK_ATT(71),
    FK_ATT(72), FK_ATT(73), FK_ATT(74), FK_ATT(75), FK_ATT(76), FK_ATT(77), FK_ATT(78), FK_ATT(79),
    FK_ATT(80), FK_ATT(81), FK_ATT(82), FK_ATT(83), FK_ATT(84), FK_ATT(85), FK_ATT(86), FK_ATT(87),
    FK_ATT(88), FK_ATT(89), FK_ATT(90), FK_ATT(91), FK_ATT(92), FK_ATT(93), FK_ATT(94), FK_ATT(95),
    FK_ATT(96), FK_ATT(97), FK_ATT(98),
};

MV_WEAK f32 __SYNn128[128] = {
    0.000000f, 0.007813f, 0.015625f, 0.023438f, 0.031250f, 0.039063f, 0.046875f, 0.054688f,
    0.062500f, 0.070313f, 0.078125f, 0.085938f, 0.093750f, 0.101563f, 0.109375f, 0.117188f,
    0.125000f, 0.132813f, 0.140625f, 0.148438f, 0.156250f, 0.164063f, 0.171875f, 0.179688f,
    0.187500f, 0.195313f, 0.203125f, 0.210938f, 0.218750f, 0.226563f, 0.234375f, 0.242188f,
    0.250000f, 0.257813f, 0.265625f, 0.273438f, 0.281250f, 0.289063f, 0.296875f, 0.304688f,
    0.312500f, 0.320313f, 0.328125f, 0.335938f, 0.343750f, 0.351563f, 0.359375f, 0.367188f,
    0.375000f, 0.382813f, 0.390625f, 0.398438f, 0.406250f, 0.414063f, 0.421875f, 0.429688f,
    0.437500f, 0.445313f, 0.453125f, 0.460938f, 0.468750f, 0.476563f, 0.484375f, 0.492188f,
    0.500000f, 0.507813f, 0.515625f, 0.523438f, 0.531250f, 0.539063f, 0.546875f, 0.554688f,
    0.562500f, 0.570313f, 0.578125f, 0.585938f, 0.593750f, 0.601563f, 0.609375f, 0.617188f,
    0.625000f, 0.632813f, 0.640625f, 0.648438f, 0.656250f, 0.664063f, 0.671875f, 0.679688f,
    0.687500f, 0.695313f, 0.703125f, 0.710938f, 0.718750f, 0.726563f, 0.734375f, 0.742188f,
    0.750000f, 0.757813f, 0.765625f, 0.773438f, 0.781250f, 0.789063f, 0.796875f, 0.804688f,
    0.812500f, 0.820313f, 0.828125f, 0.835938f, 0.843750f, 0.851563f, 0.859375f, 0.867188f,
    0.875000f, 0.882813f, 0.890625f, 0.898438f, 0.906250f, 0.914063f, 0.921875f, 0.929688f,
    0.937500f, 0.945313f, 0.953125f, 0.960938f, 0.968750f, 0.976563f, 0.984375f, 0.992188f,
};

s32 fk_syn_attack_attn(int position)
{
    return FK_ATT(position);
}
