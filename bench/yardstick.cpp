// The yardstick: the smallest program that does blockremap's job on a plain script, written
// only to show what the machine allows. bench/run times it beside the tool and the floor.
//
//     yardstick [--pieces] MAP
//
// MAP holds the source path, the destination path, then lines `S>D` of decimal block
// indices (empty lines skipped, CR LF allowed); anything else is refused with exit code 2.
// It reads the script in one pass into a list of copies, buckets them by destination span
// (stable, so later mappings still win), and makes each span in memory: the source mapped
// whole when it fits in half the machine's memory, else (or with --pieces) read in 1 MiB
// pieces, each piece a span needs read once. Each span's touched pages go out in large
// writes in file order; the length is set first, so untouched pages stay holes. Bytes past
// the source's end read as 0xFF, gaps as zero bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint64_t BLOCK = 32;
constexpr uint64_t MAX_INDEX = 2147483647;        // the tool's largest block index
constexpr size_t SCRIPT_PIECE = size_t{4} << 20;  // script bytes read at a time
constexpr uint64_t PAGE = 4096;  // a file system page: one no copy touches stays a hole
// Destination bytes made in memory at a time: 8 MiB, so that a write's own cost is small
// beside its bytes while the span stays near the processor's caches. With the source in pieces
// every span reads the pieces it needs again, so spans are larger then, as large as the tool's
// memory budget allows.
constexpr uint64_t SPAN_IN_MEMORY = uint64_t{8} << 20;
constexpr uint64_t SPAN_IN_PIECES = uint64_t{256} << 20;
constexpr uint64_t PIECE = uint64_t{1} << 20;  // source bytes read at a time in pieces
// Bytes of one pwrite at most: an aligned write of 2 MiB or more has the kernel take 2 MiB
// pages of cache for the file, which here cost up to ten times what writes of 1 MiB do.
constexpr uint64_t LARGEST_WRITE = uint64_t{1} << 20;
constexpr size_t AHEAD = 16;  // copies prefetched ahead of the one being made

// One mapping line.
struct Copy {
  uint32_t source;       // source block index
  uint32_t destination;  // destination block index
};

// What the script asks for.
struct Job {
  std::string source_path;       // header line 1
  std::string destination_path;  // header line 2
  std::vector<Copy> copies;      // the mapping lines, in script order
  uint64_t blocks = 0;           // largest destination block + 1: the destination's length / 32
};

// Exit codes: 1 when a file fails, 2 when the script is not one the yardstick takes.
constexpr int FILE_FAILED = 1;
constexpr int NOT_PLAIN = 2;

[[noreturn]] void fail(const char *what, const std::string &path, int code = FILE_FAILED) {
  std::fprintf(stderr, "yardstick: %s %s\n", what, path.c_str());
  std::exit(code);
}

