/* The boot ROM's fonts. The ROM holds each font as an LZ-compressed
 * ("Yay") image of its decoded form: a 48-byte OSFontHeader, the advance
 * widths and sheets of 2-bit texels in 8x8 tiles. OSInitFont expands the
 * sheets in place to the header's texture format; OSLoadFont leaves them
 * at 2 bits for OSGetFontTexel.
 *
 * The ROM is factory data, but the decoder still stays inside the image
 * it was given and the buffer the caller gave for any input: a broken
 * image is refused rather than trusted. */
#define MV_MODULE_FILE "OSFont"
#include <marvesk/os/OS.h>
#include <marvesk/os/OSFont.h>
#include <marvesk/os/OSUtf.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

/* The failure texts name the conditions as written here (ASSERT would
 * expand the constants, and take a '%' for a format directive). */
#define ASSERT_TEXT(cond, text) ASSERTMSG(cond, "%s", "Failed assertion " text)

#ifndef GX_TF_I4
#define GX_TF_I4 0
#endif
/* Value of sheetFormat for sheets with one byte per texel. These grow fourfold from their 2-bit
   form, while GX_TF_I4 sheets double. */
#define FONT_FORMAT_I8 2

#define ROM_OFFSET_SJIS 0x1AFF00u
#define ROM_OFFSET_ANSI 0x1FCF00u

/* Where OSInitFont reads the compressed image into its buffer. */
#define IMAGE_AT_ANSI 0x1D120u
/* For the single-font encodings the image offset is also the decode room given to InitFont, so the
   decoded bytes end before the compressed bytes still being read. */
#define IMAGE_AT_SJIS 0xD3F00u
#define IMAGE_AT_UTF  0xF4020u
/* Offset of the SJIS font when both fonts share one buffer. It is a multiple of 32, so a 32-byte
   aligned buffer gives an aligned second font, and it also bounds the area the ANSI font may fill. */
#define SJIS_AT_UTF   0x20120u

/* Reads one character at string and returns the position after it. The font is set to NULL when
   the character cannot be drawn, and a terminator is not stepped over. */
typedef const char* (*ParseFunc)(u16 encode, const char* string, OSFontHeader** font, u32* glyph);

static const char* ParseStringS(u16 encode, const char* string, OSFontHeader** font, u32* glyph);
static const char* ParseStringW(u16 encode, const char* string, OSFontHeader** font, u32* glyph);

/* 0xFFFF means that no encoding has been settled yet; OSGetFontEncode replaces it on first use. */
static u16 FontEncode = 0xFFFF;
/* Both pointers refer to memory the caller handed to OSLoadFont or OSInitFont, so that buffer must
   stay alive while text is parsed or drawn. NULL makes the parse functions report no font. */
static OSFontHeader* FontDataAnsi;
static OSFontHeader* FontDataSjis;
/* Read only by ParseStringW, where it sends characters up to U+007F to the SJIS font. */
static BOOL FixedPitch;
static ParseFunc ParseString = ParseStringS;

/* Glyphs of the single-byte Shift-JIS codes 0x20-0xDF. */
static const u16 HankakuToCode[192] = {
     524,  525,  526,  527,  528,  529,  530,  531,  532,  533,  534,  535,
     536,  537,  538,  539,  540,  541,  542,  543,  544,  545,  546,  547,
     548,  549,  550,  551,  552,  553,  554,  555,  556,  557,  558,  559,
     560,  561,  562,  563,  564,  565,  566,  567,  568,  569,  570,  571,
     572,  573,  574,  575,  576,  577,  578,  579,  580,  581,  582,  583,
     584,  585,  586,  587,  588,  589,  590,  591,  592,  593,  594,  595,
     596,  597,  598,  599,  600,  601,  602,  603,  604,  605,  606,  607,
     608,  609,  610,  611,  612,  613,  614,  615,  616,  617,  618,  524,
     524,  524,  524,  524,  524,  524,  524,  524,  524,  524,  524,  524,
     524,  524,  524,  524,  524,  524,  524,  524,  524,  524,  524,  524,
     524,  524,  524,  524,  524,  524,  524,  524,  524,  619,  620,  621,
     622,  623,  624,  625,  626,  627,  628,  629,  630,  631,  632,  633,
     634,  635,  636,  637,  638,  639,  640,  641,  642,  643,  644,  645,
     646,  647,  648,  649,  650,  651,  652,  653,  654,  655,  656,  657,
     658,  659,  660,  661,  662,  663,  664,  665,  666,  667,  668,  669,
     670,  671,  672,  673,  674,  675,  676,  677,  678,  679,  680,  681,
};

