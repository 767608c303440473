// The client runtime: the job's side of the ZEMLO client protocol.
//
// The job calls init_runtime (or init_runtime_with_options) once, on its main
// thread, after the diagnostics are up. From then on the runtime owns:
//   - the lock file "zemlo_lockfile" of the slot (with owns_slot),
//   - its own copy of "init_data.xml" (copy_init_data hands out copies),
//   - the link to the client's shared area (none in standalone mode),
//   - the timer thread, which takes the client's messages every 0.1 s and
//     turns them into RUNTIME_STATUS flags, and once a second counts the
//     checkpoint interval down, checks that the client is alive and sends
//     what the job queued (status, trickle and upload notices, addresses),
//   - the worker timer: SIGALRM every 0.1 s on the main thread, which samples
//     the process's resource usage and ends the process when the timer
//     thread asks for it.
//
// Threads: every call here is made from the job's main thread unless its
// comment says otherwise. Flags the timer thread sets are read with
// read_runtime_status; nothing of the job's own state is touched.
//
// Results: int codes of the error table in support/base.h (0 success).
// Every ending of the job goes through exit_job: zemlo_finish,
// finish_with_message and zemlo_temporary_exit leave a file for the client,
// remove the lock file and end the process.
#pragma once

#include <string>

struct APP_INIT_DATA;

// Start-up switches, each 0 or non-zero. The job driver sets owns_slot,
// watch_client and obey_control and leaves the rest clear.
struct RUNTIME_OPTIONS {
  int reserved = 0;  // read by nothing; keeps the record's layout
  int owns_slot = 0;  // take "zemlo_lockfile"; write "zemlo_finish_called" at finish
  int watch_client = 0;  // read heartbeats, notice a dead client (cleared standalone)
  int obey_control = 0;  // read the control channel
  int timer_sends_status = 0;  // timer thread sends a status message every second
  int act_directly = 0;  // runtime itself suspends/exits; else it only sets flags
  int fork_supervisor = 0;  // fork: the parent obeys the client for the child, which works
  int stop_descendants = 0;  // suspend/resume/exit also stop/continue/end child processes
};

// Flags the timer thread sets for the job to poll (a snapshot; see
// read_runtime_status).
struct RUNTIME_STATUS {
  int no_heartbeat = 0;  // the client is gone and the runtime does not exit by itself
  int suspended = 0;  // "<suspend/>" arrived; cleared by "<resume/>"
  int quit_request = 0;  // "<quit/>" arrived; never cleared
  int reread_requested = 0;  // "<reread_app_info/>" arrived; only the job clears it
  int abort_request = 0;  // "<abort/>" arrived; never cleared
  double wss = 0;  // last working-set size in a heartbeat
  double max_wss = 0;  // last maximum working-set size in a heartbeat
  int network_suspended = 0;  // the last heartbeat carried a true suspend_network
};

// ---- Start-up, state and exit (startup.cpp) ----

// Starts the diagnostics if nobody did (their error is returned), then
// init_runtime_with_options with owns_slot, watch_client, obey_control,
// timer_sends_status and act_directly set.
[[nodiscard]] int init_runtime();
// Lock file, init data, shared area, timer thread, worker timer. Returns 0 or
// the first error of start-up. Missing or bad init data and a missing shared
// area are not errors: the job then runs standalone. A lock file held by
// another process for more than 35 seconds ends the process through
// zemlo_temporary_exit(600, "Waiting to acquire lock", false).
// With fork_supervisor the call returns only in the forked job process
// (which runs without the lock, the client watch and the control channel),
// or with an error: the parent takes the slot, stops and continues the job
// on suspend and resume, ends with 0 on quit or a dead client, kills it
// and ends with EXIT_JOB_ABORTED (194) on abort, and finishes with the job's exit code when it
// ends. -147 when the fork fails.
[[nodiscard]] int init_runtime_with_options(const RUNTIME_OPTIONS& options);
// True when the job runs without a client (no init data or no shared area).
bool standalone_mode();
// Reads "init_data.xml" again into the runtime's copy: 0, -108 when the file
// is missing, or the parser's error (-112).
[[nodiscard]] int load_init_data();
// Assigns the runtime's init data to `out` (each record owns its texts). 0.
[[nodiscard]] int copy_init_data(APP_INIT_DATA& out);
// Copies the current flags into `out`. Any thread. 0.
int read_runtime_status(RUNTIME_STATUS& out);
// The job's own answer to "<reread_app_info/>": the runtime never clears it.
void set_reread_requested(int value);
// Seconds the timer thread has counted while not suspended (ticks x 0.1).
double elapsed_seconds();
// User plus system CPU seconds of this process, as last sampled by the
// worker timer. Any thread.
double worker_cpu_time();
// The CPU time last reported to the client, into `cpu`. 0.
int last_cpu_time(double& cpu);
// Function the timer thread calls once a second (on the timer thread); null
// removes it.
void set_timer_callback(void (*callback)());
// "%H:%M:%S (pid):" of now into `buf` (always terminated); on a clock
// failure one of "time() failed", "localtime() failed", "strftime() failed",
// "sprintf() failed". Returns buf. Any thread.
char* message_prefix(char* buf, int size);
// Starts the timer thread (done by start-up). 0 or the pthread error number.
[[nodiscard]] int start_timer_thread();
// Unlocks and deletes the lock file (owns_slot), ends descendant processes
// (stop_descendants), finishes the diagnostics, flushes every stream and
// ends the process with `status`.
[[noreturn]] void exit_job(int status);

