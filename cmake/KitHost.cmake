# Helpers for the host tree.
#
#   kit_library(NAME n SOURCES ... [INCLUDES ...] [LIBS ...])
#       Two static libraries: n (optimised) and n_D (checking). LIBS name other
#       kit libraries (their _D variant is used for n_D) or plain targets.
#   kit_program(NAME n SOURCES ... [LIBS ...] [INCLUDES ...] [SAME_NAME] [OUTPUT_NAME o]
#               [NO_CHECKING] [DEVTOOL])
#       Two executables: n (optimised) and nD (checking). With SAME_NAME the
#       checking build keeps the file name and goes to bin/checking/. With
#       NO_CHECKING only the optimised build exists (a program the kit
#       delivers in one build). Both are delivered with the kit; a DEVTOOL
#       (a development tool for tests, scripts and the demo) delivers only
#       its optimised build, with the development tools.
#   kit_shared(NAME n SOURCES ... [LIBS ...] [INCLUDES ...] [SAME_NAME] [EXPORTS map]
#              [PUBLIC_HEADERS h ...])
#       Two shared libraries, lib<n>.so and lib<n>D.so (or checking/lib<n>.so),
#       both delivered with the kit; n_D names the checking one for LIBS.
#       With EXPORTS only the entries of the linker version script `map` are
#       exported, and nothing may be left undefined at link time.
#       PUBLIC_HEADERS: the library's headers for the kit's users, relative
#       to the folder's include/ (e.g. portvane/portvane.h), delivered to
#       include/ under the same relative path.
#   kit_deliver(TARGET t [CHECKING] [DEVTOOL])
#       Delivers a program or shared library made otherwise (see Delivery).
#   kit_deliver_headers(BASE dir HEADERS h ...)
#       Delivers public headers: each h (relative to dir) to include/h.
#   kit_write_public_headers_manifest(file)
#       Lists every kit_shared PUBLIC_HEADERS entry with its library in file.
#   kit_test(NAME t SOURCES ... [LIBS ...])
#       A GoogleTest program linked with the checking variants, registered
#       with CTest. Tests find staged programs through KIT_BIN_DIR.

# Build-tree search paths are relative ($ORIGIN), never the absolute build
# folder: copies staged elsewhere load the libraries beside them.
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)

# Delivery is an allow-list: only what has an install rule is staged
# (scripts/common.sh runs cmake --install per component). Component "kit":
# programs in bin/ (checking builds of the same name in bin/checking/),
# shared libraries in lib/ (lib/checking/), their public headers in
# include/<library>/ (named one by one). Component "devtools": the
# development tools in devtools/bin and devtools/lib. Test programs,
# fixtures and benchmarks have no rule. Every delivered file finds the
# kit's libraries through a relative search path.
set(KIT_DELIVERY_kit_bin bin)
set(KIT_DELIVERY_kit_bin_rpath "$ORIGIN/../lib")
set(KIT_DELIVERY_kit_checking_bin bin/checking)
set(KIT_DELIVERY_kit_checking_bin_rpath "$ORIGIN/../../lib/checking;$ORIGIN/../../lib")
set(KIT_DELIVERY_kit_lib lib)
set(KIT_DELIVERY_kit_lib_rpath "$ORIGIN")
set(KIT_DELIVERY_kit_checking_lib lib/checking)
set(KIT_DELIVERY_kit_checking_lib_rpath "$ORIGIN;$ORIGIN/..")
set(KIT_DELIVERY_devtools_bin devtools/bin)
set(KIT_DELIVERY_devtools_bin_rpath "$ORIGIN/../lib;$ORIGIN/../../lib")
set(KIT_DELIVERY_devtools_lib devtools/lib)
set(KIT_DELIVERY_devtools_lib_rpath "$ORIGIN;$ORIGIN/../../lib")

function(kit_deliver)
    cmake_parse_arguments(K "CHECKING;DEVTOOL" "TARGET" "" ${ARGN})
    get_target_property(type ${K_TARGET} TYPE)
    if(type STREQUAL "EXECUTABLE")
        set(kind bin)
    elseif(type STREQUAL "SHARED_LIBRARY")
        set(kind lib)
    else()
        message(FATAL_ERROR "kit_deliver: ${K_TARGET} is neither a program nor a shared library")
    endif()
    if(K_DEVTOOL)
        set(component devtools)
        set(place devtools_${kind})
    else()
        set(component kit)
        if(K_CHECKING)
            set(place kit_checking_${kind})
        else()
            set(place kit_${kind})
        endif()
    endif()
    set_target_properties(${K_TARGET} PROPERTIES INSTALL_RPATH "${KIT_DELIVERY_${place}_rpath}")
    install(TARGETS ${K_TARGET}
        RUNTIME DESTINATION ${KIT_DELIVERY_${place}} COMPONENT ${component}
        LIBRARY DESTINATION ${KIT_DELIVERY_${place}} COMPONENT ${component})
