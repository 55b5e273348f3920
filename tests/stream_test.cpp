// File streams: text reading of the map script, binary reading of the source, and
// positioned, buffered writing of the destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "tests/needs.h"

namespace {

using namespace std::string_literals;

// Each test works in a fresh folder of its own under /tmp, removed afterwards.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the name must sit in a writable array; a pointer to a
    // string literal would not do.
    char folder[] = "/tmp/stream_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }

  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Only joins the names and creates nothing, so tests also use it for files that must not exist
  // yet or at all.
  std::string path(const std::string &name) const { return folder_ + "/" + name; }

  // An existing file of the same name is overwritten, which lets loops reuse one name. The
  // ofstream closes on return, so the bytes are in the file before the caller opens it.
  std::string write_file(const std::string &name, const std::string &bytes) const {
    std::string file = path(name);
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    return file;
  }

  // Reads through a handle of its own, so it sees what has reached the file and not what a Stream
  // still holds back. A file that cannot be opened gives an empty string, like an empty file.
  static std::string read_file(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::string folder_;
};

// The lines stream_read_line yields with the given buffer size, up to the end of input.
std::vector<std::string> read_lines(Stream *stream, int32_t size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(static_cast<size_t>(size));
  for (;;) {
    // The size must be at least 2: with 1 the call stores just the terminator and returns 0, which
    // this loop takes for the end of input.
    int32_t n = stream_read_line(buffer.data(), size, stream);
    EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    if (n == 0) break;
    // The length comes from the returned count, since a line may hold zero bytes and a C string
    // would stop at the first.
    lines.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return lines;
}

std::string join(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &line : lines) all += line;
  return all;
}

std::string read_by_getc(Stream *stream) {
  std::string all;
  // The result stays an int until it has been compared with STREAM_EOF; narrowed to char first, a
  // data byte could no longer be told from the end mark.
  for (int c = stream_getc(stream); c != STREAM_EOF; c = stream_getc(stream)) {
    all += static_cast<char>(c);
  }
  return all;
}

// ---- Text reading ----

struct LineCase {
  const char *name;
  std::string bytes;
  // Buffer size with the terminator included, so a piece holds at most size - 1 characters: with
  // 4, "abcdefg\n" comes as "abc", "def", "g\n".
  int32_t size;
  // Joined together, these are also what stream_getc must yield, where the buffer size plays no
  // part.
  std::vector<std::string> lines;
};

// Some literals are split after \x1A because a hex escape runs on through any hex digits that
// follow, and a, b, c and d are such digits. The s suffix keeps the zero bytes, at which a plain
// literal converted to std::string would end.
const LineCase kLineCases[] = {
    {"LF line ends", "ab\ncd\n", 64, {"ab\n", "cd\n"}},
    {"CR LF reads as LF", "ab\r\ncd\r\n", 64, {"ab\n", "cd\n"}},
    {"empty lines", "\n\r\n\n", 64, {"\n", "\n", "\n"}},
    {"lone CR is a character", "a\rb\n", 64, {"a\rb\n"}},
    {"CR CR LF keeps the first CR", "a\r\r\n", 64, {"a\r\n"}},
    {"LF CR is not a pair", "a\n\rb\n", 64, {"a\n", "\rb\n"}},
    {"CR as the last byte", "ab\n\r", 64, {"ab\n", "\r"}},
    {"CR before 0x1A", "ab\r\x1A\n", 64, {"ab\r"}},
    {"0x1A mid-line ends the input",
     "ab\x1A"
     "cd\nef\n",
     64,
     {"ab"}},
    {"0x1A at a line start",
     "ab\n\x1A"
     "cd\n",
     64,
     {"ab\n"}},
    {"0x1A after CR LF", "ab\r\n\x1A\r\n", 64, {"ab\n"}},
    {"0x1A as the first byte",
     "\x1A"
     "ab\n",
     64,
     {}},
    {"zero byte inside a line", "a\0b\n\0\n"s, 64, {"a\0b\n"s, "\0\n"s}},
    {"no final LF", "ab\ncd", 64, {"ab\n", "cd"}},
    {"empty file", "", 64, {}},
    {"line longer than the buffer comes in pieces",
     "abcdefg\nhi\n",
     4,
     {"abc", "def", "g\n", "hi\n"}},
    {"CR LF right after a full piece", "abc\r\nd", 4, {"abc", "\n", "d"}},
    {"CR LF filling a piece", "ab\r\ncd", 4, {"ab\n", "cd"}},
    {"buffer of two takes one character a time", "a\r\nb", 2, {"a", "\n", "b"}},
};

TEST_F(StreamTest, ReadLineTranslatesTextBytes) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.name);
    Stream *stream = stream_open(write_file("script.txt", c.bytes).c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_lines(stream, c.size), c.lines);
    // The end is lasting: even where bytes follow the 0x1A, a further read must not get to them.
    EXPECT_EQ(stream_getc(stream), STREAM_EOF);
    EXPECT_FALSE(stream_error(stream));
    EXPECT_EQ(stream_close(stream), 0);
  }
}

