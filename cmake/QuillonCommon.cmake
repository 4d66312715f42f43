# Shared compiler settings and helpers for every target of the project.

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)
add_compile_definitions(
  QUILLON_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  QUILLON_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  QUILLON_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  QUILLON_VERSION_BUILD=${PROJECT_VERSION_TWEAK})

option(QUILLON_LIBFUZZER "Build the fuzz targets as libFuzzer programs (clang only)" OFF)
if(QUILLON_LIBFUZZER)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(QUILLON_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# The crash reporter walks frames by frame pointers.
add_compile_options(-fno-omit-frame-pointer)

# quillon_stamp_version(<target>): stamps the project's version (project(VERSION) of
# the top CMakeLists) into the target's binary as an ELF note, which
# fileUtil::retrieveExecutableFileVersion reads back from the file.
set(QUILLON_VERSION_NOTE_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/QuillonVersionNote.c.in)
function(quillon_stamp_version target)
  foreach(part MAJOR MINOR PATCH TWEAK)
    set(value "${CMAKE_PROJECT_VERSION_${part}}")
    if(NOT value MATCHES "^[0-9]+$" OR value GREATER 65535)
      message(FATAL_ERROR "the project version needs four numbers up to 65535")
    endif()
  endforeach()
  set(note ${CMAKE_BINARY_DIR}/generated/QuillonVersionNote.c)
  configure_file(${QUILLON_VERSION_NOTE_TEMPLATE} ${note} @ONLY)
  target_sources(${target} PRIVATE ${note})
endfunction()

# quillon_sources(<out-var> <dir>): the library sources of a folder, i.e. every .cpp
# that is not a test, a fuzz target or a benchmark.
function(quillon_sources out dir)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER files EXCLUDE REGEX "(Test|Fuzzer|Bench)\\.cpp$")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# quillon_add_tests(<name> DIR <dir> LIBS <libs...>): one GoogleTest program made of
# every *Test.cpp in <dir>, registered with CTest test by test.
function(quillon_add_tests name)
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "DIR" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${arg_DIR}/*Test.cpp)
  if(NOT tests AND NOT arg_SOURCES)
    return()
  endif()
  add_executable(${name} ${tests} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()

# quillon_add_fuzzer(<name> SOURCE <file> LIBS <libs...> CORPUS <dir>): a fuzz target
# built against the project's replay driver, which runs the seed corpus and a bounded
# number of deterministic mutations of it. It runs as an ordinary test.
function(quillon_add_fuzzer name)
  cmake_parse_arguments(arg "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(QUILLON_LIBFUZZER)
    add_executable(${name} ${arg_SOURCE})
    target_link_libraries(${name} PRIVATE ${arg_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${arg_SOURCE})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} QuillonFuzzDriver)
  add_test(NAME ${name} COMMAND ${name} ${arg_CORPUS})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
