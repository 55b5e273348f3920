// The lines that follow a documented message, the warnings, and names shown safely.
#include "remap/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/path.h"
#include "platform/standard_streams.h"
#include "platform/terminal.h"
#include "remap/options.h"
#include "remap/plan_text.h"
#include "remap/status_line.h"
#include "remap/usage.h"
#include "script/reader.h"
#include "script/script.h"

namespace {

// These are the three bytes of U+FEFF in UTF-8. quote() compares three bytes and steps over two
// more by hand, so a mark of another length would need both numbers there changed as well.
constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";
// U+00A0 in UTF-8. Its second byte, A0, lies just past the C1 range that c1_length looks for, so
// quote() leaves this character as it is; has_invisible_bytes and oddity_of_name search for it by
// itself.
constexpr char NO_BREAK_SPACE[] = "\xC2\xA0";

// The parameter is unsigned so that bytes from 0x80 up, which a signed char holds as negative
// numbers, do not pass for controls below 0x20. C1 controls are not counted here, as telling them
// needs the bytes around them: c1_length does that.
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// Appends one byte's escape, or the byte, to buffer at *at, leaving room for the final
// zero byte; false once the buffer is full.
bool put_escaped(unsigned char byte, bool quoting, char *buffer, int32_t size, int32_t *at) {
  // The longest piece is a four-character escape such as \x1B, which with its zero byte fills the
  // five bytes.
  char piece[5] = {static_cast<char>(byte), '\0'};
  // Tab, CR and LF are tested before is_control, which holds for them too and would give \x09,
  // \x0D and \x0A in place of the short forms.
  if (byte == '\t') {
    strcpy(piece, "\\t");
  } else if (byte == '\r') {
    strcpy(piece, "\\r");
  } else if (byte == '\n') {
    strcpy(piece, "\\n");
  } else if (is_control(byte)) {
    snprintf(piece, sizeof piece, "\\x%02X", byte);
  } else if (quoting && (byte == '"' || byte == '\\')) {
    piece[0] = '\\';
    piece[1] = static_cast<char>(byte);
    piece[2] = '\0';
  }
  auto length = static_cast<int32_t>(strlen(piece));
  // A piece goes in whole or not at all, so a cut never leaves half an escape. The >= keeps one
  // byte for the zero byte the caller adds: with size 10, a four-byte escape fits at 5 (it ends at
  // 9, the zero byte goes to slot 9) but not at 6.
  if (*at + length >= size) {
    return false;
  }
  memcpy(buffer + *at, piece, static_cast<size_t>(length));
  *at += length;
  return true;
}

// Appends plain text with no escaping, cut where the buffer ends. It writes no zero byte: the
// caller does so after its last piece, and the test on *at + 1 keeps the place for it.
void put_text(const char *text, char *buffer, int32_t size, int32_t *at) {
  for (; *text != '\0' && *at + 1 < size; ++text) {
    buffer[(*at)++] = *text;
  }
}

// The role of a file as a message names it, "the source (line 1 of map.txt)", into
// messages.role.
const char *role_text(MessageState *messages, FileRole role) {
  // This local buffer may hold the name that script_name points to. It may go out of scope on
  // return because snprintf has by then copied the name into messages->role, which is what the
  // caller gets. The next call writes over that text; it is kept apart from messages->line so that
  // callers can format the role words into a line.
  char script_shown[QUOTED_NAME_SIZE];
  char *buffer = messages->role;
  auto size = static_cast<int32_t>(sizeof messages->role);
  const char *script_name = shown_on_error(messages, messages->names.script_path, script_shown);
  switch (role) {
    case FileRole::script:
      snprintf(buffer, static_cast<size_t>(size), "the map script");
      break;
    case FileRole::source:
      snprintf(buffer, static_cast<size_t>(size), "the source (line 1 of %s)", script_name);
      break;
    case FileRole::destination:
      snprintf(buffer, static_cast<size_t>(size), "the destination (line 2 of %s)", script_name);
      break;
  }
  return buffer;
}

// What a file of that kind is, for an open that found it but may not take it.
const char *kind_text(FileRole role, FileKind kind) {
  // There is no default label, so a compiler that checks switches over enums can point here when a
  // kind is added. The two kinds that break out share the general words below.
  switch (kind) {
    case FileKind::directory:
      return "a directory, not a file";
    case FileKind::fifo_or_socket:
      return role == FileRole::source ? "a FIFO or a socket, which cannot be read by offset"
                                      : "a FIFO or a socket, which cannot be written by offset";
    case FileKind::block_device:
      return role == FileRole::destination
                 ? "a block device, which cannot be emptied: its old bytes would stay in the gaps"
                 : "a block device";
    case FileKind::character_device:
      return role == FileRole::destination
                 ? "a character device, which has no offsets to write at (of the devices only"
                   " the null device is taken)"
                 : "a character device";
    case FileKind::kernel_file:
      return role == FileRole::destination
                 ? "a file of the kernel (/proc, /sys), not bytes on a disk: a run rewrites"
                   " a file by offset"
                 : "a file of the kernel (/proc, /sys)";
    case FileKind::regular:
    case FileKind::other:
      break;
  }
  return "not a kind of file that can be opened here";
}

// Writes one follow-up line, indented by two spaces to set it under the message it explains. The
// status line must go first, or the text would land on it. The text is an argument and not the
// format, so a percent sign in a file name is printed as it stands.
void write_line(MessageState *messages, const char *text) {
  erase_status_line(messages->status_line);
  fprintf(stderr, "  %s\n", text);
}

// The first word of a command tail that holds a space names a file: the user may have
// meant the words as separate arguments.
bool first_word_is_a_file(const char *tail, char *word, int32_t size) {
  // For a tail of "map.txt --strict" the word is "map.txt". A tail that starts with a space has no
  // first word, and a word of size bytes or more would leave no room for its zero byte; both give
  // false with word untouched.
  const char *space = strchr(tail, ' ');
  if (space == nullptr || space == tail || space - tail >= size) {
    return false;
  }
  memcpy(word, tail, static_cast<size_t>(space - tail));
  word[space - tail] = '\0';
  return path_is_taken(word);
}

void explain_script_tail(MessageState *messages, const char *path, int system_error) {
  char first_shown[QUOTED_NAME_SIZE];
  // The hints below are about a path that names nothing. When the open failed otherwise, say for
  // lack of permission, the path did name a file and the reason already printed is enough.
  if (!means_not_found(system_error)) {
    return;
  }
  char *word = messages->path;
  if (first_word_is_a_file(path, word, 2048)) {
    char *quoted = first_shown;
    quote_name(word, quoted, QUOTED_NAME_SIZE);
    snprintf(messages->line, sizeof messages->line,
             "the whole command tail is one path; %s alone names a file", quoted);
    write_line(messages, messages->line);
  }
  // A path with a leading dash that names no file is likely a misspelt option. The help line
  // follows whether or not option_meant finds an option close to it.
  if (path[0] == '-') {
    if (option_meant(path, messages->line, sizeof messages->line)) {
      write_line(messages, messages->line);
    }
    write_line(messages, "Try 'blockremap --help'");
  }
}

// The first folder on the way to path that is not there, into folder (size bytes):
// "tiles" for "tiles/new/out.bin" when there is no tiles. False when every folder on the
// way is there, or path names none.
bool first_missing_folder(const char *path, char *folder, int32_t size) {
  // Each prefix that ends before a separator is tried from the shortest on, so folder ends up with
  // the first one missing. For "tiles/new/out.bin" they are "tiles", then "tiles/new". The scan
  // starts at 1, which leaves out the root of "/a/b", and at < size keeps the zero byte inside
  // folder.
  auto length = static_cast<int32_t>(strlen(path));
  // A separator at the end makes the name a folder's, which is no folder on the way.
  for (int32_t at = 1; at + 1 < length && at < size; ++at) {
    bool separator = path[at] == '/' || (!path_separator_is_slash_only() && path[at] == '\\');
    // The second of two separators in a row ends no new folder: "a//b" tries "a" once.
    if (!separator || path[at - 1] == '/' || path[at - 1] == '\\') {
      continue;
    }
    memcpy(folder, path, static_cast<size_t>(at));
    folder[at] = '\0';
    if (!path_is_taken(folder)) {
      return true;
    }
  }
  return false;
}

// A name in quotes, or one that starts with ~/, which a shell would have read otherwise:
// what it would have named, into meant (size bytes), and whether a file is there by that
// name. False when the name is neither.
bool shell_form_of(const char *name, char *meant, int32_t size, bool *there) {
  size_t length = strlen(name);
  // The length of at least 2 keeps a name that is one quote mark from counting it as both the
  // opening and the closing one. The marks must also be the same: "a' is not a quoted name.
  bool quoted = length >= 2 && (name[0] == '"' || name[0] == '\'') && name[length - 1] == name[0];
  if (quoted && static_cast<int32_t>(length) - 2 < size) {
    memcpy(meant, name + 1, length - 2);
    meant[length - 2] = '\0';
    *there = path_is_taken(meant);
    return true;
  }
  if (strncmp(name, "~/", 2) == 0 && static_cast<int32_t>(length) < size) {
    // Nothing is expanded here: meant gets the name as it stands and *there is false, as no file
    // was looked for. The caller tells this case from the quoted one by the leading ~.
    snprintf(meant, static_cast<size_t>(size), "%s", name);
    *there = false;
    return true;
  }
  return false;
}

}  // namespace

