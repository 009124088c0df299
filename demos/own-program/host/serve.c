/* A host program built from the staged kit alone: it holds an MCC session
 * on the development adapter (portvane), serves the target program's files
 * from one folder (quillhost, channel 3) and prints its console text
 * (echoward, channel 4) until the target says "bye" or the time runs out.
 *
 *     serve ROOT [SECONDS]
 *
 * Build (KIT is the kit's folder, e.g. a copy of dist/):
 *     cc -std=c11 -Wall -Wextra -I"$KIT/include" serve.c -o serve \
 *        -L"$KIT/lib" -lquillhost -lechoward -lportvane -Wl,-rpath,"$KIT/lib"
 *
 * Status 0 when the target said "bye", 1 when the session or a server
 * could not start or the time ran out, 2 for a bad command line. */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */

#include <echoward/echoward.h>
#include <portvane/portvane.h>
#include <quillhost/quillhost.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kFileChannel = 3, kTtyChannel = 4, kFileWindowBlocks = 1 };

static atomic_int gTargetSaidBye;

/* Runs on the TTY server's own thread. */
static void PrintTargetText(const char* text)
{
    printf("target: %s\n", text);
    if (strcmp(text, "bye") == 0)
        atomic_store(&gTargetSaidBye, 1);
}

/* Runs on portvane's threads (a reboot, the adapter taken by another
 * program, ...). */
static void OnSystemEvent(int event)
{
    printf("system event %d\n", event);
}

static void SleepMilliseconds(long ms)
{
    struct timespec step = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&step, NULL);
}

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: serve ROOT [SECONDS]\n");
        return 2;
    }
    const char* root = argv[1];
    long seconds = argc == 3 ? strtol(argv[2], NULL, 10) : 30;
    if (seconds <= 0) {
        fprintf(stderr, "serve: SECONDS must be a positive number\n");
        return 2;
    }
    /* The servers print their own progress lines; one line at a time keeps
     * them apart from ours when the output goes to a file. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    /* Adapter 0; wait at most 5 s for the target to say it is running.
     * Last error 2 (MCC_ERR_TIMEOUT): it did not (the simulator started
     * without --auto-init=0 has no target program to say so); 4
     * (MCC_ERR_INIT_FAILED): no adapter could be opened (ZV_USB2EXI_SIM
     * unset, or no daemon in its folder). */
    if (!MCCInit(0, 5, OnSystemEvent)) {
        printf("MCCInit failed, last error %u\n", MCCGetLastError());
        return 1;
    }
    int status = 1;
    if (!QuillhostStart(kFileChannel, kFileWindowBlocks, root)) {
        printf("the file-I/O server did not start\n");
    } else {
        if (!EchowardStart(kTtyChannel, PrintTargetText)) {
            printf("the TTY server did not start\n");
        } else {
            printf("serving %s: files on channel %d, text on channel %d\n", root, kFileChannel, kTtyChannel);
            for (long waited = 0; waited < seconds * 100 && !atomic_load(&gTargetSaidBye); ++waited)
                SleepMilliseconds(10);
            status = atomic_load(&gTargetSaidBye) ? 0 : 1;
            if (status != 0)
                printf("no \"bye\" from the target in %ld s\n", seconds);
            EchowardStop();
        }
        QuillhostStop();
    }
    MCCExit();
    return status;
}
