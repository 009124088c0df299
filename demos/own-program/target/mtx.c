/* The matrix-vector products of libmtx.a in their checking build
 * (Marvesk::mtxD), as a Linux program under qemu-ppc:
 *
 *     mtx         applies a 3 x 4 matrix to a point and to a direction
 *                 with the C_ forms and prints both;
 *     mtx check   passes a null vector: the checking build stops through
 *                 OSPanic (panic.c), status 1;
 *     mtx ps      calls PSMTXMultVec, whose paired-single instructions only
 *                 the console's processor has: qemu-ppc stops the program
 *                 with SIGILL. */
#include <marvesk/mtx/mtx.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv)
{
    Mtx m = {{1, 0, 0, 10}, {0, 2, 0, 20}, {0, 0, 3, 30}};
    Vec v = {1, 2, 3};
    Vec point, direction;

    if (argc > 1 && strcmp(argv[1], "ps") == 0) {
        PSMTXMultVec(m, &v, &point);
        printf("PSMTXMultVec: %g %g %g\n", point.x, point.y, point.z);
        return 0;
    }
    C_MTXMultVec(m, &v, &point);
    C_MTXMultVecSR(m, &v, &direction);
    printf("C_MTXMultVec: %g %g %g\n", point.x, point.y, point.z);
    printf("C_MTXMultVecSR: %g %g %g\n", direction.x, direction.y, direction.z);
    if (argc > 1 && strcmp(argv[1], "check") == 0)
        C_MTXMultVec(m, NULL, &point);
    return 0;
}