// Escapes controls but leaves quotes and backslashes alone, and adds no quotes around the text.
// Text that does not fit is cut before the first piece without room, and the result still ends in
// a zero byte, so size must be at least 1.
void escape_controls(const char *text, char *buffer, int32_t size) {
  int32_t at = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (!put_escaped(static_cast<unsigned char>(*p), false, buffer, size, &at)) {
      break;
    }
  }
  buffer[at] = '\0';
}

namespace {

// The bytes that follow a UTF-8 character's first byte; 0 for a byte that begins none.
int continuation_bytes(unsigned char byte) {
  // C0 and C1 could only begin overlong forms and F5 to FF lie past U+10FFFF, so the ranges leave
  // them out. ASCII bytes and stray continuation bytes give 0 as well.
  if (byte >= 0xC2 && byte <= 0xDF) {
    return 1;
  }
  if (byte >= 0xE0 && byte <= 0xEF) {
    return 2;
  }
  return byte >= 0xF0 && byte <= 0xF4 ? 3 : 0;
}

// True when text at p begins a C1 control as a terminal would take it: U+0080 to U+009F
// in UTF-8 (C2 80 to C2 9F), or a byte 0x80 to 0x9F that is no part of a UTF-8
// character (pending: the continuation bytes the character before still has).
int c1_length(const char *p, int pending) {
  // The result is the length of the control in bytes: 2 for the UTF-8 form, 1 for a lone byte, 0
  // for none. p must not stand on the zero byte; on the last character p[1] is the zero byte,
  // which matches no range, so nothing past the end is read.
  auto byte = static_cast<unsigned char>(p[0]);
  auto next = static_cast<unsigned char>(p[1]);
  if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
    return 2;
  }
  // pending keeps the second byte of a real character out. In C3 80, a capital A with a grave
  // accent, byte 80 comes with pending 1 and is text; the same byte after an ASCII letter comes
  // with pending 0 and is a control.
  return pending == 0 && byte >= 0x80 && byte <= 0x9F ? 1 : 0;
}

// The text in quotes, escaped as quote_name says; with c1, its C1 controls too.
void quote(const char *text, char *buffer, int32_t size, bool c1) {
  int32_t at = 0;
  put_text("\"", buffer, size, &at);
  int pending = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    // Computed before pending is brought up to date for this byte, since c1_length needs what the
    // characters before it still expect. has_c1 keeps the same order, so that the two agree on
    // which names hold such a control.
    int control = c1 ? c1_length(p, pending) : 0;
    // The mark is taken as a whole before the byte rules, which would pass its three bytes through
    // unseen. Adding 2 to p, with the loop's own step, moves past all three, and pending returns
    // to 0 as the character is complete.
    if (strncmp(p, BYTE_ORDER_MARK, 3) == 0) {
      put_text(R"(\xEF\xBB\xBF)", buffer, size, &at);
      p += 2;
      pending = 0;
      continue;
    }
    if (control > 0) {
      char escape[12];
      // Both bytes of the UTF-8 form are spelt out, so C2 85 shows as \xC2\x85 and a lone 85 as
      // \x85. p[control - 1] is the last byte of the control in both cases.
      snprintf(escape, sizeof escape, control == 2 ? "\\xC2\\x%02X" : "\\x%02X",
               static_cast<unsigned char>(p[control - 1]));
      // The limit is size - 1 so that the closing quote still fits after the text, with the zero
      // byte behind it. The same holds for put_escaped below.
      put_text(escape, buffer, size - 1, &at);
      p += control - 1;
      pending = 0;
      continue;
    }
    auto byte = static_cast<unsigned char>(*p);
    // A continuation byte that was expected uses up one of those pending; any other byte starts
    // the count afresh. A character broken off, such as C3 followed by "A", thus leaves nothing
    // pending, and a byte 80 after it is seen as a control.
    pending = pending > 0 && byte >= 0x80 && byte <= 0xBF ? pending - 1 : continuation_bytes(byte);
    // The first piece that does not fit ends the text, so a long name is cut with no mark of the
    // cut and still gets its closing quote.
    if (!put_escaped(byte, true, buffer, size - 1, &at)) {
      break;
    }
  }
  put_text("\"", buffer, size, &at);
  buffer[at] = '\0';
}

bool has_control(const char *name) {
  for (const char *p = name; *p != '\0'; ++p) {
    if (is_control(static_cast<unsigned char>(*p))) {
      return true;
    }
  }
  return false;
}

// Must follow the bytes just as quote() does. If this found a control that quote() passed over,
// shown() would quote the name and leave the control in it; the other way round, the name would go
// out unquoted.
bool has_c1(const char *name) {
  int pending = 0;
  for (const char *p = name; *p != '\0'; ++p) {
    if (c1_length(p, pending) > 0) {
      return true;
    }
    auto byte = static_cast<unsigned char>(*p);
    pending = pending > 0 && byte >= 0x80 && byte <= 0xBF ? pending - 1 : continuation_bytes(byte);
  }
  return false;
}

// A name as a stream shows it: exact, unless it holds a control character (on a terminal
// a C1 control too), when it is quoted with those escaped, so that a name can neither
// drive a terminal nor forge a line of a message.
const char *shown(const char *name, char *buffer, bool terminal) {
  // C1 controls count only on a terminal, which acts on them. In a file or a pipe such a name
  // stays exact, so that it can be matched against the name on disk.
  bool c1 = terminal && has_c1(name);
  // The common case copies nothing and returns name itself, so the result lasts only as long as
  // both name and buffer do. The buffer must hold QUOTED_NAME_SIZE bytes, and two names in one
  // message need two buffers.
  if (!c1 && !has_control(name)) {
    return name;
  }
  quote(name, buffer, QUOTED_NAME_SIZE, c1);
  return buffer;
}

}  // namespace

void quote_name(const char *text, char *buffer, int32_t size) { quote(text, buffer, size, false); }

// Tab and CR are left out because plain text holds them too, as a script with CR line ends does.
// What remains, such as a byte 01, points to data that is not text.
bool holds_binary_bytes(const char *name) {
  for (const char *p = name; *p != '\0'; ++p) {
    if (is_control(static_cast<unsigned char>(*p)) && *p != '\t' && *p != '\r') {
      return true;
    }
  }
  return false;
}

bool has_invisible_bytes(const char *name) {
  size_t length = strlen(name);
  // An empty name has no last byte: length - 1 would wrap to the largest size_t in the test below.
  if (length == 0) {
    return false;
  }
  if (name[0] == ' ' || name[length - 1] == ' ' || strstr(name, BYTE_ORDER_MARK) != nullptr ||
      strstr(name, NO_BREAK_SPACE) != nullptr) {
    return true;
  }
  for (const char *p = name; *p != '\0'; ++p) {
    if (is_control(static_cast<unsigned char>(*p))) {
      return true;
    }
  }
  return false;
}

const char *shown_on_error(const MessageState *messages, const char *name, char *buffer) {
  return shown(name, buffer, messages->error_to_terminal);
}

const char *shown_on_output(const MessageState *messages, const char *name, char *buffer) {
  return shown(name, buffer, messages->output_to_terminal);
}

// Shows a name inside the line "Creating A from B", where a reader, or a program that splits the
// line, must be able to tell the end of each name. Names that would blur it are quoted even when
// they hold no control character.
const char *shown_in_announcement(const MessageState *messages, const char *name, char *buffer) {
  size_t length = strlen(name);
  // A destination named "x from y" would make "Creating x from y from z", which reads in two ways,
  // and a space at either end of a name would vanish among those of the sentence.
  bool misread = strstr(name, " from ") != nullptr || name[0] == ' ' ||
                 (length > 0 && name[length - 1] == ' ');
  if (!misread) {
    return shown_on_output(messages, name, buffer);
  }
  quote(name, buffer, QUOTED_NAME_SIZE, messages->output_to_terminal && has_c1(name));
  return buffer;
}

