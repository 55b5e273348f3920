# Install rules and the Debian package. `cmake --install` into a prefix gives
# bin/blockremap, share/man/man1/blockremap.1 and the README and licence in
# share/doc/blockremap; `cpack -G DEB` from the release build packs the same tree
# under /usr.
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS blockremap RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES docs/blockremap.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME blockremap)
set(CPACK_PACKAGE_VENDOR "The blockremap developers")
set(CPACK_PACKAGE_CONTACT "The blockremap developers <blockremap@localhost>")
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
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies (the C and C++ run-time libraries) are read off the executable
# by dpkg-shlibdeps; the architecture comes from dpkg.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
