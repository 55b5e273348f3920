// The map script file: text reading (CR LF, 0x1A, zero bytes, pieces of any size), the
// one character of push-back, the bytes shown in place, and how far it has come.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/script_file.h"
#include "tests/script_position.h"
#include "tests/temp_folder.h"

namespace {

using namespace std::string_literals;

constexpr int64_t CHUNK = int64_t{1} << 20;

using ScriptFileTest = TempFolderTest;

// The lines script_read_line yields with the given buffer size, up to the end of input.
std::vector<std::string> read_lines(ScriptFile *script, int32_t size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(static_cast<size_t>(size));
  for (;;) {
    int32_t n = script_read_line(buffer.data(), size, script);
    EXPECT_EQ(buffer[static_cast<size_t>(n)], '\0');
    if (n == 0) {
      break;
    }
    lines.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
  return lines;
}

std::string join(const std::vector<std::string> &lines) {
  std::string all;
  for (const std::string &line : lines) {
    all += line;
  }
  return all;
}

std::string read_by_getc(ScriptFile *script) {
  std::string all;
  for (int c = script_getc(script); c != SCRIPT_EOF; c = script_getc(script)) {
    all += static_cast<char>(c);
  }
  return all;
}

// ---- Text reading ----

struct LineCase {
  const char *name;
  std::string bytes;
  int32_t size;
  std::vector<std::string> lines;
};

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

TEST_F(ScriptFileTest, ReadLineTranslatesTextBytes) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.name);
    ScriptFile *script = script_open(write_file("script.txt", c.bytes).c_str(), CHUNK);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(read_lines(script, c.size), c.lines);
    EXPECT_EQ(script_getc(script), SCRIPT_EOF);
    EXPECT_FALSE(script_error(script));
    script_close(script);
  }
}

TEST_F(ScriptFileTest, GetcTranslatesLikeReadLine) {
  for (const LineCase &c : kLineCases) {
    SCOPED_TRACE(c.name);
    ScriptFile *script = script_open(write_file("script.txt", c.bytes).c_str(), CHUNK);
    ASSERT_NE(script, nullptr);
    EXPECT_EQ(read_by_getc(script), join(c.lines));
    script_close(script);
  }
}

TEST_F(ScriptFileTest, ReadLineWithSizeOneStoresOnlyTheTerminator) {
  ScriptFile *script = script_open(write_file("script.txt", "ab\n").c_str(), CHUNK);
  ASSERT_NE(script, nullptr);
  char buffer[1] = {'x'};
  EXPECT_EQ(script_read_line(buffer, 1, script), 0);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(script_getc(script), 'a');
  script_close(script);
}

// A CR just before and at the end of a piece read: what follows it in the next piece
// decides what it is.
TEST_F(ScriptFileTest, CrAtAChunkBoundaryIsTranslatedByWhatFollows) {
  struct Follower {
    const char *name;
    std::string after_cr;
    std::string expected_tail;
  };
  const Follower followers[] = {
      {"LF", "\nz\n", "\nz\n"},
      {"0x1A", "\x1Az\n", "\r"},
      {"other byte", "xz\n", "\rxz\n"},
      {"end of file", "", "\r"},
  };
  for (int64_t chunk : {int64_t{4096}, int64_t{16384}}) {
    int64_t boundary = chunk;
    for (int64_t shift = -1; shift <= 0; ++shift) {
      for (const Follower &f : followers) {
        SCOPED_TRACE("CR at " + std::to_string(boundary + shift - 1) + " then " + f.name);
        std::string head(static_cast<size_t>(boundary + shift - 1), 'a');
        std::string file = write_file("script.txt", head + "\r" + f.after_cr);
        std::string expected = head + f.expected_tail;

        ScriptFile *script = script_open(file.c_str(), chunk);
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(join(read_lines(script, 1 << 20)), expected);
        script_close(script);

        script = script_open(file.c_str(), chunk);
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(read_by_getc(script), expected);
        script_close(script);
      }
    }
  }
}

// What a text stream must yield, taken byte by byte from the translation rules.
std::string translate_text(const std::string &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && bytes[i] != '\x1A'; ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      continue;
    }
    text += bytes[i];
  }
  return text;
}

// Lines of every length mixed with CRs and zero bytes, read with several buffer sizes,
// so that line ends, pieces and chunk refills meet in every combination.
TEST_F(ScriptFileTest, MixedInputReadsAsTheRulesSay) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0', '\r', '\n', 'c'};
  std::string bytes(300000, 'a');
  for (char &b : bytes) {
    b = alphabet[random() % sizeof alphabet];
  }
  bytes +=
      "\x1A"
      "after the end\n";
  std::string file = write_file("script.txt", bytes);
  std::string expected = translate_text(bytes);

  for (int64_t chunk : {int64_t{4096}, CHUNK}) {
    for (int32_t size : {2, 3, 5, 64, 2048, 100000}) {
      SCOPED_TRACE("buffer size " + std::to_string(size) + ", pieces of " + std::to_string(chunk));
      ScriptFile *script = script_open(file.c_str(), chunk);
      ASSERT_NE(script, nullptr);
      std::vector<std::string> lines = read_lines(script, size);
      EXPECT_EQ(join(lines), expected);
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        bool ends_line = lines[i].back() == '\n';
        bool full_piece = lines[i].size() == static_cast<size_t>(size - 1);
        ASSERT_TRUE(ends_line || full_piece) << "piece " << i;
        size_t first_lf = ends_line ? lines[i].size() - 1 : std::string::npos;
        ASSERT_EQ(lines[i].find('\n'), first_lf) << "piece " << i;
      }
      script_close(script);
    }
  }
}

