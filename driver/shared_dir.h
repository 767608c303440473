// Safe access to the shared directory "shared", which the guest writes
// freely: any name there may be a symbolic link to a host file, a directory
// or a fifo by the time the driver looks. Every access the driver makes to a
// file in it goes through these functions, which
//   - refuse names that leave the directory (empty, absolute, or with a ".."
//     component), logging the refusal once per call;
//   - walk the path one component at a time without following symbolic
//     links, so neither the last component nor a directory on the way can
//     point outside;
//   - read only regular files, and never block on a fifo;
//   - read no more of a file than its reader's bound: a file larger than
//     that (a sparse one of many gigabytes costs the guest nothing) is
//     refused by its size before a byte of it is read.
// Names are those of the job description, relative to "shared".
// Main thread only.
#pragma once

#include <string>

#define SHARED_DIR_NAME "shared"

// True when `name` stays inside the shared directory (see above). Logs
// "ERROR: refusing shared file name '<name>'" otherwise.
bool shared_name_is_safe(const char* name);

// True when an entry of that name exists (of any type, links not followed):
// for names the driver writes, never for the guest's triggers.
bool shared_entry_exists(const char* name);

// Opens a regular file for reading; -1 for a refused name, a missing file,
// a symbolic link or anything but a regular file. An entry that is there but
// not a regular file is logged ("ERROR: '<name>' in the shared directory is
// not a regular file; ignored") once, until the name opens as a regular file
// again. The caller closes the fd.
[[nodiscard]] int open_shared_file(const char* name);

// Files the guest writes to talk to the driver are a few lines long; this
// bounds what one of them may hold (and so what reaches the log, the finish
// file or a trickle-up message).
const unsigned SHARED_FILE_LIMIT = 65536;

// The whole content of a regular file of at most `max_len` bytes, or with
// `tail` its last `max_len` bytes whatever its size. 0, ERR_FOPEN (-108) when
// it cannot be opened as above, ERR_FILE_TOO_BIG (-131) when it is larger
// (logged, "ERROR: '<name>' in the shared directory is larger than <max_len>
// bytes; ignored"), ERR_FREAD on a read error, ERR_MALLOC when there is no
// memory for it; `text` is empty on any failure.
[[nodiscard]] int read_shared_file(const char* name, std::string& text, unsigned max_len = SHARED_FILE_LIMIT,
                                   bool tail = false);

// Removes the entry itself (a link, not its target; a directory only when it
// is empty); 0 when gone or absent, ERR_UNLINK when it stays,
// ERR_BAD_FILENAME for a refused name.
[[nodiscard]] int delete_shared_file(const char* name);

// Creates a new regular file with the content of slot file `from`; fails
// (ERR_FOPEN) when anything of that name is already there, so a planted link
// is never written through.
[[nodiscard]] int copy_into_shared(const char* from, const char* name);
