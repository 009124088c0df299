/* Restart through the kit's boot code, and the save region: the memory a
 * program asks the next boot to keep (only the bounds are kept here; the
 * boot code does the keeping). */
#define MV_MODULE_FILE "OSReboot"
#include <marvesk/os/OS.h>
#include <marvesk/os/OSReboot.h>
#include <marvesk/private/hw.h>
#include <marvesk/private/os.h>

#define REBOOT_ARENA_LO ((void*)HW_REBOOT_ARENA_LO)
#define REBOOT_ARENA_HI ((void*)HW_REBOOT_ARENA_HI)

#define SAVE_START_MIN ((u32)HW_SAVE_REGION_START_MIN)
#define SAVE_END_MAX   ((u32)HW_SAVE_REGION_END_MAX)

static void* SaveStart;
static void* SaveEnd;

MV_NORETURN void __OSReboot(u32 resetCode, u32 bootMrv)
{
    OSContext exceptionContext;
    void* argvToPass;

    OSDisableInterrupts();
    OSSetArenaLo(REBOOT_ARENA_LO);
    OSSetArenaHi(REBOOT_ARENA_HI);
    /* Any exception from here on saves into this context. */
    OSClearContext(&exceptionContext);
    OSSetCurrentContext(&exceptionContext);
    argvToPass = NULL;
    __OSBootMrv(bootMrv, resetCode | 0x80000000u, &argvToPass);
}

void OSSetSaveRegion(void* start, void* end)
{
#if MV_CHECKING
    if (start != NULL && (u32)start < SAVE_START_MIN)
        OSPanic(MV_MODULE_FILE, __LINE__,
                "OSSetSaveRegion(): start address should be NULL or higher than 0x80700000\n");
    if (end != NULL && (u32)end > SAVE_END_MAX)
        OSPanic(MV_MODULE_FILE, __LINE__,
                "OSSetSaveRegion(): end address should be NULL or lower than 0x81200000\n");
    if ((start == NULL) != (end == NULL))
        OSPanic(MV_MODULE_FILE, __LINE__,
                "OSSetSaveRegion(): if either start or end is NULL, both should be NULL\n");
#endif
    SaveStart = start;
    SaveEnd = end;
}

void OSGetSaveRegion(void** start, void** end)
{
    *start = SaveStart;
    *end = SaveEnd;
}

void OSGetSavedRegion(void** start, void** end)
{
    *start = __OSRebootParams.regionStart;
    *end = __OSRebootParams.regionEnd;
}
