# Install rules and the Debian package. `cmake --install` into a prefix gives
# bin/blockremap, share/man/man1/blockremap.1.gz, and in share/doc/blockremap the users'
# README, the copyright file and the changelog, and lintian's overrides for the package;
# `cpack -G DEB` from the release build packs the same tree under /usr.
#
# The package is reproducible: built from the same commit with the same tools, in any
# folder, at any time, under any umask, it is the same file byte for byte. Its files and archive members are dated by the
# changelog's day (SOURCE_DATE_EPOCH, below), owned by root, with fixed modes, in a fixed
# order (packaging/repack_deb.cmake); the compressed documents carry no time stamp; the
# release build keeps no build path in the binary (see CMakeLists.txt). .ci/reproducible
# builds it twice to show it.
include(GNUInstallDirs)

# The package's maintainer is the copyright's holder (cmake/license.cmake), at the
# project's address.
set(BLOCKREMAP_MAINTAINER "${BLOCKREMAP_HOLDER} <blockremap@users.noreply.github.com>")
# The Debian revision of the package: 1 for the first package of each version.
set(BLOCKREMAP_PACKAGE_RELEASE 1)
set(BLOCKREMAP_PACKAGE_VERSION ${PROJECT_VERSION}-${BLOCKREMAP_PACKAGE_RELEASE})

set(docs_dir ${PROJECT_BINARY_DIR}/docs)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/readme_section.cmake)

# The man page, with the version and the date filled in.
configure_file(docs/blockremap.1.in ${docs_dir}/blockremap.1 @ONLY)

# The changelog entry is dated in the form Debian's changelogs use.
execute_process(COMMAND date -u -R -d ${BLOCKREMAP_DATE}
                OUTPUT_VARIABLE BLOCKREMAP_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE date_result)
if(NOT date_result EQUAL 0)
  message(FATAL_ERROR "BLOCKREMAP_DATE ${BLOCKREMAP_DATE} is not a date `date -d` reads")
endif()
configure_file(packaging/changelog.Debian.in ${docs_dir}/changelog.Debian @ONLY)

# The same day as seconds since 1970, for SOURCE_DATE_EPOCH: CPack dates every file of the
# package and every member of the .deb by it instead of the time of the build.
execute_process(COMMAND date -u -d ${BLOCKREMAP_DATE} +%s
                OUTPUT_VARIABLE BLOCKREMAP_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

# The machine-readable copyright file, from LICENSE (cmake/license.cmake): its holder
# line and its permission text, indented, with "." for an empty line.
string(STRIP "${BLOCKREMAP_LICENSE_BODY}" license_text)
string(REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " license_text "${license_text}")
set(BLOCKREMAP_LICENSE_TEXT " ${license_text}")
configure_file(packaging/copyright.in ${docs_dir}/copyright @ONLY)

# The users' README: the sections of the README on using the tool, without what is there
# for developers (building, testing, CI).
file(READ README.md readme)
set(BLOCKREMAP_USER_SECTIONS "")
include(${CMAKE_CURRENT_LIST_DIR}/readme_section.cmake)
foreach(section "Usage" "The round trip" "Messages" "What a job costs")
  readme_section("${readme}" "${section}" text)
  string(APPEND BLOCKREMAP_USER_SECTIONS "${text}")
endforeach()
string(STRIP "${BLOCKREMAP_USER_SECTIONS}" BLOCKREMAP_USER_SECTIONS)
configure_file(packaging/README.md.in ${docs_dir}/README.md @ONLY)

# Debian keeps man pages and changelogs gzipped, without a name or time stamp inside.
foreach(file blockremap.1 changelog.Debian)
  add_custom_command(OUTPUT ${docs_dir}/${file}.gz
                     COMMAND gzip -9 -n -k -f ${docs_dir}/${file}
                     DEPENDS ${docs_dir}/${file}
                     COMMENT "Compressing ${file}"
                     VERBATIM)
endforeach()
add_custom_target(docs ALL DEPENDS ${docs_dir}/blockremap.1.gz ${docs_dir}/changelog.Debian.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS blockremap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The compiler's version note (the .comment section) tells a user nothing and differs with
# the compiler's Debian revision; strip, which the package's CPACK_STRIP_FILES runs just
# before this, leaves it in.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/blockremap\"
                              COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${docs_dir}/blockremap.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs_dir}/README.md ${docs_dir}/copyright ${docs_dir}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME blockremap)

set(CPACK_PACKAGE_NAME blockremap)
set(CPACK_PACKAGE_VENDOR "${BLOCKREMAP_HOLDER}")
set(CPACK_PACKAGE_CONTACT "${BLOCKREMAP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "rearrange the 32-byte blocks of a binary file by a map script")
# Debian shows the long description as it stands, so its lines are kept short.
set(CPACK_PACKAGE_DESCRIPTION
    "blockremap builds a new binary file out of the 32-byte blocks of an existing
one. A small text file, the map script, names the source file, the destination
file and which block goes where; every byte that no mapping writes is a zero
byte.

It is meant for rearranging fixed-size blocks of binary images: graphics tiles
(an 8x8 tile at 4 bits a pixel is one block), firmware and ROM images, record
files.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${BLOCKREMAP_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ run-time libraries) are read off the executable
# by dpkg-shlibdeps; the architecture comes from dpkg.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The project has no web page, so the control file has no Homepage field: CPack would take
# one from project(HOMEPAGE_URL), which stays unset. .ci/package checks that none is there.
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")

# Read by cpack as it runs: the package's dates are the changelog's, whatever the clock says;
# then the .deb is packed again by dpkg-deb, whose members do not depend on the umask.
configure_file(packaging/cpack_options.cmake.in ${PROJECT_BINARY_DIR}/cpack_options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_options.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/repack_deb.cmake)

include(CPack)
