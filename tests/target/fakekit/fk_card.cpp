// Memory-card model (see fk_card.h). Each selection starts a command; the
// bytes written in it are gathered and checked as they come, and a long
// command is carried out when the selection ends.
#include "fk_card.h"
#include "fk_bytes.h"
#include "fk_internal.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Acts as a memory card in each of two slots, driven by the callbacks that fk_card_plug hands to
// the EXI bus. Selecting clears the selection's fields, immediate writes gather and check the
// command bytes, a read or DMA moves data, and the deselect checks that the command was whole;
// finishLong then applies page writes and erases. Contents, status and log live in the slot's Card
// and outlast the selection, until a new plug or a reset. The extern "C" functions reach the same
// Card directly, without bus traffic.
enum : u8 {
    CMD_INTERRUPT = 0x81,
    CMD_STATUS = 0x83,
    CMD_VENDOR = 0x85,
    CMD_CLEAR = 0x89,
    CMD_SLEEP = 0x88,
    CMD_WAKEUP = 0x87,
    CMD_READ = 0x52,
    CMD_WRITE = 0xF2,
    CMD_ERASE = 0xF1,
    CMD_ERASE_CARD = 0xF4,
};

constexpr int kSegment = 512;

struct Card {
    bool plugged = false;
    FkCardGeometry g{};
    // A sector without an entry counts as erased and reads as 0xFF, so erasing means removing the
    // entry.
    std::map<u32, std::vector<u8>> sectors;  // sector index -> bytes
    u8 status = 0;
    bool interrupt = false;
    bool asleep = false;
    u8 errorCommand = 0;  // 0: any long command
    u8 errorBits = 0;
    // How many more matching commands are to fail; takeError counts it down.
    int errorCommands = 0;
    std::map<u8, OSTime> delay;
    std::map<u8, int> counts;
    std::vector<std::string> log;
    std::string logText;

    // The selection in progress.
    std::vector<u8> bytes;   // everything written so far
    int reads = 0;           // immediate reads in this selection
    bool dmaDone = false;
    // Not cleared by a select: each command that uses an address decodes its own.
    u32 addr = 0;
    std::vector<u8> page;    // a write page's data
};

Card gCard[2];

FK_ON_RESET(fk_card_reset)
{
    for (Card& c : gCard)
        c = Card{};
}

// Range check for the calls tests make. The bus callbacks index gCard directly, since their
// channel already passed through here in fk_card_plug.
Card& card(s32 chan, const char* call)
{
    if (chan < 0 || chan > 1)
        fk_fail("%s: no card slot %d", call, chan);
    return gCard[chan];
}

// The self pointer carries the channel number itself, not an address, so slot 0 arrives as a null
// pointer and must not be taken for a missing one.
s32 chanOf(void* self) { return static_cast<s32>(reinterpret_cast<intptr_t>(self)); }

void logCmd(Card& c, const char* fmt, u32 v = 0)
{
    char line[64];
    std::snprintf(line, sizeof line, fmt, v);
    c.log.push_back(line);
}

u32 imageSize(const Card& c) { return static_cast<u32>(c.g.cBlock) * static_cast<u32>(c.g.sectorSize); }

// With 8192-byte sectors, address 0x2005 is byte 5 of sector 1. Uses find, not operator[], so that
// reading adds no sector.
u8 readByte(const Card& c, u32 a)
{
    auto it = c.sectors.find(a / static_cast<u32>(c.g.sectorSize));
    return it == c.sectors.end() ? 0xFF : it->second[a % static_cast<u32>(c.g.sectorSize)];
}

void writeByte(Card& c, u32 a, u8 v)
{
    const u32 ss = static_cast<u32>(c.g.sectorSize);
    auto& s = c.sectors[a / ss];
    // operator[] has just made an empty vector for a new sector; it must be filled to full size
    // before the indexed store below.
    if (s.empty())
        s.assign(ss, 0xFF);
    s[a % ss] = v;
}