// Runs the same table one character at a time, so the two ways of reading cannot drift apart in
// how they treat CR, LF and 0x1A.
TEST_F(StreamTest, GetcTranslatesLikeReadLine) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.name);
    Stream *stream = stream_open(write_file("script.txt", c.bytes).c_str(), "r");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(read_by_getc(stream), join(c.lines));
    EXPECT_EQ(stream_close(stream), 0);
  }
}

TEST_F(StreamTest, ReadLineWithSizeOneStoresOnlyTheTerminator) {
  Stream *stream = stream_open(write_file("script.txt", "ab\n").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  // Filled with a non-zero character, so that the check below proves the terminator was really
  // stored.
  char buffer[1] = {'x'};
  // A result of 0 usually means the end of input; here it means there was no room. The next
  // stream_getc shows that no character was used up.
  EXPECT_EQ(stream_read_line(buffer, 1, stream), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(stream_getc(stream), 'a');
  stream_close(stream);
}

// The internal chunk size is not visible here, so the CR is put at every likely boundary.
TEST_F(StreamTest, CrAtAChunkBoundaryIsTranslatedByWhatFollows) {
  struct Follower {
    const char *name;
    std::string after_cr;
    // What must come out in place of the CR and everything after it. Before LF the CR vanishes;
    // before 0x1A or at the end of the file it stays.
    std::string expected_tail;
  };
  const Follower followers[] = {
      {"LF", "\nz\n", "\nz\n"},
      {"0x1A", "\x1Az\n", "\r"},
      {"other byte", "xz\n", "\rxz\n"},
      {"end of file", "", "\r"},
  };
  // Tries the powers of two from 4096 to 262144. With boundary 4096 and shift 0 the head is 4095
  // bytes, so the CR is the last byte of the first 4096 and its follower starts the next block.
  // With shift -1 both fall just inside the block.
  for (int64_t boundary = 4096; boundary <= 262144; boundary *= 2) {
    for (int64_t shift = -1; shift <= 0; ++shift) {
      for (const Follower &f : followers) {
        SCOPED_TRACE("CR at " + std::to_string(boundary + shift - 1) + " then " + f.name);
        std::string head(static_cast<size_t>(boundary + shift - 1), 'a');
        std::string file = write_file("script.txt", head + "\r" + f.after_cr);
        std::string expected = head + f.expected_tail;

        Stream *stream = stream_open(file.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        // The buffer is larger than the longest head, so the long line comes in one piece and a
        // full buffer never parts the CR from its follower.
        EXPECT_EQ(join(read_lines(stream, 1 << 20)), expected);
        stream_close(stream);

        // Opened anew because the first pass has used up the input and a text stream cannot be
        // moved back.
        stream = stream_open(file.c_str(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(read_by_getc(stream), expected);
        stream_close(stream);
      }
    }
  }
}

// What a text stream must yield, taken byte by byte from the translation rules.
std::string translate_text(const std::string &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && bytes[i] != '\x1A'; ++i) {
    // A CR is dropped only when the very next byte is LF. In "a\r\r\n" the first CR is followed by
    // another CR and stays, the second is dropped, giving "a\r\n". A CR before 0x1A or at the end
    // of the bytes stays too.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

// Lines of every length mixed with CRs and zero bytes, read with several buffer sizes,
// so that line ends, pieces and chunk refills meet in every combination.
TEST_F(StreamTest, MixedInputReadsAsTheRulesSay) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 random(12345);
  // CR and LF appear twice among the eight entries, so each makes up about a quarter of the input
  // and pairs, doubled CRs and empty lines are frequent.
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\r', '\n', 'c'};
  std::string bytes(300000, 'a');
  for (char &b : bytes) b = alphabet[random() % sizeof alphabet];
  bytes +=
      "\x1A"
      "after the end\n";
  std::string file = write_file("script.txt", bytes);
  std::string expected = translate_text(bytes);

  for (int32_t size : {2, 3, 5, 64, 2048, 100000}) {
    SCOPED_TRACE("buffer size " + std::to_string(size));
    Stream *stream = stream_open(file.c_str(), "r");
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> lines = read_lines(stream, size);
    EXPECT_EQ(join(lines), expected);
    // The last piece is left out, as the end of the input may cut it short without an LF. Calling
    // back() is valid because read_lines never keeps an empty piece.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      bool ends_line = lines[i].back() == '\n';
      bool full_piece = lines[i].size() == static_cast<size_t>(size - 1);
      ASSERT_TRUE(ends_line || full_piece) << "piece " << i;
      // An LF may stand only at the end of a piece. If the piece ends with one, the first LF found
      // must be that one; otherwise the search must find none.
      size_t first_lf = ends_line ? lines[i].size() - 1 : std::string::npos;
      ASSERT_EQ(lines[i].find('\n'), first_lf) << "piece " << i;
    }
    stream_close(stream);
  }
}

TEST_F(StreamTest, UngetcPushesBackOneCharacter) {
  Stream *stream = stream_open(write_file("script.txt", "ab\r\ncd\n").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream_getc(stream), 'a');
  EXPECT_EQ(stream_ungetc('a', stream), 'a');
  // The refused character must leave the first one in place, which the next stream_getc confirms
  // by giving 'a' and not 'z'.
  EXPECT_EQ(stream_ungetc('z', stream), STREAM_EOF);  // only one is kept
  EXPECT_EQ(stream_getc(stream), 'a');
  EXPECT_EQ(stream_getc(stream), 'b');
  EXPECT_EQ(stream_getc(stream), '\n');

  // A pushed-back LF is a line of its own; another character starts the next line.
  EXPECT_EQ(stream_ungetc('\n', stream), '\n');
  char line[16];
  EXPECT_EQ(stream_read_line(line, sizeof line, stream), 1);
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(stream_ungetc('Q', stream), 'Q');
  // The pushed-back 'Q' counts towards the line: 'Q', 'c', 'd' and the LF make 4, with the CR LF
  // pair already read before.
  EXPECT_EQ(stream_read_line(line, sizeof line, stream), 4);
  EXPECT_STREQ(line, "Qcd\n");

  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  // Pushing back the end mark is refused and stores nothing, so the stream still reads as ended.
  EXPECT_EQ(stream_ungetc(STREAM_EOF, stream), STREAM_EOF);
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  EXPECT_EQ(stream_ungetc('x', stream), 'x');  // also after the end
  EXPECT_EQ(stream_getc(stream), 'x');
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  EXPECT_EQ(stream_close(stream), 0);
}

TEST_F(StreamTest, TextStreamCannotBePositioned) {
  Stream *stream = stream_open(write_file("script.txt", "abc").c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream_getc(stream), 'a');
  // The refused seek must not move the stream: the next character is 'b', where a seek that took
  // effect would give 'a' again.
  EXPECT_EQ(stream_seek(stream, 0), -1);
  EXPECT_EQ(stream_getc(stream), 'b');
  stream_close(stream);
}

// ---- Binary reading ----

std::string pattern(size_t length) {
  std::string bytes(length, '\0');
  // The term i * 7 alone repeats every 256 bytes; adding i / 256 shifts each such block by one, so
  // byte 0 is 0, byte 256 is 1 and byte 4096 is 16. Bytes fetched from a wrong nearby block
  // therefore do not match. The whole pattern repeats after 65536 bytes.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

int byte_at(const std::string &bytes, int64_t offset) {
  // Goes through unsigned char because stream_getc gives values from 0 to 255, while a plain char
  // may be negative. The offset must lie inside bytes.
  return static_cast<unsigned char>(bytes[static_cast<size_t>(offset)]);
}

TEST_F(StreamTest, BinaryReadAtChosenOffsets) {
  const std::string bytes = pattern(40000);
  Stream *stream = stream_open(write_file("source.bin", bytes).c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Takes both sides of multiples of 4096 and 16384, then jumps backwards, so that an earlier
  // place is read again after a later one.
  for (int64_t offset : {0, 1, 4095, 4096, 16383, 16384, 32768, 39999, 5, 20000, 0}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(stream_seek(stream, offset), 0);
    EXPECT_EQ(stream_getc(stream), byte_at(bytes, offset));
  }
  EXPECT_FALSE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), 0);
}

TEST_F(StreamTest, BinaryReadIsNotTranslated) {
  Stream *stream = stream_open(write_file("source.bin", "a\r\n\x1A\0b"s).c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_by_getc(stream), "a\r\n\x1A\0b"s);
  stream_close(stream);
}

TEST_F(StreamTest, BinaryReadMovesPastEachByte) {
  const std::string bytes = pattern(20000);
  Stream *stream = stream_open(write_file("source.bin", bytes).c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Starts 14 bytes before 16384 and reads 30 bytes with no further seek, so the position has to
  // carry itself across that offset.
  ASSERT_EQ(stream_seek(stream, 16370), 0);
  for (int64_t offset = 16370; offset < 16400; ++offset) {
    ASSERT_EQ(stream_getc(stream), byte_at(bytes, offset)) << offset;
  }
  stream_close(stream);
}

TEST_F(StreamTest, BinaryReadPastTheEndIsEofWithoutError) {
  const std::string bytes = pattern(100);
  Stream *stream = stream_open(write_file("source.bin", bytes).c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Offset 100 is the first one past the last byte. INT64_MAX leaves no room to add even one to
  // the position, so code that computes an end from it must not overflow.
  for (int64_t offset : {int64_t{100}, int64_t{101}, int64_t{16384}, int64_t{1} << 40, INT64_MAX}) {
    SCOPED_TRACE(offset);
    ASSERT_EQ(stream_seek(stream, offset), 0);
    EXPECT_EQ(stream_getc(stream), STREAM_EOF);
    EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  }
  EXPECT_FALSE(stream_error(stream));
  // Having met the end must not stick in a binary stream: after a seek back to the last byte it
  // reads again.
  ASSERT_EQ(stream_seek(stream, 99), 0);
  EXPECT_EQ(stream_getc(stream), byte_at(bytes, 99));
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  EXPECT_EQ(stream_close(stream), 0);
}

TEST_F(StreamTest, NegativeSeekLeavesThePosition) {
  const std::string bytes = pattern(300);
  Stream *stream = stream_open(write_file("source.bin", bytes).c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(stream_seek(stream, 200), 0);
  // A negative offset is refused without marking the stream as failed, and reading goes on from
  // 200.
  EXPECT_EQ(stream_seek(stream, -1), -1);
  EXPECT_EQ(stream_seek(stream, INT64_MIN), -1);
  EXPECT_EQ(stream_getc(stream), byte_at(bytes, 200));
  EXPECT_EQ(stream_getc(stream), byte_at(bytes, 201));
  EXPECT_FALSE(stream_error(stream));
  stream_close(stream);
}

TEST_F(StreamTest, ShrunkSourceReadsAsEnded) {
  const std::string bytes = pattern(100000);
  std::string file = write_file("source.bin", bytes);
  Stream *stream = stream_open(file.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  // Reading before the file is cut means the stream has already been in use at the old length.
  // Offset 50000 was inside the 100000 bytes then and is past the end afterwards.
  EXPECT_EQ(stream_getc(stream), byte_at(bytes, 0));
  ASSERT_EQ(truncate(file.c_str(), 10), 0);
  ASSERT_EQ(stream_seek(stream, 50000), 0);
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  EXPECT_FALSE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), 0);
}

TEST_F(StreamTest, ReadFailureSetsTheErrorFlag) {
  // The process's own memory reads as a file; its first page is never mapped, so reading
  // it fails with EIO.
  Stream *stream = stream_open("/proc/self/mem", "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  // stream_getc returns STREAM_EOF for a failure as well as for the end, so this flag is what
  // tells the two apart.
  EXPECT_TRUE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), -1);
}

TEST_F(StreamTest, BinaryModesRefuseAFifoWithoutWaiting) {
  // Nobody holds the FIFO's other end: an open that waited for it would never return.
  std::string fifo = path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(stream_open(fifo.c_str(), "rb"), nullptr);
  EXPECT_EQ(stream_open(fifo.c_str(), "wb+"), nullptr);
}

// ---- Binary writing ----

TEST_F(StreamTest, WriteModeTruncatesAnExistingFile) {
  std::string file = write_file("destination.bin", "old contents");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  // The mode also allows reading, and finding the end at once shows that the old contents went at
  // opening, not at closing.
  EXPECT_EQ(stream_getc(stream), STREAM_EOF);
  EXPECT_EQ(stream_close(stream), 0);
  EXPECT_EQ(read_file(file), "");
}

TEST_F(StreamTest, WritesLandAtTheirOffsets) {
  struct Write {
    int64_t offset;
    std::string bytes;
  };
  struct WriteCase {
    const char *name;
    std::vector<Write> writes;
  };
  // Longer than 65536 bytes, so that the later write of "RSTU" at 65534 covers bytes on both sides
  // of that offset.
  const std::string long_run = pattern(70000);
  const WriteCase cases[] = {
      {"in order", {{0, "abc"}, {3, "def"}}},
      {"out of order", {{10, "abc"}, {0, "xy"}, {5, "Q"}}},
      {"overlapping", {{0, "aaaaaaaa"}, {2, "bb"}, {1, "c"}, {7, "dd"}}},
      {"back and forth between runs", {{100, "x"}, {0, "a"}, {100, "y"}, {1, "b"}}},
      {"ending before an earlier write", {{20, "zz"}, {0, "abcdef"}}},
      {"longer than one buffered run", {{0, long_run}, {65534, "RSTU"}, {69999, "E"}}},
      {"bytes of every value", {{0, "\0\xFF\x1A\r\n"s}}},
  };
  for (const WriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    std::string file = path("destination.bin");
    // The same file serves all the cases; opening it with "wb+" clears what the case before left.
    Stream *stream = stream_open(file.c_str(), "wb+");
    ASSERT_NE(stream, nullptr);
    for (const Write &w : c.writes) {
      ASSERT_EQ(stream_seek(stream, w.offset), 0);
      for (char b : w.bytes) {
        // Converted by way of unsigned char, since stream_putc returns the byte as a non-negative
        // value and '\xFF' as a plain char may be -1.
        int byte = static_cast<unsigned char>(b);
        ASSERT_EQ(stream_putc(byte, stream), byte);
      }
      size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
      // The model only ever grows, with zeros in any gap: "zz" at 20 makes it 22 long, and
      // "abcdef" at 0 then leaves that length alone.
      if (expected.size() < end) expected.resize(end, '\0');
      // Replaces as many bytes as it puts in, so nothing shifts. The overlapping case goes from
      // "aaaaaaaa" to "aabbaaaa", "acbbaaaa" and at last "acbbaaadd".
      expected.replace(static_cast<size_t>(w.offset), w.bytes.size(), w.bytes);
    }
    EXPECT_EQ(stream_close(stream), 0);
    EXPECT_EQ(read_file(file), expected);
  }
}

TEST_F(StreamTest, FlushWritesPendingBytesOut) {
  std::string file = path("destination.bin");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  stream_putc('a', stream);
  stream_putc('b', stream);
  EXPECT_EQ(stream_flush(stream), 0);
  // Read while the stream is still open, so the bytes must have come from the flush and not from
  // closing.
  EXPECT_EQ(read_file(file), "ab");
  EXPECT_EQ(stream_close(stream), 0);
}

TEST_F(StreamTest, GapReadsAsZeros) {
  std::string file = path("destination.bin");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  // The far byte is written first, so the later one at offset 3 lands inside a file that is
  // already longer, and must not shorten it.
  ASSERT_EQ(stream_seek(stream, 100000), 0);
  stream_putc('b', stream);
  ASSERT_EQ(stream_seek(stream, 3), 0);
  stream_putc('a', stream);
  EXPECT_EQ(stream_close(stream), 0);
  std::string expected(100001, '\0');
  expected[3] = 'a';
  expected[100000] = 'b';
  EXPECT_EQ(read_file(file), expected);
}

TEST_F(StreamTest, ReadBackSeesPendingWrites) {
  Stream *stream = stream_open(path("destination.bin").c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  for (char c : std::string("abc")) stream_putc(c, stream);
  ASSERT_EQ(stream_seek(stream, 1), 0);
  EXPECT_EQ(stream_getc(stream), 'b');

  // A window read before a write must not hide it.
  ASSERT_EQ(stream_seek(stream, 1), 0);
  stream_putc('X', stream);
  ASSERT_EQ(stream_seek(stream, 0), 0);
  // The earlier read of 'b' came from the same place, so a stale copy would give "abc" here.
  EXPECT_EQ(read_by_getc(stream), "aXc");

  // Nor may the end of the file seen before the file grew.
  ASSERT_EQ(stream_seek(stream, 6), 0);
  stream_putc('Z', stream);
  ASSERT_EQ(stream_seek(stream, 2), 0);
  // 'Z' at 6 lies past the old length of 3, so offsets 3 to 5 are a gap of three zeros between 'c'
  // and 'Z'.
  EXPECT_EQ(read_by_getc(stream), "c\0\0\0Z"s);

  // Reading moves the position that the next write uses.
  ASSERT_EQ(stream_seek(stream, 0), 0);
  EXPECT_EQ(stream_getc(stream), 'a');
  // The read took offset 0, so this lands at offset 1 and replaces the 'X'.
  stream_putc('Y', stream);
  ASSERT_EQ(stream_seek(stream, 0), 0);
  EXPECT_EQ(read_by_getc(stream), "aYc\0\0\0Z"s);
  EXPECT_FALSE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), 0);
}

// True when the file system under folder leaves an unwritten stretch as a hole.
bool makes_holes(const std::string &folder) {
  std::string probe = folder + "/hole_probe";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat status;
  // One byte at 16 MiB should take far less than 1 MiB of disk if the stretch before it is a hole.
  // st_blocks counts units of 512 bytes whatever the block size of the file system. Any failing
  // call makes the answer false.
  bool sparse = pwrite(fd, "x", 1, 1 << 24) == 1 && fstat(fd, &status) == 0 &&
                status.st_blocks * 512 < (1 << 20);
  close(fd);
  unlink(probe.c_str());
  return sparse;
}

TEST_F(StreamTest, WriteFarPastTheEndLeavesAHole) {
  NEEDS(makes_holes(folder_), "a file system that keeps holes at " + folder_);
  std::string file = path("destination.bin");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  // Beyond 2147483647, so an offset squeezed into a signed 32-bit number anywhere on the way would
  // end up elsewhere.
  ASSERT_EQ(stream_seek(stream, 3200000000), 0);
  EXPECT_EQ(stream_putc('x', stream), 'x');
  EXPECT_EQ(stream_close(stream), 0);
  struct stat status;
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 3200000001);
  // The file's length says nothing about the space it takes, so the allocated blocks are checked;
  // the bound leaves room for large file system blocks.
  EXPECT_LE(status.st_blocks * 512, 64 * 1024);
}

// /dev/full opens normally but refuses writes as if the disk were full, so the failure appears
// only once the pending byte is really written.
TEST_F(StreamTest, FailedWriteShowsAtFlushAndClose) {
  Stream *stream = stream_open("/dev/full", "wb+");
  NEEDS(stream != nullptr, "/dev/full");
  EXPECT_EQ(stream_putc('a', stream), 'a');
  EXPECT_FALSE(stream_error(stream));
  EXPECT_EQ(stream_flush(stream), -1);
  EXPECT_TRUE(stream_error(stream));
  EXPECT_EQ(stream_putc('b', stream), 'b');  // later bytes are still taken
  EXPECT_EQ(stream_close(stream), -1);
}

TEST_F(StreamTest, CloseReportsAnEarlierFailure) {
  Stream *stream = stream_open("/dev/full", "wb+");
  NEEDS(stream != nullptr, "/dev/full");
  stream_putc('a', stream);
  ASSERT_EQ(stream_flush(stream), -1);
  // A flush reports just its own attempt. The failed bytes are not kept for another try, so this
  // one succeeds while the error flag and the result of closing still remember the failure.
  EXPECT_EQ(stream_flush(stream), 0);  // nothing left to write
  EXPECT_TRUE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), -1);
}

TEST_F(StreamTest, WriteToAReadStreamFails) {
  std::string file = write_file("source.bin", "abc");
  for (const char *mode : {"r", "rb"}) {
    SCOPED_TRACE(mode);
    Stream *stream = stream_open(file.c_str(), mode);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream_putc('x', stream), STREAM_EOF);
    EXPECT_TRUE(stream_error(stream));
    // The refused write counts as an error of the stream, so closing fails although nothing was
    // ever waiting to be written.
    EXPECT_EQ(stream_close(stream), -1);
  }
  EXPECT_EQ(read_file(file), "abc");
}

