#include "driver/guest_files.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "driver/job_client.h"
#include "driver/shared_dir.h"
#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "vm/vbox_vm.h"

namespace {

constexpr unsigned kFractionTailBytes = 32;

// Only a regular file counts: anything else under the name (a folder, a
// link, a fifo, a socket) is logged once by open_shared_file and is absent,
// so that no such entry ends the job or is relayed.
bool trigger_present(const std::string& name) {
  if (name.empty()) return false;
  int fd = open_shared_file(name.c_str());
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads a trigger file: `first` from line 1 (atoi), the notice flag from
// line 2, every later line appended to the message. Lines are taken in
// pieces of at most 1023 characters, as they always were, each up to its
// first NUL byte. A file too large to read counts as one that cannot be
// opened.
void read_trigger_file(const std::string& name, int& first, bool& is_notice, std::string& message) {
  first = 0;
  message.clear();
  std::string text;
  if (read_shared_file(name.c_str(), text) != 0) return;
  size_t at = 0;
  for (int number = 1; at < text.size(); ++number) {
    size_t end = text.find('\n', at);
    size_t length = std::min<size_t>((end == std::string::npos ? text.size() : end + 1) - at, 1023);
    const std::string line = text.substr(at, length);
    at += length;
    if (number == 1) {
      first = atoi(line.c_str());
    } else if (number == 2) {
      is_notice = atoi(line.c_str()) != 0;
    } else {
      message += line.c_str();
    }
  }
}

void drop_unsafe_name(std::string& name) {
  if (!name.empty() && !shared_name_is_safe(name.c_str())) name.clear();
}

}  // namespace

void drop_unsafe_guest_file_names(VBOX_BASE& vm) {
  drop_unsafe_name(vm.completion_trigger_file);
  drop_unsafe_name(vm.temporary_exit_trigger_file);
  drop_unsafe_name(vm.fraction_done_filename);
  auto& trickles = vm.trickle_trigger_files;
  trickles.erase(std::remove_if(trickles.begin(), trickles.end(),
                                [](const std::string& n) { return !shared_name_is_safe(n.c_str()); }),
                 trickles.end());
  auto& uploads = vm.intermediate_upload_files;
  uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                               [](const VBOX_EARLY_UPLOAD& u) {
                                 return !shared_name_is_safe(u.file_name.c_str());
                               }),
                uploads.end());
}

bool completion_file_present(const VBOX_BASE& vm) { return trigger_present(vm.completion_trigger_file); }

bool temporary_exit_file_present(const VBOX_BASE& vm) {
  return trigger_present(vm.temporary_exit_trigger_file);
}

void read_completion_file(int& exit_code, bool& is_notice, std::string& message, const VBOX_BASE& vm) {
  read_trigger_file(vm.completion_trigger_file, exit_code, is_notice, message);
  if (exit_code != 0) exit_code = 1;
}

void read_temporary_exit_file(int& delay, bool& is_notice, std::string& message, const VBOX_BASE& vm) {
  read_trigger_file(vm.temporary_exit_trigger_file, delay, is_notice, message);
}

int remove_temporary_exit_file(const VBOX_BASE& vm) {
  return delete_shared_file(vm.temporary_exit_trigger_file.c_str());
}

void read_fraction_done_file(double& fraction, const VBOX_BASE& vm) {
  std::string tail;
  if (read_shared_file(vm.fraction_done_filename.c_str(), tail, kFractionTailBytes, true) != 0) {
    return;
  }
  double value = 0;
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    double parsed;
    // A guest writing "nan" or "inf" must not reach the client as progress.
    if (sscanf(tail.substr(start, end - start).c_str(), "%lf", &parsed) == 1 && is_finite(parsed)) {
      value = parsed;
    }
    start = end + 1;
  }
  if (value < 0) value = 0;
  if (value > 1) value = 1;
  fraction = value;
}

void relay_trickles(const VBOX_BASE& vm, JOB_CLIENT& client) {
  for (const std::string& name : vm.trickle_trigger_files) {
    // One message waits for the client at a time: a second one would
    // replace it. The guest's file stays until its turn comes.
    if (client.trickle_up_waiting()) return;
    if (!trigger_present(name)) continue;
    wrapper_log("Reporting a trickle. (%s)", name.c_str());
    std::string text;
    const bool unreadable = read_shared_file(name.c_str(), text) != 0;
    if (unreadable) {
      wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
    } else {
      int r = client.send_trickle_up(name.c_str(), text.c_str());
      if (r) wrapper_log("zemlo_send_trickle_up() failed: %s (%d)", error_text(r), r);
    }
    (void)delete_shared_file(name.c_str());
  }
}

void relay_intermediate_uploads(VBOX_BASE& vm, JOB_CLIENT& client) {
  for (VBOX_EARLY_UPLOAD& upload : vm.intermediate_upload_files) {
    if (upload.settled) continue;
    const char* name = upload.file_name.c_str();
    if (!upload.requested) {
      // Only a regular file is handed over: a link planted by the guest
      // would have the client upload whatever host file it points to.
      int fd = open_shared_file(name);
      if (fd < 0) continue;
      close(fd);
      wrapper_log("Reporting an intermediate file. (%s)", name);
      int r = client.upload_file(name);
      if (r) {
        wrapper_log("zemlo_upload_file() failed: %s", error_text(r));
        upload.settled = true;
      } else {
        upload.requested = true;
      }
    } else if (trigger_present(upload.file_name) && client.query_upload_status(name) == 0) {
      wrapper_log("Intermediate file uploaded. (%s)", name);
      upload.settled = true;
    }
  }
}

void report_web_application(const VBOX_BASE& vm, JOB_CLIENT& client) {
  if (vm.pf_host_port == 0 || file_exists("graphics_app")) return;
  char url[64];
  snprintf(url, sizeof url, "http://localhost:%d", vm.pf_host_port);
  wrapper_log("Detected: Web Application Enabled (%s)", url);
  client.announce_web_graphics_url(url);
}

void report_remote_desktop(const VBOX_BASE& vm, JOB_CLIENT& client) {
  if (vm.desktop_port == 0) return;
  char address[64];
  snprintf(address, sizeof address, "localhost:%u", vm.desktop_port);
  wrapper_log("Detected: Remote Desktop Enabled (%s)", address);
  client.announce_remote_desktop(address);
}
