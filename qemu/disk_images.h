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

// Runs a program (found on PATH) to its end without a shell; its standard
// output and error in `messages`. 0 when it exits with status 0, else
// ERR_EXEC (ERR_PIPE, ERR_FORK when it cannot be started).
[[nodiscard]] int run_tool(const std::vector<std::string>& argv, std::string& messages);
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