// ---- Opening and identity ----

TEST_F(StreamTest, OpenFailures) {
  std::string file = write_file("existing.txt", "keep me");
  std::filesystem::create_directory(path("folder"));
  struct OpenCase {
    std::string path;
    const char *mode;
  };
  // The first rows are paths that cannot be opened, among them one that uses a plain file as a
  // folder. The rest name a good file with a mode that is not one of the exact strings accepted,
  // including "w" and "r+", which fopen would take.
  const OpenCase cases[] = {
      {path("missing.txt"), "r"},
      {path("missing.txt"), "rb"},
      {path("folder"), "r"},
      {path("folder"), "rb"},
      {path("folder"), "wb+"},
      {path("folder") + "/", "rb"},
      {path("no_folder/file.txt"), "r"},
      {path("no_folder/file.txt"), "wb+"},
      {path("existing.txt/file.txt"), "wb+"},
      {"", "r"},
      {file, "w"},
      {file, "wb"},
      {file, "r+"},
      {file, "RB"},
      {file, "rb "},
      {file, ""},
      {file, nullptr},
  };
  for (const OpenCase &c : cases) {
    // A null mode is replaced by a text, because joining a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(c.path + " mode " + (c.mode != nullptr ? c.mode : "(none)"));
    Stream *stream = stream_open(c.path.c_str(), c.mode);
    EXPECT_EQ(stream, nullptr);
    stream_close(stream);
  }
  // Modes such as "w" must be refused before the file is touched; otherwise it would have been
  // emptied by now.
  EXPECT_EQ(read_file(file), "keep me");
  EXPECT_FALSE(std::filesystem::exists(path("no_folder")));
  EXPECT_EQ(stream_close(nullptr), 0);
}

