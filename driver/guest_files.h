// The files the guest writes into the shared directory to talk to the
// driver (names from the job description): the completion file ends the job,
// the temporary-exit file asks for a later restart, the fraction-done file
// reports progress, trickle trigger files become trickle-up messages and
// intermediate upload files are handed to the client for upload. Also the
// two reports that tell the client where the VM's web application and
// remote desktop can be reached.
//
// Every file is reached through driver/shared_dir.h, so a name that leaves
// the shared directory, a symbolic link, a directory or a fifo planted by the
// guest is never followed, read, sent or uploaded. Main thread only.
#pragma once

#include <string>

class VBOX_BASE;
class JOB_CLIENT;

// Clears every guest file name of the job description that would leave the
// shared directory (logged once each, here), so that no later pass tries it
// again and floods the log.
void drop_unsafe_guest_file_names(VBOX_BASE& vm);

bool completion_file_present(const VBOX_BASE& vm);
bool temporary_exit_file_present(const VBOX_BASE& vm);

// Line 1: exit status (0 stays 0, any other number gives 1), line 2: notice
// flag, the rest: the message. Unreadable: status 0, empty message, notice
// flag unchanged.
void read_completion_file(int& exit_code, bool& is_notice, std::string& message, const VBOX_BASE& vm);
// The same layout with line 1 the restart delay in seconds, as written.
void read_temporary_exit_file(int& delay, bool& is_notice, std::string& message, const VBOX_BASE& vm);
// The temporary-exit file is deleted once read (the completion file never is).
[[nodiscard]] int remove_temporary_exit_file(const VBOX_BASE& vm);

// The last number among the file's last 32 bytes, limited to 0..1; the
// fraction is unchanged when the file cannot be read, 0 when it holds no
// number there.
void read_fraction_done_file(double& fraction, const VBOX_BASE& vm);

// Sends each trickle trigger file present as a trickle-up (variety = its
// name) and deletes it, sent or not; stops, leaving the files still there
// for a later pass, while the client has not collected the last message.
void relay_trickles(const VBOX_BASE& vm, JOB_CLIENT& client);
// Requests the upload of each intermediate file present, once, then asks for
// its status until the client answers; the entry flags record the progress.
void relay_intermediate_uploads(VBOX_BASE& vm, JOB_CLIENT& client);

// Announce http://localhost:<pf_host_port> (unless the slot holds
// "graphics_app") and localhost:<desktop_port>, when those ports are set.
void report_web_application(const VBOX_BASE& vm, JOB_CLIENT& client);
void report_remote_desktop(const VBOX_BASE& vm, JOB_CLIENT& client);
