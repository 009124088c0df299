// Bounded random-input run of the font loader: broken compressed images
// and broken decoded headers, with every buffer the module gets ending at
// an inaccessible page (an access past it crashes the test) and canary
// bytes in front of it.
#include "font_builder.h"

#include <fk_bytes.h>
#include <fk_gtest.h>
#include <fk_osfont.h>
#include <marvesk/os/OSFont.h>

#include <cstring>
#include <random>
#include <sys/mman.h>

using namespace fontkit;


namespace {

const size_t kPage = 4096;
const size_t kCanary = 256;

// size bytes that end where an inaccessible page begins, with kCanary
// bytes of 0xC5 in front.
class GuardedBuffer {
public:
    // Rounds canary and data up to whole pages, then adds the page to be closed. For 100 bytes
    // total_ is 8192 and data_ is base_ + 3996, so data_[100] is the first closed byte. The
    // alignment of data_ therefore follows from size: it is a multiple of 32 only if size is.
    explicit GuardedBuffer(size_t size) : size_(size)
    {
        total_ = (kCanary + size + kPage - 1) / kPage * kPage + kPage;
        base_ = static_cast<u8*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap");
        mprotect(base_ + total_ - kPage, kPage, PROT_NONE);
        data_ = base_ + total_ - kPage - size;
        std::memset(data_ - kCanary, 0xC5, kCanary);
    }
    ~GuardedBuffer() { munmap(base_, total_); }
    u8* data() { return data_; }
    bool canaryIntact() const
    {
        // Walks backwards from data_, starting with the byte directly in front of it.
        for (size_t i = 0; i < kCanary; i++)
            if (data_[-1 - (long)i] != 0xC5)
                return false;
        return true;
    }

private:
    u8* base_;
    u8* data_;
    size_t size_, total_;
};

void mutate(Bytes& img, std::mt19937& rng)
{
    std::uniform_int_distribution<int> kind(0, 5);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    switch (kind(rng)) {
    case 0:  // flip a few bytes anywhere
        // XOR with 1 to 255 means that each flip really changes its byte.
        for (int i = 0, n = 1 + (int)pick(8); i < n; i++)
            img[pick(img.size())] ^= uint8_t(1 + pick(255));
        break;
    case 1:  // a random header word: size, reference or byte stream offset
    {
        size_t at = 4 + 4 * pick(3);
        uint32_t v = uint32_t(rng());
        // About half the values are brought below 0x20000; a plain 32-bit number would nearly
        // always lie far outside the image.
        if (pick(2))
            v %= 0x20000;
        for (int i = 0; i < 4; i++)
            img[at + i] = uint8_t(v >> (24 - 8 * i));
        break;
    }
    case 2:  // flag words garbled
        for (size_t i = 0x10; i < std::min<size_t>(img.size(), 0x10 + 64); i++)
            img[i] = uint8_t(rng());
        break;
    case 3:  // cut short
        img.resize(0x10 + pick(img.size() - 0x10));
        break;
    case 4:  // random bytes behind a valid mark
        for (size_t i = 4; i < img.size(); i++)
            img[i] = uint8_t(rng());
        break;
    default:  // back-reference stream garbled
    {
        // An earlier mutation may have changed this offset. If it now points past the end, the
        // loop below does nothing.
        size_t link = fk_loadBe32(&img[8]);
        for (size_t i = link; i < std::min(img.size(), link + 32); i++)
            img[i] = uint8_t(rng());
        break;
    }
    }
}

class FontFuzz : public fk::FkTest {
protected:
    void SetUp() override
    {
        fk::FkTest::SetUp();
        // The kit reads through the pointer given here, and the place functions rewrite rom_ in
        // place. Resizing rom_ later could leave that pointer dangling.
        rom_.assign(0x200000, 0);
        fk_rom_set(rom_.data(), (u32)rom_.size());
    }
    void placeAnsi(const Bytes& img)
    {
        // Clearing first keeps the tail of a longer earlier image from showing behind a shorter
        // one.
        std::fill(rom_.begin() + 0x1FCF00, rom_.end(), 0);
        std::copy(img.begin(), img.begin() + std::min<size_t>(img.size(), 0x3000), rom_.begin() + 0x1FCF00);
    }
    void placeSjis(const Bytes& img)
    {
        std::fill(rom_.begin() + 0x1AFF00, rom_.begin() + 0x1FCF00, 0);
        std::copy(img.begin(), img.begin() + std::min<size_t>(img.size(), 0x4D000), rom_.begin() + 0x1AFF00);
    }
    Bytes rom_;
};

TEST_F(FontFuzz, BrokenAnsiImagesStayInsideTheBuffers)
{
    const Bytes good = yayCompress(buildFont(ansiSpec()));
    GuardedBuffer tmp(OS_FONT_ROM_SIZE_ANSI), data(OS_FONT_DATA_MAX_ANSI), init(OS_FONT_SIZE_ANSI);
    std::mt19937 rng(12345);
    int accepted = 0;
    OSSetFontEncode(OS_FONT_ENCODE_ANSI);
    for (int iter = 0; iter < 400; iter++) {
        Bytes img = good;
        mutate(img, rng);
        // Every third image is broken twice, so that kinds of damage combine.
        if (iter % 3 == 0)
            mutate(img, rng);
        placeAnsi(img);
        u32 size = OSLoadFont((OSFontHeader*)data.data(), tmp.data());
        ASSERT_LE(size, OS_FONT_DATA_MAX_ANSI) << "iteration " << iter;
        ASSERT_TRUE(data.canaryIntact()) << "iteration " << iter;
        accepted += size != 0;
        (void)OSInitFont((OSFontHeader*)init.data());
        ASSERT_TRUE(init.canaryIntact()) << "iteration " << iter;
    }
    // Some mutations are harmless and some are not. If either bound fails, the loop exercises only
    // one of the two outcomes.
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, 400);
}

