# Install rules beyond the executable, and the packages CPack builds.
#
#   cmake --install <build> --prefix <dir>
#     bin/tesvo, share/man/man1/tesvo.1.gz, share/doc/tesvo/README.md, LICENSE,
#     LICENSE.xxHash and LICENSE.nlohmann-json,
#     the shell completions: share/bash-completion/completions/tesvo,
#     share/zsh/site-functions/_tesvo, share/fish/vendor_completions.d/tesvo.fish
#   cpack --config <build>/CPackConfig.cmake
#     Linux: a .deb and a .tar.gz; macOS: a .tar.gz; Windows: a .zip
#     (bin/tesvo.exe, README.md, LICENSE, LICENSE.PCRE2, LICENSE.xxHash,
#     LICENSE.nlohmann-json and completions/tesvo.ps1 beside bin: the
#     executable holds PCRE2, linked statically, and the two header-only
#     libraries)
#
# The .deb is laid out as Debian wants it: the license as
# /usr/share/doc/tesvo/copyright in the machine-readable format instead of
# LICENSE, a changelog.gz, the man page compressed, the binary stripped,
# the zsh completion in zsh's vendor-completions.
# A packager may set CPACK_PACKAGE_CONTACT on the cmake command line.

include(GNUInstallDirs)

# Folders that the install makes are 755 whatever the umask, as a package
# must have them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(NOT DEFINED CPACK_PACKAGE_CONTACT)
  set(CPACK_PACKAGE_CONTACT "The tesvo developers <tesvo@example.org>")
endif()
set(TESVO_COPYRIGHT "2026 The tesvo developers")
set(TESVO_PACKAGING_DIR ${CMAKE_BINARY_DIR}/packaging)

# xxHash and nlohmann-json are compiled into the executable from their
# headers: their notices go with it, as Debian ships them.
set(TESVO_HEADER_LICENSES
    /usr/share/doc/libxxhash-dev/copyright LICENSE.xxHash
    /usr/share/doc/nlohmann-json3-dev/copyright LICENSE.nlohmann-json)
function(tesvo_install_header_licenses destination)
  set(pairs ${TESVO_HEADER_LICENSES})
  while(pairs)
    list(POP_FRONT pairs source name)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${source} not found (scripts/install-deps.sh)")
    endif()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name} COMPONENT notices)
  endwhile()
endfunction()

if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION .)
  install(FILES ${TESVO_PCRE2_LICENSE} DESTINATION . RENAME LICENSE.PCRE2)
  tesvo_install_header_licenses(.)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/tesvo.ps1 DESTINATION completions)
