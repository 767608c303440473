// Start-up, the lock file, standalone mode, the runtime's state and the exit
// path every ending of the job goes through.
#include "runtime/startup.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "runtime/timer.h"
#include "support/base.h"
#include "support/diagnostics.h"
#include "support/process_table.h"

// Keeps the runtime's version text inside the executable file.
__attribute__((used)) static const char* const zemlo_api_version = "API_VERSION_7.5.1";

static const char LOCK_FILE_NAME[] = "zemlo_lockfile";
static const char INIT_DATA_FILE_NAME[] = "init_data.xml";
static const double LOCK_RETRY_WAIT = 35;
static const int WORKER_TIMER_MICROSECONDS = 100000;

namespace {

class SYSTEM_ENV : public RUNTIME_ENV {
 public:
  double now() override { return wall_clock(); }
  void sleep(double seconds) override { sleep_seconds(seconds); }
  int probe_process(int pid) override { return kill(pid, 0) == 0 ? 0 : errno; }
  // The timer thread keeps running until the very end, so the process ends
  // without running static destructors under its feet; streams are flushed
  // by exit_job first.
  void end_process(int status) override { _exit(status); }
};

std::atomic<RUNTIME_ENV*> g_env{nullptr};
std::unique_ptr<RUNTIME_STATE> g_state(new RUNTIME_STATE);

}  // namespace

RUNTIME_ENV& system_runtime_env() {
  static SYSTEM_ENV env;
  return env;
}

RUNTIME_ENV& runtime_env() {
  RUNTIME_ENV* env = g_env.load();
  return env ? *env : system_runtime_env();
}

void set_runtime_env(RUNTIME_ENV* env) { g_env.store(env); }

RUNTIME_STATE& runtime_state() { return *g_state; }

void reset_runtime_state() { g_state.reset(new RUNTIME_STATE); }

char* message_prefix(char* buf, int size) {
  if (size <= 0) return buf;
  time_t now = time(nullptr);
  struct tm local;
  char clock_text[64];
  if (now == static_cast<time_t>(-1)) {
    bounded_copy(buf, "time() failed", size);
  } else if (!localtime_r(&now, &local)) {
    bounded_copy(buf, "localtime() failed", size);
  } else if (strftime(clock_text, sizeof(clock_text), "%H:%M:%S", &local) == 0) {
    bounded_copy(buf, "strftime() failed", size);
  } else if (snprintf(buf, size, "%s (%d):", clock_text, static_cast<int>(getpid())) < 0) {
    bounded_copy(buf, "sprintf() failed", size);
  }
  buf[size - 1] = 0;
  return buf;
}

void runtime_message(const char* format, ...) {
  char prefix[256];
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  fprintf(stderr, "%s %s", message_prefix(prefix, sizeof(prefix)), text);
}

// The values of the init data that the timer thread reads, kept as atomics so
// that a reload on the main thread never races with it.
static void publish_init_data(RUNTIME_STATE& s) {
  s.client_pid = s.init_data.client_pid;
  s.fraction_done_start = s.init_data.fraction_done_start;
  s.fraction_done_end = s.init_data.fraction_done_end;
  s.checkpoint_period = s.init_data.checkpoint_period;
}

int load_init_data() {
  RUNTIME_STATE& s = runtime_state();
  APP_INIT_DATA fresh;
  // The parser clears the record again once the start tag is read; a file
  // without checkpoint_period thus leaves 0, which checkpoint_interval reads
  // as 300.
  fresh.checkpoint_period = 300;
  int retval = 0;
  if (!file_exists(INIT_DATA_FILE_NAME)) {
    runtime_message("Can't open init data file - running in standalone mode\n");
    retval = ERR_FOPEN;
  } else {
    FILE* f = open_file(INIT_DATA_FILE_NAME, "r");
    retval = f ? parse_init_data_file(f, fresh) : ERR_FOPEN;
    if (f) fclose(f);
    if (retval) runtime_message("Can't parse init data file - running in standalone mode\n");
  }
  s.init_data = fresh;
  publish_init_data(s);
  return retval;
}