// Puts the state at the start of a run. It clears strict, the counts and the marks about the
// script, so whatever sets those must come after this call.
void begin_messages(MessageState *messages_to_begin, int64_t warning_cap, StatusLine *status_line,
                    MessageNames names) {
  MessageState &messages = *messages_to_begin;
  messages.status_line = status_line;
  messages.names = names;
  // Each stream is asked for itself, as one may go to a file while the other shows on a terminal;
  // a name is then escaped for the stream it is written to.
  messages.error_to_terminal = standard_error_is_terminal();
  messages.output_to_terminal = standard_output_is_terminal();
  messages.warning_cap = warning_cap;
  messages.strict = false;
  messages.warnings = 0;
  messages.faults = 0;
  // No block index reaches this value, so until it is lowered the test in front of
  // warn_past_source_end never holds.
  messages.past_end_from = INT64_MAX;
  messages.script_has_lf = true;
  messages.script_maps_nothing = false;
}

namespace {

// Both are defined further down, beside the warnings about names, and are needed here first. The
// unnamed namespace there is the same one within this file, so these declare those very functions.
bool also_in_scripts_folder(const char *script, const char *name, char *beside, size_t size);
bool backslash_meant_as_slash(const char *name, char *slashed, size_t size);

// The lines that say why a header line's name could not be opened, where that can be
// told: quotes or a ~ that a shell would have read (on Windows no name holds a quote, so
// the open fails otherwise than as not found); and for one not found, a folder on its
// way missing, or the name found in the script's folder instead.
void explain_name_not_found(MessageState *messages, const char *path, bool not_found) {
  char first_shown[QUOTED_NAME_SIZE];
  char *line = messages->line;
  size_t line_size = sizeof messages->line;
  char *other = messages->path;
  auto other_size = static_cast<int32_t>(sizeof messages->path);
  bool there = false;
  // A quoted name is explained only when the name without its quotes is there; otherwise the
  // quotes tell nothing and the tests below go on. A leading ~/ is explained without any look at
  // the disk. Each test of this chain writes into other again, so a branch must use its text
  // before another test runs.
  if (shell_form_of(path, other, other_size, &there) && (path[0] == '~' || there)) {
    if (!not_found && path[0] == '~') {
      return;
    }
    if (path[0] == '~') {
      write_line(messages,
                 "the name is taken exactly: ~ is a shell's word for the home folder, and no"
                 " shell reads a map script; write the folder's whole name");
    } else {
      snprintf(line, line_size, "the name is taken exactly, quotes included; %s is there",
               shown_on_error(messages, other, first_shown));
      write_line(messages, line);
    }
  } else if (!not_found) {
    return;
  } else if (first_missing_folder(path, other, other_size)) {
    // A missing folder is tested before the two guesses after it, as it explains the failure by
    // itself: no file can be found below a folder that is not there. Only the first cause that
    // fits is written.
    snprintf(line, line_size, "the folder %s is not there: a run makes no folder on the way",
             shown_on_error(messages, other, first_shown));
    write_line(messages, line);
  } else if (also_in_scripts_folder(messages->names.script_path, path, other,
                                    sizeof messages->path)) {
    snprintf(line, line_size,
             "%s is there: names are read from the current folder, not the script's",
             shown_on_error(messages, other, first_shown));
    write_line(messages, line);
  } else if (backslash_meant_as_slash(path, other, sizeof messages->path)) {
    snprintf(line, line_size, "a backslash is part of a name here, not a folder's end; %s is there",
             shown_on_error(messages, other, first_shown));
    write_line(messages, line);
  }
}

}  // namespace

void explain_open_failure(MessageState *messages, FileRole role, const OpenFailure &failure,
                          const char *path) {
  char script_shown[QUOTED_NAME_SIZE];
  char first_shown[QUOTED_NAME_SIZE];
  // The role words stay in messages->role while messages->line is filled again for each line
  // below, so they can be used in any of them. first_shown is reused in the same way: each line is
  // written out before the next needs the buffer.
  const char *role_words = role_text(messages, role);
  char *line = messages->line;
  size_t line_size = sizeof messages->line;
  const char *script_name = shown_on_error(messages, messages->names.script_path, script_shown);
  // An empty name leaves nothing to explain about a file, so this case says why it is empty and
  // returns. A line that is not there and one that is there but blank get different words. The
  // script is left out, as it is named by the command and not by a header line.
  if (path[0] == '\0' && role != FileRole::script) {
    int number = role == FileRole::source ? 1 : 2;
    bool missing = messages->header_missing[number - 1];
    // The script was read from standard input only if the path is - and no file of that name
    // exists; with such a file, - is a script like any other and is named as one below.
    if (missing && strcmp(messages->names.script_path, "-") == 0 && !path_is_taken("-")) {
      snprintf(line, line_size, "%s: standard input brought no line %d",
               role == FileRole::source ? "the source" : "the destination", number);
    } else if (missing) {
      snprintf(line, line_size, "%s: %s has no line %d",
               role == FileRole::source ? "the source" : "the destination", script_name, number);
    } else {
      snprintf(line, line_size, "%s: line %d of %s is empty",
               role == FileRole::source ? "the source" : "the destination", number, script_name);
    }
    write_line(messages, line);
    return;
  }
  char reason[512];
  // An error of 0 means that the system raised none and the file was refused for its kind, so the
  // reason comes from kind_text.
  if (failure.system_error != 0) {
    system_error_text(failure.system_error, reason, sizeof reason);
  } else {
    snprintf(reason, sizeof reason, "%s", kind_text(role, failure.kind));
  }
  char *folder = messages->path;
  // A relative name depends on where the run was started, so the folder is added when such a name
  // is not found. If the folder cannot be told, the plain line is written instead.
  if (means_not_found(failure.system_error) && !path_is_absolute(path) &&
      current_folder(folder, 2048)) {
    snprintf(line, line_size, "%s: %s (the current folder is %s)", role_words, reason,
             shown_on_error(messages, folder, first_shown));
  } else {
    snprintf(line, line_size, "%s: %s", role_words, reason);
  }
  write_line(messages, line);
  if (has_invisible_bytes(path)) {
    char *quoted = first_shown;
    quote_name(path, quoted, QUOTED_NAME_SIZE);
    snprintf(line, line_size, "its name holds bytes that do not show: %s", quoted);
    write_line(messages, line);
  }
  // Returning here leaves out the guesses about folders and swapped lines: they would treat the
  // bytes of a binary file as a name someone wrote.
  if (role == FileRole::source && holds_binary_bytes(path)) {
    // Line 1 of a binary file: the file named as the script is likely the one to read.
    snprintf(line, line_size,
             "names seldom hold such bytes: %s may be a binary file, not a map script",
             script_name);
    write_line(messages, line);
    return;
  }
  if (role == FileRole::source && means_not_found(failure.system_error) &&
      messages->script_maps_nothing) {
    // Lines of text and not one S>D: the file named as the script holds data, not a map.
    snprintf(line, line_size,
             "no line after the header of %s reads S>D: %s may be a file of data, not a map"
             " script",
             script_name, script_name);
    write_line(messages, line);
    return;
  }
  if (role != FileRole::script) {
    explain_name_not_found(messages, path, means_not_found(failure.system_error));
  }
  // A source that is not there, where the destination's name is a file that is: the
  // two header lines may have been swapped, and a run would replace the file it should read.
  if (role == FileRole::source && means_not_found(failure.system_error) &&
      messages->names.destination_name[0] != '\0' &&
      path_is_taken(messages->names.destination_name)) {
    snprintf(line, line_size,
             "line 2 names %s, which is there: the two header lines may be swapped (line 1"
             " names the file read, line 2 the file made)",
             shown_on_error(messages, messages->names.destination_name, first_shown));
    write_line(messages, line);
  }
  if (role == FileRole::source && strchr(path, '\r') != nullptr && !messages->script_has_lf) {
    write_line(messages,
               "line 1 holds CRs but the script no LF: its lines end in CR alone; save it with"
               " LF or CR LF line ends");
  }
  if (role == FileRole::script) {
    explain_script_tail(messages, path, failure.system_error);
  }
}

void explain_no_script_path() {
  // Someone who pipes a script in but gives no path would otherwise see only the complaint about
  // the path. Without data on standard input the hint would be of no use and is left out.
  if (standard_input_brings_data()) {
    fputs("  standard input is read as the map script only when the path is -: blockremap -\n",
          stderr);
  }
}

