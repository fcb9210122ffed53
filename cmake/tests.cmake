# Unit tests (GoogleTest) and the tests that run the built executable.

if(CMAKE_CROSSCOMPILING)
  # No Windows build of GoogleTest ships with the system: build it from the
  # Debian sources with the cross compiler.
  set(TESVO_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TESVO_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest
                   EXCLUDE_FROM_ALL SYSTEM)
  set(TESVO_GTEST_LIBS gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(TESVO_GTEST_LIBS GTest::gtest GTest::gtest_main)
endif()

file(GLOB TESVO_UNIT_TEST_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/src/*_test.cc)
# A backend's own tests build only with that backend.
if(WIN32)
  list(FILTER TESVO_UNIT_TEST_SOURCES EXCLUDE REGEX "/platform-posix_test\\.cc$")
else()
  list(FILTER TESVO_UNIT_TEST_SOURCES EXCLUDE REGEX "/platform-win32_test\\.cc$")
endif()
add_executable(tesvo_tests ${TESVO_UNIT_TEST_SOURCES})
target_link_libraries(tesvo_tests PRIVATE tesvo_core ${TESVO_GTEST_LIBS})
if(WIN32)
  target_link_options(tesvo_tests PRIVATE -static -static-libgcc -static-libstdc++)
endif()

if(WIN32)
  # Holds a file open with share mode 0 for the sharing-violation tests.
  add_executable(holdfile tests/holdfile.cc)
  target_link_options(holdfile PRIVATE -static -static-libgcc -static-libstdc++)
endif()

if(NOT WIN32)
  # Preloaded into tesvo to swap a folder for a link right before an open.
  add_library(tesvo_swap_shim MODULE tests/swap_shim.cc)
  target_link_libraries(tesvo_swap_shim PRIVATE ${CMAKE_DL_LIBS})
  # Loaded beside the sanitizer runtime, never instrumented itself.
  target_compile_options(tesvo_swap_shim PRIVATE -fno-sanitize=all)
  target_link_options(tesvo_swap_shim PRIVATE -fno-sanitize=all)
  set_target_properties(tesvo_swap_shim PROPERTIES PREFIX "" OUTPUT_NAME swap_shim)
  # Preloaded into tesvo to kill it, or to play a power loss, at a write.
  add_library(tesvo_crash_shim MODULE tests/crash_shim.cc)
  target_link_libraries(tesvo_crash_shim PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  target_compile_options(tesvo_crash_shim PRIVATE -fno-sanitize=all)
  target_link_options(tesvo_crash_shim PRIVATE -fno-sanitize=all)
  set_target_properties(tesvo_crash_shim PROPERTIES PREFIX "" OUTPUT_NAME crash_shim)
endif()

if(CMAKE_CROSSCOMPILING)
  # A fresh Wine prefix is slow to create, and Wine processes that start at
  # once on it race: every test waits for this one to set it up.
  add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot -i)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
  # Windows without a display: the tool's hidden session window (and
  # Wine's own) can then be made, so the session's end reaches it.
  add_test(NAME wine_null_display COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} reg add
           "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f)
  set_tests_properties(wine_null_display PROPERTIES FIXTURES_SETUP wine_prefix
                       DEPENDS wine_prefix TIMEOUT 300)
  set(TESVO_WINE_FIXTURE FIXTURES_REQUIRED wine_prefix)
endif()

include(GoogleTest)
# Discovery runs the test binary at build time; under Wine that is slow and
# fragile, so the cross build lists the tests when CTest runs instead.
# A hung case fails on its timeout instead of stalling the whole run.
gtest_discover_tests(tesvo_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                     PROPERTIES TIMEOUT 300 ${TESVO_WINE_FIXTURE})

find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(CMAKE_CROSSCOMPILING)
  set(TESVO_RUNNER ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(TESVO_TARGET_OS windows)
else()
  set(TESVO_RUNNER "")
  set(TESVO_TARGET_OS native)
endif()

# Each script under tests/ runs the built executable as a user would.
file(GLOB TESVO_EXE_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/test_*.py)
foreach(script ${TESVO_EXE_TESTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME ${name}
           COMMAND ${Python3_EXECUTABLE} ${script}
                   --exe $<TARGET_FILE:tesvo> --os ${TESVO_TARGET_OS}
                   --runner "${TESVO_RUNNER}")
  # Each run of the executable has its own bound in the harness; this one
  # catches a script that hangs elsewhere.
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 ${TESVO_WINE_FIXTURE})
endforeach()

# The rewrite of a file over 2 GiB takes a while: `ctest -LE slow` leaves it
# out of a quick run.  It holds the old and the new content at once (under
# the thread sanitizer with their shadow, most of the machine's memory), so
# it runs with no other test beside it.
if(TEST test_large_file)
  set_tests_properties(test_large_file PROPERTIES LABELS slow TIMEOUT 3600 RUN_SERIAL TRUE)
endif()
