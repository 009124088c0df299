# Helpers for the PowerPC target tree.
#
#   kit_target_library(NAME n SOURCES ...)
#       The kit archive for one library, built twice: lib<n>D.a (checking,
#       MV_CHECKING=1, OSPanic assertions on) and lib<n>.a (optimised).
#       Both are delivered (install component "kit") to ppc/lib.
#   kit_target_test(NAME t [OPTIMISED] SOURCES ... LIBS ...)
#       A GoogleTest program (C++ test cases calling the C modules), linked
#       statically and run under qemu-ppc through CTest. LIBS names kit
#       libraries (their checking variant nD is linked unless the name
#       already ends in D, or OPTIMISED is given) and test fakes. Kit
#       archives are linked in their hosted form (exit/abort renamed
#       __kit_exit/__kit_abort), so the C library keeps its own.
#   kit_target_objcheck(NAME t SCRIPT s)
#       A CTest test running a python check script over the built archives
#       (argument: the archive folder), with tests/target/objcheck on the
#       python path; see docs/target.md.

# File names in assertion messages (__FILE__) are relative to the source
# tree, and the build folder is "." (see KitHost.cmake): the staged
# archives carry no folder of the machine that built them.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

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
        install(TARGETS ${tgt} ARCHIVE DESTINATION ppc/lib COMPONENT kit)
        # The archive as GoogleTest programs link it: the run-time init
        # module's weak exit and abort (which end in PPCHalt) renamed to
        # __kit_exit/__kit_abort, so they can never stand in for the C
        # library's in a hosted test program; and the start-up code's
        # ".init" section renamed, because the C library's _init is built
        # from every .init section of the link and would run it.
        set(hosted ${CMAKE_BINARY_DIR}/hosted/lib${tgt}.a)
        add_custom_command(OUTPUT ${hosted}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/hosted
            COMMAND ${CMAKE_OBJCOPY} --redefine-sym exit=__kit_exit --redefine-sym abort=__kit_abort
                    --rename-section .init=.kitinit
                    $<TARGET_FILE:${tgt}> ${hosted}
            DEPENDS ${tgt} VERBATIM)
        add_custom_target(${tgt}_hosted_gen DEPENDS ${hosted})
        add_library(${tgt}_hosted STATIC IMPORTED GLOBAL)
        set_target_properties(${tgt}_hosted PROPERTIES IMPORTED_LOCATION ${hosted}
            INTERFACE_INCLUDE_DIRECTORIES "${KIT_ROOT}/include;${KIT_ROOT}/include/marvesk")
    endforeach()
endfunction()

function(kit_target_test)
    cmake_parse_arguments(K "OPTIMISED" "NAME;TIMEOUT" "SOURCES;LIBS;DEFINES" ${ARGN})
    add_executable(${K_NAME} ${K_SOURCES})
    set(libs)
    foreach(lib IN LISTS K_LIBS)
        if(NOT K_OPTIMISED AND TARGET ${lib}D AND NOT lib MATCHES "D$")
            set(lib ${lib}D)
        endif()
        if(TARGET ${lib}_hosted)
            list(APPEND libs ${lib}_hosted)
            add_dependencies(${K_NAME} ${lib}_hosted_gen)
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
    # Test names carry the program name, so suites of different programs
    # (most use fk::FkTest) never collide.
    gtest_discover_tests(${K_NAME} TEST_PREFIX "${K_NAME}." DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT ${K_TIMEOUT})
endfunction()

function(kit_target_objcheck)
    cmake_parse_arguments(K "" "NAME;SCRIPT" "" ${ARGN})
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME ${K_NAME} COMMAND ${Python3_EXECUTABLE} ${K_SCRIPT} ${CMAKE_BINARY_DIR}/lib)
    set_tests_properties(${K_NAME} PROPERTIES
        ENVIRONMENT "PYTHONPATH=${KIT_ROOT}/tests/target/objcheck" TIMEOUT 120)
endfunction()