// ---- Critical sections and checkpoints (timer.cpp) ----

// While a critical section is open a directly acting runtime defers suspend
// and exit requests. Main thread.
void enter_critical_section();
// Undoes one enter_critical_section; when the last one closes, a directly
// acting runtime takes up what was deferred (exit or suspend).
void leave_critical_section();
// True once the checkpoint interval has run out; then a critical section is
// open until checkpoint_done.
bool checkpoint_due();
// Records a checkpoint: the CPU times, a new countdown, leaves the critical
// section. 0.
int checkpoint_done();
// Seconds between checkpoints: max(floor, init data's checkpoint_period),
// 300 when that is 0.
int checkpoint_interval();
// The job cannot checkpoint more often than every `seconds`. Raises the
// running countdown to it when it is lower. 0.
int set_checkpoint_floor(int seconds);
// Stops descendant processes (stop_descendants); with `wait`, sleeps in 1 s
// steps while suspended. 0.
int suspend_worker(bool wait);

// ---- Status, trickles, uploads, addresses and the end (status.cpp) ----

// Fraction done from 0 to 1, sent by the timer thread (scaled into the
// init data's fraction_done_start..fraction_done_end). 0.
[[nodiscard]] int set_fraction_done(double fraction);
// -1 until the first set_fraction_done.
double current_fraction_done();
void set_network_usage(double bytes_sent, double bytes_received);
// Ask the client for network access; poll_network gives 0 once
// "<network_available/>" has arrived, 1 before.
void request_network();
[[nodiscard]] int poll_network();
void release_network();
// Posts a status message now: 0, or -103 when the client has not taken the
// previous one (nothing is queued). Standalone: 0 without sending.
[[nodiscard]] int report_job_status(double cpu, double checkpoint_cpu, double fraction, int other_pid,
                                    double bytes_sent, double bytes_received);
[[nodiscard]] int report_progress(double cpu, double checkpoint_cpu, double fraction);
// The timer thread's status message (fraction scaled, want_network, byte
// counts). True when posted; standalone: true without sending.
bool send_status_message(double cpu, double checkpoint_cpu);
// Writes "trickle_up.xml" and queues the notice for the timer thread:
// 0, -108 (file not created) or -103 (message not written).
[[nodiscard]] int zemlo_send_trickle_up(const char* variety, const char* text);
// True while the last trickle-up message this process sent has not been
// collected: the client removes "trickle_up.xml" once it has read it, and a
// new message would replace the one still there. Main thread only.
bool trickle_up_waiting();
// Name of a trickle-down file in the slot into `buf` (size bytes); false
// when the client announced none since the last empty look.
bool fetch_trickle_down(char* buf, int size);
// Asks the client to upload `name` now ("zemlo_ufr_" + name): 0 or -108.
[[nodiscard]] int zemlo_upload_file(const char* name);
// The status the client reported for upload `name`, or -161 until then.
[[nodiscard]] int query_upload_status(const char* name);
// The physical name behind a logical name: the value of a one-line
// "<soft_link>" file, or the name itself. 0, or -116 for a null name.
[[nodiscard]] int resolve_soft_link(const char* logical_name, char* out, int size);
[[nodiscard]] int resolve_soft_link(const char* logical_name, std::string& out);
// Queue the job's web-graphics URL / remote-desktop address (at most 255
// characters) for the timer thread to post. Nothing in standalone mode.
void announce_web_graphics_url(const char* url);
void announce_remote_desktop(const char* addr);
// Ends the job with `status`: one last status message (timer_sends_status),
// "zemlo_finish_called" (owns_slot), exit_job. About 2 s after the call.
[[noreturn]] void zemlo_finish(int status);
// The same with a message for the user (`message` may be null).
[[noreturn]] void finish_with_message(int status, const char* message, bool is_notice);
// Asks the client to run the job again after `delay` seconds: writes
// "zemlo_temporary_exit" and exits with 0. Returns -108 only when the file
// cannot be created; the job then goes on.
[[nodiscard]] int zemlo_temporary_exit(int delay, const char* reason, bool is_notice);

// ---- Graphics status file (graphics_status.cpp) ----

// Writes "graphics_status.xml" with the time, the given numbers and the
// current flags: 0 or -108.
[[nodiscard]] int write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// Reads it back: 0, -108 (no file; outputs untouched) or -112 (broken; the
// values read before the break stay set).
[[nodiscard]] int read_graphics_status(double& updated_time, double& cpu_time, double& elapsed_time,
                                       double& fraction_done, RUNTIME_STATUS& status);