// Reads SIZE bytes of FD at OFFSET into BYTES, fewer where the file ends; false on an error.
bool read_at(int fd, unsigned char *bytes, uint64_t size, uint64_t offset) {
  for (uint64_t done = 0; done < size;) {
    ssize_t got = pread(fd, bytes + done, std::min<uint64_t>(size - done, uint64_t{1} << 30),
                        static_cast<off_t>(offset + done));
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;  // the file ended: the caller has filled the rest
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

// Takes the mapping lines of TEXT, which ends just after a line feed; one pass, no rescans.
// Returns the offset in TEXT of a line that is not plain, or -1.
int64_t take_lines(const char *text, const char *end, Job &job) {
  for (const char *at = text; at < end;) {
    const char *line = at;
    if (*at == '\r' && at[1] == '\n') {
      at += 2;  // an empty line written with CR LF
      continue;
    }
    if (*at == '\n') {
      ++at;
      continue;
    }
    uint64_t index[2] = {0, 0};
    for (int field = 0; field < 2; ++field) {
      const char *digits = at;
      while (*at >= '0' && *at <= '9' && at - digits < 11) {
        index[field] = index[field] * 10 + static_cast<uint64_t>(*at - '0');
        ++at;
      }
      if (at == digits || index[field] > MAX_INDEX) {
        return line - text;
      }
      if (field == 0 && *at++ != '>') {
        return line - text;
      }
    }
    at += *at == '\r';
    if (*at != '\n') {
      return line - text;
    }
    ++at;
    job.copies.push_back({static_cast<uint32_t>(index[0]), static_cast<uint32_t>(index[1])});
    job.blocks = std::max(job.blocks, index[1] + 1);
  }
  return -1;
}

Job read_script(const char *path) {
  Job job;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    fail("can't open", path);
  }
  // The shortest mapping line, "0>0\n", has four bytes: room for every copy at once.
  job.copies.reserve(static_cast<size_t>(status.st_size) / 4 + 1);
  std::vector<char> buffer(2 * SCRIPT_PIECE + 2);
  size_t held = 0;        // bytes of an unfinished line carried over from the piece before
  int header = 0;         // header lines taken so far
  uint64_t consumed = 0;  // script bytes before buffer[0], for the message
  for (bool ended = false; !ended;) {
    ssize_t got = read(fd, buffer.data() + held, SCRIPT_PIECE);
    if (got < 0) {
      fail("can't read", path);
    }
    ended = got == 0;
    size_t size = held + static_cast<size_t>(got);
    if (ended && size > 0 && buffer[size - 1] != '\n') {
      buffer[size++] = '\n';  // the last line needs no line feed
    }
    char *begin = buffer.data();
    for (; header < 2; ++header) {
      auto *lf = static_cast<char *>(
          std::memchr(begin, '\n', size - static_cast<size_t>(begin - buffer.data())));
      if (lf == nullptr) {
        break;
      }
      std::string &name = header == 0 ? job.source_path : job.destination_path;
      name.assign(begin, static_cast<size_t>(lf - begin) - (lf > begin && lf[-1] == '\r'));
      begin = lf + 1;
    }
    char *last = buffer.data() + size;
    while (last > begin && last[-1] != '\n') {
      --last;  // the unfinished line waits for the next piece
    }
    if (header == 2 && last > begin) {
      int64_t bad = take_lines(begin, last, job);
      if (bad >= 0) {
        fail("not a plain S>D script, near byte",
             std::to_string(consumed + static_cast<uint64_t>(begin - buffer.data() + bad)),
             NOT_PLAIN);
      }
    }
    held = static_cast<size_t>(buffer.data() + size - last);
    if (held > SCRIPT_PIECE) {
      fail("not a plain S>D script: a line longer than 4 MiB in", path, NOT_PLAIN);
    }
    consumed += static_cast<uint64_t>(last - buffer.data());
    std::memmove(buffer.data(), last, held);
  }
  close(fd);
  if (header < 2) {
    fail("not a plain S>D script: no two header lines in", path, NOT_PLAIN);
  }
  return job;
}

// The copies grouped by destination span, each group in script order; FIRST[k] is the
// first copy of span k and FIRST[spans] the end.
std::vector<Copy> by_span(std::vector<Copy> &copies, uint64_t span_blocks, uint64_t spans,
                          std::vector<uint64_t> &first) {
  first.assign(spans + 1, 0);
  bool in_order = true;
  uint32_t previous = 0;
  for (const Copy &copy : copies) {
    ++first[copy.destination / span_blocks + 1];
    in_order = in_order && copy.destination >= previous;
    previous = copy.destination;
  }
  for (uint64_t k = 0; k < spans; ++k) {
    first[k + 1] += first[k];
  }
  if (in_order) {
    return std::move(copies);  // already grouped: W1's and W4's scripts
  }
  std::vector<Copy> sorted(copies.size());
  std::vector<uint64_t> next(first.begin(), first.end() - 1);
  for (const Copy &copy : copies) {
    sorted[next[copy.destination / span_blocks]++] = copy;
  }
  copies = {};
  return sorted;
}

// Where a span is made: its bytes and which of its pages hold something.
struct Span {
  std::vector<unsigned char> bytes;  // the span's bytes, valid in touched pages only
  std::vector<uint8_t> touched;      // 1 for each page some copy wrote
};

// Block at INDEX of the span, its page zeroed when first touched.
unsigned char *block_of(Span &span, uint64_t index) {
  uint64_t page = index * BLOCK / PAGE;
  if (!span.touched[page]) {
    span.touched[page] = 1;
    std::memset(span.bytes.data() + page * PAGE, 0, PAGE);
  }
  return span.bytes.data() + index * BLOCK;
}

// Writes the span's touched pages at BASE, each run of them in writes of at most
// LARGEST_WRITE, and forgets them.
void write_span(int fd, Span &span, uint64_t base, uint64_t size, const std::string &path) {
  uint64_t pages = (size + PAGE - 1) / PAGE;
  for (uint64_t page = 0; page < pages;) {
    if (!span.touched[page]) {
      ++page;
      continue;
    }
    uint64_t end = page;
    while (end < pages && span.touched[end]) {
      span.touched[end++] = 0;
    }
    uint64_t from = page * PAGE;
    uint64_t length = std::min(end * PAGE, size) - from;
    for (uint64_t done = 0; done < length;) {
      ssize_t put =
          pwrite(fd, span.bytes.data() + from + done, std::min(length - done, LARGEST_WRITE),
                 static_cast<off_t>(base + from + done));
      if (put <= 0) {
        fail("can't write", path);
      }
      done += static_cast<uint64_t>(put);
    }
    page = end;
  }
}

}  // namespace

