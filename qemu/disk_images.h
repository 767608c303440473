// The disk images a QEMU VM runs on. The job's own image is never written:
// QEMU runs on a qcow2 image in the VM folder made once with qemu-img, which
// takes what the guest writes and holds the VM's snapshots (qcow2 internal
// snapshots). That image is an overlay whose backing file is the job's image,
// opened read-only, so no byte of the image is copied; only where QEMU would
// then refuse to save the guest's memory (its VDI driver blocks that) is the
// image converted once into a qcow2 copy instead. Results are 0 or an
// error-table code; what qemu-img said comes back in `note`.
#pragma once

#include <string>
#include <vector>

#include "qemu/qmp_client.h"

namespace qemu {

// "vdi" (by its header signature), "qcow2", "raw" (a boot sector's 55 AA)
// or "" for anything else.
std::string disk_image_format(const std::string& path);

// Seconds a qemu-img run may take: a copy reads and writes the whole image
// (gigabytes on a slow disk), a snapshot only touches its tables.
const double COPY_TIME_LIMIT = 1800;
const double SNAPSHOT_TIME_LIMIT = 120;
// How much of a program's messages run_tool keeps (the first bytes).
const size_t TOOL_MESSAGES_LIMIT = 65536;

// Runs a program (found on PATH) without a shell, in a process group of its
// own, for up to `time_limit` seconds; its standard output and error in
// `messages` (the first TOOL_MESSAGES_LIMIT bytes). 0 when it exits with
// status 0, else ERR_EXEC (ERR_PIPE, ERR_FORK when it cannot be started);
// ERR_TIMEOUT when it runs past the limit: its group is killed and reaped,
// so nothing of it is left behind.
[[nodiscard]] int run_tool(const std::vector<std::string>& argv, std::string& messages, double time_limit);
// The first line of a program's messages, "no message" for none.
std::string first_line(const std::string& messages);

// Makes `copy`, a qcow2 image of `image`, unless it exists already. It is
// written under a temporary name first, so a copy cut short is never taken
// for a whole one.
[[nodiscard]] int make_disk_copy(const std::string& image, const std::string& copy, std::string& note);

// The backing file name an overlay at `overlay` records for `image`: the
// image's path relative to the overlay's folder (both folders resolved), so
// that the pair still holds when the folder they are in moves. It always
// begins with "./" or "../", so that QEMU never reads a name with a colon as
// a protocol ("nbd:", "json:"). "" when either folder cannot be resolved.
std::string backing_file_name(const std::string& image, const std::string& overlay);

// Makes `overlay`, a qcow2 overlay over `image` (of `format`, given
// explicitly, so that QEMU never probes the image), unless it exists
// already; under a temporary name first, as a copy.
[[nodiscard]] int make_disk_overlay(const std::string& image, const std::string& format,
                                    const std::string& overlay, std::string& note);

// Whether a VM disk over an image of `format` is a copy rather than an
// overlay: for a VDI image whose guest can have its memory saved at all
// (`memory_save_possible`: no 9p folder and no floppy drive, which block
// the save too).
bool disk_needs_copy(const std::string& format, bool memory_save_possible);

// Makes `disk`, the qcow2 image QEMU runs `image` on, unless it exists: the
// overlay, or the copy where disk_needs_copy says so. An image of no known
// format is taken as raw, as QEMU itself would.
[[nodiscard]] int make_vm_disk(const std::string& image, const std::string& disk, bool memory_save_possible,
                               std::string& note);

enum class SNAPSHOT_ACTION { CREATE, APPLY, DELETE };
// An internal snapshot of a qcow2 image that no QEMU has open.
[[nodiscard]] int offline_disk_snapshot(SNAPSHOT_ACTION action, const std::string& name,
                                        const std::string& image, std::string& note);
// The names of the internal snapshots of a qcow2 image that no QEMU has open
// (qemu-img info). ERR_BAD_FORMAT when its answer cannot be read.
[[nodiscard]] int offline_disk_snapshot_names(const std::string& image, std::vector<std::string>& names,
                                              std::string& note);
// The snapshot names of QEMU's description of an image (its ImageInfo, as
// qemu-img info and query-block's drives give it): none when it lists none.
std::vector<std::string> image_snapshot_names(const JSON& image);

}  // namespace qemu