int copy_init_data(APP_INIT_DATA& out) {
  out = runtime_state().init_data;
  return 0;
}

bool standalone_mode() { return runtime_state().standalone; }

int read_runtime_status(RUNTIME_STATUS& out) {
  const RUNTIME_STATE& s = runtime_state();
  out.no_heartbeat = s.no_heartbeat;
  out.suspended = s.suspended;
  out.quit_request = s.quit_request;
  out.reread_requested = s.reread_requested;
  out.abort_request = s.abort_request;
  out.wss = s.wss;
  out.max_wss = s.max_wss;
  out.network_suspended = s.network_suspended;
  return 0;
}

void set_reread_requested(int value) { runtime_state().reread_requested = value; }

double elapsed_seconds() { return runtime_state().running_ticks * 0.1; }

double worker_cpu_time() { return runtime_state().usage_cpu_seconds; }

int last_cpu_time(double& cpu) {
  cpu = runtime_state().latest_cpu_time;
  return 0;
}

void set_timer_callback(void (*callback)()) { runtime_state().timer_callback = callback; }

// One more try after 35 seconds; a second failure asks the client to start
// the job again in 10 minutes. Returns 0 or the lock error (when even the
// temporary exit could not be written).
static int take_lock_file(RUNTIME_STATE& s) {
  int retval = s.lock_file.lock(LOCK_FILE_NAME);
  if (retval == 0) return 0;
  runtime_message("Can't acquire lockfile (%d) - waiting %ds\n", retval, static_cast<int>(LOCK_RETRY_WAIT));
  runtime_env().sleep(LOCK_RETRY_WAIT);
  retval = s.lock_file.lock(LOCK_FILE_NAME);
  if (retval == 0) return 0;
  runtime_message("Can't acquire lockfile (%d) - exiting\n", retval);
  (void)zemlo_temporary_exit(600, "Waiting to acquire lock", false);
  return retval;
}

static void attach_client_area(RUNTIME_STATE& s) {
  if (s.standalone) {
    runtime_message("Standalone mode, so not using shared memory.\n");
    return;
  }
  if (attach_client_shmem(s.init_data.shm_key, &s.link.area) != 0) {
    s.link.area = nullptr;
    runtime_message("Can't set up shared mem: %d. Will run in standalone mode.\n", -1);
    s.standalone = true;
  }
}

int setup_runtime(const RUNTIME_OPTIONS& options) {
  RUNTIME_STATE& s = runtime_state();
  s.options = options;
  if (!diagnostics_initialized()) {
    int retval = init_diagnostics(DIAG_JOB_FLAGS);
    if (retval) return retval;
  }
  s.no_heartbeat = 0;
  s.suspended = 0;
  s.quit_request = 0;
  s.abort_request = 0;
  if (s.options.owns_slot) {
    int retval = take_lock_file(s);
    if (retval) return retval;
  }
  if (load_init_data() != 0) {
    s.standalone = true;
  } else {
    attach_client_area(s);
  }
  s.initial_cpu_time = s.init_data.wu_cpu_time;
  s.fraction_done = -1;
  s.checkpoint_countdown = checkpoint_interval();
  if (s.standalone) s.options.watch_client = 0;
  s.heartbeat_deadline = s.tick_count + HEARTBEAT_TICKS;
  s.checkpoint_cpu = s.init_data.wu_cpu_time;
  s.latest_cpu_time = s.init_data.wu_cpu_time;
  return 0;
}

static int start_worker_timer() {
  struct sigaction sa = {};
  sa.sa_handler = worker_timer_tick;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &sa, nullptr) != 0) {
    int retval = errno;
    perror("zemlo start_timer_thread() sigaction");
    return retval;
  }
  struct itimerval value = {};
  value.it_value.tv_usec = WORKER_TIMER_MICROSECONDS;
  value.it_interval.tv_usec = WORKER_TIMER_MICROSECONDS;
  if (setitimer(ITIMER_REAL, &value, nullptr) != 0) {
    int retval = errno;
    perror("zemlo start_timer_thread() setitimer");
    return retval;
  }
  return 0;
}