TEST_F(ScriptFileTest, UngetcPushesBackOneCharacter) {
  ScriptFile *script = script_open(write_file("script.txt", "ab\r\ncd\n").c_str(), CHUNK);
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(script_getc(script), 'a');
  EXPECT_EQ(script_ungetc('a', script), 'a');
  EXPECT_EQ(script_ungetc('z', script), SCRIPT_EOF);  // only one is kept
  EXPECT_EQ(script_getc(script), 'a');
  EXPECT_EQ(script_getc(script), 'b');
  EXPECT_EQ(script_getc(script), '\n');

  // A pushed-back LF is a line of its own; another character starts the next line.
  EXPECT_EQ(script_ungetc('\n', script), '\n');
  char line[16];
  EXPECT_EQ(script_read_line(line, sizeof line, script), 1);
  EXPECT_STREQ(line, "\n");
  EXPECT_EQ(script_ungetc('Q', script), 'Q');
  EXPECT_EQ(script_read_line(line, sizeof line, script), 4);
  EXPECT_STREQ(line, "Qcd\n");

  EXPECT_EQ(script_getc(script), SCRIPT_EOF);
  EXPECT_EQ(script_ungetc(SCRIPT_EOF, script), SCRIPT_EOF);
  EXPECT_EQ(script_getc(script), SCRIPT_EOF);
  EXPECT_EQ(script_ungetc('x', script), 'x');  // also after the end
  EXPECT_EQ(script_getc(script), 'x');
  EXPECT_EQ(script_getc(script), SCRIPT_EOF);
  script_close(script);
}

// ---- Bytes in place ----

// What the reader of plain lines sees: the bytes as they are in the file, untranslated,
// never across a pushed-back character, none after the end.
TEST_F(ScriptFileTest, BufferedBytesAreTheFileUntranslated) {
  ScriptFile *script = script_open(write_file("script.txt",
                                              "a\r\nbc\x1A"
                                              "d"s)
                                       .c_str(),
                                   4096);
  ASSERT_NE(script, nullptr);
  const char *bytes = nullptr;
  ASSERT_EQ(script_buffered(script, &bytes), 7);  // the bytes read, 0x1A or not
  EXPECT_EQ(std::string(bytes, 7),
            "a\r\nbc\x1A"
            "d"s);
  script_take(script, 3);
  // The character just read, pushed back, is the buffer's again; another one waits
  // before the buffer and hides it.
  EXPECT_EQ(script_getc(script), 'b');
  EXPECT_EQ(script_ungetc('b', script), 'b');
  ASSERT_EQ(script_buffered(script, &bytes), 4);
  EXPECT_EQ(std::string(bytes, 4),
            "bc\x1A"
            "d"s);
  EXPECT_EQ(script_getc(script), 'b');
  EXPECT_EQ(script_ungetc('Q', script), 'Q');
  EXPECT_EQ(script_buffered(script, &bytes), 0);
  EXPECT_EQ(script_getc(script), 'Q');
  ASSERT_EQ(script_buffered(script, &bytes), 3);
  EXPECT_EQ(std::string(bytes, 3),
            "c\x1A"
            "d"s);
  EXPECT_EQ(script_getc(script), 'c');
  EXPECT_EQ(script_getc(script), SCRIPT_EOF);  // 0x1A ends the input for good
  EXPECT_EQ(script_buffered(script, &bytes), 0);
  script_close(script);
}

// When the bytes shown are used up, the next piece is read; a small piece size shows it.
TEST_F(ScriptFileTest, BufferedBytesComeInPieces) {
  std::string text(10000, 'x');
  ScriptFile *script = script_open(write_file("script.txt", text).c_str(), 4096);
  ASSERT_NE(script, nullptr);
  const char *bytes = nullptr;
  int64_t seen = 0;
  for (int32_t n = script_buffered(script, &bytes); n > 0; n = script_buffered(script, &bytes)) {
    EXPECT_LE(n, 4096);
    seen += n;
    script_take(script, n);
  }
  EXPECT_EQ(seen, 10000);
  EXPECT_EQ(script_getc(script), SCRIPT_EOF);
  script_close(script);
}

// ---- Opening, position and size ----

TEST_F(ScriptFileTest, OpenFailures) {
  ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
  for (const std::string &name : {path("missing.txt"), path("folder"), path("folder") + "/",
                                  path("no_folder/file.txt"), std::string()}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(script_open(name.c_str(), CHUNK), nullptr);
  }
  EXPECT_EQ(script_open(nullptr, CHUNK), nullptr);
  script_close(nullptr);
}

TEST_F(ScriptFileTest, PositionAndSizeOfRegularFileAndPipe) {
  ASSERT_NO_FATAL_FAILURE(
      expect_size_and_position(write_file("script.txt", POSITION_SCRIPT), CHUNK));

  // A pipe has neither a size nor a position. The script's open waits for a writer,
  // and a writer's open for a reader, so a reader that does not wait comes first.
  ASSERT_EQ(mkfifo(path("map.txt").c_str(), 0600), 0);
  int reader = open(path("map.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int writer = open(path("map.txt").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ScriptFile *pipe = script_open(path("map.txt").c_str(), CHUNK);
  close(writer);
  close(reader);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(script_size(pipe), -1);
  EXPECT_EQ(script_bytes_taken(pipe), -1);
  script_close(pipe);
}

}  // namespace
