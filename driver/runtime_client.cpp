/*
 * Connects the driver's client interface to the process-wide runtime functions. Each method passes
 * its arguments straight on and hands back the runtime's result unchanged, keeping no state and
 * handling no errors, so callers must check the codes themselves.
 */
#include "driver/job_client.h"
#include "records/init_data.h"
#include "runtime/zemlo_api.h"

void RUNTIME_CLIENT::read_status(RUNTIME_STATUS& status) { read_runtime_status(status); }
// The leading "::" is needed here and in the methods below that share a runtime function's name:
// without it the member would hide that function and the call would refer to the method itself.
void RUNTIME_CLIENT::set_reread_requested(int value) { ::set_reread_requested(value); }
bool RUNTIME_CLIENT::standalone_mode() { return ::standalone_mode(); }
int RUNTIME_CLIENT::load_init_data() { return ::load_init_data(); }
int RUNTIME_CLIENT::copy_init_data(APP_INIT_DATA& out) { return ::copy_init_data(out); }
bool RUNTIME_CLIENT::checkpoint_due() { return ::checkpoint_due(); }
int RUNTIME_CLIENT::checkpoint_done() { return ::checkpoint_done(); }
int RUNTIME_CLIENT::checkpoint_interval() { return ::checkpoint_interval(); }

// Unlike report_progress, this also carries a process id and the network byte totals.
int RUNTIME_CLIENT::report_job_status(double cpu, double checkpoint_cpu, double fraction, int pid,
                                      double bytes_sent, double bytes_received) {
  return ::report_job_status(cpu, checkpoint_cpu, fraction, pid, bytes_sent, bytes_received);
}

int RUNTIME_CLIENT::report_progress(double cpu, double checkpoint_cpu, double fraction) {
  return ::report_progress(cpu, checkpoint_cpu, fraction);
}

int RUNTIME_CLIENT::write_graphics_status(double cpu, double elapsed, double fraction) {
  return ::write_graphics_status(cpu, elapsed, fraction);
}

int RUNTIME_CLIENT::send_trickle_up(const char* variety, const char* text) {
  return zemlo_send_trickle_up(variety, text);
}

bool RUNTIME_CLIENT::trickle_up_waiting() { return ::trickle_up_waiting(); }

int RUNTIME_CLIENT::upload_file(const char* name) { return zemlo_upload_file(name); }
int RUNTIME_CLIENT::query_upload_status(const char* name) { return ::query_upload_status(name); }
void RUNTIME_CLIENT::announce_web_graphics_url(const char* url) { ::announce_web_graphics_url(url); }
void RUNTIME_CLIENT::announce_remote_desktop(const char* address) { ::announce_remote_desktop(address); }
void RUNTIME_CLIENT::finish(int status) { zemlo_finish(status); }

void RUNTIME_CLIENT::finish_with_message(int status, const char* message, bool is_notice) {
  ::finish_with_message(status, message, is_notice);
}

// The runtime's result is passed on because the call can return, and the driver then carries on
// with its next step.
int RUNTIME_CLIENT::temporary_exit(int delay, const char* reason, bool is_notice) {
  return zemlo_temporary_exit(delay, reason, is_notice);
}

// Takes no status from the caller: it goes to exit_job with a fixed 0, not through zemlo_finish.
void RUNTIME_CLIENT::end_unreported() { exit_job(0); }
