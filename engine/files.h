// Files: whole-file reads and writes, streams and system handles with positional
// access, directory creation, removal and sorted walks, and a standard-input
// reader on its own thread that the text console polls with a timeout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Paths are built in buffers of this many bytes (terminator included).
#define FILE_PATH_MAX 512
// Listing functions write names into slots of this many bytes (63 + NUL).
#define FILE_NAME_SLOT 64

// Open modes of file_handle_open; any other value opens read-only.
enum {
    FILE_HANDLE_READ = 0,
    FILE_HANDLE_READ_WRITE = 1, // the file must exist
    FILE_HANDLE_OPEN_ALWAYS = 2, // created when missing
    FILE_HANDLE_CREATE_ALWAYS = 3, // created or truncated to empty
    FILE_HANDLE_CREATE_NEW = 4, // a stale file or link of that name is removed, then made afresh
};

// Every open that may write refuses a symbolic link at the path itself (the
// open fails), so a link planted in a data folder never redirects a write.

// A system file handle for positional reads and writes from several threads.
struct file_handle_t;

// Called for every file of a walk; returning false ends the walk.
typedef bool (*file_walk_fn_t)(const char *full_path, const char *relative_path, void *user);

// Whole files and paths.

// New buffer of size + 1 bytes holding the file and a NUL; the caller frees it
// with mem_free. NULL when the file cannot be opened or read, is a directory,
// is 2 GiB or larger, or memory runs out.
char *file_read_alloc(const char *path, size_t *out_size);
// Creates or truncates the file; true when every byte was written and closed.
// False for a symbolic link at path.
bool file_write(const char *path, const void *data, size_t length);
// As file_write, and the bytes reach the disk before it returns, so a rename
// over an older file afterwards never leaves an empty one after a crash.
bool file_write_sync(const char *path, const void *data, size_t length);
// As file_write_sync into a file made afresh: a stale regular file or link at
// path is removed first (a link itself, never its target; anything else makes
// it fail), then the file is created exclusively. For "<name>.tmp" files.
// A file it made but could not fill is removed again.
bool file_write_new_sync(const char *path, const void *data, size_t length);
// New text a + "/" + b (NULL parts count as empty); the caller frees it with mem_free.
char *file_path_join_alloc(const char *a, const char *b);
// Atomically replaces any existing target, so a crash never leaves neither file.
bool file_rename(const char *from, const char *to);
bool file_exists(const char *path);
// True when path itself is a symbolic link (dangling or not).
bool file_link_check(const char *path);
// True when path itself (not a link's target) is a regular file.
bool file_regular_check(const char *path);
// True for an existing non-directory the caller may execute.
bool file_executable_check(const char *path);
// Adds the execute bits (for owner, and for group and others where they may read).
bool file_executable_set(const char *path);
// Size of a file, or the sum of all files below a directory; 0 when missing.
uint64_t file_path_size_get(const char *path);

// Streams (the C library's buffered FILE, opened close-on-exec).

FILE *file_open(const char *path, const char *mode);
void file_close(FILE *stream);
// True only when exactly length bytes were read at the absolute offset.
bool file_read_at(FILE *stream, uint64_t offset, void *buffer, size_t length);
bool file_write_at(FILE *stream, uint64_t offset, const void *data, size_t length);
// Seeks to the end and returns the position; -1 on failure.
int64_t file_size_get(FILE *stream);
bool file_flush(FILE *stream);

// System handles: positional I/O that moves no shared position, so several
// threads may use one handle at different offsets at once.

// NULL when the path is NULL or the open fails; mode is one of FILE_HANDLE_*.
// FILE_HANDLE_CREATE_NEW fails when something other than a regular file or a
// link is in the way, or when another file appears there meanwhile.
file_handle_t *file_handle_open(const char *path, int32_t mode);
void file_handle_close(file_handle_t *handle);
// True when all size bytes arrived; false on error or end of file.
bool file_handle_read_at(file_handle_t *handle, uint64_t offset, void *buffer, size_t size);
bool file_handle_write_at(file_handle_t *handle, uint64_t offset, const void *data, size_t size);
// File size, or UINT64_MAX on failure.
uint64_t file_handle_size_get(file_handle_t *handle);
// Forces the file's data to the disk.
bool file_handle_sync(file_handle_t *handle);
bool file_handle_truncate(file_handle_t *handle, uint64_t size);