void explain_failure(MessageState *messages, FileRole role, int system_error,
                     const char *without_reason) {
  const char *role_words = role_text(messages, role);
  char reason[512];
  // without_reason stands in when there is no system error, since the system's text for error 0
  // would speak of success under the report of a failure.
  if (system_error != 0) {
    system_error_text(system_error, reason, sizeof reason);
  } else {
    snprintf(reason, sizeof reason, "%s", without_reason);
  }
  snprintf(messages->line, sizeof messages->line, "%s: %s", role_words, reason);
  write_line(messages, messages->line);
}

// The false it returns, like that of the other reports here, lets a caller end with "return
// report_...". The fault is counted as well, so the run's outcome does not hang on that result
// alone.
bool report_patch_without_file(MessageState *messages, int system_error) {
  say_with_name(messages, "Can't open file %s\n", messages->names.destination_name);
  messages->faults++;
  const char *role_words = role_text(messages, FileRole::destination);
  char reason[512];
  system_error_text(system_error, reason, sizeof reason);
  snprintf(messages->line, sizeof messages->line, "%s: %s; --patch writes into an existing file",
           role_words, reason);
  write_line(messages, messages->line);
  return false;
}

// The caller passes the error number in, taken before this call, because clearing the status line
// may itself write and change the system's last error. No fault is counted here: warn_and_write
// returns its own false.
void report_output_failure(MessageState *messages, int system_error) {
  erase_status_line(messages->status_line);
  char reason[512];
  system_error_text(system_error, reason, sizeof reason);
  fprintf(stderr, "Can't write the script to standard output\n  standard output: %s\n", reason);
}

// True means that the destination's name is none of these and the run may go on. A refusal prints
// the first line of a failed open, then the reason, and counts a fault.
bool refuse_stream_name(MessageState *messages) {
  const char *name = messages->names.destination_name;
  // The names by which a process reaches its own standard streams.
  static constexpr const char *STREAM_NAMES[] = {
      "/dev/stdin", "/dev/stdout",     "/dev/stderr",     "/dev/fd/0",      "/dev/fd/1",
      "/dev/fd/2",  "/proc/self/fd/0", "/proc/self/fd/1", "/proc/self/fd/2"};
  bool dash = strcmp(name, "-") == 0;
  bool stream = false;
  for (const char *stream_name : STREAM_NAMES) {
    stream = stream || strcmp(name, stream_name) == 0;
  }
  if (!dash && !stream) {
    return true;
  }
  say_with_name(messages, "Can't open file %s\n", name);
  messages->faults++;
  const char *role_words = role_text(messages, FileRole::destination);
  // The dash gets words of its own because a file may really be called that, and ./- reaches it.
  // The other names are printed without shown_on_error: each equals one of the constants above,
  // which hold no control character.
  if (dash) {
    snprintf(messages->line, sizeof messages->line,
             "%s: - is no name for standard output here, as a run writes a file by offset and"
             " replaces it whole; a file named - is written as ./-",
             role_words);
  } else {
    snprintf(messages->line, sizeof messages->line,
             "%s: %s is one of the tool's own standard streams, which a run cannot write by"
             " offset or replace whole; name a file",
             role_words, name);
  }
  write_line(messages, messages->line);
  return false;
}

bool warn_of_dash_file(MessageState *messages) {
  return warn(messages, 0,
              "a file named - is in the current folder, and is read as the script; standard"
              " input is read for a path of - only where there is none (./- names the file)",
              false, 0, 0);
}

// emptied picks the words for a script that the shell cut to nothing before the run, as ">
// map.txt" does; otherwise the script still has its lines, as with ">> map.txt", and output would
// be added to it while it is read.
bool report_script_is_output(MessageState *messages, bool emptied) {
  say_with_name(messages, "Can't open file %s\n", messages->names.script_path);
  messages->faults++;
  write_line(messages,
             emptied ? "the map script is the file that standard output goes to; the shell"
                       " emptied it before blockremap ran: send the output to another file"
                     : "the map script is the file that standard output goes to, which would"
                       " write into the script as it is read: send the output to another file");
  return false;
}

void note_inverse_needs_patch(MessageState *messages) {
  char first_shown[QUOTED_NAME_SIZE];
  // This is advice and not a warning: it goes only to a person at a terminal, is not counted and
  // cannot stop a strict run. The source's name is shown because the inverse has that file as its
  // destination.
  if (!messages->error_to_terminal) {
    return;
  }
  const char *name = shown_on_error(messages, messages->names.source_name, first_shown);
  erase_status_line(messages->status_line);
  fprintf(stderr,
          "blockremap: the inverse writes blocks back into %s: run it with --patch, which keeps"
          " every other byte of %s\n",
          name, name);
}

bool report_utf16_script(MessageState *messages) {
  say_with_name(messages, "Can't open file %s\n", messages->names.script_path);
  messages->faults++;
  write_line(messages,
             "the map script: UTF-16 text, which blockremap does not read; save it as UTF-8"
             " or ANSI");
  return false;
}

// The one way a warning goes out. The result says whether the run may go on: true normally, false
// in a strict run, where the same words are an error and count as a fault. Line number 0 stands
// for the script as a whole and is printed without a number; read_as adds the mapping the line was
// taken for.
bool warn(MessageState *messages, int64_t line_number, const char *what, bool read_as,
          int32_t source_index, int32_t destination_index) {
  char script_shown[QUOTED_NAME_SIZE];
  // A strict run neither counts warnings nor applies the cap, as its first one already ends the
  // work.
  const char *kind = messages->strict ? "error" : "warning";
  // A warning of the whole script comes once, after its lines: it is written past the cap.
  if (messages->strict) {
    messages->faults++;
  } else if (++messages->warnings > messages->warning_cap && line_number > 0) {
    return true;
  }
  erase_status_line(messages->status_line);
  const char *script_name = shown_on_error(messages, messages->names.script_path, script_shown);
  if (line_number == 0) {
    fprintf(stderr, "%s: %s: %s\n", script_name, kind, what);
  } else if (read_as) {
    fprintf(stderr, "%s:%lld: %s: %s; read as %d>%d\n", script_name,
            static_cast<long long>(line_number), kind, what, static_cast<int>(source_index),
            static_cast<int>(destination_index));
  } else {
    fprintf(stderr, "%s:%lld: %s: %s\n", script_name, static_cast<long long>(line_number), kind,
            what);
  }
  return !messages->strict;
}

void report_warnings_left_out(MessageState *messages) {
  char script_shown[QUOTED_NAME_SIZE];
  // The difference counts every warning past the cap as left out. Warnings with line number 0 are
  // counted yet printed even there, so those that follow the walk must come after this call, as in
  // invert_script. With a cap of 20 and 23 odd lines it prints "3 more warnings".
  if (messages->warnings <= messages->warning_cap) {
    return;
  }
  erase_status_line(messages->status_line);
  int64_t left_out = messages->warnings - messages->warning_cap;
  fprintf(stderr, "%s: %lld more warning%s\n",
          shown_on_error(messages, messages->names.script_path, script_shown),
          static_cast<long long>(left_out), left_out == 1 ? "" : "s");
}

