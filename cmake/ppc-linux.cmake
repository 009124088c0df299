# Toolchain: 32-bit big-endian PowerPC (750-class) through Debian's
# powerpc-linux-gnu cross tools. Test programs are static Linux/ppc32
# executables started through qemu-ppc (there is no binfmt_misc here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(CMAKE_C_COMPILER   powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_ASM_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_AR           powerpc-linux-gnu-ar CACHE FILEPATH "")
set(CMAKE_RANLIB       powerpc-linux-gnu-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's cross gcc defaults to PIE; the console is absolute-addressed.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
set(CMAKE_C_FLAGS_INIT   "-mcpu=750 -fno-pic -fno-PIE")
set(CMAKE_CXX_FLAGS_INIT "-mcpu=750 -fno-pic -fno-PIE")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=750 -fno-pic -fno-PIE")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")

find_program(QEMU_PPC qemu-ppc REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_PPC};-cpu;750")
