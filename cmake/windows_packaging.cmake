# The Windows package: `cpack -G ZIP` in the windows build gives
# blockremap-VERSION-win64.zip with blockremap.exe, the licence and a short README.txt,
# both with CR LF line ends, as Windows editors expect.
set(windows_docs ${PROJECT_BINARY_DIR}/windows-docs)
configure_file(packaging/windows/README.txt.in ${windows_docs}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${windows_docs}/LICENSE.txt COPYONLY)
file(READ ${windows_docs}/LICENSE.txt license)
string(REPLACE "\r\n" "\n" license "${license}")
string(REPLACE "\n" "\r\n" license "${license}")
file(WRITE ${windows_docs}/LICENSE.txt "${license}")

install(TARGETS blockremap RUNTIME DESTINATION .)
install(FILES ${windows_docs}/README.txt ${windows_docs}/LICENSE.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME blockremap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME blockremap-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