namespace {

// What is odd about a name, into what (size bytes), or false when nothing is.
bool oddity_of_name(const char *name, char *what, size_t size) {
  size_t length = strlen(name);
  if (length == 0) {
    return false;
  }
  // The first oddity that matches is the one named, and the end of the name is tested before its
  // start: a trailing space is the one least likely to be noticed. The length test above is what
  // makes this index valid.
  auto last = static_cast<unsigned char>(name[length - 1]);
  const char *odd = nullptr;
  if (last == ' ' || last == '\t') {
    odd = last == ' ' ? "ends in a space" : "ends in a tab";
  } else if (name[0] == ' ' || name[0] == '\t') {
    odd = name[0] == ' ' ? "begins with a space" : "begins with a tab";
  } else if (strchr(name, '\t') != nullptr) {
    // Tabs at either end are dealt with by now, so this is one inside the name. It must also come
    // before the search for control characters, which would give a tab the vaguer words.
    odd = "holds a tab";
  } else if (strstr(name, NO_BREAK_SPACE) != nullptr) {
    odd = "holds a no-break space";
  } else if (length >= 2 &&
             ((name[0] == '"' && last == '"') || (name[0] == '\'' && last == '\''))) {
    odd = "is in quotes, which are part of it";
  } else if (last == ',' || last == ';') {
    odd = last == ',' ? "ends in ','" : "ends in ';'";
  } else {
    for (const char *p = name; *p != '\0' && odd == nullptr; ++p) {
      if (is_control(static_cast<unsigned char>(*p))) {
        odd = "holds a control character";
      }
    }
  }
  if (odd == nullptr) {
    return false;
  }
  snprintf(what, size, "%s", odd);
  return true;
}

// A name with backslashes that, read with slashes in their place, names something or a
// folder that is there (slashed is then cut to that folder): on POSIX a backslash is
// part of a name, not a separator.
bool backslash_meant_as_slash(const char *name, char *slashed, size_t size) {
  // A result of size or more from snprintf means that the name was cut; a cut name could match
  // some other file, so it is not tried.
  if (!path_separator_is_slash_only() || strchr(name, '\\') == nullptr ||
      snprintf(slashed, size, "%s", name) >= static_cast<int>(size)) {
    return false;
  }
  for (char *p = slashed; *p != '\0'; ++p) {
    *p = *p == '\\' ? '/' : *p;
  }
  if (path_is_taken(slashed)) {
    return true;
  }
  // A destination need not exist yet, so its folder is tried next: for "out\new.bin" the name
  // "out/new.bin" may be missing while "out" is there, which is hint enough. A slash at the very
  // start would leave the root, which is there whatever was meant.
  char *slash = strrchr(slashed, '/');
  if (slash == nullptr || slash == slashed) {
    return false;
  }
  *slash = '\0';
  return path_is_taken(slashed);
}

// The script's own folder, when the script is not in the current one and the relative
// name is there too: the name is read from the current folder, not from the script's.
bool also_in_scripts_folder(const char *script, const char *name, char *beside, size_t size) {
  // For a script "maps/a.txt" and a name "in.bin" the name tried is "maps/in.bin", left in beside
  // for the message. Where a backslash separates too, the later of the two separators ends the
  // folder.
  const char *slash = strrchr(script, '/');
  const char *backslash = path_separator_is_slash_only() ? nullptr : strrchr(script, '\\');
  if (backslash != nullptr && (slash == nullptr || backslash > slash)) {
    slash = backslash;
  }
  // An absolute name does not depend on any folder, and a script path with no separator lies in
  // the current folder, where the name is looked for anyway.
  if (path_is_absolute(name) || slash == nullptr) {
    return false;
  }
  auto folder = static_cast<int>(slash - script);
  if (snprintf(beside, size, "%.*s/%s", folder, script, name) >= static_cast<int>(size) ||
      !path_is_taken(beside)) {
    return false;
  }
  // The same file by both names (the script's folder is the current one) is no oddity.
  return !same_file(identity_of_path(beside), identity_of_path(name)) || !path_is_taken(name);
}

}  // namespace

bool warn_of_odd_name(MessageState *messages, FileRole role) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  bool source = role == FileRole::source;
  const char *name = source ? messages->names.source_name : messages->names.destination_name;
  const char *whose = source ? "the source's name" : "the destination's name";
  char *quoted = first_shown;
  quote_name(name, quoted, QUOTED_NAME_SIZE);
  char odd[96];
  char *other = messages->path;
  char *quoted_other = second_shown;
  // The message is put together in messages->what because its parts lie in the other buffers: the
  // second name in messages->path, the quoted forms in the two local ones. snprintf must not read
  // from the buffer it writes.
  char *what = messages->what;
  size_t size = sizeof messages->what;
  if (oddity_of_name(name, odd, sizeof odd)) {
    snprintf(what, size, "%s %s: %s", whose, odd, quoted);
  } else if (backslash_meant_as_slash(name, other, sizeof messages->path)) {
    quote_name(other, quoted_other, QUOTED_NAME_SIZE);
    snprintf(what, size,
             "%s holds a backslash, which is part of a name here, not a folder's end: %s; %s is "
             "there",
             whose, quoted, quoted_other);
  } else if (also_in_scripts_folder(messages->names.script_path, name, other,
                                    sizeof messages->path)) {
    quote_name(other, quoted_other, QUOTED_NAME_SIZE);
    snprintf(what, size,
             "%s %s is read from the current folder, not the script's, which holds %s too", whose,
             quoted, quoted_other);
  } else {
    return true;
  }
  return warn(messages, source ? 1 : 2, what, false, 0, 0);
}

bool warn_of_huge_destination(MessageState *messages, int64_t destination_blocks) {
  constexpr int64_t HUGE_FROM = int64_t{1} << 30;  // blocks: the top half of the range
  // destination_blocks is one more than the highest block number, hence the - 1 in the message. A
  // highest block of 1,073,741,823 makes exactly 2^30 blocks and passes; the next one up is warned
  // of.
  if (destination_blocks <= HUGE_FROM) {
    return true;
  }
  char number[32];
  grouped(destination_blocks - 1, number, sizeof number);
  constexpr double GIB = 1024.0 * 1024 * 1024;
  snprintf(messages->what, sizeof messages->what,
           "the highest destination block, %s, makes a %.1f GiB destination: check that the"
           " number is meant",
           number, static_cast<double>(destination_blocks * BLOCK_SIZE) / GIB);
  return warn(messages, 0, messages->what, false, 0, 0);
}

bool warn_past_source_end(MessageState *messages, int64_t line_number, int32_t source_index,
                          int32_t destination_index, int64_t source_bytes, bool patch) {
  char script_shown[QUOTED_NAME_SIZE];
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  // Puts the threshold out of reach, so that a caller that tests it, as note_mapping does, warns
  // of the first such mapping only. Later ones are still taken, without another line.
  messages->past_end_from = INT64_MAX;
  // A patch puts edited blocks back: 0xFF in place of a block that a short source lacks
  // would pass for the user's bytes, so it is an error, before anything is written.
  if (patch) {
    // This does not go through warn(): it is an error whether or not the run is strict, and the
    // cap on warnings must not hide it.
    erase_status_line(messages->status_line);
    messages->faults++;
    fprintf(stderr,
            "%s:%lld: error: source block %d reaches past the end of %s (%lld bytes); --patch"
            " writes no 0xFF into %s\n",
            shown_on_error(messages, messages->names.script_path, script_shown),
            static_cast<long long>(line_number), static_cast<int>(source_index),
            shown_on_error(messages, messages->names.source_name, first_shown),
            static_cast<long long>(source_bytes),
            shown_on_error(messages, messages->names.destination_name, second_shown));
    return false;
  }
  snprintf(messages->what, sizeof messages->what,
           "source block %d reaches past the end of %s (%lld bytes); bytes past it read as 0xFF",
           static_cast<int>(source_index),
           shown_on_error(messages, messages->names.source_name, first_shown),
           static_cast<long long>(source_bytes));
  return warn(messages, line_number, messages->what, true, source_index, destination_index);
}

bool warn_of_lost_data(MessageState *messages, const OldFileLoss &loss, int64_t copies,
                       const RunOptions &options) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  char held[32];
  char size[32];
  char written[32];
  char length[32];
  // The four numbers each need a buffer, as they all stand in the one snprintf at the end.
  grouped(loss.old_data, held, sizeof held);
  grouped(loss.old_size, size, sizeof size);
  // copies counts mappings and not different blocks: ten copies onto one block would come to ten
  // blocks in a file of one. The new length is therefore taken as the upper bound.
  grouped(std::min(loss.new_length, copies * BLOCK_SIZE), written, sizeof written);
  grouped(loss.new_length, length, sizeof length);
  char sparse[96] = "";
  // When fewer bytes hold data than the file is long, the rest are holes. The full size is then
  // told as well, or the count would seem not to match the file's length.
  if (loss.old_data < loss.old_size) {
    snprintf(sparse, sizeof sparse, " of data (a sparse file of %s bytes)", size);
  }
  const char *name = shown_on_error(messages, messages->names.destination_name, first_shown);
  const char *backup = shown_on_error(messages, messages->names.backup_name, second_shown);
  char kept[QUOTED_NAME_SIZE + 64];
  // strict is tested before backup because a strict run stops at this very warning: the old file
  // is not moved, whatever --backup asks. The final words say "would become" for the same reason.
  if (options.strict) {
    snprintf(kept, sizeof kept, ", so the run stops");
  } else if (options.backup) {
    snprintf(kept, sizeof kept, "; the old file stays as %s, as --backup asks", backup);
  } else {
    snprintf(kept, sizeof kept, "; the old file is kept as %s", backup);
  }
  snprintf(messages->what, sizeof messages->what,
           "%s holds %s bytes%s; the run writes %s of them into a %s-byte file, the rest %s%s."
           " To write blocks into %s, run with --patch",
           name, held, sparse, written, length,
           options.strict ? "would become zeros or go" : "become zeros or go", kept, name);
  return warn(messages, 0, messages->what, false, 0, 0);
}