int main(int argc, char **argv) {
  bool pieces = argc == 3 && std::string_view(argv[1]) == "--pieces";
  if (argc != 2 && !pieces) {
    std::fprintf(stderr, "usage: %s [--pieces] MAP\n", argv[0]);
    return 2;
  }
  Job job = read_script(argv[argc - 1]);
  int source = open(job.source_path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (source < 0 || fstat(source, &status) != 0) {
    fail("can't open", job.source_path);
  }
  auto source_size = static_cast<uint64_t>(status.st_size);
  // Half the memory: the mapped source then stays in the page cache beside everything else.
  uint64_t memory =
      static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  pieces = pieces || source_size > memory / 2;

  // The source mapped whole: its pages are the page cache's, so nothing is copied or
  // zeroed before the copies start. A block that reaches past its end reads 0xFF there,
  // and one wholly past it is all 0xFF. In pieces, each piece is read with a block of 0xFF
  // after it.
  uint64_t whole_blocks = source_size / BLOCK;
  unsigned char past_end[BLOCK];
  std::memset(past_end, 0xFF, BLOCK);
  unsigned char last_block[BLOCK];  // the partial last block, 0xFF after the source's end
  std::memcpy(last_block, past_end, BLOCK);
  const unsigned char *whole = nullptr;
  unsigned char *held = nullptr;  // one piece
  if (!pieces && source_size > 0) {
    void *mapped = mmap(nullptr, source_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, source, 0);
    if (mapped == MAP_FAILED) {
      fail("can't read", job.source_path);
    }
    whole = static_cast<const unsigned char *>(mapped);
    std::memcpy(last_block, whole + whole_blocks * BLOCK, source_size % BLOCK);
  } else if (pieces) {
    held = static_cast<unsigned char *>(std::malloc(PIECE + BLOCK));
    if (held == nullptr) {
      fail("out of memory for", job.source_path);
    }
  }
  uint64_t source_blocks = (source_size + BLOCK - 1) / BLOCK;  // the last one may be partial

  int destination =
      open(job.destination_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (destination < 0) {
    fail("can't open", job.destination_path);
  }
  uint64_t length = job.blocks * BLOCK;
  if (ftruncate(destination, static_cast<off_t>(length)) != 0) {
    fail("can't write", job.destination_path);
  }
  uint64_t span_size = pieces ? SPAN_IN_PIECES : SPAN_IN_MEMORY;
  uint64_t span_blocks = span_size / BLOCK;
  uint64_t spans = (job.blocks + span_blocks - 1) / span_blocks;
  std::vector<uint64_t> first;
  std::vector<Copy> copies = by_span(job.copies, span_blocks, spans, first);
  Span span{std::vector<unsigned char>(span_size), std::vector<uint8_t>(span_size / PAGE)};

  // For the pieces: the span's copies by source piece, and the last copy to each block.
  uint64_t piece_blocks = PIECE / BLOCK;
  uint64_t piece_count = (source_size + PIECE - 1) / PIECE + 1;  // the last: past the end
  std::vector<uint64_t> piece_first;
  std::vector<uint32_t> order;   // copies of the span, by piece
  std::vector<uint32_t> winner;  // per block of the span: 1 + the copy that writes it last
  if (pieces) {
    winner.assign(span_blocks, 0);
  }

  for (uint64_t k = 0; k < spans; ++k) {
    uint64_t begin = first[k], end = first[k + 1], base = k * span_blocks;
    if (begin == end) {
      continue;  // nothing mapped: a hole
    }
    if (!pieces) {
      for (uint64_t i = begin; i < end; ++i) {
        if (i + AHEAD < end) {
          const Copy &ahead = copies[i + AHEAD];
          if (ahead.source < whole_blocks) {
            __builtin_prefetch(whole + uint64_t{ahead.source} * BLOCK);
          }
          __builtin_prefetch(span.bytes.data() + (ahead.destination - base) * BLOCK, 1);
        }
        const Copy &copy = copies[i];
        const unsigned char *from = copy.source < whole_blocks
                                        ? whole + uint64_t{copy.source} * BLOCK
                                    : copy.source < source_blocks ? last_block
                                                                  : past_end;
        std::memcpy(block_of(span, copy.destination - base), from, BLOCK);
      }
    } else {
      piece_first.assign(piece_count + 1, 0);
      for (uint64_t i = begin; i < end; ++i) {
        winner[copies[i].destination - base] = static_cast<uint32_t>(i - begin + 1);
        ++piece_first[std::min<uint64_t>(copies[i].source / piece_blocks, piece_count - 1) + 1];
      }
      for (uint64_t p = 0; p < piece_count; ++p) {
        piece_first[p + 1] += piece_first[p];
      }
      order.resize(end - begin);
      std::vector<uint64_t> next(piece_first.begin(), piece_first.end() - 1);
      for (uint64_t i = begin; i < end; ++i) {
        order[next[std::min<uint64_t>(copies[i].source / piece_blocks, piece_count - 1)]++] =
            static_cast<uint32_t>(i - begin);
      }
      for (uint64_t p = 0; p < piece_count; ++p) {
        if (piece_first[p] == piece_first[p + 1]) {
          continue;
        }
        bool past = p == piece_count - 1;
        if (!past) {
          uint64_t at = p * PIECE, size = std::min(PIECE, source_size - at);
          std::memset(held + size, 0xFF, BLOCK);
          if (!read_at(source, held, size, at)) {
            fail("can't read", job.source_path);
          }
        }
        for (uint64_t j = piece_first[p]; j < piece_first[p + 1]; ++j) {
          const Copy &copy = copies[begin + order[j]];
          uint64_t index = copy.destination - base;
          if (winner[index] != order[j] + 1) {
            continue;  // a later copy writes this block
          }
          winner[index] = 0;
          const unsigned char *from = past || copy.source >= source_blocks
                                          ? past_end
                                          : held + (copy.source - p * piece_blocks) * BLOCK;
          std::memcpy(block_of(span, index), from, BLOCK);
        }
      }
    }
    write_span(destination, span, base * BLOCK, std::min(span_size, length - base * BLOCK),
               job.destination_path);
  }
  if (close(destination) != 0) {
    fail("can't write", job.destination_path);
  }
  close(source);
  std::free(held);
  if (whole != nullptr) {
    munmap(const_cast<unsigned char *>(whole), source_size);
  }
  return 0;
}