/* Glyphs of the double-byte codes 0x8140-0x879D, indexed by
 * (lead - 0x81) * 188 + t (t = trail - 0x40 below 0x80, trail - 0x41 from
 * 0x80 up). Runs of consecutive glyphs:
 *   8141-81AC 1-107    81B8-81BF 108-115  81C8-81CE 116-122
 *   81DA-81E8 123-137  81F0-81F7 138-145  81FC     146
 *   824F-8258 147-156  8260-8279 157-182  8281-829A 183-208
 *   829F-82F1 209-291  8340-8396 292-377  839F-83B6 378-401
 *   83BF-83D6 402-425  8440-8460 426-458  8470-8491 459-491
 *   849F-84BE 492-523  84FC-85FC 524-712  8740-875D 713-742
 *   875F-8775 743-765  877E-879C 766-795 */
static const u16 Zenkaku2Code[1221] = {
       0,    1,    2,    3,    4,    5,    6,    7,    8,    9,   10,   11,
      12,   13,   14,   15,   16,   17,   18,   19,   20,   21,   22,   23,
      24,   25,   26,   27,   28,   29,   30,   31,   32,   33,   34,   35,
      36,   37,   38,   39,   40,   41,   42,   43,   44,   45,   46,   47,
      48,   49,   50,   51,   52,   53,   54,   55,   56,   57,   58,   59,
      60,   61,   62,   63,   64,   65,   66,   67,   68,   69,   70,   71,
      72,   73,   74,   75,   76,   77,   78,   79,   80,   81,   82,   83,
      84,   85,   86,   87,   88,   89,   90,   91,   92,   93,   94,   95,
      96,   97,   98,   99,  100,  101,  102,  103,  104,  105,  106,  107,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  108,
     109,  110,  111,  112,  113,  114,  115,    0,    0,    0,    0,    0,
       0,    0,    0,  116,  117,  118,  119,  120,  121,  122,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,  123,  124,  125,
     126,  127,  128,  129,  130,  131,  132,  133,  134,  135,  136,  137,
       0,    0,    0,    0,    0,    0,    0,  138,  139,  140,  141,  142,
     143,  144,  145,    0,    0,    0,    0,  146,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  147,
     148,  149,  150,  151,  152,  153,  154,  155,  156,    0,    0,    0,
       0,    0,    0,    0,  157,  158,  159,  160,  161,  162,  163,  164,
     165,  166,  167,  168,  169,  170,  171,  172,  173,  174,  175,  176,
     177,  178,  179,  180,  181,  182,    0,    0,    0,    0,    0,    0,
     183,  184,  185,  186,  187,  188,  189,  190,  191,  192,  193,  194,
     195,  196,  197,  198,  199,  200,  201,  202,  203,  204,  205,  206,
     207,  208,    0,    0,    0,    0,  209,  210,  211,  212,  213,  214,
     215,  216,  217,  218,  219,  220,  221,  222,  223,  224,  225,  226,
     227,  228,  229,  230,  231,  232,  233,  234,  235,  236,  237,  238,
     239,  240,  241,  242,  243,  244,  245,  246,  247,  248,  249,  250,
     251,  252,  253,  254,  255,  256,  257,  258,  259,  260,  261,  262,
     263,  264,  265,  266,  267,  268,  269,  270,  271,  272,  273,  274,
     275,  276,  277,  278,  279,  280,  281,  282,  283,  284,  285,  286,
     287,  288,  289,  290,  291,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,  292,  293,  294,  295,  296,  297,  298,  299,
     300,  301,  302,  303,  304,  305,  306,  307,  308,  309,  310,  311,
     312,  313,  314,  315,  316,  317,  318,  319,  320,  321,  322,  323,
     324,  325,  326,  327,  328,  329,  330,  331,  332,  333,  334,  335,
     336,  337,  338,  339,  340,  341,  342,  343,  344,  345,  346,  347,
     348,  349,  350,  351,  352,  353,  354,  355,  356,  357,  358,  359,
     360,  361,  362,  363,  364,  365,  366,  367,  368,  369,  370,  371,
     372,  373,  374,  375,  376,  377,    0,    0,    0,    0,    0,    0,
       0,    0,  378,  379,  380,  381,  382,  383,  384,  385,  386,  387,
     388,  389,  390,  391,  392,  393,  394,  395,  396,  397,  398,  399,
     400,  401,    0,    0,    0,    0,    0,    0,    0,    0,  402,  403,
     404,  405,  406,  407,  408,  409,  410,  411,  412,  413,  414,  415,
     416,  417,  418,  419,  420,  421,  422,  423,  424,  425,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
     426,  427,  428,  429,  430,  431,  432,  433,  434,  435,  436,  437,
     438,  439,  440,  441,  442,  443,  444,  445,  446,  447,  448,  449,
     450,  451,  452,  453,  454,  455,  456,  457,  458,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
     459,  460,  461,  462,  463,  464,  465,  466,  467,  468,  469,  470,
     471,  472,  473,  474,  475,  476,  477,  478,  479,  480,  481,  482,
     483,  484,  485,  486,  487,  488,  489,  490,  491,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  492,  493,
     494,  495,  496,  497,  498,  499,  500,  501,  502,  503,  504,  505,
     506,  507,  508,  509,  510,  511,  512,  513,  514,  515,  516,  517,
     518,  519,  520,  521,  522,  523,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,  524,  525,  526,  527,  528,
     529,  530,  531,  532,  533,  534,  535,  536,  537,  538,  539,  540,
     541,  542,  543,  544,  545,  546,  547,  548,  549,  550,  551,  552,
     553,  554,  555,  556,  557,  558,  559,  560,  561,  562,  563,  564,
     565,  566,  567,  568,  569,  570,  571,  572,  573,  574,  575,  576,
     577,  578,  579,  580,  581,  582,  583,  584,  585,  586,  587,  588,
     589,  590,  591,  592,  593,  594,  595,  596,  597,  598,  599,  600,
     601,  602,  603,  604,  605,  606,  607,  608,  609,  610,  611,  612,
     613,  614,  615,  616,  617,  618,  619,  620,  621,  622,  623,  624,
     625,  626,  627,  628,  629,  630,  631,  632,  633,  634,  635,  636,
     637,  638,  639,  640,  641,  642,  643,  644,  645,  646,  647,  648,
     649,  650,  651,  652,  653,  654,  655,  656,  657,  658,  659,  660,
     661,  662,  663,  664,  665,  666,  667,  668,  669,  670,  671,  672,
     673,  674,  675,  676,  677,  678,  679,  680,  681,  682,  683,  684,
     685,  686,  687,  688,  689,  690,  691,  692,  693,  694,  695,  696,
     697,  698,  699,  700,  701,  702,  703,  704,  705,  706,  707,  708,
     709,  710,  711,  712,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
     713,  714,  715,  716,  717,  718,  719,  720,  721,  722,  723,  724,
     725,  726,  727,  728,  729,  730,  731,  732,  733,  734,  735,  736,
     737,  738,  739,  740,  741,  742,    0,  743,  744,  745,  746,  747,
     748,  749,  750,  751,  752,  753,  754,  755,  756,  757,  758,  759,
     760,  761,  762,  763,  764,  765,    0,    0,    0,    0,    0,    0,
       0,    0,  766,  767,  768,  769,  770,  771,  772,  773,  774,  775,
     776,  777,  778,  779,  780,  781,  782,  783,  784,  785,  786,  787,
     788,  789,  790,  791,  792,  793,  794,  795,    0,
};