// ---- The messages of a failure, first line and all; each first clears away a status line ----

// A message about a file: its name as standard error shows it.
void say_with_name(MessageState *messages, const char *format, const char *text) {
  // format goes to fprintf as it is, so it must be a literal with exactly one %s. The text is
  // escaped first; callers pass a system's reason through it as well as names.
  char first_shown[QUOTED_NAME_SIZE];
  erase_status_line(messages->status_line);
  fprintf(stderr, format, shown_on_error(messages, text, first_shown));
}

// destination_changed decides what the user is told about the file: that it is left incomplete, or
// that nothing was touched.
void report_interrupted(MessageState *messages, bool destination_changed) {
  erase_status_line(messages->status_line);
  if (destination_changed) {
    say_with_name(messages, "Interrupted: %s is incomplete\n", messages->names.destination_name);
  } else {
    fputs("Interrupted: no file changed\n", stderr);
  }
}

// The limit leaves one byte for the zero byte in a buffer of 2048, the size used for paths in this
// file.
void report_path_too_long() { fputs("Map script path is longer than 2047 characters\n", stderr); }

void report_bad_threads() {
  fputs("blockremap: --threads=N takes a count of threads from 1 to 64\n", stderr);
}

// The message is written with fputs, so a percent sign in it is not read as a format. Like the two
// reports above it needs no MessageState and can be used before begin_messages.
void report_tail_fault(const char *message) { fputs(message, stderr); }

namespace {

// "WHAT NAME is the same file as OTHER", a fault.
void report_same_as(MessageState *messages, const char *what, const char *name,
                    const char *other_path) {
  // Two buffers, because both names stand in the same fprintf and either may need quoting.
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  erase_status_line(messages->status_line);
  messages->faults++;
  fprintf(stderr, "%s %s is the same file as %s\n", what,
          shown_on_error(messages, name, first_shown),
          shown_on_error(messages, other_path, second_shown));
}

}  // namespace

bool report_same_file(MessageState *messages, const char *other_path) {
  report_same_as(messages, "Destination", messages->names.destination_name, other_path);
  return false;
}

bool warn_narrowed_mode(MessageState *messages, unsigned mode, unsigned narrowed) {
  char first_shown[QUOTED_NAME_SIZE];
  char *quoted = first_shown;
  quote_name(messages->names.destination_name, quoted, QUOTED_NAME_SIZE);
  snprintf(messages->what, sizeof messages->what,
           "the destination %s is readable by more than the source: its mode goes from %04o to"
           " %04o",
           quoted, mode, narrowed);
  return warn(messages, 2, messages->what, false, 0, 0);
}

bool warn_incomplete_not_kept(MessageState *messages) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  char *quoted = first_shown;
  char *quoted_backup = second_shown;
  quote_name(messages->names.destination_name, quoted, QUOTED_NAME_SIZE);
  quote_name(messages->names.backup_name, quoted_backup, QUOTED_NAME_SIZE);
  snprintf(messages->what, sizeof messages->what,
           "the destination %s is incomplete, left so by a run in place that stopped: it is not"
           " kept as %s, which stays as it was",
           quoted, quoted_backup);
  return warn(messages, 2, messages->what, false, 0, 0);
}

bool report_backup_is_read(MessageState *messages, const char *other_path) {
  report_same_as(messages, "Backup", messages->names.backup_name, other_path);
  fputs("  --backup would put the old destination in its place; no file changed\n", stderr);
  return false;
}

namespace {

// A field that reads as a number from 2^31 to 2^32 - 1, which 32 bits hold only as a
// negative one: that number, else -1.
int64_t wrapped_number(const char *field) {
  while (*field == ' ' || *field == '\t') {
    ++field;
  }
  // The first character must be a digit because strtoull also takes a sign and turns "-1" into a
  // huge positive number, and that field was negative as written.
  if (*field < '0' || *field > '9') {
    return -1;
  }
  char *end = nullptr;
  // Base 0 lets 0x80000000 count as well as 2147483648. A number too large for the type comes back
  // as its maximum, which is above HIGHEST, so it gives -1.
  unsigned long long number = strtoull(field, &end, 0);
  while (*end == ' ' || *end == '\t') {
    ++end;
  }
  constexpr unsigned long long LOWEST = 1ULL << 31;
  constexpr unsigned long long HIGHEST = (1ULL << 32) - 1;
  // 4294967296 is left out, as its low 32 bits are 0 and not a negative number. Text left after
  // the number gives -1 too.
  return *end == '\0' && number >= LOWEST && number <= HIGHEST ? static_cast<int64_t>(number) : -1;
}

}  // namespace

bool report_line_fault(MessageState *messages, const ScriptWalk &walk, const char *what) {
  char script_shown[QUOTED_NAME_SIZE];
  erase_status_line(messages->status_line);
  messages->faults++;
  fprintf(stderr, "%s:%lld: %s\n",
          shown_on_error(messages, messages->names.script_path, script_shown),
          static_cast<long long>(script_line_number(&walk.reader)), what);
  // A block number past 32 bits' reach that reads as negative: why, and how far they go.
  for (const char *field : {walk.source_field, walk.destination_field}) {
    int64_t number = wrapped_number(field);
    // The extra line belongs to the fault of a negative index alone, which is known by its text.
    // For a field of 4294967290 it shows -6, that is the number less 2^32. The first field that
    // fits is explained and the loop ends, even if the other would fit too.
    if (strcmp(what, NEGATIVE_INDEX) == 0 && number >= 0) {
      fprintf(stderr,
              "  %lld reads as %lld in 32 bits, which block numbers are: they go from 0 to"
              " 2,147,483,647\n",
              static_cast<long long>(number), static_cast<long long>(number - (int64_t{1} << 32)));
      break;
    }
  }
  return false;
}

void report_stack_refused(const StackRefusal &refused) {
  char reason[512];
  system_error_text(refused.system_error, reason, sizeof reason);
  fprintf(stderr,
          "Can't run under a stack limit of %lld KiB (ulimit -s)\n"
          "  a thread with a stack of its own could not be started: %s; no file changed\n",
          static_cast<long long>(refused.limit / 1024), reason);
}

bool report_out_of_memory(MessageState *messages) {
  // A null pointer is allowed here, for a failure where there is no message state; there is then
  // no status line to clear. No fault is counted, so a caller that keeps count does so itself, as
  // report_open_failure does.
  if (messages != nullptr) {
    erase_status_line(messages->status_line);
  }
  fputs("Out of memory\n", stderr);
  return false;
}

// The message, then which file it was and why.
bool report_open_failure(MessageState *messages, FileRole role, const OpenFailure &failure,
                         const char *path) {
  // Counted before the cases part, so that each of the three ways out below leaves exactly one
  // fault.
  messages->faults++;
  if (failure.fault == OpenFault::out_of_memory) {
    return report_out_of_memory(messages);
  }
  if (failure.fault == OpenFault::copy) {
    // A write failed, as for any new file: said in the same words.
    say_with_name(messages, "Can't write file %s\n", path);
    explain_failure(messages, role, failure.system_error, "the copy of the old file failed");
    // A full disk is the one reason with a way round it: writing in place needs no second copy of
    // the file. Other reasons get the plain line that the old file stands.
    if (means_no_space(failure.system_error)) {
      say_with_name(messages,
                    "  %s is kept as it was: the disk has no room for both it and its copy;"
                    " --patch --in-place writes into it instead\n",
                    messages->names.destination_name);
    } else {
      say_with_name(messages, "  %s is kept as it was\n", messages->names.destination_name);
    }
    return false;
  }
  say_with_name(messages, "Can't open file %s\n", path);
  explain_open_failure(messages, role, failure, path);
  return false;
}

bool report_read_failure(MessageState *messages, FileRole role, const char *path,
                         int system_error) {
  messages->faults++;
  say_with_name(messages, "Can't read file %s\n", path);
  explain_failure(messages, role, system_error, "a read failed");
  return false;
}

bool report_script_read_failure(MessageState *messages, int system_error) {
  return report_read_failure(messages, FileRole::script, messages->names.script_path, system_error);
}

bool report_source_read_failure(MessageState *messages, int system_error) {
  return report_read_failure(messages, FileRole::source, messages->names.source_name, system_error);
}

void report_incomplete(MessageState *messages) {
  say_with_name(messages, "  %s is incomplete: part of it was written before the run stopped\n",
                messages->names.destination_name);
}

