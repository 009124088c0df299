# Helpers for the PowerPC target tree.
#
#   kit_target_library(NAME n SOURCES ...)
#       The kit archive for one library, built twice: lib<n>D.a (checking,
#       MV_CHECKING=1, OSPanic assertions on) and lib<n>.a (optimised).
#       Both are staged to dist/ppc/lib.
#   kit_target_test(NAME t SOURCES ... LIBS ...)
#       A GoogleTest program (C++ test cases calling the C modules), linked
#       statically and run under qemu-ppc through CTest. LIBS names kit
#       libraries (their checking variant nD is linked unless the name
#       already ends in D or is a plain target) and test fakes.
#   kit_target_objcheck(NAME t SCRIPT s)
#       A CTest test running a python check script over the built archives
#       (argument: the archive folder), with tests/target/objcheck on the
#       python path; see docs/target.md.

set(KIT_TARGET_FLAGS
    -mcpu=750 -m32 -mbig-endian -mhard-float -fno-pic -fno-PIE -G 0 -msdata=none
    -fno-common -fno-builtin -fno-stack-protector -fno-asynchronous-unwind-tables -fno-jump-tables
    -fno-reorder-functions -O2 -Wall -Wextra)
set(KIT_TARGET_ASM_FLAGS -Wa,-m750cl -Wa,-mregnames)

function(kit_target_library)
    cmake_parse_arguments(K "" "NAME" "SOURCES" ${ARGN})
    foreach(variant "" "D")
        set(tgt ${K_NAME}${variant})
        add_library(${tgt} STATIC ${K_SOURCES})
        target_include_directories(${tgt} PUBLIC ${KIT_ROOT}/include ${KIT_ROOT}/include/marvesk)
        target_compile_options(${tgt} PRIVATE
            $<$<COMPILE_LANGUAGE:C>:${KIT_TARGET_FLAGS} -std=gnu11>
            $<$<COMPILE_LANGUAGE:ASM>:${KIT_TARGET_FLAGS} ${KIT_TARGET_ASM_FLAGS}>)
        if(variant STREQUAL "D")
            target_compile_definitions(${tgt} PRIVATE MV_CHECKING=1)
        endif()
        set_target_properties(${tgt} PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
        set_property(GLOBAL APPEND PROPERTY KIT_TARGET_LIBS ${tgt})
    endforeach()
endfunction()

function(kit_target_test)
    cmake_parse_arguments(K "" "NAME;TIMEOUT" "SOURCES;LIBS;DEFINES" ${ARGN})
    add_executable(${K_NAME} ${K_SOURCES})
    set(libs)
    foreach(lib IN LISTS K_LIBS)
        if(TARGET ${lib}D AND NOT lib MATCHES "D$")
            list(APPEND libs ${lib}D)
        else()
            list(APPEND libs ${lib})
        endif()
    endforeach()
    target_link_libraries(${K_NAME} PRIVATE ${libs} GTest::gtest_main)
    target_include_directories(${K_NAME} PRIVATE ${KIT_ROOT}/include ${KIT_ROOT}/include/marvesk)
    target_compile_definitions(${K_NAME} PRIVATE MV_CHECKING=1 ${K_DEFINES})
    target_compile_options(${K_NAME} PRIVATE -fno-pic -fno-PIE -msdata=none -G 0)
    target_link_options(${K_NAME} PRIVATE -static -no-pie -Wl,--no-warn-rwx-segments)
    set_target_properties(${K_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(NOT K_TIMEOUT)
        set(K_TIMEOUT 300)
    endif()
    gtest_discover_tests(${K_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${K_TIMEOUT})
endfunction()

function(kit_target_objcheck)
    cmake_parse_arguments(K "" "NAME;SCRIPT" "" ${ARGN})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME ${K_NAME} COMMAND Python3::Interpreter ${K_SCRIPT} ${CMAKE_BINARY_DIR}/lib)
    set_tests_properties(${K_NAME} PROPERTIES
        ENVIRONMENT "PYTHONPATH=${KIT_ROOT}/tests/target/objcheck" TIMEOUT 120)
endfunction()
