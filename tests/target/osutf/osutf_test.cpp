// OSUtf against python3's codecs (oracle.py writes their answers at build
// time) and the hand-worked cases of the encoding rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <marvesk/os/OSUtf.h>

namespace {

// Marks a sequence the oracle refuses. It lies far above 0x1FFFFF, the largest value the decode
// tables here expect, so it can't be mistaken for a decoded code.
const u32 kInvalid = 0xFFFFFFFFu;

// Reads a whole oracle file as raw elements of T. A missing or short file only records a failure
// and the test goes on, so callers check the size before they index the result.
template <typename T>
std::vector<T> loadOracle(const char* name)
{
    std::string path = std::string(ORACLE_DIR) + "/" + name;
    std::vector<T> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot open " << path;
        return data;
    }
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Whole elements only: 10 bytes read as u32 give 2 elements and the last 2 bytes are dropped.
    data.resize(size / sizeof(T));
    // Big-endian on disk and on the target: no swapping.
    if (std::fread(data.data(), sizeof(T), data.size(), f) != data.size())
        ADD_FAILURE() << "short read of " << path;
    std::fclose(f);
    return data;
}

// Surrogates are the hole in the range: 0xD7FF and 0xE000 pass, 0xD800 to 0xDFFF don't. Zero
// passes too, so the walks below start at 1.
bool isScalar(u32 c) { return c < 0xD800 || (c > 0xDFFF && c < 0x110000); }

TEST(OSUtfSjis, EveryShiftJisCodeMatchesPython)
{
    auto expect = loadOracle<u32>("sjis_to_ucs.bin");
    ASSERT_EQ(expect.size(), 0x10000u);
    int pairs = 0;
    for (u32 code = 0; code < 0x10000; code++) {
        ASSERT_EQ(OSSJIStoUTF32((u16)code), expect[code]) << std::hex << code;
        // Zero means "no mapping", so this counts mapped codes. The fixed total below also guards
        // the oracle: a table of zeros matched by a function returning zeros would pass the loop
        // but not the count.
        pairs += expect[code] != 0;
    }
    EXPECT_EQ(pairs, 7037);
}

TEST(OSUtfSjis, EveryCodePointMatchesPython)
{
    auto expect = loadOracle<u16>("ucs_to_sjis.bin");
    ASSERT_EQ(expect.size(), 0x10000u);
    for (u32 c = 0; c < 0x10000; c++)
        ASSERT_EQ(OSUTF32toSJIS(c), expect[c]) << std::hex << c;
    // The oracle table stops at 0xFFFF. Above it the answer must be 0, not a lookup of the low 16
    // bits: 0x13042 must not give the code of U+3042.
    for (u32 c = 0x10000; c <= 0x10FFFF; c++)
        ASSERT_EQ(OSUTF32toSJIS(c), 0) << std::hex << c;
    EXPECT_EQ(OSUTF32toSJIS(0xFFFFFFFFu), 0);
}

// Needs no oracle. Two codes that decoded to the same code point would fail here, because the way
// back can return only one of them. Unmapped codes decode to 0 and are skipped.
TEST(OSUtfSjis, TheTablesAreInverses)
{
    for (u32 code = 0; code < 0x10000; code++) {
        u32 c = OSSJIStoUTF32((u16)code);
        if (c)
            ASSERT_EQ(OSUTF32toSJIS(c), code) << std::hex << code;
    }
}

TEST(OSUtfAnsi, EveryCodePointMatchesPythonCp1252)
{
    auto expect = loadOracle<u8>("ucs_to_ansi.bin");
    ASSERT_EQ(expect.size(), 0x10000u);
    for (u32 c = 0; c < 0x10000; c++)
        ASSERT_EQ(OSUTF32toANSI(c), expect[c]) << std::hex << c;
    for (u32 c = 0x10000; c <= 0x10FFFF; c++)
        ASSERT_EQ(OSUTF32toANSI(c), 0) << std::hex << c;
}

