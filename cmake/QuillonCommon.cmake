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

# Thread checks (KesThreadChecker, KES_DCHECK_ON_THREAD, TAV_DCHECK_UI_THREAD) are their own
# switch, not tied to NDEBUG, so that CI checks the thread rules in every build it runs.
if(QUILLON_THREAD_CHECKS)
  add_compile_definitions(KES_THREAD_CHECKS=1)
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

# Folders that hold data rather than a library's code.
set(QUILLON_DATA_FOLDERS testdata corpus reference art)

# quillon_source_dirs(<out-var> <dir>): <dir> and every folder below it that belongs to the
# same library. Folders with a CMakeLists.txt of their own are other targets and are left
# out with everything below them, as are data folders (testdata, corpus, ...).
function(quillon_source_dirs out dir)
  set(result ${dir})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  set(skipped "")
  foreach(entry IN LISTS entries)
    if(NOT IS_DIRECTORY ${entry})
      continue()
    endif()
    set(inside_skipped FALSE)
    foreach(s IN LISTS skipped)
      string(FIND "${entry}/" "${s}/" at)
      if(at EQUAL 0)
        set(inside_skipped TRUE)
      endif()
    endforeach()
    if(inside_skipped)
      continue()
    endif()
    get_filename_component(leaf ${entry} NAME)
    if(EXISTS ${entry}/CMakeLists.txt OR leaf IN_LIST QUILLON_DATA_FOLDERS)
      list(APPEND skipped ${entry})
      continue()
    endif()
    list(APPEND result ${entry})
  endforeach()
  list(SORT result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quillon_sources(<out-var> <dir>...): the library sources of the folders and their
# subfolders (see quillon_source_dirs), i.e. every .cpp that is not a test, a fuzz target
# or a benchmark.
function(quillon_sources out)
  set(result "")
  foreach(dir IN LISTS ARGN)
    quillon_source_dirs(dirs ${dir})
    foreach(d IN LISTS dirs)
      file(GLOB files CONFIGURE_DEPENDS ${d}/*.cpp)
      list(APPEND result ${files})
    endforeach()
  endforeach()
  list(FILTER result EXCLUDE REGEX "(Test|Fuzzer|Bench)\\.cpp$")
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# quillon_add_library(<name> SHARED|STATIC DIRS <dir>... [DEFINE <macro>]): one library made
# of the sources of <dir>s and their subfolders. Every such folder is a public include
# folder, except folders named "internal": their headers are private to the library (and
# its own tests, which see the library's include folders).
function(quillon_add_library name kind)
  cmake_parse_arguments(arg "" "DEFINE" "DIRS" ${ARGN})
  quillon_sources(sources ${arg_DIRS})
  add_library(${name} ${kind} ${sources})
  foreach(dir IN LISTS arg_DIRS)
    quillon_source_dirs(dirs ${dir})
    foreach(d IN LISTS dirs)
      get_filename_component(leaf ${d} NAME)
      if(leaf STREQUAL "internal")
        target_include_directories(${name} PRIVATE ${d})
      else()
        target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${d}>)
      endif()
    endforeach()
  endforeach()
  if(arg_DEFINE)
    target_compile_definitions(${name} PRIVATE ${arg_DEFINE})
  endif()
endfunction()

# quillon_add_tests(<name> DIR <dir> LIBS <libs...> [SOURCES <files...>] [OF <library>]
#                   [ENVIRONMENT <VAR=value>]): one GoogleTest program made of every
# *Test.cpp in <dir> and its subfolders, registered with CTest test by test. With OF, the
# tests also see <library>'s private headers; the one ENVIRONMENT variable is set for every
# test.
function(quillon_add_tests name)
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "DIR;OF" "LIBS;SOURCES;ENVIRONMENT" ${ARGN})
  quillon_source_dirs(dirs ${arg_DIR})
  set(tests "")
  foreach(d IN LISTS dirs)
    file(GLOB files CONFIGURE_DEPENDS ${d}/*Test.cpp)
    list(APPEND tests ${files})
  endforeach()
  if(NOT tests AND NOT arg_SOURCES)
    return()
  endif()
  add_executable(${name} ${tests} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(arg_OF)
    target_include_directories(${name} PRIVATE
                               $<TARGET_PROPERTY:${arg_OF},INCLUDE_DIRECTORIES>)
  endif()
  set(properties TIMEOUT 120)
  if(arg_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${properties})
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

# quillon_check_layers(<test-name> ROOT <dir> FROM <folders...> BANNED <folders...>): a test
# that fails when a file in one of the FROM folders of <dir> includes a header of one of the
# BANNED folders.
set(QUILLON_CHECK_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QuillonCheckIncludes.cmake)
function(quillon_check_layers name)
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "ROOT" "FROM;BANNED" ${ARGN})
  string(REPLACE ";" "\\;" from "${arg_FROM}")
  string(REPLACE ";" "\\;" banned "${arg_BANNED}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -DROOT=${arg_ROOT} -DFROM=${from} -DBANNED=${banned}
                   -P ${QUILLON_CHECK_INCLUDES_SCRIPT})
endfunction()
