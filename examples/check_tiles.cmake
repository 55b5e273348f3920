# Runs the tile example in a fresh folder: packs tiles.txt, checks that showing the
# tiles gives the picture back and that the shipped tiles.bin is the same, runs the
# tool on mirror.map and compares the picture of the result with tiles-mirrored.txt.
# Takes TOOL, TILE_SHEET, EXAMPLES and WORK, and EMULATOR, which runs the programs of a
# cross build (Wine for the Windows build), if any.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(COPY ${EXAMPLES}/mirror.map DESTINATION ${WORK})

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE code
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${code}): ${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_same_picture picture expected_file)
  file(READ ${expected_file} expected)
  if(NOT picture STREQUAL expected)
    message(FATAL_ERROR "picture differs from ${expected_file}:\n${picture}")
  endif()
endfunction()

run(${EMULATOR} ${TILE_SHEET} pack ${EXAMPLES}/tiles.txt tiles.bin)
run(${EMULATOR} ${TILE_SHEET} show tiles.bin 4)
expect_same_picture("${out}" ${EXAMPLES}/tiles.txt)
# The shipped tiles.bin, which the README's example runs on, is the packed picture.
file(SHA256 ${WORK}/tiles.bin packed)
file(SHA256 ${EXAMPLES}/tiles.bin shipped)
if(NOT packed STREQUAL shipped)
  message(FATAL_ERROR "examples/tiles.bin is not what tile_sheet packs from tiles.txt")
endif()

run(${EMULATOR} ${TOOL} mirror.map)
if(NOT out STREQUAL "Creating mirrored.bin from tiles.bin\n")
  message(FATAL_ERROR "unexpected output: ${out}")
endif()
run(${EMULATOR} ${TILE_SHEET} show mirrored.bin 4)
expect_same_picture("${out}" ${EXAMPLES}/tiles-mirrored.txt)