TEST_F(StreamTest, IsFileFollowsLinks) {
  std::string file = write_file("source.bin", "same");
  // Same bytes but a separate file, so a comparison by contents instead of identity would be
  // caught.
  std::string twin = write_file("twin.bin", "same");
  ASSERT_EQ(symlink(file.c_str(), path("symbolic").c_str()), 0);
  ASSERT_EQ(link(file.c_str(), path("hard").c_str()), 0);
  ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  Stream *stream = stream_open(file.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream_is_file(stream, file.c_str()));
  EXPECT_TRUE(stream_is_file(stream, path("symbolic").c_str()));
  EXPECT_TRUE(stream_is_file(stream, path("hard").c_str()));
  EXPECT_TRUE(stream_is_file(stream, (folder_ + "/./source.bin").c_str()));
  EXPECT_FALSE(stream_is_file(stream, twin.c_str()));
  EXPECT_FALSE(stream_is_file(stream, path("missing").c_str()));
  EXPECT_FALSE(stream_is_file(stream, path("dangling").c_str()));
  EXPECT_FALSE(stream_is_file(stream, folder_.c_str()));
  stream_close(stream);
}

}  // namespace

// ---- Large and scattered access ----

// Reads far more of a source than is kept in memory, jumping around it, so that pages
// are given up and read again.
TEST_F(StreamTest, ScatteredReadsOfALargeSourceSeeItsBytes) {
  constexpr int64_t SIZE = int64_t{200} << 20;
  constexpr int64_t MARK_EVERY = 4099;  // a prime, so marks fall at every place in a page
  std::string file = path("source.bin");
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file with zeros, so any byte not marked below must read as 0.
  ASSERT_EQ(ftruncate(fd, SIZE), 0);
  auto mark = [](int64_t offset) {
    // Gives 1 to 251 and never 0, so a mark cannot be taken for an unmarked byte: offset 0 gives
    // 1, offset 4099 gives 2. Neighbouring marks differ, which exposes a read from the wrong
    // place.
    return static_cast<unsigned char>(1 + offset / MARK_EVERY % 251);
  };
  std::mt19937_64 random(7);
  std::vector<int64_t> marked;
  for (int i = 0; i < 4000; ++i) {
    int64_t offset = static_cast<int64_t>(random() % (SIZE / MARK_EVERY)) * MARK_EVERY;
    unsigned char byte = mark(offset);
    // The same offset may be drawn twice; that is harmless, as the value depends on the offset
    // alone.
    ASSERT_EQ(pwrite(fd, &byte, 1, offset), 1);
    marked.push_back(offset);
  }
  close(fd);

  Stream *stream = stream_open(file.c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  for (int round = 0; round < 3; ++round) {
    for (int64_t offset = 0; offset < SIZE; offset += 8192) {  // more than is kept
      ASSERT_EQ(stream_seek(stream, offset), 0);
      ASSERT_NE(stream_getc(stream), STREAM_EOF);
    }
    for (int64_t offset : marked) {
      ASSERT_EQ(stream_seek(stream, offset), 0);
      ASSERT_EQ(stream_getc(stream), mark(offset)) << "at " << offset;
      // Marks lie at least 4099 bytes apart, so the byte after one is an unmarked zero.
      ASSERT_EQ(stream_getc(stream), offset + 1 < SIZE ? 0 : STREAM_EOF) << "after " << offset;
    }
    ASSERT_EQ(stream_seek(stream, SIZE - 1), 0);
    EXPECT_EQ(stream_getc(stream), 0);
    EXPECT_EQ(stream_getc(stream), STREAM_EOF);
    // The next round visits the marks in another order, so pages are given up and fetched again in
    // a different sequence.
    std::shuffle(marked.begin(), marked.end(), random);
  }
  EXPECT_FALSE(stream_error(stream));
  EXPECT_EQ(stream_close(stream), 0);
}

// Writes of every shape in random order, with reads in between, against a model of
// the file: later writes win, whatever was written out in between.
TEST_F(StreamTest, RandomWritesAndReadsMatchAModel) {
  constexpr int64_t SPAN = 300000;
  std::string file = path("destination.bin");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  std::mt19937_64 random(11);
  std::string model;
  for (int step = 0; step < 20000; ++step) {
    auto offset = static_cast<int64_t>(random() % SPAN);
    auto length = static_cast<int64_t>(1 + random() % 100);
    ASSERT_EQ(stream_seek(stream, offset), 0);
    // About one step in fifty reads instead of writing, which makes the stream answer from a mix
    // of pending and already written bytes.
    if (random() % 50 == 0) {
      // Below the model's length a gap reads as zero; at or past it the stream must report the
      // end, just as the real file would.
      int expected = offset < static_cast<int64_t>(model.size())
                         ? static_cast<unsigned char>(model[static_cast<size_t>(offset)])
                         : STREAM_EOF;
      ASSERT_EQ(stream_getc(stream), expected) << "step " << step;
      continue;
    }
    // Grown before the bytes go in, because the loop below stores them by index; the new part is
    // zero, like a gap in the file.
    if (model.size() < static_cast<size_t>(offset + length)) {
      model.resize(static_cast<size_t>(offset + length), '\0');
    }
    for (int64_t i = 0; i < length; ++i) {
      auto byte = static_cast<unsigned char>(random());
      ASSERT_EQ(stream_putc(byte, stream), byte);
      model[static_cast<size_t>(offset + i)] = static_cast<char>(byte);
    }
  }
  EXPECT_EQ(stream_close(stream), 0);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of some 300000 bytes.
  EXPECT_TRUE(read_file(file) == model);
}

// More separate runs than are kept pending, so that the writes go out in several
// rounds; a later round overwrites what an earlier one wrote.
TEST_F(StreamTest, WritesBeyondWhatIsKeptPendingAllLand) {
  // 2097152 + 5000, which makes 2102152 one-byte runs.
  constexpr int64_t RUNS = (int64_t{1} << 21) + 5000;
  std::string file = path("destination.bin");
  Stream *stream = stream_open(file.c_str(), "wb+");
  ASSERT_NE(stream, nullptr);
  for (int64_t i = RUNS - 1; i >= 0; --i) {  // backwards: every byte starts a run
    ASSERT_EQ(stream_seek(stream, i), 0);
    stream_putc('a' + static_cast<int>(i % 26), stream);
  }
  // Overwrites every thousandth byte after all the others were put, so the '#' must win whether
  // the older byte is still pending or already in the file.
  for (int64_t i = 0; i < RUNS; i += 1000) {
    ASSERT_EQ(stream_seek(stream, i), 0);
    stream_putc('#', stream);
  }
  EXPECT_EQ(stream_close(stream), 0);
  std::string expected(static_cast<size_t>(RUNS), '\0');
  for (int64_t i = 0; i < RUNS; ++i) {
    // Offset 27 holds 'b', as 27 % 26 is 1; offset 1000 would hold 'm' but must show the later
    // '#'.
    expected[static_cast<size_t>(i)] = i % 1000 == 0 ? '#' : static_cast<char>('a' + i % 26);
  }
  EXPECT_TRUE(read_file(file) == expected);
}
