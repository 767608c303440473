// Persistent state of the stand-in under the VirtualBox home folder: the
// registry of machines and media, one machine file per VM, and the lock that
// serialises every change across processes.
//
// Files are written to a temporary name and renamed, so a reader never sees
// half a file; every read-modify-write happens while STATE_LOCK is held.
#pragma once

#include <string>

#include "support/process_table.h"
#include "testbed/vboxmanage/model.h"

namespace vbsim {

// $VBOX_USER_HOME, else $HOME/.VirtualBox; created when missing.
std::string vbox_home();

// An exclusive flock on <home>/standin.lock. The descriptor is close-on-exec
// so a VM process started while it is held does not keep it.
class STATE_LOCK {
 public:
  explicit STATE_LOCK(const std::string& home);
  ~STATE_LOCK();
  STATE_LOCK(const STATE_LOCK&) = delete;
  STATE_LOCK& operator=(const STATE_LOCK&) = delete;
  void acquire();
  void release();

 private:
  int fd_ = -1;
  bool held_ = false;
};

bool read_text_file(const std::string& path, std::string& text);
// Writes to path + ".tmp.<pid>" and renames it over path.
bool write_file_atomic(const std::string& path, const std::string& text);
// Appends with one write() on an O_APPEND descriptor, so lines from several
// processes never interleave.
void append_line(const std::string& path, const std::string& line);
bool file_exists(const std::string& path);
bool is_dir(const std::string& path);
void make_dirs(const std::string& path);
void remove_tree(const std::string& path);
// The absolute form of a path: resolved when it exists, else joined to the
// current folder.
std::string absolute_path(const std::string& path);
long long file_size(const std::string& path);

// Machine files and the registry, in the stand-in's own text format.
bool load_machine(const std::string& path, MACHINE& machine);
bool save_machine(const MACHINE& machine);
REGISTRY load_registry(const std::string& home);
bool save_registry(const std::string& home, const REGISTRY& registry);

// Liveness of a VM process: exists, not a zombie, same start time (the
// reading is support/process_table's; the stand-in keeps pids as longs). A
// start of 0 (a machine file written before start times were kept) accepts
// any process at the pid.
inline unsigned long long process_start_ticks(long pid) {
  return ::process_start_ticks(static_cast<int>(pid));
}
bool vm_process_alive(long pid, unsigned long long start_ticks);
// Marks a VM whose process has died as "aborted", with the state change in
// VBoxSVC.log under `home` and in the VM's VBox.log; true when it changed.
bool settle_dead_process(const std::string& home, MACHINE& machine);
// Sets the state and its time, and notes the change in VBoxSVC.log.
void set_state(const std::string& home, MACHINE& machine, const std::string& state);

// Escaping of one field of a record line: \\ \t \n.
std::string escape_field(const std::string& text);
std::string unescape_field(const std::string& text);

}  // namespace vbsim