u32 address(const Card& c, const u8* b, bool writePage)
{
    u8 a1 = b[0];
    // On cards with pages over 128 bytes a page write must carry bit 7 of the first address byte.
    // It is a flag, so it is stripped before the address is put together; elsewhere the bit must
    // be clear.
    if (writePage && c.g.pageSize > 128) {
        if (!(a1 & 0x80))
            fk_fail("card: write page without bit 7 of A1 on a card with %u-byte pages", c.g.pageSize);
        a1 &= 0x7F;
    } else if (a1 & 0x80) {
        fk_fail("card: bit 7 of A1 set (%02X)", b[0]);
    }
    // The four bytes give 7, 8, 2 and 7 bits of the address, from the top down: 00 10 01 00
    // becomes 0x2000 + 0x80 = 0x2080.
    return static_cast<u32>(a1) << 17 | static_cast<u32>(b[1]) << 9 | static_cast<u32>(b[2] & 3) << 7 | (b[3] & 0x7F);
}

// Bytes a command sends before any data phase (not counting the DMA).
size_t commandLength(const Card& c, u8 cmd)
{
    switch (cmd) {
    case CMD_INTERRUPT:
    case CMD_STATUS:
    case CMD_VENDOR:
        return 2;
    case CMD_CLEAR:
    case CMD_SLEEP:
    case CMD_WAKEUP:
        return 1;
    case CMD_READ:
        // The latency bytes come after the address as ordinary immediate bytes, so they count
        // towards the command: a latency of 4 makes it 9 bytes long.
        return 5 + static_cast<size_t>(c.g.latency);
    case CMD_WRITE:
        return 5;
    case CMD_ERASE:
    case CMD_ERASE_CARD:
        return 3;
    default:
        fk_fail("card: unknown command byte %02X", cmd);
    }
}

// A long command failing through an injected status error.
bool takeError(Card& c, u8 cmd)
{
    // A command that does not match the filter leaves the count alone, so the error waits for the
    // chosen one.
    if (c.errorCommands <= 0 || (c.errorCommand != 0 && c.errorCommand != cmd))
        return false;
    c.errorCommands--;
    c.status |= c.errorBits;
    return true;
}

void cardSelect(void* self, u32 freq)
{
    Card& c = gCard[chanOf(self)];
    if (freq != EXI_FREQ_16M)
        fk_fail("card: selected at clock code %u, not 4", freq);
    c.bytes.clear();
    c.reads = 0;
    c.dmaDone = false;
    c.page.clear();
}

void cardWrite(void* self, const u8* b, int len)
{
    Card& c = gCard[chanOf(self)];
    if (c.dmaDone)
        fk_fail("card: immediate bytes after the data phase");
    // A command may arrive in several writes. The checks below look at the total so far, and those
    // on operands wait until the size shows that the bytes are there.
    c.bytes.insert(c.bytes.end(), b, b + len);
    const size_t need = commandLength(c, c.bytes[0]);
    if (c.bytes.size() > need)
        fk_fail("card: %zu bytes sent for command %02X, which takes %zu", c.bytes.size(), c.bytes[0], need);
    const u8 cmd = c.bytes[0];
    if (cmd == CMD_INTERRUPT && c.bytes.size() == 2 && c.bytes[1] > 1)
        fk_fail("card: interrupt switch %02X", c.bytes[1]);
    if ((cmd == CMD_STATUS || cmd == CMD_VENDOR) && c.bytes.size() == 2 && c.bytes[1] != 0)
        fk_fail("card: command %02X with second byte %02X", cmd, c.bytes[1]);
    if (cmd == CMD_ERASE_CARD && c.bytes.size() == 3 && (c.bytes[1] != 0 || c.bytes[2] != 0))
        fk_fail("card: erase card with address bytes %02X %02X", c.bytes[1], c.bytes[2]);
    // True only for the write that takes the total from under 5 to 5 or more, so the address is
    // decoded once. If 5 bytes and then 4 latency bytes come, the second call sees 9 - 4 = 5 and
    // skips it.
    if ((cmd == CMD_READ || cmd == CMD_WRITE) && c.bytes.size() >= 5 && c.bytes.size() - static_cast<size_t>(len) < 5)
        c.addr = address(c, &c.bytes[1], cmd == CMD_WRITE);
    if (cmd == CMD_ERASE && c.bytes.size() == 3) {
        if (c.bytes[1] & 0x80)
            fk_fail("card: bit 7 of A1 set (%02X)", c.bytes[1]);
        // An erase sends only two address bytes, so the low 9 bits are zero: 00 10 gives 0x2000.
        c.addr = static_cast<u32>(c.bytes[1]) << 17 | static_cast<u32>(c.bytes[2]) << 9;
    }
}