void report_destination_kept(MessageState *messages, const DestinationFile *destination,
                             bool existed, int system_error) {
  // A destination written in place has no untouched old file to speak of, so nothing is said.
  // Callers can therefore call this in both modes, and must themselves report what became of a
  // file written in place.
  if (!destination_replaces(destination)) {
    return;
  }
  if (!existed) {
    say_with_name(messages, "  %s was not made\n", messages->names.destination_name);
  } else if (means_no_space(system_error)) {
    say_with_name(messages,
                  "  %s is kept as it was: the disk has no room for both it and the new file;"
                  " --in-place writes into it instead\n",
                  messages->names.destination_name);
  } else {
    say_with_name(messages, "  %s is kept as it was\n", messages->names.destination_name);
  }
}

bool report_destination_failure(MessageState *messages, const DestinationFile *destination,
                                bool existed, DestinationFault fault) {
  int system_error = fault.system_error;
  switch (fault.kind) {
    case DestinationFaultKind::backup: {
      say_with_name(messages, "Can't write file %s\n", messages->names.backup_name);
      char reason[512];
      system_error_text(system_error, reason, sizeof reason);
      say_with_name(messages, "  the backup of the destination: %s\n", reason);
      // report_destination_kept below is silent for a destination written in place, so that case
      // is told here. Exactly one of the two speaks, and the user learns the state of the file
      // either way.
      if (!destination_replaces(destination)) {
        say_with_name(messages, "  %s is kept as it was\n", messages->names.destination_name);
      }
      report_destination_kept(messages, destination, existed, system_error);
      return false;
    }
    case DestinationFaultKind::claim:
      say_with_name(messages, "Can't open file %s\n", messages->names.destination_name);
      explain_failure(messages, FileRole::destination, system_error,
                      "the old file could not be emptied");
      return false;
    case DestinationFaultKind::out_of_memory:
      return report_out_of_memory(messages);
    // These kinds share the report after the switch, which tells a failure to put the new file in
    // its place from a failed write or close.
    case DestinationFaultKind::none:
    case DestinationFaultKind::write:
    case DestinationFaultKind::place:
      break;
  }
  say_with_name(messages, "Can't write file %s\n", messages->names.destination_name);
  explain_failure(messages, FileRole::destination, system_error,
                  fault.kind == DestinationFaultKind::place
                      ? "the new file could not be put in its place"
                      : "a write or the close failed");
  // For a file written in place, a place fault means that the name no longer leads to it, so
  // calling the file at that name incomplete would mislead. The other branch speaks of a file
  // whose bytes did change.
  if (fault.kind == DestinationFaultKind::place && !destination_replaces(destination)) {
    say_with_name(
        messages,
        "  %s is no longer at its name: its folder was removed or replaced during the run\n",
        messages->names.destination_name);
  } else if (destination_changed(destination)) {
    report_incomplete(messages);
  }
  report_destination_kept(messages, destination, existed, system_error);
  return false;
}

namespace {

// A line of two decimal numbers and nothing else, apart by marks other than '>' (a comma,
// a colon, spaces: "0,1", "0 1"), each below 2^31: the two, into *first and *second.
bool two_numbers(const char *text, int32_t length, int32_t *first, int32_t *second) {
  // For "0,1" the first round reads 0, the second skips the comma and reads 1, and at ends at 3,
  // the length. "12" fails for want of a second number and "1 2 3" because text is left. *first
  // may have been set even when the result is false.
  int32_t at = 0;
  int32_t *numbers[] = {first, second};
  for (int32_t *number : numbers) {
    // The test for a zero byte is needed because strchr finds the zero byte that ends its own
    // list, and would count it as a mark.
    while (at < length && text[at] != '\0' && strchr(" \t,:;=", text[at]) != nullptr) {
      at++;
    }
    int64_t value = 0;
    int32_t digits = 0;
    // The loop stops as soon as the value passes INT32_MAX, so it cannot overflow 64 bits however
    // many digits follow; the test after it then refuses the number.
    while (at < length && text[at] >= '0' && text[at] <= '9' && value <= INT32_MAX) {
      value = value * 10 + (text[at++] - '0');
      digits++;
    }
    if (digits == 0 || value > INT32_MAX) {
      return false;
    }
    *number = static_cast<int32_t>(value);
  }
  while (at < length && (text[at] == ' ' || text[at] == '\t')) {
    at++;
  }
  return at == length;
}

// A field such as "0-15": a number, a '-' and another number, as a person writes a range.
bool looks_like_a_range(const LineCheck &check) {
  const char *text = check.text;
  const char *end = text + check.length;
  while (text < end && (*text == ' ' || *text == '\t')) {
    ++text;
  }
  const char *digits = text;
  while (text < end && *text >= '0' && *text <= '9') {
    ++text;
  }
  while (text < end && (*text == ' ' || *text == '\t')) {
    ++text;
  }
  // In "0-15" text stands on the '-' and text[1] is 1. At least one digit must come first, so
  // "-15" is a negative number and no range, and text + 1 < end keeps text[1] inside the field.
  return text > digits && text + 1 < end && *text == '-' && text[1] >= '0' && text[1] <= '9';
}

// What a field with text after its number was likely written as, where the text tells:
// a range ("0-15"), a hexadecimal number without its 0x, as hexadecimal is written in
// capitals ("1A", "3F0"; "7abc" is as likely text), a number with thousands grouped
// ("1,000"), a remark after it ("1 # swap"); nullptr where it is none of them.
const char *text_after_number_meant(const LineCheck &check) {
  // The guesses go from the most telling form to the least, and the first that fits is returned.
  // Each starts again from the first character after the blanks.
  if (looks_like_a_range(check)) {
    return "it looks like a range, but each line maps one block";
  }
  const char *text = check.text;
  const char *end = text + check.length;
  while (text < end && (*text == ' ' || *text == '\t')) {
    ++text;
  }
  const char *start = text;
  // A remark after the mapping: the text after the number starts as a comment would.
  const char *rest = text;
  while (rest < end &&
         (isdigit(static_cast<unsigned char>(*rest)) != 0 || *rest == ' ' || *rest == '\t')) {
    ++rest;
  }
  // In "1 # swap" rest passes the digit and the space and stops at '#'. rest > start means that a
  // number came before the mark, and two characters must be left before rest[1] is read for "//".
  if (rest > start && rest < end &&
      (*rest == '#' || *rest == ';' || (end - rest > 1 && rest[0] == '/' && rest[1] == '/'))) {
    return "a map script has no comments";
  }
  bool letters = false;
  while (text < end &&
         (isdigit(static_cast<unsigned char>(*text)) != 0 || (*text >= 'A' && *text <= 'F'))) {
    letters = letters || isdigit(static_cast<unsigned char>(*text)) == 0;
    ++text;
  }
  const char *after = text;
  while (after < end && (*after == ' ' || *after == '\t')) {
    ++after;
  }
  // A letter must have been seen, and nothing but blanks may follow: "1A" fits, while "1 A" stops
  // at the space with no letter found. Small letters end the scan, so "7abc" does not fit.
  if (letters && text > start && after == end) {
    return "hexadecimal numbers start with 0x";
  }
  text = start;
  int32_t digits = 0;
  while (text < end && isdigit(static_cast<unsigned char>(*text)) != 0) {
    ++text;
    ++digits;
  }
  // The first group has one to three digits and each later one a comma and exactly three: "1,000"
  // passes, with text landing on end, while "1000,000" and "1,00" do not. Anything left after the
  // last group gives nullptr.
  bool grouped = digits >= 1 && digits <= 3 && text < end;
  while (grouped && text < end && *text == ',') {
    grouped = end - text >= 4 && isdigit(static_cast<unsigned char>(text[1])) != 0 &&
              isdigit(static_cast<unsigned char>(text[2])) != 0 &&
              isdigit(static_cast<unsigned char>(text[3])) != 0;
    text += 4;
  }
  return grouped && text >= end ? "numbers take no thousands separators" : nullptr;
}

}  // namespace