TEST(OSUtfAnsi, EveryByteMatchesPythonCp1252)
{
    auto expect = loadOracle<u32>("ansi_to_ucs.bin");
    ASSERT_EQ(expect.size(), 256u);
    for (u32 b = 0; b < 256; b++)
        EXPECT_EQ(OSANSItoUTF32((u8)b), expect[b]) << std::hex << b;
}

// The stream holds the scalars' encodings back to back in ascending order. The read position moves
// only by what the decoder returns, so one wrong length would put every later comparison out of
// step.
TEST(OSUtfUtf8, EncodesAndDecodesEveryScalarLikePython)
{
    auto stream = loadOracle<u8>("all.utf8");
    ASSERT_FALSE(stream.empty());
    // Terminates the stream, so the final check for a zero shows that all of it was consumed.
    stream.push_back(0);
    const u8* in = stream.data();
    u8 out[8];
    for (u32 c = 1; c < 0x110000; c++) {
        if (!isScalar(c))
            continue;
        u8* end = OSUTF32to8(c, out);
        ASSERT_NE(end, nullptr) << std::hex << c;
        size_t n = end - out;
        ASSERT_EQ(0, memcmp(out, in, n)) << std::hex << c;
        u32 back = 0;
        const u8* next = OSUTF8to32(in, &back);
        // The length n comes from the encoder, and a too short encoding could still match as a
        // prefix. Requiring the decoder to consume the same n bytes catches that.
        ASSERT_EQ(next, in + n) << std::hex << c;
        ASSERT_EQ(back, c);
        in = next;
    }
    EXPECT_EQ(*in, 0);
}

TEST(OSUtfUtf16, EncodesAndDecodesEveryScalarLikePython)
{
    auto stream = loadOracle<u16>("all.utf16");
    ASSERT_FALSE(stream.empty());
    stream.push_back(0);
    const u16* in = stream.data();
    u16 out[4];
    for (u32 c = 1; c < 0x110000; c++) {
        if (!isScalar(c))
            continue;
        u16* end = OSUTF32to16(c, out);
        ASSERT_NE(end, nullptr) << std::hex << c;
        // Counts 16-bit units, not bytes: 1 below 0x10000 and 2 for a surrogate pair, hence the n
        // * 2 in the comparison.
        size_t n = end - out;
        ASSERT_EQ(0, memcmp(out, in, n * 2)) << std::hex << c;
        u32 back = 0;
        const u16* next = OSUTF16to32(in, &back);
        ASSERT_EQ(next, in + n) << std::hex << c;
        ASSERT_EQ(back, c);
        in = next;
    }
    EXPECT_EQ(*in, 0);
}

TEST(OSUtfUtf8, EveryTwoByteStartMatchesPython)
{
    auto expect = loadOracle<u32>("utf8_pairs.bin");
    ASSERT_EQ(expect.size(), 0x10000u);
    for (u32 ab = 0; ab < 0x10000; ab++) {
        // The high byte comes first: 0xC3A9 becomes C3 A9 and decodes to U+00E9. The NUL behind it
        // cuts off sequences that need a third byte.
        u8 buf[3] = {(u8)(ab >> 8), (u8)ab, 0};
        // A sentinel: if it survives a refused sequence, the decoder stored nothing.
        u32 c = 0xDEADBEEF;
        const u8* next = OSUTF8to32(buf, &c);
        if (expect[ab] == kInvalid) {
            ASSERT_EQ(next, nullptr) << std::hex << ab;
            ASSERT_EQ(c, 0xDEADBEEFu) << "stored on failure " << std::hex << ab;
        } else {
            ASSERT_NE(next, nullptr) << std::hex << ab;
            ASSERT_EQ(c, expect[ab]) << std::hex << ab;
        }
    }
}