void cardRead(void* self, u8* b, int len)
{
    Card& c = gCard[chanOf(self)];
    if (c.bytes.empty() || c.bytes.size() != commandLength(c, c.bytes[0]))
        fk_fail("card: read of %d bytes before a complete command", len);
    const u8 cmd = c.bytes[0];
    // One reply per selection; cardDeselect in turn insists that the reply was read.
    if (c.reads++ != 0)
        fk_fail("card: a second reply read for command %02X", cmd);
    if (cmd == CMD_STATUS && len == 1) {
        b[0] = c.status;
        logCmd(c, "STATUS %02X", c.status);
    } else if (cmd == CMD_VENDOR && len == 2) {
        fk_storeBe16(b, c.g.vendorID);
        logCmd(c, "VENDOR %04X", c.g.vendorID);
    } else {
        fk_fail("card: read of %d bytes after command %02X", len, cmd);
    }
    c.counts[cmd]++;
}

void cardDma(void* self, u32 type, u8* buf, u32 len)
{
    Card& c = gCard[chanOf(self)];
    if (c.bytes.empty() || c.bytes.size() != commandLength(c, c.bytes[0]))
        fk_fail("card: DMA before a complete command (%zu bytes sent)", c.bytes.size());
    if (c.dmaDone)
        fk_fail("card: a second DMA in one command");
    // From here to the end of the selection, further immediate bytes and a second DMA are refused.
    c.dmaDone = true;
    const u8 cmd = c.bytes[0];
    if (cmd == CMD_READ) {
        if (type != EXI_READ || len != kSegment)
            fk_fail("card: read segment data phase type %u length %u", type, len);
        // The decoded address can hold any low bits, so the 512-byte alignment is checked here,
        // along with the end of the card.
        if (c.addr % kSegment != 0 || c.addr + kSegment > imageSize(c))
            fk_fail("card: read segment at %08X", c.addr);
        for (u32 i = 0; i < len; i++)
            buf[i] = readByte(c, c.addr + i);
        logCmd(c, "READ %08X", c.addr);
        c.counts[cmd]++;
    } else if (cmd == CMD_WRITE) {
        if (type != EXI_WRITE || len != c.g.pageSize)
            fk_fail("card: write page data phase type %u length %u (page %u)", type, len, c.g.pageSize);
        // Only held for now: the page reaches the sectors in finishLong, after the deselect has
        // checked its address and any injected error has been taken.
        c.page.assign(buf, buf + len);
    } else {
        fk_fail("card: DMA after command %02X", cmd);
    }
}

// Common end of page writes and both erases. An injected failure leaves the contents as they were,
// but the command is still logged, counted and followed by its interrupt, so a caller learns of it
// from the status bits.
void finishLong(Card& c, s32 chan, u8 cmd, const char* what)
{
    char line[64];
    const bool failed = takeError(c, cmd);
    if (cmd == CMD_ERASE_CARD)
        std::snprintf(line, sizeof line, "%s", what);
    else
        std::snprintf(line, sizeof line, "%s %08X", what, c.addr);
    std::string s = line;
    if (failed) {
        std::snprintf(line, sizeof line, " FAIL %02X", c.errorBits);
        s += line;
    } else if (cmd == CMD_WRITE) {
        // With 128-byte pages each target byte must still read 0xFF. The whole page is checked
        // before the first byte is stored. Pages of 512 bytes skip this and replace what was
        // there.
        if (c.g.pageSize == 128)
            for (u32 i = 0; i < c.g.pageSize; i++)
                if (readByte(c, c.addr + i) != 0xFF)
                    fk_fail("card: page write at %08X over unerased byte at %08X", c.addr, c.addr + i);
        for (u32 i = 0; i < c.g.pageSize; i++)
            writeByte(c, c.addr + i, c.page[i]);
    } else if (cmd == CMD_ERASE) {
        // Address 0x4000 with 8192-byte sectors removes entry 2, after which that range reads as
        // 0xFF.
        c.sectors.erase(c.addr / static_cast<u32>(c.g.sectorSize));
    } else {
        c.sectors.clear();
    }
    c.log.push_back(s);
    c.counts[cmd]++;
    // Raised only if the card's interrupt switch is on at this point, for failed commands too.
    if (c.interrupt)
        fk_exi_interrupt_after_deselect(chan, c.delay[cmd]);
}

