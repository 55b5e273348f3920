# What LICENSE says of who holds the copyright, read once for all who tell it: the
# tool's --version and its tests (remap/, tests/), and the Debian package's copyright
# file, maintainer and vendor (cmake/packaging.cmake).
#
#   BLOCKREMAP_COPYRIGHT_LINE  the licence's line "Copyright (c) YEAR HOLDER"
#   BLOCKREMAP_COPYRIGHT       what follows "Copyright (c) ": YEAR HOLDER
#   BLOCKREMAP_HOLDER          the holder alone, without the year
#   BLOCKREMAP_LICENSE_BODY    the permission text after that line
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
# The line goes into C string literals as it stands, so it may hold no quote or backslash.
if(NOT license MATCHES "\n(Copyright \\(c\\) ([^\n\"\\\\]+))\n\n(.*)$")
  message(FATAL_ERROR "LICENSE has no line `Copyright (c) ...` before its text")
endif()
set(BLOCKREMAP_COPYRIGHT_LINE "${CMAKE_MATCH_1}")
set(BLOCKREMAP_COPYRIGHT "${CMAKE_MATCH_2}")
set(BLOCKREMAP_LICENSE_BODY "${CMAKE_MATCH_3}")
if(NOT BLOCKREMAP_COPYRIGHT MATCHES "^[0-9][0-9, -]* ([^ ].*)$")
  message(FATAL_ERROR "LICENSE's copyright line names no year before its holder")
endif()
set(BLOCKREMAP_HOLDER "${CMAKE_MATCH_1}")