else()
  find_program(TESVO_GZIP gzip REQUIRED)

  # gzip -9n: best compression and no name or time in the header, so the
  # same sources give the same package bytes.
  function(tesvo_gzip source output)
    get_filename_component(name ${output} NAME_WLE)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${TESVO_PACKAGING_DIR}/${name}
      COMMAND ${TESVO_GZIP} -9nf ${TESVO_PACKAGING_DIR}/${name}
      DEPENDS ${source}
      VERBATIM)
  endfunction()

  tesvo_gzip(${PROJECT_SOURCE_DIR}/docs/tesvo.1 ${TESVO_PACKAGING_DIR}/tesvo.1.gz)
  tesvo_gzip(${PROJECT_SOURCE_DIR}/cmake/debian/changelog
             ${TESVO_PACKAGING_DIR}/changelog.gz)
  add_custom_target(tesvo_docs ALL DEPENDS
                    ${TESVO_PACKAGING_DIR}/tesvo.1.gz
                    ${TESVO_PACKAGING_DIR}/changelog.gz)

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)

  # The package's changelog must name the version being built.
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_top
       LIMIT_COUNT 1)
  string(REPLACE "." "\\." version_pattern "${PROJECT_VERSION}")
  if(NOT changelog_top MATCHES "^tesvo \\(${version_pattern}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog: the latest entry is not for "
                        "version ${PROJECT_VERSION}: add one")
  endif()

  # The copyright file in the machine-readable format, its license text
  # taken from LICENSE: one blank before each line, "." for an empty one.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]*\n\n" "" license "${license}")
  string(STRIP "${license}" license)
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " license "${license}")
  # The two header-only libraries' stanzas, from Debian's own copyright
  # files: the first Copyright line of each and xxHash's BSD text.
  file(READ /usr/share/doc/nlohmann-json3-dev/copyright json_copyright)
  string(REGEX MATCH "Files: \\*\nCopyright: ([^\n]*)\n" unused "${json_copyright}")
  set(json_holder "${CMAKE_MATCH_1}")
  file(READ /usr/share/doc/libxxhash-dev/copyright xxhash_copyright)
  string(REGEX MATCH "Files: \\*\nCopyright: ([^\n]*)\n" unused "${xxhash_copyright}")
  set(xxhash_holder "${CMAKE_MATCH_1}")
  string(REGEX MATCH "\nLicense: BSD-2-clause\n(( [^\n]*\n)+)" unused "${xxhash_copyright}")
  set(xxhash_license "${CMAKE_MATCH_1}")
  if(json_holder STREQUAL "" OR xxhash_holder STREQUAL "" OR xxhash_license STREQUAL "")
    message(FATAL_ERROR "the copyright files of nlohmann-json3-dev and libxxhash-dev "
                        "are not as expected")
  endif()
  file(WRITE ${TESVO_PACKAGING_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tesvo
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}

Files: *
Copyright: ${TESVO_COPYRIGHT}
License: Expat
 ${license}

Files: nlohmann/*
Copyright: ${json_holder}
License: Expat
Comment: nlohmann-json, compiled into tesvo from its headers.

Files: xxhash.h
Copyright: ${xxhash_holder}
License: BSD-2-clause
Comment: xxHash, compiled into tesvo from its header.

License: BSD-2-clause
${xxhash_license}")

  install(FILES ${TESVO_PACKAGING_DIR}/tesvo.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT readme)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
  # The .deb has them in its copyright file instead.
  tesvo_install_header_licenses(${CMAKE_INSTALL_DOCDIR})
  # Only the .deb takes these (it has copyright in place of LICENSE).
  install(FILES ${TESVO_PACKAGING_DIR}/copyright ${TESVO_PACKAGING_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

  # The shell completions, where each shell looks for them under the
  # prefix.  zsh looks in site-functions for what was installed locally,
  # and Debian's packages put theirs in vendor-completions.
  install(FILES ${PROJECT_SOURCE_DIR}/completions/tesvo.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tesvo)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/tesvo.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_tesvo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT zsh)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_tesvo
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions
          COMPONENT debian EXCLUDE_FROM_ALL)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The hardening a distribution builds with: relocations read-only and
  # resolved at start, and the checked forms of the C library calls in
  # optimised builds (unless the flags given choose a level already).
  target_link_options(tesvo PRIVATE LINKER:-z,relro LINKER:-z,now)
  if(NOT TESVO_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
    target_compile_definitions(tesvo_core PUBLIC
                               $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
  # A stripped install also drops the .comment and .note sections, as
  # Debian's own strip step does.
  if(CMAKE_STRIP)
    install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                  --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tesvo\")
endif()")
  endif()
endif()

set(CPACK_PACKAGE_NAME tesvo)
set(CPACK_PACKAGE_VENDOR "The tesvo developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "replace a string in every matching file of a source tree")
set(CPACK_PACKAGE_DESCRIPTION
"tesvo replaces one string by another in every file of a source tree whose
name matches a file mask (by default *.c;*.cpp;*.h;*.asm;*.inc), and
rewrites each changed file in place. By default a match counts only as a
whole identifier, so renaming buf_len leaves buf_length alone.

A file is opened exclusively, and written only when it holds a match; a
failed write leaves its old content whole. Symbolic links are never
followed, and every file rewritten or left alone gets its line in the
output.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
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
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

  # The .deb takes the Debian files and leaves LICENSE out; the other
  # packages take everything but the Debian files.
  set(CPACK_TESVO_BUILD_DIR ${CMAKE_BINARY_DIR})
  set(CPACK_PROJECT_CONFIG_FILE ${TESVO_PACKAGING_DIR}/cpack-per-generator.cmake)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE} [[
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_TESVO_BUILD_DIR};tesvo;Unspecified;/"
      "${CPACK_TESVO_BUILD_DIR};tesvo;readme;/"
      "${CPACK_TESVO_BUILD_DIR};tesvo;debian;/")
endif()
]])
endif()

include(CPack)

if(TESVO_TESTS AND NOT WIN32)
  find_program(TESVO_GROFF groff)
  add_test(NAME man_page
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/check_man_page.py
                   --exe $<TARGET_FILE:tesvo> --groff "${TESVO_GROFF}" --page ${PROJECT_SOURCE_DIR}/docs/tesvo.1
                   --readme ${PROJECT_SOURCE_DIR}/README.md)
  set_tests_properties(man_page PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()

# Builds the .deb, checks it with lintian, installs, runs and removes it.
# Only for the plain native build: a sanitizer build is no package.
if(TESVO_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING
   AND NOT TESVO_SANITIZE)
  add_test(NAME package
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/check_package.py
                   --cpack ${CMAKE_CPACK_COMMAND}
                   --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                   --source ${PROJECT_SOURCE_DIR})
  set_tests_properties(package PROPERTIES LABELS package SKIP_RETURN_CODE 77
                       TIMEOUT 900)
endif()
