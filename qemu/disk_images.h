// The disk images a QEMU VM runs on. The job's own image is never written:
// QEMU runs on a qcow2 copy of it, made once with qemu-img, and the copy
// holds the VM's snapshots (qcow2 internal snapshots) while QEMU is not
// running. Results are 0 or an error-table code; what qemu-img said comes
// back in `note`.
#pragma once

#include <string>
#include <vector>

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

enum class SNAPSHOT_ACTION { CREATE, APPLY, DELETE };
// An internal snapshot of a qcow2 image that no QEMU has open.
[[nodiscard]] int offline_disk_snapshot(SNAPSHOT_ACTION action, const std::string& name,
                                        const std::string& image, std::string& note);

}  // namespace qemu