/* Rows 4-7, texels 0-7, of the SJIS glyph of 'T' (0x54), 2 bits per texel,
 * most significant first: written over the ROM's glyph after every decode. */
static const u16 imageT[4] = {0x2ABE, 0x003D, 0x003D, 0x003D};

/* Assembles the word from single bytes, so p needs no alignment. The casts keep the shifts
   unsigned when the top bit is set. */
static u32 LoadBe32(const u8* p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

static BOOL IsSjisLeadByte(u32 c)
{
    return (0x81 <= c && c <= 0x9F) || (0xE0 <= c && c <= 0xFC);
}

static BOOL IsSjisTrailByte(u32 c)
{
    return 0x40 <= c && c <= 0xFC && c != 0x7F;
}

/* The trail must have passed IsSjisTrailByte. Skipping the unused 0x7F closes the gap: 0x7E gives
   62, 0x80 gives 63 and 0xFC gives 187, which makes 188 positions per lead byte. */
static u32 TrailIndex(u32 trail)
{
    return trail < 0x80 ? trail - 0x40 : trail - 0x41;
}

/* Maps a character code to a glyph number in the font of that encoding. A code without a glyph
   gives 0, so the callers always have a number to look up. */
static u32 GetFontCode(u16 encode, u32 code)
{
    if (encode == OS_FONT_ENCODE_SJIS) {
        u32 lead = code >> 8;
        u32 trail = code & 0xFF;
        /* A single-byte code indexes the table directly: 'T' (0x54) is entry 52, glyph 576. */
        if (0x20 <= code && code <= 0xDF)
            return HankakuToCode[code - 0x20];
        /* From 0x889F on the glyphs run without gaps, so they are computed rather than tabled. The
           first is 0 * 188 + 94 + 702 = 796, right after the table's last glyph 795; 0x88FC gives
           889 and 0x8940 gives 890. */
        if (0x889F <= code && code <= 0x9872) {
            /* The numeric range also contains codes with an impossible trail, such as 0x8900. They
               must be turned away before TrailIndex, whose subtraction would wrap. */
            if (!IsSjisTrailByte(trail))
                return 0;
            return (lead - 0x88) * 188 + TrailIndex(trail) + 702;
        }
        /* The upper bound matches the table's end: 0x879D gives 6 * 188 + 92 = 1220, the last of
           its 1221 entries. */
        if (0x8140 <= code && code <= 0x879D && IsSjisTrailByte(trail))
            return Zenkaku2Code[(lead - 0x81) * 188 + TrailIndex(trail)];
        return 0;
    }
    /* Any encoding other than SJIS lands here: 0x21 becomes glyph 1 and 'A' (0x41) glyph 33. Space
       and codes outside the range share glyph 0. */
    if (0x21 <= code && code <= 0xFF)
        return code - 0x20;
    return 0;
}

/* LZ expansion of a "Yay" image of srcLen bytes into dst, which has room
 * for room bytes. Flag words (from +0x10) pick, bit by bit from the top, a
 * literal from the byte stream (1) or a back-reference (0) from the
 * 16-bit stream: distance (low 12 bits) + 1, count (top 4 bits) + 2, or a
 * byte-stream count + 0x12 when the field is 0. Returns the decoded size,
 * 0 for an image that reads outside itself, refers before the output's
 * start or decodes to more than room bytes. */
static u32 Decode(const u8* src, u32 srcLen, u8* dst, u32 room)
{
    /* Three read positions advance independently through the image: flag words from 0x10, 16-bit
       references from linkPos and single bytes from bytePos. The last two start at offsets stored
       in the header. */
    u32 size, linkPos, bytePos, flagPos = 0x10, out = 0, flags = 0;
    int bits = 0;

    /* Besides covering the header reads, this keeps srcLen - 4 and srcLen - 1 in the checks below
       from wrapping. */
    if (srcLen < 0x10)
        return 0;
    size = LoadBe32(src + 4);
    linkPos = LoadBe32(src + 8);
    bytePos = LoadBe32(src + 0xC);
    /* Checking the declared size against room once is enough for the output, because nothing below
       writes at or past size. */
    if (size == 0 || size > room)
        return 0;
    while (out < size) {
        /* A new flag word is fetched only when another item is needed, so an image whose output
           ends on the 32nd flag needs no further word. */
        if (bits == 0) {
            if (flagPos > srcLen - 4)
                return 0;
            flags = LoadBe32(src + flagPos);
            flagPos += 4;
            bits = 32;
        }
        if (flags & 0x80000000u) {
            if (bytePos >= srcLen)
                return 0;
            dst[out++] = src[bytePos++];
        } else {
            u32 v, distance, count;
            /* A reference takes two bytes, so linkPos may be at most srcLen - 2. */
            if (linkPos >= srcLen - 1)
                return 0;
            v = ((u32)src[linkPos] << 8) | src[linkPos + 1];
            linkPos += 2;
            /* The distance ranges from 1 to 4096. A reference of 0x3004 copies 3 + 2 = 5 bytes
               from 5 bytes back. With a zero count field, a following byte of 0 means 18 bytes and
               0xFF means 273. */
            distance = (v & 0xFFF) + 1;
            count = v >> 12;
            if (count == 0) {
                if (bytePos >= srcLen)
                    return 0;
                count = src[bytePos++] + 0x12u;
            } else {
                count += 2;
            }
            /* At most out bytes exist behind the write position; a larger distance would read in
               front of dst. */
            if (distance > out)
                return 0;
            /* A last run longer than the rest of the output is cut short, not refused. The
               subtraction cannot wrap because out is below size here. */
            if (count > size - out)
                count = size - out;
            /* Byte by byte: an overlapping copy repeats the pattern. */
            while (count-- > 0) {
                dst[out] = dst[out - distance];
                out++;
            }
        }
        flags <<= 1;
        bits--;
    }
    return size;
}

/* Returns the decoded size stored in the header, or 0 when the three signature letters do not
   match. The fourth byte is not looked at. */
static u32 GetFontSize(const u8* image)
{
    if (image[0] == 'Y' && image[1] == 'a' && image[2] == 'y')
        return LoadBe32(image + 4);
    return 0;
}

/* Reads in pieces of at most 256 bytes and repeats each piece until __OSReadROM reports success,
   so it returns only once the whole range is in buf. */
static void ReadROM(void* buf, u32 length, u32 offset)
{
    u8* p = buf;

    while (length > 0) {
        u32 piece = length < 256 ? length : 256;
        while (!__OSReadROM(p, (s32)piece, (s32)offset))
            ;
        p += piece;
        offset += piece;
        length -= piece;
    }
}

/* Bytes of one sheet before expansion (2 bits per expanded texel). */
static u32 SheetBytes2(const OSFontHeader* font)
{
    /* sheetSize counts expanded bytes. An I8 byte holds one texel, or 2 bits here, hence a
       quarter; an I4 byte holds two texels, or 4 bits, hence a half. */
    return font->sheetFormat == FONT_FORMAT_I8 ? font->sheetSize / 4 : font->sheetSize / 2;
}

/* Byte and shift of sheet texel (x, y) in a 2-bit sheet of 8x8 tiles. */
static u32 TexelOffset2(const OSFontHeader* font, u32 x, u32 y, int* shift)
{
    *shift = 6 - 2 * (int)(x % 4);
    /* A tile takes 16 bytes, two per texel row. With a sheet 512 texels wide, texel (13, 10) lies
       in tile 64 + 1 = 65, at byte 65 * 16 + 2 * 2 + 1 = 1045, with shift 4. */
    return ((y / 8) * (font->sheetWidth / 8u) + x / 8) * 16 + (y % 8) * 2 + (x % 8) / 4;
}

/* Writes imageT over the SJIS glyph of 'T' texel by texel (so a cell that
 * does not start on a tile column is handled too), never past the decoded
 * size. */
static void PatchImageT(OSFontHeader* font, u32 size)
{
    u32 perSheet = (u32)font->sheetColumn * font->sheetRow;
    u32 glyph = GetFontCode(OS_FONT_ENCODE_SJIS, 0x54);
    u32 n, sheet, column, row, base;

    /* An empty grid would divide by zero below, and a sheet narrower than one tile would give zero
       tiles per row in TexelOffset2. */
    if (perSheet == 0 || font->sheetWidth < 8)
        return;
    /* The glyph number splits into sheet, column and row. With 10 columns and 10 rows, for
       example, glyph 576 is on sheet 5 at n = 76, so column 6 and row 7 of the grid, then scaled
       to texels by the cell size. */
    sheet = glyph / perSheet;
    n = glyph % perSheet;
    column = (n % font->sheetColumn) * font->cellWidth;
    row = (n / font->sheetColumn) * font->cellHeight;
    base = font->sheetImage + sheet * SheetBytes2(font);
    for (u32 y = 0; y < 4; y++) {
        for (u32 x = 0; x < 8; x++) {
            int shift;
            u32 at = base + TexelOffset2(font, column + x, row + 4 + y, &shift);
            /* Texel 0 is in the top two bits. Row 0, 0x2ABE, therefore reads 0, 2, 2, 2, 2, 3, 3,
               2 from left to right. */
            u32 v = (imageT[y] >> (14 - 2 * x)) & 3;
            u8* p = (u8*)font + at;
            /* The first test catches a 32-bit wrap of the sum and the second a position beyond the
               decoded data. Such texels are skipped, so odd header values cannot cause a write
               outside the font. */
            if (at < base || at >= size)
                continue;
            *p = (u8)((*p & ~(3u << shift)) | (v << shift));
        }
    }
}

/* Reads the font image of encode (SJIS for 1, ANSI otherwise) into img
 * and decodes it into fontData, at most room bytes. Returns the decoded
 * size, 0 when the image is not valid. */
static u32 ReadFont(void* img, u16 encode, void* fontData, u32 room)
{
    /* img must have room for this whole length, since the full ROM range is read before anything
       in it is examined. */
    u32 length = encode == OS_FONT_ENCODE_SJIS ? OS_FONT_ROM_SIZE_SJIS : OS_FONT_ROM_SIZE_ANSI;
    u32 size;

    ReadROM(img, length, encode == OS_FONT_ENCODE_SJIS ? ROM_OFFSET_SJIS : ROM_OFFSET_ANSI);
    size = GetFontSize(img);
    if (size == 0)
        return 0;
    /* Decode returns either the declared size or 0, so a mismatch means that the image was refused
       partway. fontData may already hold some output by then. */
    if (Decode(img, length, fontData, room) != size)
        return 0;
    /* The patch writes 2-bit texels, so it has to come after decoding and before ExpandFontSheet
       changes the layout. The ANSI font is left as decoded. */
    if (encode == OS_FONT_ENCODE_SJIS)
        PatchImageT(fontData, size);
    return size;
}

/* Expands the 2-bit sheets at src to the font's format at dst >= src,
 * from the last byte down so that dst may overlap src. */
static void ExpandFontSheet(OSFontHeader* font, u8* src, u8* dst)
{
    /* A 2-bit texel is an index into these four levels, which come from the font's own header. */
    const u8 c[4] = {font->c0, font->c1, font->c2, font->c3};
    u32 full = font->sheetFullSize;
    u32 i;

    if (font->sheetFormat == GX_TF_I4) {
        /* Source byte i expands to bytes 2i and 2i + 1. Going downwards, these never lie below a
           source byte still to be read, and s is taken before the write that may replace it. */
        for (i = full / 2; i-- > 0;) {
            u32 s = src[i];
            /* The left texel of each pair goes to the high nibble. A source byte of 0x1B holds
               texels 0, 1, 2, 3: the first output byte combines c0 and c1, the second c2 and c3. */
            dst[2 * i + 1] = (u8)((c[(s >> 2) & 3] & 0xF0) | (c[s & 3] & 0x0F));
            dst[2 * i] = (u8)((c[(s >> 6) & 3] & 0xF0) | (c[(s >> 4) & 3] & 0x0F));
        }
    } else if (font->sheetFormat == FONT_FORMAT_I8) {
        /* Here one source byte yields four output bytes, and the same downward order keeps the
           unread source intact. */
        for (i = full / 4; i-- > 0;) {
            u32 s = src[i];
            dst[4 * i + 3] = c[s & 3];
            dst[4 * i + 2] = c[(s >> 2) & 3];
            dst[4 * i + 1] = c[(s >> 4) & 3];
            dst[4 * i] = c[(s >> 6) & 3];
        }
    }
    /* Writes the expanded texels back from the data cache, so that hardware reading main memory
       directly sees them. */
    DCStoreRange(dst, full);
}

/* Loads and expands one font of OSInitFont: compressed image at img,
 * decoded font at font, at most decodeRoom decoded bytes and area bytes
 * in all. */
static BOOL InitFont(OSFontHeader* font, void* img, u16 encode, u32 decodeRoom, u32 area)
{
    u32 oldImage, newImage;

    if (ReadFont(img, encode, font, decodeRoom) == 0)
        return FALSE;
    oldImage = font->sheetImage;
    /* Texture data has to start on a 32-byte boundary. Rounding the offset is enough because the
       font itself is aligned: 0x1234 becomes 0x1240, and the sheets move up by 12 bytes while they
       expand. */
    newImage = OSRoundUp32B(oldImage);
    /* The order matters. Testing oldImage first catches an offset so large that rounding wrapped
       to a small number, and testing newImage next keeps area - newImage from wrapping. */
    if (oldImage > area || newImage > area || font->sheetFullSize > area - newImage)
        return FALSE;
    /* The header must carry the new offset, because OSGetFontTexture finds the sheets through it.
       The old one is still needed as the source of the expansion. */
    font->sheetImage = newImage;
    ExpandFontSheet(font, (u8*)font + oldImage, (u8*)font + newImage);
    return TRUE;
}

/* Settles the encoding on the first call and returns the stored value afterwards, so a later
   change of the registers read here has no effect. */
u16 OSGetFontEncode(void)
{
    if (FontEncode != 0xFFFF)
        return FontEncode;
    /* SJIS is chosen only when the low-memory word is 0 and the video status bit is set; any other
       combination gives ANSI. */
    if (HW_U32(OSPhysicalToCached(HW_LM_PHYS(HW_LM_FONT_ENCODE))) == 0 && (HW_U16(HW_VI_DTV_STATUS) & HW_VI_DTV_JAPAN))
        FontEncode = OS_FONT_ENCODE_SJIS;
    else
        FontEncode = OS_FONT_ENCODE_ANSI;
    ParseString = ParseStringS;
    return FontEncode;
}

/* Returns the previous encoding so that a caller can restore it. No font is loaded here:
   OSLoadFont and OSInitFont pick their fonts by the encoding in force when they run. */
u16 OSSetFontEncode(u16 encode)
{
    u16 prev = OSGetFontEncode();

    ASSERT_TEXT(encode <= OS_FONT_ENCODE_MAX, "encode <= OS_FONT_ENCODE_MAX");
    /* Repeats the assertion's condition, so an out-of-range value leaves the state alone even
       where the assertion does not stop the program. */
    if (encode <= OS_FONT_ENCODE_MAX) {
        FontEncode = encode;
        /* Going back to ANSI or SJIS need not restore ParseStringS, since ParseStringW hands those
           encodings on to it. */
        if (encode >= OS_FONT_ENCODE_UTF8)
            ParseString = ParseStringW;
    }
    return prev;
}

static const char* ParseStringS(u16 encode, const char* string, OSFontHeader** font, u32* glyph)
{
    const u8* s = (const u8*)string;
    OSFontHeader* chosen = NULL;
    u32 code = 0;

    switch (encode) {
    case OS_FONT_ENCODE_ANSI:
        chosen = FontDataAnsi;
        code = *s;
        /* The terminator is not consumed, so repeated calls at the end of a string stay there. */
        if (code != 0)
            s++;
        break;
    case OS_FONT_ENCODE_SJIS:
        chosen = FontDataSjis;
        code = *s;
        if (code != 0)
            s++;
        /* s already points at the possible trail byte. A terminator is no valid trail, so a string
           cut off after a lead byte is not read past its end; the lead is then looked up as a
           single-byte code. */
        if (IsSjisLeadByte(code) && IsSjisTrailByte(*s)) {
            code = (code << 8) | *s;
            s++;
        }
        break;
    default:
        /* No font: step over the byte so that a caller's loop ends. */
        if (*s != 0)
            s++;
        break;
    }
    *font = chosen;
    *glyph = GetFontCode(encode, code);
    return (const char*)s;
}

static const char* ParseStringW(u16 encode, const char* string, OSFontHeader** font, u32* glyph)
{
    OSFontHeader* chosen = NULL;
    const char* next;
    u32 u = 0;
    u32 code = 0;

    switch (encode) {
    case OS_FONT_ENCODE_UTF8:
        next = (const char*)OSUTF8to32((const u8*)string, &u);
        break;
    case OS_FONT_ENCODE_UTF16:
        next = (const char*)OSUTF16to32((const u16*)string, &u);
        break;
    case OS_FONT_ENCODE_UTF32:
        /* A UTF-32 character is read as one native word, so string must be suitably aligned. A
           zero word is the terminator and is not stepped over. */
        u = *(const u32*)string;
        next = u != 0 ? string + 4 : string;
        break;
    default:
        return ParseStringS(encode, string, font, glyph);
    }
    /* A converter that returns NULL has produced no character. u is cleared so that the font and
       glyph come out empty, and the NULL itself is returned as the next position. */
    if (next == NULL)
        u = 0;
    /* At the terminator the font stays NULL, so the public functions report width 0 there. */
    if (u != 0) {
        u16 lookup = OS_FONT_ENCODE_ANSI;
        chosen = FontDataAnsi;
        code = OSUTF32toANSI(u);
        /* ANSI is preferred, and SJIS serves characters it lacks. With FixedPitch set, U+0041
           moves from ANSI glyph 33 to SJIS glyph 557, provided OSUTF32toSJIS returns 0x41 for it. */
        if (code == 0 || (FixedPitch && u <= 0x7F)) {
            code = OSUTF32toSJIS(u);
            /* If SJIS has no code either, the ANSI font stays selected and code 0 leads to its
               glyph 0. */
            if (code != 0) {
                chosen = FontDataSjis;
                lookup = OS_FONT_ENCODE_SJIS;
            }
        }
        code = GetFontCode(lookup, code);
    }
    *font = chosen;
    *glyph = code;
    return next;
}

/* Decodes the font or fonts of the current encoding and returns the decoded byte count. tmp holds
   the compressed image during the call and is not referred to afterwards. */
u32 OSLoadFont(OSFontHeader* fontData, void* tmp)
{
    u32 size;

    switch (OSGetFontEncode()) {
    case OS_FONT_ENCODE_ANSI:
        FontDataAnsi = fontData;
        return ReadFont(tmp, OS_FONT_ENCODE_ANSI, fontData, OS_FONT_DATA_MAX_ANSI);
    case OS_FONT_ENCODE_SJIS:
        FontDataSjis = fontData;
        return ReadFont(tmp, OS_FONT_ENCODE_SJIS, fontData, OS_FONT_DATA_MAX_SJIS);
    case OS_FONT_ENCODE_UTF8:
    case OS_FONT_ENCODE_UTF16:
    case OS_FONT_ENCODE_UTF32:
        size = ReadFont(tmp, OS_FONT_ENCODE_ANSI, fontData, OS_FONT_DATA_MAX_ANSI);
        if (size == 0)
            return 0;
        FontDataAnsi = fontData;
        /* For the Unicode encodings the SJIS font follows directly after the decoded ANSI data, so
           its address is known only once the first decode has succeeded. tmp is used again, and
           must hold the larger of the two images. */
        FontDataSjis = (OSFontHeader*)((u8*)fontData + size);
        return size + ReadFont(tmp, OS_FONT_ENCODE_SJIS, FontDataSjis, OS_FONT_DATA_MAX_SJIS);
    default:
        return 0;
    }
}

/* Needs no separate work buffer: the compressed image is read into the upper part of fontData,
   decoded to its lower part, and may be overwritten once the sheets expand. */
BOOL OSInitFont(OSFontHeader* fontData)
{
    u8* base = (u8*)fontData;

    ASSERT_TEXT((u32)fontData % 32 == 0, "(u32) fontData % 32 == 0");
    switch (OSGetFontEncode()) {
    case OS_FONT_ENCODE_ANSI:
        FontDataAnsi = fontData;
        return InitFont(fontData, base + IMAGE_AT_ANSI, OS_FONT_ENCODE_ANSI, IMAGE_AT_ANSI,
                        OS_FONT_SIZE_ANSI);
    case OS_FONT_ENCODE_SJIS:
        FontDataSjis = fontData;
        return InitFont(fontData, base + IMAGE_AT_SJIS, OS_FONT_ENCODE_SJIS, IMAGE_AT_SJIS,
                        OS_FONT_SIZE_SJIS);
    case OS_FONT_ENCODE_UTF8:
    case OS_FONT_ENCODE_UTF16:
    case OS_FONT_ENCODE_UTF32:
        FontDataAnsi = fontData;
        FontDataSjis = (OSFontHeader*)(base + SJIS_AT_UTF);
        /* Both compressed images use the same place in turn, so the ANSI font must be finished
           before the SJIS image is read. Its area ends at SJIS_AT_UTF, which keeps its expanded
           sheets below the second font. */
        if (!InitFont(FontDataAnsi, base + IMAGE_AT_UTF, OS_FONT_ENCODE_ANSI, OS_FONT_DATA_MAX_ANSI,
                      SJIS_AT_UTF))
            return FALSE;
        /* Room and area are counted from the SJIS font's own start, not from the buffer's: the
           decode room is 0xF4020 - 0x20120 = 0xD3F00 bytes. */
        return InitFont(FontDataSjis, base + IMAGE_AT_UTF, OS_FONT_ENCODE_SJIS,
                        IMAGE_AT_UTF - SJIS_AT_UTF, OS_FONT_SIZE_UTF - SJIS_AT_UTF);
    default:
        return TRUE;
    }
}

/* Reads one character; FALSE when it has no font. */
static BOOL ParseOne(const char** string, OSFontHeader** font, u32* glyph)
{
    /* This call must precede the use of ParseString, because settling the encoding for the first
       time also sets that pointer. */
    u16 encode = OSGetFontEncode();

    *string = ParseString(encode, *string, font, glyph);
    return *font != NULL;
}

static u32 GlyphWidth(const OSFontHeader* font, u32 glyph)
{
    /* The width table holds one byte per glyph, and widthTable is its offset from the font header. */
    return ((const u8*)font + font->widthTable)[glyph];
}

/* Locates a glyph without drawing it: image receives the start of its sheet, x and y the cell's
   corner in texels. It steps by the expanded sheetSize, so the font must come from OSInitFont.
   Only width may be NULL. */
const char* OSGetFontTexture(const char* string, void** image, s32* x, s32* y, s32* width)
{
    OSFontHeader* font;
    u32 glyph, perSheet, n;

    if (!ParseOne(&string, &font, &glyph)) {
        *image = NULL;
        *x = *y = 0;
        if (width)
            *width = 0;
        return string;
    }
    perSheet = (u32)font->sheetColumn * font->sheetRow;
    n = glyph % perSheet;
    *image = (u8*)font + font->sheetImage + (glyph / perSheet) * font->sheetSize;
    ASSERT_TEXT((u32)*image % 32 == 0, "(u32) *image % 32 == 0");
    *x = (s32)((n % font->sheetColumn) * font->cellWidth);
    *y = (s32)((n / font->sheetColumn) * font->cellHeight);
    if (width)
        *width = (s32)GlyphWidth(font, glyph);
    return string;
}

/* Draws one glyph from the 2-bit sheets that OSLoadFont leaves into a 4-bit tiled texture,
   starting pos texels from the left. The font must not have been expanded by OSInitFont. */
const char* OSGetFontTexel(const char* string, void* image, s32 pos, s32 stride, s32* width)
{
    OSFontHeader* font;
    u32 glyph, perSheet, n, column, row;
    const u8* sheet;
    u8 c[4];
    u8* dst = image;

    if (!ParseOne(&string, &font, &glyph)) {
        if (width)
            *width = 0;
        return string;
    }
    ASSERT_TEXT(font->sheetFormat == GX_TF_I4, "font->sheetFormat == GX_TF_I4");
    c[0] = font->c0;
    c[1] = font->c1;
    c[2] = font->c2;
    c[3] = font->c3;
    perSheet = (u32)font->sheetColumn * font->sheetRow;
    n = glyph % perSheet;
    /* Sheets are spaced by their unexpanded size here; sheetSize would step too far. */
    sheet = (const u8*)font + font->sheetImage + (glyph / perSheet) * SheetBytes2(font);
    column = (n % font->sheetColumn) * font->cellWidth;
    row = (n / font->sheetColumn) * font->cellHeight;
    for (s32 y = 0; y < font->cellHeight; y++) {
        for (s32 x = 0; x < font->cellWidth; x++) {
            int shift;
            u32 at = TexelOffset2(font, column + (u32)x, row + (u32)y, &shift);
            u8 t = c[(sheet[at] >> shift) & 3];
            s32 px = pos + x;
            /* Destination tiles are 32 bytes, four per texel row, with (stride * 4) / 8 tiles
               across. For px = 13, y = 10 and stride 16 the byte is 1 * 8 * 32 + 32 + 2 * 4 + 2 =
               298. */
            u8* p = dst + (y / 8) * ((stride * 4) / 8) * 32 + (px / 8) * 32 + (y % 8) * 4 + (px % 8) / 2;
            /* An even px keeps the high nibble and an odd one the low nibble, so the neighbouring
               texel in the same byte is not touched. */
            t &= (px % 2) == 0 ? 0xF0 : 0x0F;
            /* Texels are merged with OR, so glyphs may overlap without erasing each other, but the
               caller has to clear the image before drawing. */
            if (t != 0)
                *p |= t;
        }
    }
    if (width)
        *width = (s32)GlyphWidth(font, glyph);
    return string;
}

/* Measures one character and returns the position after it, so a caller can add up a string's
   width step by step. A character without a font counts as 0. */
const char* OSGetFontWidth(const char* string, s32* width)
{
    OSFontHeader* font;
    u32 glyph;
    BOOL found = ParseOne(&string, &font, &glyph);

    if (width)
        *width = found ? (s32)GlyphWidth(font, glyph) : 0;
    return string;
}

/* Despite its name this takes no width: it switches FixedPitch and returns the old setting. It
   affects only the Unicode encodings, and later lookups rather than fonts already loaded. */
BOOL OSSetFontWidth(BOOL fixed)
{
    BOOL prev = FixedPitch;

    FixedPitch = fixed;
    return prev;
}