endfunction()

# Nothing built here carries the build machine's folders: file names in
# traces, assertion messages and debug information are relative to the
# source tree, and the build folder (the compiler's working folder) is ".",
# so the staged kit is the same wherever it was built. The build-folder map
# comes last: the compiler tries the last one first, and a build folder may
# lie inside the source tree.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

function(kit_deliver_headers)
    cmake_parse_arguments(K "" "BASE" "HEADERS" ${ARGN})
    foreach(header IN LISTS K_HEADERS)
        if(NOT EXISTS ${K_BASE}/${header})
            message(FATAL_ERROR "kit_deliver_headers: no ${K_BASE}/${header}")
        endif()
        get_filename_component(folder ${header} DIRECTORY)
        install(FILES ${K_BASE}/${header} DESTINATION include/${folder} COMPONENT kit)
    endforeach()
endfunction()

set(KIT_OPT_FLAGS -O2 -DNDEBUG)
set(KIT_CHECK_FLAGS -O0 -g -DKIT_CHECKING=1)
set(KIT_WARN_FLAGS -Wall -Wextra)

if(KIT_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

function(_kit_resolve_libs out variant)
    set(result)
    foreach(lib IN LISTS ARGN)
        if(variant STREQUAL "D" AND TARGET ${lib}_D)
            list(APPEND result ${lib}_D)
        else()
            list(APPEND result ${lib})
        endif()
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_kit_setup tgt variant)
    cmake_parse_arguments(K "" "" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
    target_sources(${tgt} PRIVATE ${K_SOURCES})
    target_include_directories(${tgt} PUBLIC ${K_INCLUDES})
    target_compile_definitions(${tgt} PRIVATE ${K_DEFINES})
    target_compile_options(${tgt} PRIVATE ${KIT_WARN_FLAGS})
    if(variant STREQUAL "D")
        target_compile_options(${tgt} PRIVATE ${KIT_CHECK_FLAGS})
    else()
        target_compile_options(${tgt} PRIVATE ${KIT_OPT_FLAGS})
    endif()
    _kit_resolve_libs(libs ${variant} ${K_LIBS})
    target_link_libraries(${tgt} PUBLIC ${libs})
endfunction()

function(kit_library)
    cmake_parse_arguments(K "" "NAME" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
    add_library(${K_NAME} STATIC)
    _kit_setup(${K_NAME} O SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    add_library(${K_NAME}_D STATIC)
    _kit_setup(${K_NAME}_D D SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    set_target_properties(${K_NAME} ${K_NAME}_D PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

function(kit_program)
    cmake_parse_arguments(K "SAME_NAME;NO_CHECKING;DEVTOOL" "NAME;OUTPUT_NAME" "SOURCES;LIBS;INCLUDES;DEFINES" ${ARGN})
    if(NOT K_OUTPUT_NAME)
        set(K_OUTPUT_NAME ${K_NAME})
    endif()
    add_executable(${K_NAME})
    _kit_setup(${K_NAME} O SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    set_target_properties(${K_NAME} PROPERTIES OUTPUT_NAME ${K_OUTPUT_NAME})
    if(K_DEVTOOL)
        kit_deliver(TARGET ${K_NAME} DEVTOOL)
    else()
        kit_deliver(TARGET ${K_NAME})
    endif()
    if(K_NO_CHECKING)
        set_property(GLOBAL APPEND PROPERTY KIT_PROGRAMS ${K_NAME})
        return()
    endif()
    add_executable(${K_NAME}D)
    _kit_setup(${K_NAME}D D SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    if(K_SAME_NAME)
        set_target_properties(${K_NAME}D PROPERTIES OUTPUT_NAME ${K_OUTPUT_NAME}
            RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/checking)
    else()
        set_target_properties(${K_NAME}D PROPERTIES OUTPUT_NAME ${K_OUTPUT_NAME}D)
    endif()
    # Relative search paths, so the staged kit (programs in bin/, libraries
    # in lib/, checking builds of the same name one folder down) finds its
    # own libraries wherever it is copied.
    set_property(TARGET ${K_NAME} ${K_NAME}D APPEND PROPERTY BUILD_RPATH "$ORIGIN/../lib")
    if(K_SAME_NAME)
        set_property(TARGET ${K_NAME}D APPEND PROPERTY BUILD_RPATH "$ORIGIN/../../lib/checking" "$ORIGIN/../../lib")
    endif()
    if(K_SAME_NAME AND NOT K_DEVTOOL)
        kit_deliver(TARGET ${K_NAME}D CHECKING)
    elseif(NOT K_DEVTOOL)
        kit_deliver(TARGET ${K_NAME}D)
    endif()
    set_property(GLOBAL APPEND PROPERTY KIT_PROGRAMS ${K_NAME} ${K_NAME}D)
endfunction()

function(kit_shared)
    cmake_parse_arguments(K "SAME_NAME" "NAME;EXPORTS" "SOURCES;LIBS;INCLUDES;DEFINES;PUBLIC_HEADERS" ${ARGN})
    add_library(${K_NAME} SHARED)
    _kit_setup(${K_NAME} O SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    add_library(${K_NAME}D SHARED)
    _kit_setup(${K_NAME}D D SOURCES ${K_SOURCES} LIBS ${K_LIBS} INCLUDES ${K_INCLUDES} DEFINES ${K_DEFINES})
    if(K_SAME_NAME)
        set_target_properties(${K_NAME}D PROPERTIES OUTPUT_NAME ${K_NAME}
            LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/checking)
        set_property(TARGET ${K_NAME}D APPEND PROPERTY BUILD_RPATH "$ORIGIN/..")
    endif()
    set_target_properties(${K_NAME} ${K_NAME}D PROPERTIES
        C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden)
    if(K_EXPORTS)
        foreach(t ${K_NAME} ${K_NAME}D)
            target_link_options(${t} PRIVATE -Wl,--version-script=${K_EXPORTS} -Wl,--no-undefined)
            set_property(TARGET ${t} APPEND PROPERTY LINK_DEPENDS ${K_EXPORTS})
        endforeach()
    endif()
    # kit_program, kit_test and kit_shared link the checking build of a
    # library through this name in their checking variants.
    add_library(${K_NAME}_D ALIAS ${K_NAME}D)
    kit_deliver(TARGET ${K_NAME})
    if(K_SAME_NAME)
        kit_deliver(TARGET ${K_NAME}D CHECKING)
    else()
        kit_deliver(TARGET ${K_NAME}D)
    endif()
    if(K_PUBLIC_HEADERS)
        kit_deliver_headers(BASE ${CMAKE_CURRENT_SOURCE_DIR}/include HEADERS ${K_PUBLIC_HEADERS})
        # The delivery manifest's lines for both builds' file names (the
        # checking one is lib<n>D.so, or checking/lib<n>.so with SAME_NAME).
        foreach(header IN LISTS K_PUBLIC_HEADERS)
            set_property(GLOBAL APPEND PROPERTY KIT_PUBLIC_HEADERS "lib${K_NAME}.so ${header}")
            if(NOT K_SAME_NAME)
                set_property(GLOBAL APPEND PROPERTY KIT_PUBLIC_HEADERS "lib${K_NAME}D.so ${header}")
            endif()
        endforeach()
    endif()
    set_property(GLOBAL APPEND PROPERTY KIT_SHARED ${K_NAME} ${K_NAME}D)
endfunction()

# Writes the delivery manifest of the host libraries' public headers: one
# line "<library file> <header>" for every PUBLIC_HEADERS entry of
# kit_shared, the one list the stage check holds include/ against
# (tests/host/stage/check_stage.py). Called once every component is added.
function(kit_write_public_headers_manifest file)
    get_property(lines GLOBAL PROPERTY KIT_PUBLIC_HEADERS)
    list(SORT lines)
    list(JOIN lines "\n" text)
    file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n" @ONLY)
endfunction()

# Tests link the checking builds of the kit's libraries; OPTIMISED links the
# optimised ones (the test names then end in "/optimised").
function(kit_test)
    cmake_parse_arguments(K "OPTIMISED" "NAME;TIMEOUT" "SOURCES;LIBS;INCLUDES;DEFINES;DEPENDS" ${ARGN})
    add_executable(${K_NAME} ${K_SOURCES})
    set(variant D)
    set(suffix "")
    if(K_OPTIMISED)
        set(variant O)
        set(suffix "/optimised")
    endif()
    _kit_resolve_libs(libs ${variant} ${K_LIBS})
    target_link_libraries(${K_NAME} PRIVATE ${libs} kit_test_support GTest::gtest_main)
    target_include_directories(${K_NAME} PRIVATE ${K_INCLUDES})
    target_compile_options(${K_NAME} PRIVATE ${KIT_WARN_FLAGS} ${KIT_CHECK_FLAGS})
    target_compile_definitions(${K_NAME} PRIVATE ${K_DEFINES}
        KIT_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        KIT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    if(K_DEPENDS)
        add_dependencies(${K_NAME} ${K_DEPENDS})
    endif()
    set_target_properties(${K_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(NOT K_TIMEOUT)
        set(K_TIMEOUT 300)
    endif()
    gtest_discover_tests(${K_NAME} DISCOVERY_TIMEOUT 60 TEST_SUFFIX "${suffix}"
        PROPERTIES TIMEOUT ${K_TIMEOUT} ENVIRONMENT "KIT_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()