// Quit, abort and a dead client end the supervisor as a killed job would
// end: no finish file, and the lock file stays (its lock goes with the
// process), so the client runs the job again.
[[noreturn]] static void end_supervisor(int status) {
  fflush(nullptr);
  runtime_env().end_process(status);
  _exit(status);
}

// The supervisor's answer to one control message: signals to the job
// process, or the end of the supervision. False when the loop must end.
static bool supervise_control(RUNTIME_STATE& s, pid_t job) {
  char message[SHM_TEXT_SIZE];
  if (!s.link.area->channel(CHANNEL_CONTROL).take(message)) return true;
  if (strstr(message, "<suspend/>")) {
    kill(job, SIGSTOP);
  } else if (strstr(message, "<resume/>")) {
    kill(job, SIGCONT);
  } else if (strstr(message, "<quit/>")) {
    return false;
  } else if (strstr(message, "<abort/>")) {
    kill(job, SIGKILL);
    end_supervisor(EXIT_JOB_ABORTED);
  }
  return true;
}

// The exit code of a job process that exited, else its raw wait status (the
// signal that ended it). A raw status of an exit would reach the client cut
// to its low byte, so exit(3) would read as success.
static int job_result(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : wait_status;
}

// The parent of a forked job: obeys the client for it and ends with it.
// Returns only an error of its own start-up (the job is killed then).
static int supervise_job(RUNTIME_OPTIONS options, pid_t job) {
  options.timer_sends_status = 0;
  int retval = setup_runtime(options);
  if (retval) {
    kill(job, SIGKILL);
    return retval;
  }
  RUNTIME_STATE& s = runtime_state();
  for (;;) {
    runtime_env().sleep(0.1);
    int tick = ++s.tick_count;
    if (s.link.area) {
      check_heartbeat_channel();
      if (!supervise_control(s, job) || client_gone()) break;
    }
    int wait_status;
    if (tick % 10 == 0 && waitpid(job, &wait_status, WNOHANG) == job) {
      zemlo_finish(job_result(wait_status));
    }
  }
  kill(job, SIGKILL);
  end_supervisor(0);
}

// Returns in the forked job process (started normally, without the slot,
// the client watch and the control channel, which stay with the parent) or
// with an error; the parent supervises until the end.
static int fork_job(const RUNTIME_OPTIONS& options) {
  fflush(nullptr);  // nothing buffered is written twice
  pid_t job = fork();
  if (job < 0) return ERR_FORK;
  if (job > 0) return supervise_job(options, job);
  RUNTIME_OPTIONS job_options = options;
  job_options.owns_slot = 0;
  job_options.watch_client = 0;
  job_options.obey_control = 0;
  job_options.fork_supervisor = 0;
  job_options.stop_descendants = 0;
  return init_runtime_with_options(job_options);
}

int init_runtime_with_options(const RUNTIME_OPTIONS& options) {
  if (options.fork_supervisor) return fork_job(options);
  int retval = setup_runtime(options);
  if (retval) return retval;
  retval = start_timer_thread();
  if (retval) return retval;
  return start_worker_timer();
}

int init_runtime() {
  if (!diagnostics_initialized()) {
    int retval = init_diagnostics(DIAG_JOB_FLAGS);
    if (retval) return retval;
  }
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  options.timer_sends_status = 1;
  options.act_directly = 1;
  return init_runtime_with_options(options);
}

void exit_job(int status) {
  RUNTIME_STATE& s = runtime_state();
  // Closing the descriptor frees the lock; the file goes too (unlock
  // reports no failure).
  if (s.options.owns_slot && s.lock_file.locked) (void)s.lock_file.unlock(LOCK_FILE_NAME);
  if (s.options.stop_descendants) terminate_descendants(0);
  (void)finish_diagnostics();
  diagnostics_message("Exit Status: %d", status);
  fflush(nullptr);
  set_signal_exit_status(status);
  runtime_env().end_process(status);
  _exit(status);  // a seam that returned must not let the job go on
}
