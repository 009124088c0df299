# Target tree: the console's run-time modules for the 32-bit big-endian
# PowerPC 750, cross-built with powerpc-linux-gnu-gcc, and their tests,
# which run under qemu-ppc on top of the fake console kit (tests/target/fakekit).
# Included from the top-level CMakeLists.txt when KIT_TREE is "target".
set(KIT_ROOT ${CMAKE_SOURCE_DIR})
list(APPEND CMAKE_MODULE_PATH ${KIT_ROOT}/cmake)
include(KitTarget)
include(KitComponents)
set(CMAKE_CXX_STANDARD 17)
if(NOT QEMU_PPC)
    message(FATAL_ERROR "qemu-ppc not found: the target tests run under it (scripts/install-deps.sh installs it)")
endif()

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
# What each target component needs from the others, so that
# -DKIT_COMPONENTS=x builds what x links. A library: the archives that
# define symbols its archive leaves undefined. A test folder named otherwise
# than its library: that library. The check target_component_needs
# (tests/target/objcheck/component_needs.py) holds this table against the
# built archives and the test folders' LIBS.
set(KIT_NEEDS_card os)
set(KIT_NEEDS_si os)
set(KIT_NEEDS_perf gx)
foreach(test os_arch os_start osaudio osfont osmemory osmessage osreset osstopwatch ostimer osutf hwmap)
    set(KIT_NEEDS_${test} os)
endforeach()
set(KIT_NEEDS_axprof ax)
set(KIT_NEEDS_dvdid dvd)
set(KIT_NEEDS_exiad16 exi)
set(KIT_NEEDS_exiuart exi)
set(KIT_NEEDS_filecache objcache)
set(KIT_NEEDS_mtxvec mtx)
set(KIT_NEEDS_sisteering si)
set(KIT_NEEDS_vii2c vi)

file(GLOB test_dirs LIST_DIRECTORIES true ${KIT_ROOT}/tests/target/*)
set(known)
foreach(dir IN LISTS KIT_TARGET_COMPONENTS test_dirs)
    get_filename_component(name ${dir} NAME)
    list(APPEND known ${name})
endforeach()
list(REMOVE_DUPLICATES known)
# The table as the check reads it: one line per component, its direct needs.
set(needs_table "")
foreach(name IN LISTS known)
    string(REPLACE ";" " " line "${KIT_NEEDS_${name}}")
    string(APPEND needs_table "${name}: ${line}\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kit-component-needs.txt CONTENT "${needs_table}")
# Every name -DKIT_COMPONENTS takes, one a line, for the check that each
# configures alone.
list(JOIN known "\n" names_text)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kit-component-names.txt CONTENT "${names_text}\n")

if(KIT_COMPONENTS)
    # A name is a module folder or a test folder; anything else is a typo
    # that would otherwise build nothing.
    foreach(name IN LISTS KIT_COMPONENTS)
        if(NOT name IN_LIST known)
            message(FATAL_ERROR "KIT_COMPONENTS: no target component or test folder named '${name}'")
        endif()
    endforeach()
    # Modules: the names asked for and, closed over the needs, every module
    # they link. Tests: only the folders asked for.
    kit_close_over_needs(wanted ${KIT_COMPONENTS})
    message(STATUS "Target components: ${wanted}")
endif()
foreach(dir IN LISTS KIT_TARGET_COMPONENTS)
    get_filename_component(name ${dir} NAME)
    if(KIT_COMPONENTS AND NOT name IN_LIST wanted AND NOT name STREQUAL "fakekit")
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

# The kit's CMake folder: the toolchain file and the package file, whose
# imported targets (Marvesk::<lib>, Marvesk::<lib>D) link each archive
# before the archives it needs (the library part of the table above).
set(package_archives)
foreach(dir IN LISTS KIT_TARGET_COMPONENTS)
    if(dir MATCHES "^libraries/")
        get_filename_component(name ${dir} NAME)
        string(REPLACE ";" "," needs "${KIT_NEEDS_${name}}")
        list(APPEND package_archives "\"${name}:${needs}\"")
    endif()
endforeach()
string(REPLACE ";" " " KIT_PACKAGE_ARCHIVES "${package_archives}")
configure_file(${KIT_ROOT}/cmake/MarveskConfig.cmake.in ${CMAKE_BINARY_DIR}/kit-cmake/MarveskConfig.cmake @ONLY)
install(FILES ${KIT_ROOT}/cmake/ppc-linux.cmake ${CMAKE_BINARY_DIR}/kit-cmake/MarveskConfig.cmake
    DESTINATION cmake COMPONENT kit)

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
    # Nor small data: a module may link any archive, and modweld refuses an
    # object whose data lies in a section a module does not load. The
    # console's start-up module (one byte in .sbss, beside the r13 set-up)
    # belongs to the executable alone.
    add_test(NAME target_objects_no_small_data
        COMMAND ${Python3_EXECUTABLE} ${KIT_ROOT}/tests/target/objcheck/objcheck.py no-small-data
                --executable-only __start.c.o ${kit_lib_files})
    add_test(NAME target_component_needs
        COMMAND ${Python3_EXECUTABLE} ${KIT_ROOT}/tests/target/objcheck/component_needs.py
                ${CMAKE_BINARY_DIR}/kit-component-needs.txt ${KIT_ROOT}/tests/target ${kit_lib_files})
    # What the archives leave to others, as the manual's tables say: the
    # calls the staged headers declare and no kit archive defines, the
    # names they use that no header declares (the console's run-time
    # library and link provide both), and what each member needs from a
    # Linux program under qemu-ppc (also held against real links); all the
    # archives, not a build of some components.
    if(NOT KIT_COMPONENTS)
        add_test(NAME target_runtime_calls
            COMMAND ${Python3_EXECUTABLE} ${KIT_ROOT}/tests/target/objcheck/runtime_calls.py --check
                    ${KIT_ROOT}/docs/runtime-calls.md ${KIT_ROOT}/docs/using-the-kit.md
                    ${KIT_ROOT}/include ${kit_lib_files})
        set_tests_properties(target_runtime_calls PROPERTIES TIMEOUT 300)
    endif()
endif()

# Each name -DKIT_COMPONENTS takes configures alone (configure only, in a
# scratch folder of this tree, with this tree's generator, toolchain and
# Python, which googletest looks for too); checked from a whole tree.
if(NOT KIT_COMPONENTS)
    add_test(NAME target_component_selections_configure
        COMMAND ${KIT_ROOT}/tests/components/configure_each.sh ${CMAKE_BINARY_DIR}/kit-component-names.txt
                ${CMAKE_BINARY_DIR}/component-selections ${KIT_ROOT} -G ${CMAKE_GENERATOR}
                -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DKIT_TREE=target
                -DPython3_EXECUTABLE=${Python3_EXECUTABLE} -DPython_EXECUTABLE=${Python3_EXECUTABLE})
    set_tests_properties(target_component_selections_configure PROPERTIES TIMEOUT 900)
endif()
