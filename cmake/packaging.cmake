# Install rules beyond the executable, and the packages CPack builds.
#
#   cmake --install <build> --prefix <dir>   bin/tesvo, share/man/man1/tesvo.1
#   cpack --config <build>/CPackConfig.cmake
#     Linux, macOS: a .deb (Linux) and a .tar.gz
#     Windows: a .zip (set up below for WIN32)

include(GNUInstallDirs)

if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tesvo.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME tesvo)
set(CPACK_PACKAGE_VENDOR "tesvo")
set(CPACK_PACKAGE_CONTACT "tesvo maintainers <tesvo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Replace a string in whole files under the current folder")
set(CPACK_PACKAGE_DESCRIPTION
    "tesvo replaces one string by another in every file of a source tree whose name matches a file mask (by default *.c;*.cpp;*.h;*.asm;*.inc) and rewrites each changed file in place. By default a match counts only as a whole identifier.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The ZIP holds bin/tesvo.exe and the README beside bin.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  set(CPACK_GENERATOR ZIP)
else()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(CPACK_GENERATOR DEB TGZ)
  else()
    set(CPACK_GENERATOR TGZ)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)
