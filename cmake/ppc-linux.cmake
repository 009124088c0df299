# Toolchain: 32-bit big-endian PowerPC (750-class) through Debian's
# powerpc-linux-gnu cross tools. Test programs are static Linux/ppc32
# executables started through qemu-ppc (there is no binfmt_misc here).
#
# The same file is staged in the kit as cmake/ppc-linux.cmake, beside the
# kit's package file: there it also names the kit, so a project configured
# with -DCMAKE_TOOLCHAIN_FILE=<kit>/cmake/ppc-linux.cmake finds the target
# archives with find_package(Marvesk) (docs/using-the-kit.md).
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

# The flags no object for the console can do without: -mcpu=750 (its
# processor); -fno-pic -fno-PIE (Debian's cross gcc defaults to PIE; the
# console is absolute-addressed); -msdata=none -G 0 (gcc would put small
# variables in .sdata/.sbss, which a relocatable module does not load, and
# modweld refuses such an object: this keeps every object this file builds
# fit for a module, for the module's own code and for any archive a module
# links alike, as the kit's archives are built).
#
# C++: with -fno-use-cxa-atexit g++ puts the destructors of a file's static
# objects in one .fini_array entry, which a module's link (module.ld, in the
# kit's target examples) gathers into the module's _dtors table, so _epilog
# runs them. By default each constructor instead hands its object's
# destructor to __cxa_atexit, which only the loading program defines: the
# destructors would run when that program exits, after the module is gone.
# In a program the destructors still run at exit, in the reverse order of
# construction.
#
# They are the compile (and link) options of the project's top folder, which every
# folder and target of the project starts from, and not CMAKE_<LANG>_FLAGS_INIT:
# that only seeds the cache entry CMAKE_<LANG>_FLAGS, which a user's own
# -DCMAKE_C_FLAGS=... replaces, and the code would be built without a word
# as position-independent code for another processor. On the command line
# they follow CMAKE_<LANG>_FLAGS (so a user's flags cannot undo them) and
# precede a target's own options. CMake reads this file twice when it first
# configures a build folder: the options are added once.
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
if(NOT MARVESK_CONSOLE_OPTIONS_ADDED)
    set(MARVESK_CONSOLE_OPTIONS_ADDED TRUE)
    add_compile_options(-mcpu=750 -fno-pic -fno-PIE -msdata=none "SHELL:-G 0"
        "$<$<COMPILE_LANGUAGE:CXX>:-fno-use-cxa-atexit>")
    # A program is linked static and not position-independent, as its
    # objects are built; the same holds for a user's own
    # CMAKE_EXE_LINKER_FLAGS, which would replace a _INIT seed.
    add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static;-no-pie>")
endif()

# Programs built here run on this machine under qemu-ppc (the tree's tests
# need it; a project that only builds does not).
find_program(QEMU_PPC qemu-ppc)
if(QEMU_PPC)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QEMU_PPC};-cpu;750")
endif()

# In a staged kit the package file lies beside this one. Naming its folder
# outright lets find_package(Marvesk) find it whatever the root-path mode.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/MarveskConfig.cmake")
    set(Marvesk_DIR "${CMAKE_CURRENT_LIST_DIR}" CACHE PATH "The Marvesk kit's CMake package folder")
endif()
