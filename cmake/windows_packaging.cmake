# The Windows package: `cpack -G ZIP` in the windows build gives
# blockremap-VERSION-win64.zip with blockremap.exe, a short README.txt, MESSAGES.txt (the
# README's list of messages), the licence, and in examples\ the examples that README.txt
# runs. The texts meant for an editor have CR LF line ends, as Windows editors expect; the
# examples' sources stay byte for byte as shipped, since the tool reads them as blocks.
set(windows_docs ${PROJECT_BINARY_DIR}/windows-docs)
configure_file(packaging/windows/README.txt.in ${windows_docs}/README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE ${windows_docs}/LICENSE.txt COPYONLY)
file(READ ${windows_docs}/LICENSE.txt license)
string(REPLACE "\r\n" "\n" license "${license}")
string(REPLACE "\n" "\r\n" license "${license}")
file(WRITE ${windows_docs}/LICENSE.txt "${license}")

# The list of messages, made from the README at every build that follows a change to it.
add_custom_command(OUTPUT ${windows_docs}/MESSAGES.txt
                   COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
                           -DOUTPUT=${windows_docs}/MESSAGES.txt -DVERSION=${PROJECT_VERSION}
                           -P ${PROJECT_SOURCE_DIR}/packaging/windows/messages_text.cmake
                   DEPENDS ${PROJECT_SOURCE_DIR}/README.md
                           ${PROJECT_SOURCE_DIR}/packaging/windows/messages_text.cmake
                           ${PROJECT_SOURCE_DIR}/cmake/readme_section.cmake
                   COMMENT "Making MESSAGES.txt from the README's messages"
                   VERBATIM)
add_custom_target(windows_messages ALL DEPENDS ${windows_docs}/MESSAGES.txt)

# The examples: the map scripts and the pictures of the tile sheets are texts to read and
# edit, so they get CR LF (the tool reads scripts with either line end); letters.txt and
# tiles.bin are the sources the scripts copy blocks of, so they keep every byte: letters.txt
# is four 32-byte blocks of one line each, LF included.
set(windows_examples "")
foreach(text demo.map mirror.map tiles.txt tiles-mirrored.txt)
  configure_file(examples/${text} ${windows_docs}/examples/${text} @ONLY NEWLINE_STYLE CRLF)
  list(APPEND windows_examples ${windows_docs}/examples/${text})
endforeach()
foreach(source letters.txt tiles.bin)
  configure_file(examples/${source} ${windows_docs}/examples/${source} COPYONLY)
  list(APPEND windows_examples ${windows_docs}/examples/${source})
endforeach()

install(TARGETS blockremap RUNTIME DESTINATION .)
install(FILES ${windows_docs}/README.txt ${windows_docs}/MESSAGES.txt ${windows_docs}/LICENSE.txt
        DESTINATION .)
install(FILES ${windows_examples} DESTINATION examples)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME blockremap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME blockremap-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