void cardDeselect(void* self)
{
    const s32 chan = chanOf(self);
    Card& c = gCard[chan];
    if (c.bytes.empty())
        fk_fail("card: selection without a command");
    const u8 cmd = c.bytes[0];
    const size_t need = commandLength(c, cmd);
    // cardWrite has already refused extra bytes, so this catches commands cut short. It must come
    // before the switch, whose cases read operands such as bytes[1].
    if (c.bytes.size() != need)
        fk_fail("card: command %02X ended after %zu of its %zu bytes", cmd, c.bytes.size(), need);
    switch (cmd) {
    case CMD_INTERRUPT:
        c.interrupt = c.bytes[1] == 1;
        logCmd(c, c.interrupt ? "INT ON" : "INT OFF");
        c.counts[cmd]++;
        break;
    case CMD_STATUS:
    case CMD_VENDOR:
        // Logging and counting were done in cardRead; only the presence of the reply is left to
        // check.
        if (c.reads != 1)
            fk_fail("card: command %02X ended without its reply", cmd);
        break;
    case CMD_CLEAR:
        // Clears the whole status byte, including bits left by an injected error, which otherwise
        // stay set through later commands.
        c.status = 0;
        logCmd(c, "CLEAR");
        c.counts[cmd]++;
        break;
    case CMD_SLEEP:
        c.asleep = true;
        logCmd(c, "SLEEP");
        c.counts[cmd]++;
        break;
    case CMD_WAKEUP:
        c.asleep = false;
        logCmd(c, "WAKE");
        c.counts[cmd]++;
        break;
    case CMD_READ:
        if (!c.dmaDone)
            fk_fail("card: read segment ended without its data phase");
        break;
    case CMD_WRITE:
        if (!c.dmaDone)
            fk_fail("card: write page ended without its data phase");
        // A page must start on a multiple of its own size: 0x80 is fine for 128-byte pages and
        // refused for 512-byte ones.
        if (c.addr % c.g.pageSize != 0 || c.addr + c.g.pageSize > imageSize(c))
            fk_fail("card: write page at %08X (pages of %u bytes)", c.addr, c.g.pageSize);
        finishLong(c, chan, cmd, "WRITE");
        break;
    case CMD_ERASE:
        // Checking the start alone is enough: the image is a whole number of sectors, so an
        // aligned start inside it leaves room for a full one.
        if (c.addr % static_cast<u32>(c.g.sectorSize) != 0 || c.addr >= imageSize(c))
            fk_fail("card: erase sector at %08X (sectors of %d bytes)", c.addr, c.g.sectorSize);
        finishLong(c, chan, cmd, "ERASE");
        break;
    case CMD_ERASE_CARD:
        finishLong(c, chan, cmd, "ERASECARD");
        break;
    default:
        break;
    }
}

} // namespace

