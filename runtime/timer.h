// The runtime's two clocks (internal to the runtime and its tests).
//
// The timer thread wakes every 0.1 s: timer_tick() is one wake-up. It takes
// the client's messages from the channels, turns them into the status flags
// and, every 10th tick, does the once-a-second duties (checkpoint countdown,
// client watch, queued notices, the job's callback). The OS is reached only
// through runtime_env(), so a test drives ticks with a fake clock and probe.
//
// The worker timer is the SIGALRM handler on the main thread: it samples
// resource usage, ends the process when the timer thread asked for it, and
// holds the main thread while a directly acting runtime is suspended.
#pragma once

// Body of the timer thread: blocks SIGALRM for itself, then sleeps 0.1 s
// and runs timer_tick until that asks to end.
void* timer_thread_main(void*);

// One wake-up of the timer thread (timer thread, or a test). Returns false
// when the thread must end: it then has asked the main thread to exit
// (timer_thread_exit).
bool timer_tick();

// Asks the main thread to exit with `status` at its next worker-timer tick.
// The caller (the timer thread) then ends itself by returning.
void timer_thread_exit(int status);

// Applies one control message under control_mutex. Returns false when the
// timer thread must end (a directly acting runtime was told to quit or abort).
bool apply_control_message(const char* message);

// Takes one heartbeat message, if any, and applies it.
void check_heartbeat_channel();
// Applies one heartbeat message: deadline, wss, max_wss, suspend_network.
void apply_heartbeat_message(const char* message);

// Reads the "zemlo_ufs_*" files of the working directory into the upload
// statuses.
void scan_upload_statuses();

// Whether the client is gone: its process is missing (probed every 10 s),
// or, without a client pid, no heartbeat came for 30 s. Prints why.
bool client_gone();

// The SIGALRM handler (main thread).
void worker_timer_tick(int signal_number);
