# Shared build helpers: warnings, sanitizers, the embedded version record, test executables.

if(KRX_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(KRX_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(NOT KRX_SANITIZE STREQUAL "")
    message(FATAL_ERROR "KRX_SANITIZE must be empty, address or thread")
endif()

# Warnings as errors for our own targets only (third-party headers come in as system headers).
function(krx_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Werror)
endfunction()

# The version record: an ELF section holding the project version, read back by GetFileVersion.
set(KRX_VERSION_TEXT "${PROJECT_VERSION}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/krx_version_record.c.in
               ${CMAKE_BINARY_DIR}/generated/krx_version_record.c @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/krx_version.h.in
               ${CMAKE_BINARY_DIR}/generated/krx_version.h @ONLY)
function(krx_embed_version target)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated/krx_version_record.c)
endfunction()

# One static library per subsystem folder; includes are written from the repository root.
function(krx_add_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    krx_warnings(${name})
endfunction()

# One GoogleTest executable per source folder, each case registered with CTest.
function(krx_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    krx_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