extern "C" {

void fk_card_plug(s32 chan, const FkCardGeometry* geometry)
{
    Card& c = card(chan, "fk_card_plug");
    // Plugging always starts from an erased card: contents, log, counts, delays and pending errors
    // of the previous one are dropped. Settings such as fk_card_set_delay must therefore come
    // after the plug.
    c = Card{};
    c.plugged = true;
    c.g = geometry ? *geometry : FkCardGeometry{4, 128, 8192, 64, 0xC221, 4};
    if (c.g.pageSize != 128 && c.g.pageSize != 512)
        fk_fail("fk_card_plug: page size %u", c.g.pageSize);
    // A power of two that is a multiple of 512, so an aligned segment or page never crosses into
    // another sector.
    if (c.g.sectorSize <= 0 || (c.g.sectorSize & (c.g.sectorSize - 1)) || c.g.sectorSize % kSegment)
        fk_fail("fk_card_plug: sector size %d", c.g.sectorSize);
    if (c.g.latency < 0)
        fk_fail("fk_card_plug: latency %d", c.g.latency);
    // Only these three commands raise an interrupt, so only they have a delay, in ticks.
    c.delay[CMD_WRITE] = 20000;
    c.delay[CMD_ERASE] = 400000;
    c.delay[CMD_ERASE_CARD] = 4000000;
    FkExiModel m{};
    m.select = cardSelect;
    m.deselect = cardDeselect;
    m.imm_write = cardWrite;
    m.imm_read = cardRead;
    m.dma = cardDma;
    m.id = c.g.size;
    m.self = reinterpret_cast<void*>(static_cast<intptr_t>(chan));
    fk_exi_plug(chan, 0, &m);
}

const FkCardGeometry* fk_card_geometry(s32 chan) { return &card(chan, "fk_card_geometry").g; }

void fk_card_image_read(s32 chan, u32 addr, void* buf, u32 len)
{
    Card& c = card(chan, "fk_card_image_read");
    // Written with a subtraction because addr + len can wrap: 0x10 + 0xFFFFFFF8 is 8 in 32 bits
    // and would look in range.
    if (addr > imageSize(c) || len > imageSize(c) - addr)
        fk_fail("fk_card_image_read: %08X+%x outside the card", addr, len);
    u8* b = static_cast<u8*>(buf);
    for (u32 i = 0; i < len; i++)
        b[i] = readByte(c, addr + i);
}

// Stores straight into the sectors: no erase is needed first, and the status, counts and log stay
// as they are.
void fk_card_image_write(s32 chan, u32 addr, const void* buf, u32 len)
{
    Card& c = card(chan, "fk_card_image_write");
    if (addr > imageSize(c) || len > imageSize(c) - addr)
        fk_fail("fk_card_image_write: %08X+%x outside the card", addr, len);
    const u8* b = static_cast<const u8*>(buf);
    for (u32 i = 0; i < len; i++)
        writeByte(c, addr + i, b[i]);
}

// Counts sectors that have an entry, so one written with nothing but 0xFF is included until it is
// erased.
int fk_card_sectors_in_use(s32 chan) { return static_cast<int>(card(chan, "fk_card_sectors_in_use").sectors.size()); }

void fk_card_status_error(s32 chan, u8 command, u8 bits, int commands)
{
    Card& c = card(chan, "fk_card_status_error");
    // Command 0 makes the error match any of the three long commands. Each call replaces the
    // previous setting, count included.
    if (command != 0 && command != CMD_WRITE && command != CMD_ERASE && command != CMD_ERASE_CARD)
        fk_fail("fk_card_status_error: command %02X has no status phase", command);
    c.errorCommand = command;
    c.errorBits = bits;
    c.errorCommands = commands;
}

u8 fk_card_status(s32 chan) { return card(chan, "fk_card_status").status; }
BOOL fk_card_interrupt_enabled(s32 chan) { return card(chan, "fk_card_interrupt_enabled").interrupt ? TRUE : FALSE; }
BOOL fk_card_asleep(s32 chan) { return card(chan, "fk_card_asleep").asleep ? TRUE : FALSE; }
void fk_card_set_delay(s32 chan, u8 command, OSTime ticks)
{
    if (command != CMD_WRITE && command != CMD_ERASE && command != CMD_ERASE_CARD)
        fk_fail("fk_card_set_delay: command %02X raises no interrupt", command);
    card(chan, "fk_card_set_delay").delay[command] = ticks;
}

// A command not seen yet gives 0, as operator[] adds a zero entry for it.
int fk_card_count(s32 chan, u8 command) { return card(chan, "fk_card_count").counts[command]; }

const char* fk_card_log_text(s32 chan)
{
    Card& c = card(chan, "fk_card_log_text");
    return fk_join_lines(c.log, c.logText);
}
int fk_card_log_count(s32 chan) { return static_cast<int>(card(chan, "fk_card_log_count").log.size()); }
const char* fk_card_log_line(s32 chan, int i)
{
    Card& c = card(chan, "fk_card_log_line");
    // The pointer leads into the stored string. Copy the text before more commands run or the log
    // is cleared, since a growing vector may move its strings.
    return i >= 0 && i < static_cast<int>(c.log.size()) ? c.log[static_cast<size_t>(i)].c_str() : "";
}
void fk_card_log_clear(s32 chan) { card(chan, "fk_card_log_clear").log.clear(); }

} // extern "C"
