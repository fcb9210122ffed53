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
add_executable(tesvo_tests ${TESVO_UNIT_TEST_SOURCES})
target_link_libraries(tesvo_tests PRIVATE tesvo_core ${TESVO_GTEST_LIBS})
if(WIN32)
  target_link_options(tesvo_tests PRIVATE -static -static-libgcc -static-libstdc++)
endif()

include(GoogleTest)
# Discovery runs the test binary at build time; under Wine that is slow and
# fragile, so the cross build lists the tests when CTest runs instead.
gtest_discover_tests(tesvo_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)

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
endforeach()
