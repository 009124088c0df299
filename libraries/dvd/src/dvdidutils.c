/* Disc identities: wildcard comparison and construction. A game code of
 * length 0 and disc or version numbers of 0xFF are wildcards; the maker
 * code must always be there. Numbers are BCD (both nibbles below 10). */
#define MV_MODULE_FILE "dvdidutils"
#include <marvesk/os/OS.h>
#include <marvesk/dvd/dvd.h>

#include <string.h>

#if MV_CHECKING
/* Index of the first NUL below maxlen, else maxlen. Local: a global
 * strnlen would clash with the C library's. */
static u32 strnlen_(const char* str, u32 maxlen)
{
    u32 i;

    /* Bounded because a full field has no NUL: "ABCD" gives 4, "AB" gives 2, an empty field gives
       0. */
    for (i = 0; i < maxlen; i++) {
        if (str[i] == '\0')
            break;
    }
    return i;
}

static BOOL IsWildOrBcd(u8 n)
{
    /* 0x12 passes as the digits 1 and 2; 0x1A fails because its low nibble is 10. 0xFF is let
       through first, as its nibbles are not digits. */
    return n == 0xFF || ((n >> 4) < 10 && (n & 0x0F) < 10);
}

static void CheckId(const DVDDiskID* id, const char* name)
{
    u32 len = strnlen_(id->gameName, 4);

    /* Lengths 1 to 3 are refused: a game code is either left out or complete. */
    if (len != 0 && len != 4)
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDCompareDiskID(): Specified game name for %s is neither NULL nor 4 character long\n",
                name);
    if (id->company[0] == '\0')
        OSPanic(MV_MODULE_FILE, __LINE__, "DVDCompareDiskID(): Specified company name for %s is NULL\n",
                name);
    if (id->company[1] == '\0')
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDCompareDiskID(): Specified company name for %s is not 2 character long\n", name);
    if (!IsWildOrBcd(id->diskNumber))
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDCompareDiskID(): Specified disk number for %s is neither 0xff nor a BCD number",
                name);
    if (!IsWildOrBcd(id->gameVersion))
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDCompareDiskID(): Specified version number for %s is neither 0xff nor a BCD number",
                name);
}
#endif

/* A field passes when either side holds a wildcard, so the relation is not transitive: an ID with
   wildcards can match two IDs that do not match each other. It cannot serve as a key or sort
   equality. */
BOOL DVDCompareDiskID(const DVDDiskID* id1, const DVDDiskID* id2)
{
#if MV_CHECKING
    if (id1 == NULL)
        OSPanic(MV_MODULE_FILE, __LINE__, "DVDCompareDiskID(): Specified id1 is NULL\n");
    if (id2 == NULL)
        OSPanic(MV_MODULE_FILE, __LINE__, "DVDCompareDiskID(): Specified id2 is NULL\n");
    CheckId(id1, "id1");
    CheckId(id2, "id2");
#endif
    if (id1->gameName[0] != '\0' && id2->gameName[0] != '\0' &&
        strncmp(id1->gameName, id2->gameName, 4) != 0)
        return FALSE;
    /* An empty maker code fails the match here, unlike an empty game code. Builds without
       MV_CHECKING skip CheckId, so this test alone covers that case for them. */
    if (id1->company[0] == '\0' || id2->company[0] == '\0' ||
        strncmp(id1->company, id2->company, 2) != 0)
        return FALSE;
    /* 0xFF against 0x02 passes, 0x01 against 0x02 does not; the version below follows the same
       rule. */
    if (id1->diskNumber != 0xFF && id2->diskNumber != 0xFF && id1->diskNumber != id2->diskNumber)
        return FALSE;
    if (id1->gameVersion != 0xFF && id2->gameVersion != 0xFF && id1->gameVersion != id2->gameVersion)
        return FALSE;
    return TRUE;
}

/* Fills the caller's structure and returns the same pointer. The arguments are checked only in
   MV_CHECKING builds. */
DVDDiskID* DVDGenerateDiskID(DVDDiskID* id, const char* game, const char* company, u8 diskNum,
                             u8 version)
{
#if MV_CHECKING
    if (id == NULL)
        OSPanic(MV_MODULE_FILE, __LINE__, "DVDGenerateDiskID(): Specified id is NULL\n");
    if (game != NULL && strlen(game) != 4)
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDGenerateDiskID(): Specified game name is neither NULL nor 4 character long\n");
    if (company == NULL)
        OSPanic(MV_MODULE_FILE, __LINE__, "DVDGenerateDiskID(): Specified company name is NULL\n");
    if (strlen(company) != 2)
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDGenerateDiskID(): Specified company name is not 2 character long\n");
    if (!IsWildOrBcd(diskNum))
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDGenerateDiskID(): Specified disk number is neither 0xff nor a BCD number");
    if (!IsWildOrBcd(version))
        OSPanic(MV_MODULE_FILE, __LINE__,
                "DVDGenerateDiskID(): Specified version number is neither 0xff nor a BCD number");
#endif
    /* Cleared first so that a field not set below reads as zero; a NULL game thus leaves an empty
       name, which DVDCompareDiskID takes as a wildcard. */
    memset(id, 0, sizeof(*id));
    /* Copies at most 4 characters and adds no NUL after a full code, so the field is not a C
       string. */
    if (game != NULL)
        strncpy(id->gameName, game, 4);
    if (company != NULL)
        strncpy(id->company, company, 2);
    /* Stored as given, with no conversion to BCD: disc 12 has to be passed as 0x12, and 0xFF makes
       the number a wildcard. */
    id->diskNumber = diskNum;
    id->gameVersion = version;
    return id;
}
