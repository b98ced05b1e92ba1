# Shared build helpers for every package.

option(VELKIN_WERROR "Treat warnings as errors" OFF)
set(VELKIN_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")

# GCC 12 warns wrongly about Asio coroutine frames (-Wmismatched-new-delete).
set(VELKIN_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers -Wno-mismatched-new-delete)
if(VELKIN_WERROR)
  list(APPEND VELKIN_WARNINGS -Werror)
endif()

if(VELKIN_FUZZ)
  # Libraries are instrumented for coverage; the fuzzer binaries add the libFuzzer driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELKIN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VELKIN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# velkin_add_subfolders() — every sub-folder of the current folder that has a
# CMakeLists.txt joins the build, in name order.
macro(velkin_add_subfolders)
  file(GLOB _velkin_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _velkin_children)
  foreach(_velkin_child IN LISTS _velkin_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_velkin_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_velkin_child}/CMakeLists.txt)
      add_subdirectory(${_velkin_child})
    endif()
  endforeach()
endmacro()

# velkin_library(NAME SOURCES... [DEPS ...]) — one static library per package,
# with the repository root on the include path (headers are included as
# "base/error.h", "engine/sub/profile.h", ...).
function(velkin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELKIN_WARNINGS})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# velkin_test(NAME SOURCES... [DEPS ...] [LABELS ...]) — a GoogleTest binary whose
# cases are registered with CTest one by one (label "unit" unless told).
function(velkin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELKIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endfunction()

# velkin_benchmark(NAME SOURCES... [DEPS ...]) — a Google Benchmark binary, built
# only when the library is present and never run by the tests.
function(velkin_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELKIN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# libFuzzer targets (clang only): ./dev fuzz configures a separate build with this on.
option(VELKIN_FUZZ "Build libFuzzer targets" OFF)

# velkin_fuzzer(NAME SOURCES... [DEPS ...]) — a libFuzzer binary NAME (ends in _fuzz).
function(velkin_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VELKIN_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
