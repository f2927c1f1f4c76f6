# Shared build helpers: one library per module, one test binary per module.

# Warnings fail the build only where asked for: the debug-asan, release and
# tsan presets turn this on. GCC 12's -O3 reports false positives
# (-Wrestrict, -Wmaybe-uninitialized) inside the standard library, so a plain
# configure of any build type (as packagers run it) and the optimised
# benchmark build keep the warnings but do not fail on them.
option(ORVI_WERROR "Treat warnings as errors" OFF)
# Options structs are filled with designated initializers that name only what
# differs from the defaults; GCC 12 would warn about every member left out.
set(ORVI_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                  -Wno-missing-field-initializers)
if(ORVI_WERROR)
  list(APPEND ORVI_WARNINGS -Werror)
endif()

# orvi_add_module(<name> [SUBDIRS <folders>...] [DEPS <targets>...])
# Builds every .cpp in the calling folder, and in each of its SUBDIRS, into
# the library orvi_<name>.
function(orvi_add_module name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(subdir IN LISTS ARG_SUBDIRS)
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${subdir}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  add_library(orvi_${name} STATIC ${sources})
  target_include_directories(orvi_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(orvi_${name} PRIVATE ${ORVI_WARNINGS})
  target_link_libraries(orvi_${name} PUBLIC ${ARG_DEPS})
endfunction()

# orvi_add_tests(<name> [DIR <folder under tests>] [DEPS <targets>...])
# Builds tests/<name>/*_test.cpp (or tests/<DIR>/*_test.cpp) into one binary
# and registers each case with CTest.
function(orvi_add_tests name)
  if(NOT ORVI_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${name})
  endif()
  set(dir ${PROJECT_SOURCE_DIR}/tests/${ARG_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(orvi_${name}_tests ${sources})
  target_compile_options(orvi_${name}_tests PRIVATE ${ORVI_WARNINGS})
  target_link_libraries(orvi_${name}_tests PRIVATE orvi_${name} orvi_test_support ${ARG_DEPS}
                                                   GTest::gmock_main)
  orvi_discover(orvi_${name}_tests)
endfunction()

# Registers every case of a test binary with CTest. Each test runs with its
# own scratch folder as HOME and XDG_CONFIG_HOME, never the real home folder,
# with no update or launch-ping address from the caller's environment, and
# with a session bus address that leads nowhere, so that no notice reaches
# the desktop of whoever runs the tests (tests that want notices start a bus
# of their own).
# The variables go through `env` as the test's launcher: gtest_discover_tests
# splits an ENVIRONMENT property at its semicolons, so all but the first
# variable would be lost that way.
find_program(ORVI_ENV_PROGRAM env REQUIRED)
function(orvi_discover target)
  set(scratch ${CMAKE_BINARY_DIR}/test-scratch)
  file(MAKE_DIRECTORY ${scratch}/home ${scratch}/config)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${ORVI_ENV_PROGRAM};ORVI_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ORVI_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};ORVI_TEST_SCRATCH=${scratch};HOME=${scratch}/home;XDG_CONFIG_HOME=${scratch}/config;TZ=UTC;DBUS_SESSION_BUS_ADDRESS=unix:path=${scratch}/no-session-bus;ORVI_HOME=;ORVI_DB=;ORVI_DEFAULT_MOUNT=;ORVI_UPDATE_URL=;ORVI_TELEMETRY_URL=;ORVI_DISABLE_TELEMETRY=")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