TEST(OSUtfUtf16, EveryUnitFirstAndAfterAHighSurrogateMatchesPython)
{
    auto lead = loadOracle<u32>("utf16_lead.bin");
    auto trail = loadOracle<u32>("utf16_trail.bin");
    ASSERT_EQ(lead.size(), 0x10000u);
    ASSERT_EQ(trail.size(), 0x10000u);
    for (u32 u = 0; u < 0x10000; u++) {
        // The two buffers test each unit in both places. In a it comes first with a plain letter
        // behind it, so a high surrogate has no partner; in b it follows the high surrogate
        // 0xD83D, where 0xDE00 gives 0x1F600.
        u16 a[3] = {(u16)u, 0x0041, 0};
        u16 b[3] = {0xD83D, (u16)u, 0};
        u32 c = 0;
        const u16* next = OSUTF16to32(a, &c);
        if (lead[u] == kInvalid) {
            ASSERT_EQ(next, nullptr) << std::hex << u;
        } else {
            // A zero unit decodes to 0 but does not advance, so a loop over a string stays on its
            // terminator.
            ASSERT_EQ(next, a + (u ? 1 : 0)) << std::hex << u;
            ASSERT_EQ(c, lead[u]);
        }
        next = OSUTF16to32(b, &c);
        if (trail[u] == kInvalid) {
            ASSERT_EQ(next, nullptr) << std::hex << u;
        } else {
            ASSERT_EQ(next, b + 2) << std::hex << u;
            ASSERT_EQ(c, trail[u]);
        }
    }
}

struct Utf8Case {
    std::vector<u8> bytes;  // followed by a NUL and a guard byte
    u32 code;               // kInvalid: NULL expected
    // Bytes consumed by a good decode; not checked for refused cases.
    size_t used;
};

TEST(OSUtfUtf8, DecodeTable)
{
    const Utf8Case cases[] = {
        {{0xC0, 0x80}, kInvalid, 0},              // overlong NUL
        {{0xED, 0xA0, 0x80}, kInvalid, 0},        // encoded surrogate
        {{0xE0, 0x80, 0x80}, kInvalid, 0},        // overlong three-byte
        {{0xF0, 0x80, 0x80, 0x80}, kInvalid, 0},  // overlong four-byte
        {{0x80}, kInvalid, 0},                    // lone continuation
        {{0xF8, 0x88, 0x80, 0x80}, kInvalid, 0},  // five-byte lead
        {{0xE2, 0x82}, kInvalid, 0},              // cut by the NUL
        {{0xE2, 0x82, 0xAC}, 0x20AC, 3},
        {{0xF0, 0x9F, 0x98, 0x80}, 0x1F600, 4},
        {{0xF4, 0x90, 0x80, 0x80}, 0x110000, 4},  // taken by design
        {{0xF7, 0xBF, 0xBF, 0xBF}, 0x1FFFFF, 4},
        {{0x41}, 0x41, 1},
        {{}, 0, 0},                               // NUL: no advance
    };
    for (const auto& tc : cases) {
        std::vector<u8> buf = tc.bytes;
        buf.push_back(0);
        buf.push_back(0xAC);  // would complete E2 82 if read past the NUL
        u32 c = 0xDEADBEEF;
        const u8* next = OSUTF8to32(buf.data(), &c);
        if (tc.code == kInvalid) {
            EXPECT_EQ(next, nullptr) << "case of " << tc.bytes.size() << " bytes, first " << std::hex << (int)buf[0];
            EXPECT_EQ(c, 0xDEADBEEFu);
        } else {
            EXPECT_EQ(next, buf.data() + tc.used);
            EXPECT_EQ(c, tc.code);
        }
    }
}

