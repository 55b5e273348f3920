// Replacing a file whole: what stands at a path, found without opening it; a new file
// made beside it; the one rename that puts the new file in its place, with the old one
// kept as a backup on request. At every moment the path names either the old file or
// the whole new one. One implementation for each system: posix/replace.cpp and
// windows/replace.cpp.
#pragma once

#include <cstdint>

#include "platform/file_io.h"

// Room for a path the run works with, its links followed.
inline constexpr int32_t PLACE_PATH_SIZE = 4096;

// What stands at a path, links followed, found by asking for its status only: no FIFO's
// peer is woken and no device is opened.
struct PathFacts {
  bool exists;            // something is there
  int system_error;       // why the status could not be had, when nothing is there
  FileKind kind;          // what is there
  bool null_device;       // the system's null device, which takes any bytes
  bool kernel_file;       // a file of a kernel file system (/proc, /sys): not bytes on a disk
  int64_t size;           // a regular file's length
  int64_t data;           // the bytes of data it holds on the disk (data_bytes); -1 unknown
  int64_t links;          // hard links of a regular file
  bool extra_attributes;  // ACLs or extended attributes, which a new file lacks
  bool incomplete;        // marked as left part written by a run in place that stopped
  bool folder_writable;   // a file can be made and renamed in the folder it lies in
  int replace_refusal;    // 0 when a rename may put a new file in its place; else why not
                          // (on Windows, another program holds it without sharing that)
  int write_refusal;      // 0 when the process may write it (or make it, when missing)
  unsigned mode;          // its permission bits
  int64_t owner;          // its user and group; -1 where the system has none
  int64_t group;
  FileIdentity identity;
  FileIdentity folder;  // the folder it lies in (or would): the one a run then works in
};

// Follows the symbolic links of path, one by one, to the name they lead to at last, into
// target (PLACE_PATH_SIZE bytes): the file that is written or replaced, while the links
// stay. A path that is no link is copied as it is. False, with the system's code in
// *system_error, when the chain loops or the result does not fit.
bool follow_links(const char *path, char *target, int *system_error);

// The facts of path (whose links are followed by the system).
void facts_of_path(const char *path, PathFacts *facts);

// 0 when the last name of path fits in its folder's file system; else the system's code
// for a name too long, which is what making it would meet.
int name_refusal(const char *path);

// The permission bits of the file at path, links followed; -1 when it cannot be told.
int64_t permission_bits_at(const char *path);

// The group of the file at path, links followed; -1 when it cannot be told, or the
// system has no groups of files.
int64_t group_at(const char *path);

// The permission bits and the group of the open file. False where the system cannot tell
// or has none.
bool readers_of_file(NativeFile file, unsigned *mode, int64_t *group);

// Sets the permission bits of the open file, where the system has them; a failure is left
// to show as the file's mode.
void set_permission_bits(NativeFile file, unsigned mode);

// The folder of the target, opened once as the destination is opened: the new file, its
// name, the rename, the backup and the last look at the file are all made in it, so that
// a folder renamed, or a folder link swapped, during the run is not followed. On POSIX
// the folder itself; on Windows, which refuses to rename a folder that holds an open
// file, none, and the paths are used.
struct TargetFolder {
  NativeFile folder;
};

// Opens the folder of target, which must be the folder examined (facts.folder; not
// known: any). False, with the reason in system_error_now(), when it cannot be opened or
// is another folder now (ENOENT: the one examined is no longer at that path).
bool open_target_folder(const char *target, FileIdentity examined, TargetFolder *where);
void close_target_folder(TargetFolder *where);

// True when target's name in the folder still names the file of that identity: a file
// written in place is still there, not removed with its folder or replaced. Else false,
// with the reason in system_error_now().
bool still_at_its_name(const TargetFolder &where, const char *target, FileIdentity file);

// A file made to take another's place.
struct NewFile {
  NativeFile file;
  char name[PLACE_PATH_SIZE];  // its hidden name in the target's folder; empty while it
                               // has none, and then it goes by itself if the process dies
};

// Makes a new empty file in the folder of target, for reading and writing, with the
// permission bits mode (less the process's mask when fresh is set, else exactly): with
// no name where the system allows, else under a hidden name beside target. False, with
// the reason in system_error_now(), when it cannot be made.
bool new_file_beside(const TargetFolder &where, const char *target, unsigned mode, bool fresh,
                     NewFile *made);

// Marks the open file as part written, or takes the mark away: a file written in place
// carries it from its emptying until its run completes, so that a later run can tell that
// it holds no complete file to keep as a backup. Nothing happens where the file system
// takes no such mark.
void mark_incomplete(NativeFile file, bool incomplete);

// Lets the system drop the cached pages of the regular file at path, which is about to
// be replaced: its memory then serves the new file, as a truncation would have freed it.
// Pages not yet written out stay. Nothing happens where the system has no such advice.
void release_cached_pages(const char *path);

// Gives the new file the user and group of the old one, where the process may (as root),
// with the permission bits mode, which a change of owner would clear of its set-ID bits.
void take_owner(const NewFile *made, const PathFacts &old, unsigned mode);

// Where putting the new file in place failed.
enum class PlaceStep {
  done,
  closing,   // the close of the new file reported a failure: its bytes may not have landed
  naming,    // the new file could not be given a name beside the target
  backup,    // the old file could not be kept as the backup
  renaming,  // the rename over the target failed: its folder has gone, say
};

// Closes the new file and puts it at target by one rename. With backup given (a name in
// the same folder), the old file at target (if any) is kept at that name, an old file
// there replaced: where the system can, the new file and the old one trade names in one
// step and the old one is then renamed to the backup, so that no second link to it is
// ever made; else it is kept as a hard link, or as a copy. On failure the new file is
// removed, target is as it was, and system_error_now() says why.
// With sync, the new file's bytes are on the disk before any rename, and the folder's
// names after the last (on Windows, the move is made through to the disk).
PlaceStep put_in_place(NewFile *made, const TargetFolder &where, const char *target,
                       const char *backup, bool sync);

// Has the system put the open file's bytes on the disk; false, with the reason in
// system_error_now(), when it cannot.
bool sync_file(NativeFile file);

// Closes and removes the new file, for a run that ends before it is complete.
void discard_new_file(NewFile *made, const TargetFolder &where);

// Makes a copy of the open regular file from as a new file beside to, not yet named
// there: the backup of a file that is written in place, which put_in_place then names
// to (or discard_new_file drops). False, with the reason in system_error_now(), on
// failure; nothing is left then.
bool copy_beside(const TargetFolder &where, NativeFile from, const char *to, NewFile *made);

// Copies the first size bytes of from into the empty file to, the fastest way the file
// system allows: a clone that shares the extents, a copy in the kernel, or reads and
// writes of large pieces. False, with the reason in system_error_now(), on failure.
bool copy_contents(NativeFile from, NativeFile to, int64_t size);

// True when the error code says that the disk or the user's quota is full.
bool means_no_space(int system_error);
