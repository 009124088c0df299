# Target tree: the console's run-time modules for the 32-bit big-endian
# PowerPC 750, cross-built with powerpc-linux-gnu-gcc, and their tests,
# which run under qemu-ppc on top of the fake console kit (tests/target/fakekit).
# Included from the top-level CMakeLists.txt when KIT_TREE is "target".
set(KIT_ROOT ${CMAKE_SOURCE_DIR})
list(APPEND CMAKE_MODULE_PATH ${KIT_ROOT}/cmake)
include(KitTarget)
set(CMAKE_CXX_STANDARD 17)

enable_testing()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The target libraries' public headers are delivered with the kit; the
# private records (include/marvesk/private) are not for applications.
install(DIRECTORY ${KIT_ROOT}/include/marvesk DESTINATION include COMPONENT kit
    PATTERN private EXCLUDE)

set(KIT_COMPONENTS "" CACHE STRING
    "Restrict the build to these component folders (names, ;-separated); empty builds all")

# Target components; folders that do not exist yet are skipped.
set(KIT_TARGET_COMPONENTS
    tests/target/fakekit
    libraries/os libraries/exi libraries/vi libraries/si libraries/dvd libraries/card
    demos/reldemo
    libraries/gx libraries/gd libraries/mtx libraries/perf libraries/objcache
    libraries/ax libraries/axart libraries/axfx libraries/syn
)
file(GLOB test_dirs LIST_DIRECTORIES true ${KIT_ROOT}/tests/target/*)
if(KIT_COMPONENTS)
    # A name is a module folder or a test folder; anything else is a typo
    # that would otherwise build nothing.
    set(known)
    foreach(dir IN LISTS KIT_TARGET_COMPONENTS test_dirs)
        get_filename_component(name ${dir} NAME)
        list(APPEND known ${name})
    endforeach()
    foreach(name IN LISTS KIT_COMPONENTS)
        if(NOT name IN_LIST known)
            message(FATAL_ERROR "KIT_COMPONENTS: no target component or test folder named '${name}'")
        endif()
    endforeach()
endif()
foreach(dir IN LISTS KIT_TARGET_COMPONENTS)
    get_filename_component(name ${dir} NAME)
    if(KIT_COMPONENTS AND NOT name IN_LIST KIT_COMPONENTS AND NOT name STREQUAL "fakekit")
        continue()
    endif()
    if(EXISTS ${KIT_ROOT}/${dir}/CMakeLists.txt)
        add_subdirectory(${KIT_ROOT}/${dir} ${CMAKE_BINARY_DIR}/${dir})
    endif()
endforeach()
# Target tests: every tests/target/<name>/ folder except the fake kit.
foreach(dir IN LISTS test_dirs)
    get_filename_component(name ${dir} NAME)
    if(name STREQUAL "fakekit" OR NOT EXISTS ${dir}/CMakeLists.txt)
        continue()
    endif()
    if(KIT_COMPONENTS AND NOT name IN_LIST KIT_COMPONENTS)
        continue()
    endif()
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/tests/target/${name})
endforeach()

# No target object may carry GOT or PLT relocations: the module maker
# rejects them and the console is absolute-addressed.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
get_property(kit_libs GLOBAL PROPERTY KIT_TARGET_LIBS)
if(kit_libs)
    set(kit_lib_files)
    foreach(lib IN LISTS kit_libs)
        list(APPEND kit_lib_files $<TARGET_FILE:${lib}>)
    endforeach()
    add_test(NAME target_objects_no_got_plt
        COMMAND ${Python3_EXECUTABLE} ${KIT_ROOT}/tests/target/objcheck/objcheck.py no-got-plt ${kit_lib_files})
endif()