void describe_oddity(const LineCheck &check, char *buffer, int32_t size) {
  // A field is shown whole up to this many bytes, so that the warning stays one line of
  // a terminal; longer ones are cut and end in "...".
  constexpr int32_t SHOWN_FIELD = 40;
  // The field is copied because it ends at a '>' or at the line's end, where check.text has no
  // zero byte of its own, and quote_name reads up to one.
  char field[SHOWN_FIELD + 1];
  int32_t shown = check.length < SHOWN_FIELD ? check.length : SHOWN_FIELD;
  memcpy(field, check.text, static_cast<size_t>(shown));
  field[shown] = '\0';
  // 40 bytes at four characters each, two quotes and the zero byte make 163, so quote_name never
  // has to cut what is in field.
  char quoted[4 * SHOWN_FIELD + 3];  // every byte escaped, and the quotes
  quote_name(field, quoted, sizeof quoted);
  const char *more = check.length > SHOWN_FIELD ? "..." : "";
  const char *which = check.field == 1 ? "source" : "destination";
  // Each format given to out must take three strings in this order: which field, its text, the
  // dots. The one for an empty field prints the last two with %.0s, which uses them up and shows
  // nothing. Cases that concern the line and not a field do not use it, as which would then say
  // "destination".
  auto out = [&](const char *format) {
    snprintf(buffer, static_cast<size_t>(size), format, which, quoted, more);
  };
  switch (check.oddity) {
    case LineOddity::none:
      buffer[0] = '\0';
      break;
    case LineOddity::no_delimiter: {
      // A line that starts as a comment does in other formats: this one has none. Two
      // numbers apart by another mark were likely meant as a mapping.
      bool comment =
          check.length > 0 && (check.text[0] == '#' || check.text[0] == ';' ||
                               (check.length > 1 && check.text[0] == '/' && check.text[1] == '/'));
      int32_t first = 0;
      int32_t second = 0;
      if (comment) {
        snprintf(buffer, static_cast<size_t>(size),
                 "no '>' in the line, and a map script has no comments: each line after the"
                 " header is S>D");
      } else if (two_numbers(check.text, check.length, &first, &second)) {
        snprintf(buffer, static_cast<size_t>(size),
                 "no '>' in the line, which holds two numbers: a mapping is S>D, as %d>%d", first,
                 second);
      } else {
        snprintf(buffer, static_cast<size_t>(size), "no '>' in the line");
      }
      break;
    }
    case LineOddity::empty_field:
      out("empty %s field%.0s%.0s");
      break;
    case LineOddity::not_a_number:
      out("%s field %s%s is not a number");
      break;
    case LineOddity::text_after_number: {
      const char *meant = text_after_number_meant(check);
      out("%s field %s%s has text after its number");
      if (meant != nullptr) {
        // The guess is added after the text already there. snprintf has ended that text within
        // size, so at least one byte is left and a long guess is cut, not written past the buffer.
        size_t used = strlen(buffer);
        snprintf(buffer + used, static_cast<size_t>(size) - used, ": %s", meant);
      }
      break;
    }
    case LineOddity::fraction_dropped:
      out("%s field %s%s is not a whole number; its fraction is dropped");
      break;
    case LineOddity::too_large:
      out("%s field %s%s does not fit 32 bits");
      break;
    case LineOddity::third_field:
      // The text shown starts at the second '>' itself, so for "1>2>3" it is ">3" in quotes.
      snprintf(buffer, static_cast<size_t>(size), "text after a second '>' is ignored: %s%s",
               quoted, more);
      break;
  }
}

// ---- The warnings of the modes beside the run ----

namespace {

// The ranges of blocks found nowhere that a warning names before "...".
constexpr int RANGES_NAMED = 8;

}  // namespace

void warn_of_blocks_not_found(MessageState *messages, const MissingBlocks &missing) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  // Two block numbers of ten digits with a dash and the comma and space take 23 characters, within
  // the 26 counted for each range; the 8 more hold ", ..." and the zero byte.
  char ranges[RANGES_NAMED * 26 + 8] = "";
  size_t used = 0;
  // missing.ranges counts all ranges found, but first and last hold no more than
  // MISSING_RANGES_KEPT of them; the smaller number keeps the loop inside those arrays.
  int64_t kept = std::min<int64_t>(missing.ranges, MISSING_RANGES_KEPT);
  for (int64_t r = 0; r < kept && r < RANGES_NAMED; ++r) {
    long long first = missing.first[r];
    long long last = missing.last[r];
    const char *comma = r > 0 ? ", " : "";
    // A range of one block is written as a single number, so blocks 5 and 8 to 11 come out as "5,
    // 8-11".
    int n = first == last
                ? snprintf(ranges + used, sizeof ranges - used, "%s%lld", comma, first)
                : snprintf(ranges + used, sizeof ranges - used, "%s%lld-%lld", comma, first, last);
    used += n > 0 ? static_cast<size_t>(n) : 0;
  }
  if (missing.ranges > RANGES_NAMED) {
    snprintf(ranges + used, sizeof ranges - used, ", ...");
  }
  snprintf(messages->what, sizeof messages->what, "%lld block%s of %s %s in no block of %s: %s",
           static_cast<long long>(missing.count), missing.count == 1 ? "" : "s",
           shown_on_error(messages, messages->names.destination_name, first_shown),
           missing.count == 1 ? "is" : "are",
           shown_on_error(messages, messages->names.source_name, second_shown), ranges);
  // The result of warn is dropped: in a strict run the fault is still counted in messages, but
  // this function cannot tell its caller to stop. The two warnings after it work in the same way.
  warn(messages, 0, messages->what, false, 0, 0);
}

void warn_of_short_last_block(MessageState *messages, bool source, int64_t bytes,
                              int64_t short_by) {
  char first_shown[QUOTED_NAME_SIZE];
  const char *name = shown_on_error(
      messages, source ? messages->names.source_name : messages->names.destination_name,
      first_shown);
  // One of two formats is chosen by source, and both must take the name, the size and the
  // difference in that order. For the source, short_by is the number of 0xFF bytes read after the
  // block; for the destination, how much longer the remade file gets.
  snprintf(messages->what, sizeof messages->what,
           source ? "the last block of %s is %lld bytes: a run reads it with %lld bytes of"
                    " 0xFF after them, which only a block that ends so matches"
                  : "the last block of %s is %lld bytes: a run makes whole blocks, so the"
                    " remade file is %lld bytes longer",
           name, static_cast<long long>(bytes), static_cast<long long>(short_by));
  warn(messages, 0, messages->what, false, 0, 0);
}

void warn_of_trailing_zero_blocks(MessageState *messages, int64_t zeros) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  char bytes[32];
  grouped(zeros * BLOCK_SIZE, bytes, sizeof bytes);
  snprintf(messages->what, sizeof messages->what,
           "%s ends in %lld zero block%s, and %s has none: the remade file ends %s bytes short"
           " of it",
           shown_on_error(messages, messages->names.destination_name, first_shown),
           static_cast<long long>(zeros), zeros == 1 ? "" : "s",
           shown_on_error(messages, messages->names.source_name, second_shown), bytes);
  warn(messages, 0, messages->what, false, 0, 0);
}

// repeated counts source blocks and not copies: a block copied to 2, 5 and 9 adds one. False, in a
// strict run, makes warn_and_write return before it begins the output, so no part of an inverse is
// written.
bool warn_of_repeated_sources(MessageState *messages, int64_t repeated) {
  snprintf(messages->what, sizeof messages->what,
           "%lld source block%s copied to more than one place; the inverse takes each from "
           "the last",
           static_cast<long long>(repeated), repeated == 1 ? " was" : "s were");
  return warn(messages, 0, messages->what, false, 0, 0);
}

// Such blocks were filled with 0xFF and not from the source, so there is no place to copy them
// back to. The verb and the pronoun follow the count, as the message is one sentence for one block
// or many.
bool warn_of_blocks_from_past_end(MessageState *messages, int64_t past_end) {
  char first_shown[QUOTED_NAME_SIZE];
  snprintf(messages->what, sizeof messages->what,
           "%lld destination block%s from past the end of %s, whose bytes are no source's; "
           "the inverse leaves %s out",
           static_cast<long long>(past_end), past_end == 1 ? " comes" : "s come",
           shown_on_error(messages, messages->names.source_name, first_shown),
           past_end == 1 ? "it" : "them");
  return warn(messages, 0, messages->what, false, 0, 0);
}

void announce(MessageState *messages, bool patch) {
  char first_shown[QUOTED_NAME_SIZE];
  char second_shown[QUOTED_NAME_SIZE];
  // Both formats name the destination first and then the source, so the same two arguments serve
  // either. The finished line is written with fputs, since a name in it may hold a percent sign.
  snprintf(messages->line, sizeof messages->line,
           patch ? "Patching %s from %s\n" : "Creating %s from %s\n",
           shown_in_announcement(messages, messages->names.destination_name, first_shown),
           shown_in_announcement(messages, messages->names.source_name, second_shown));
  fputs(messages->line, stdout);
}