TEST_F(FontFuzz, BrokenHeadersOfValidImagesStayInsideTheBuffer)
{
    // Small fonts whose header fields are random: the expansion and the
    // SJIS patch must keep to the buffer.
    FontSpec s = {8, 8, 4, 4, 0, 16, 64, {0, 1, 2, 3}};
    // One sheet of 32 x 32 texels: 64 + 256 = 320 bytes decoded.
    const Bytes font = buildFont(s);
    GuardedBuffer ansiBuf(OS_FONT_SIZE_ANSI), sjisBuf(OS_FONT_SIZE_SJIS);
    std::mt19937 rng(777);
    for (int iter = 0; iter < 300; iter++) {
        Bytes f = font;
        for (int i = 0, n = 1 + int(rng() % 6); i < n; i++) {
            // Offsets 16 to 43 run from the cell width through the total sheet size; the font
            // type, the character range and the four colour bytes stay valid.
            size_t at = 16 + (rng() % 28);  // cell sizes to c0
            // About a quarter of the bytes become 0xFF, which pushes the fields towards their
            // largest values.
            f[at] = uint8_t(rng() % 4 == 0 ? 0xFF : rng());
        }
        Bytes img = yayCompress(f);
        bool sjis = iter % 2;
        if (sjis)
            placeSjis(img);
        else
            placeAnsi(img);
        OSSetFontEncode(sjis ? OS_FONT_ENCODE_SJIS : OS_FONT_ENCODE_ANSI);
        // A reference, because a copied GuardedBuffer would unmap the same pages a second time.
        GuardedBuffer& buf = sjis ? sjisBuf : ansiBuf;
        (void)OSInitFont((OSFontHeader*)buf.data());
        ASSERT_TRUE(buf.canaryIntact()) << "iteration " << iter;
        // Sized for SJIS under both encodings, so the ANSI rounds have room to spare here; the
        // tight ANSI check is the OSInitFont call above.
        GuardedBuffer tmp(OS_FONT_ROM_SIZE_SJIS), data(OS_FONT_DATA_MAX_SJIS);
        (void)OSLoadFont((OSFontHeader*)data.data(), tmp.data());
        ASSERT_TRUE(data.canaryIntact()) << "iteration " << iter;
    }
}

TEST_F(FontFuzz, BrokenSjisImagesStayInsideTheBuffers)
{
    const Bytes good = yayCompress(buildFont(sjisSpec()));
    GuardedBuffer tmp(OS_FONT_ROM_SIZE_SJIS), data(OS_FONT_DATA_MAX_SJIS);
    std::mt19937 rng(99);
    OSSetFontEncode(OS_FONT_ENCODE_SJIS);
    // Each round costs far more than an ANSI one: the good image decodes to 483860 bytes against
    // 14676.
    for (int iter = 0; iter < 40; iter++) {
        Bytes img = good;
        mutate(img, rng);
        placeSjis(img);
        u32 size = OSLoadFont((OSFontHeader*)data.data(), tmp.data());
        ASSERT_LE(size, OS_FONT_DATA_MAX_SJIS) << "iteration " << iter;
        ASSERT_TRUE(data.canaryIntact()) << "iteration " << iter;
    }
}

}  // namespace