// Advisory locks between processes: an exclusive lock on a file that lasts
// until its handle is closed (also when the process dies, however it ends).

enum {
    FILE_LOCK_TAKEN = 0,  // *out holds the locked handle
    FILE_LOCK_BUSY = 1,   // another open of the file holds the lock
    FILE_LOCK_FAILED = 2, // the file could not be opened (or made) or locked
};
// Opens path read-write (made when missing and create is set) and takes its
// exclusive lock without waiting. The lock is always on the file the path
// names: when a holder removed the file between our open and our lock, the
// open is tried again. Two opens in one process exclude each other too. A
// symbolic link at path is refused (FILE_LOCK_FAILED).
int file_lock_open(const char *path, bool create, file_handle_t **out);

// Directories.

// Creates every missing directory of a "/"-separated path (at most 511 bytes).
bool file_dir_recursive_create(const char *path);
// Removes a file, or a directory with everything below it. Symbolic links are
// removed themselves, never followed. True only when everything went.
bool file_dir_remove(const char *path);
// Visits every file below root, entries of each directory in byte order of
// their names. True whenever the root could be listed, also when the callback
// stopped the walk.
bool file_dir_walk(const char *root, file_walk_fn_t callback, void *user);
// Names of the subdirectories (those holding an entry called required_name when
// it is not NULL), at most capacity of them; returns the count written.
uint32_t file_dir_subdirs_list(const char *directory, const char *required_name, char (*names)[FILE_NAME_SLOT],
                               uint32_t capacity);
// As file_dir_subdirs_list, but reads the whole directory and keeps the first
// capacity names in byte order, so the same folders list alike on every file
// system. Names longer than 63 bytes are left out rather than cut (a cut name
// names another folder). *out_total (optional) receives how many matched in
// all, long names included; *out_too_long (optional) how many were too long.
uint32_t file_dir_subdirs_list_sorted(const char *directory, const char *required_name,
                                      char (*names)[FILE_NAME_SLOT], uint32_t capacity, uint32_t *out_total,
                                      uint32_t *out_too_long);
// As file_dir_subdirs_list_sorted without a required name, but a symbolic
// link is never taken for a subdirectory.
uint32_t file_dir_subdirs_list_nofollow(const char *directory, char (*names)[FILE_NAME_SLOT], uint32_t capacity);
// Removes root/relative (a file, a link, or a directory with everything below
// it) following no symbolic link below root: a link on the way to it fails
// the removal, a link met is removed itself. relative may not hold "." or
// ".." parts. True only when everything went.
bool file_dir_remove_below(const char *root, const char *relative);
// Size of the regular files at or below root/relative, following no link
// below root (links count 0); 0 when missing or a link is on the way.
uint64_t file_path_size_below(const char *root, const char *relative);
// Forces a directory's entries (a rename into it) to the disk.
bool file_dir_sync(const char *path);
// Names of the entries that are not directories, ending with suffix when it is
// not NULL or empty; returns the count written.
uint32_t file_dir_files_list(const char *directory, const char *suffix, char (*names)[FILE_NAME_SLOT],
                             uint32_t capacity);

// Standard input. The first read starts a reader thread that buffers up to
// 4095 bytes; the terminal is restored at exit. Keys typed on a terminal
// beyond that are dropped; input from a pipe or file waits until read.

// Switches the terminal's line input and echo off (on = true) or on; false when
// standard input is not a terminal or the change failed.
bool file_stdin_raw_mode_set(bool on);
// 1 with a byte; 0 when none arrived within timeout_ms; -1 at end of input with
// every byte read, or for a NULL out.
int file_stdin_char_read(char *out, uint32_t timeout_ms);
// 1 with a line (without "\n" and "\r", cut to capacity - 1 bytes); 0 when
// nothing arrived; -1 at end of input with nothing stored, or for a NULL buffer
// or capacity 0. The buffer is left untouched when nothing arrived at all.
int file_stdin_line_read(char *buffer, size_t capacity, uint32_t timeout_ms);
