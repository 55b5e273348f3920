// The block copy: one 32-byte block from the source to the destination, byte by byte.

#include "remap/remap.h"

void put_byte_at(unsigned char byte, int64_t offset, Stream *stream) {
  stream_seek(stream, offset);
  stream_putc(byte, stream);
}

namespace {

// A byte at or past the source's end reads as 0xFF.
unsigned char read_source_byte() {
  int c = stream_getc(run_state.source);
  return c == STREAM_EOF ? 0xFF : static_cast<unsigned char>(c);
}

}  // namespace

void copy_block(int32_t source_index, int32_t destination_index) {
  run_state.source_offset = int64_t{source_index} * BLOCK_SIZE;
  run_state.destination_offset = int64_t{destination_index} * BLOCK_SIZE;
  for (run_state.byte_counter = 1; run_state.byte_counter <= BLOCK_SIZE; run_state.byte_counter++) {
    stream_seek(run_state.source, run_state.source_offset);
    run_state.current_byte = read_source_byte();
    put_byte_at(run_state.current_byte, run_state.destination_offset, run_state.destination);
    run_state.source_offset++;
    run_state.destination_offset++;
  }
}