TEST(OSUtfUtf16, DecodeTable)
{
    // First case worked: 0x10000 + (0x03D << 10) + 0x200 = 0x1F600. 0xFFFF is no surrogate, so it
    // decodes as a plain unit.
    struct { std::vector<u16> units; u32 code; size_t used; } cases[] = {
        {{0xD83D, 0xDE00}, 0x1F600, 2},
        {{0xDE00}, kInvalid, 0},
        {{0xD83D, 0x0041}, kInvalid, 0},
        {{0xD83D, 0x0000}, kInvalid, 0},
        {{0xDBFF, 0xDFFF}, 0x10FFFF, 2},
        {{0xFFFF}, 0xFFFF, 1},
        {{}, 0, 0},
    };
    for (const auto& tc : cases) {
        std::vector<u16> buf = tc.units;
        buf.push_back(0);
        u32 c = 0xDEADBEEF;
        const u16* next = OSUTF16to32(buf.data(), &c);
        if (tc.code == kInvalid) {
            EXPECT_EQ(next, nullptr);
            EXPECT_EQ(c, 0xDEADBEEFu);
        } else {
            EXPECT_EQ(next, buf.data() + tc.used);
            EXPECT_EQ(c, tc.code);
        }
    }
}

TEST(OSUtfEncode, RefusedValuesWriteNothing)
{
    // Both ends of the high and the low surrogate range, the first value past Unicode, and the
    // largest u32.
    for (u32 c : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
        u8 b[4] = {0x55, 0x55, 0x55, 0x55};
        u16 w[2] = {0x5555, 0x5555};
        EXPECT_EQ(OSUTF32to8(c, b), nullptr) << std::hex << c;
        EXPECT_EQ(OSUTF32to16(c, w), nullptr) << std::hex << c;
        EXPECT_EQ(b[0], 0x55);
        EXPECT_EQ(w[0], 0x5555);
    }
    // The byte behind the result must keep its 0x55: the encoder appends no terminator.
    u8 b[5] = {0, 0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(OSUTF32to8(0x41, b), b + 1);
    EXPECT_EQ(b[0], 0x41);
    EXPECT_EQ(b[1], 0x55);
    // 0x10FFFF - 0x10000 = 0xFFFFF, which fills both ten-bit halves with 0x3FF and gives the
    // highest surrogates, 0xDBFF and 0xDFFF.
    u16 w[3] = {0, 0, 0x5555};
    EXPECT_EQ(OSUTF32to16(0x10FFFF, w), w + 2);
    EXPECT_EQ(w[0], 0xDBFF);
    EXPECT_EQ(w[1], 0xDFFF);
}

TEST(OSUtfMappings, WorkedValues)
{
    // Byte 0x5C is the yen sign in this mapping, so the backslash goes to the double-byte 0x815F
    // instead. In the same way byte 0x7E is the overline, U+203E.
    EXPECT_EQ(OSUTF32toSJIS(0x5C), 0x815F);
    EXPECT_EQ(OSUTF32toSJIS(0xA5), 0x5C);
    EXPECT_EQ(OSUTF32toSJIS(0x203E), 0x7E);
    EXPECT_EQ(OSUTF32toSJIS(0x1F600), 0);
    EXPECT_EQ(OSSJIStoUTF32(0x82A0), 0x3042u);
    EXPECT_EQ(OSSJIStoUTF32(0xEAA4), 0x7199u);  // the last code
    EXPECT_EQ(OSSJIStoUTF32(0xEAA5), 0u);
    EXPECT_EQ(OSSJIStoUTF32(0x1F), 0u);
    EXPECT_EQ(OSUTF32toANSI(0x20AC), 0x80);
    EXPECT_EQ(OSUTF32toANSI(0x2122), 0x99);
    EXPECT_EQ(OSUTF32toANSI(0x9D), 0);
    EXPECT_EQ(OSUTF32toANSI(0xE9), 0xE9);
    EXPECT_EQ(OSUTF32toANSI(0x3042), 0);
    // The five bytes that code page 1252 leaves undefined.
    for (u8 b : {0x81, 0x8D, 0x8F, 0x90, 0x9D})
        EXPECT_EQ(OSANSItoUTF32(b), 0u) << std::hex << (int)b;
}

}  // namespace
