// The timer thread, the worker timer, control and heartbeat messages, the
// critical-section and checkpoint-timing calls.
#include "runtime/timer.h"

#include <limits.h>  // PTHREAD_STACK_MIN
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/startup.h"
#include "support/base.h"
#include "support/diagnostics.h"
#include "support/process_table.h"
#include "support/tag_parse.h"

static const double TICK_SECONDS = 0.1;
static const int TICKS_PER_SECOND = 10;
// 100 ticks are 10 s. once_a_second calls client_gone on multiples of 10 ticks, so keep this such
// a multiple: 105 would probe only every 210 ticks.
static const int TICKS_PER_CLIENT_PROBE = 100;
static const int DEFAULT_CHECKPOINT_SECONDS = 300;
static const char UPLOAD_STATUS_PREFIX[] = "zemlo_ufs_";

// The thread does little: a few channel copies, string searches and small
// formatted prints. Sanitizer builds need far more stack for their own
// bookkeeping.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
static const size_t TIMER_STACK_SIZE = 1 << 20;
#else
static const size_t TIMER_STACK_SIZE = 32768;
#endif

// The status is stored before the request flag because worker_timer_tick reads them the other way
// round; with the flag first, the handler could exit with a stale status.
void timer_thread_exit(int status) {
  RUNTIME_STATE& s = runtime_state();
  s.worker_exit_status = status;
  s.worker_exit_requested = true;
}

// With wait set, the loop runs until suspended is cleared, which apply_resume does on the timer
// thread. That thread must therefore pass false, as apply_suspend does: waiting there would block
// the very message that ends the wait.
int suspend_worker(bool wait) {
  RUNTIME_STATE& s = runtime_state();
  if (s.options.stop_descendants) pause_descendants(false);
  if (wait) {
    while (s.suspended) runtime_env().sleep(1);
  }
  return 0;
}

static bool may_act_now(const RUNTIME_STATE& s) { return s.options.act_directly && s.critical_depth == 0; }

// Called with control_mutex held. leave_critical_section takes the same mutex after lowering the
// depth, so a deferral recorded here is found there. While deferred, suspended stays 0 and running
// ticks still count.
static void apply_suspend(RUNTIME_STATE& s) {
  diagnostics_message("Received suspend message");
  if (!s.options.act_directly) {
    s.suspended = 1;
  } else if (s.critical_depth == 0) {
    s.suspended = 1;
    s.suspend_deferred = false;
    suspend_worker(false);
  } else {
    s.suspend_deferred = true;
  }
}

// A resume also cancels a suspend still waiting for a critical section to close. Descendants are
// continued only when a suspend had really taken effect.
static void apply_resume(RUNTIME_STATE& s) {
  diagnostics_message("Received resume message");
  if (s.options.act_directly) {
    if (s.suspended) {
      if (s.options.stop_descendants) pause_descendants(true);
    } else {
      s.suspend_deferred = false;
    }
  }
  s.suspended = 0;
}

bool apply_control_message(const char* message) {
  RUNTIME_STATE& s = runtime_state();
  std::unique_lock<std::mutex> lock(s.control_mutex);
  if (strstr(message, "<suspend/>")) apply_suspend(s);
  if (strstr(message, "<resume/>")) apply_resume(s);
  // The stored flag counts like the tag, so after a deferred quit any later control message tries
  // the exit again, whatever its text. Abort below works the same way.
  if (s.quit_request || strstr(message, "<quit/>")) {
    diagnostics_message("Received quit message");
    s.quit_request = 1;
    if (may_act_now(s)) {
      lock.unlock();
      timer_thread_exit(0);
      return false;
    }
  }
  if (s.abort_request || strstr(message, "<abort/>")) {
    diagnostics_message("Received abort message");
    s.abort_request = 1;
    if (may_act_now(s)) {
      mark_aborted();
      lock.unlock();
      timer_thread_exit(EXIT_JOB_ABORTED);
      return false;
    }
  }
  if (strstr(message, "<reread_app_info/>")) s.reread_requested = 1;
  if (strstr(message, "<network_available/>")) s.network_available = 1;
  return true;
}

// network_suspended is cleared first, so a message without a true suspend_network lifts the
// suspension. wss and max_wss keep their old values when their tags are absent.
void apply_heartbeat_message(const char* message) {
  RUNTIME_STATE& s = runtime_state();
  s.network_suspended = 0;
  if (strstr(message, "<heartbeat/>")) s.heartbeat_deadline = s.tick_count + HEARTBEAT_TICKS;
  double value;
  if (line_double(message, "<wss>", value)) s.wss = value;
  if (line_double(message, "<max_wss>", value)) s.max_wss = value;
  bool flag;
  if (line_bool(message, "suspend_network", flag)) s.network_suspended = flag;
}

void check_heartbeat_channel() {
  char message[SHM_TEXT_SIZE];
  if (runtime_state().link.area->channel(CHANNEL_HEARTBEAT).take(message)) {
    apply_heartbeat_message(message);
  }
}

// The number after "<status>" on the line; false unless digits were there and
// it fits an int (so a garbled file never reads as success).
static bool parse_upload_status(const char* line, int& status) {
  const char* p = strstr(line, "<status>");
  if (!p) return false;
  p += strlen("<status>");
  char* end;
  // strtol reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first. Base 0 also accepts hex and octal: 0x10 reads as 16 and 010 as 8.
  errno = 0;
  long value = strtol(p, &end, 0);
  if (end == p || errno || value < INT_MIN || value > INT_MAX) return false;
  status = static_cast<int>(value);
  return true;
}

// Only the first line is read, up to 255 characters. The mutex is taken after the file work, so
// other threads wait just for the append.
static void read_upload_status(const std::string& file_name, const std::string& upload) {
  FILE* f = open_file(file_name.c_str(), "r");
  if (!f) {
    runtime_message("handle_file_upload_status: can't open %s\n", file_name.c_str());
    return;
  }
  char line[256];
  bool got_line = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  int status;
  if (!got_line || !parse_upload_status(line, status)) {
    runtime_message("handle_upload_file_status: can't parse %s\n", file_name.c_str());
    return;
  }
  RUNTIME_STATE& s = runtime_state();
  std::lock_guard<std::mutex> lock(s.texts_mutex);
  s.upload_statuses.emplace_back(upload, status);
}

void scan_upload_statuses() {
  DIR_LISTING dir(".");
  std::string name;
  const size_t prefix_len = strlen(UPLOAD_STATUS_PREFIX);
  while (dir.scan(name)) {
    if (name.compare(0, prefix_len, UPLOAD_STATUS_PREFIX) != 0) continue;
    // zemlo_ufs_out.dat yields the upload name out.dat. A file named by the bare prefix yields an
    // empty name and is skipped.
    std::string upload = name.substr(prefix_len, 255);
    if (!upload.empty()) read_upload_status(name, upload);
  }
}

static void check_trickle_down_channel(RUNTIME_STATE& s) {
  char message[SHM_TEXT_SIZE];
  if (!s.link.area->channel(CHANNEL_TRICKLE_DOWN).take(message)) return;
  if (strstr(message, "<have_trickle_down/>")) {
    diagnostics_message("Received Trickle Down Message");
    s.trickle_down_waiting = true;
  }
  if (strstr(message, "<upload_file_status/>")) scan_upload_statuses();
}

// With a client pid the heartbeat deadline is ignored. Only ESRCH counts as gone: EPERM, for
// example, means the process exists but may not be signalled.
bool client_gone() {
  RUNTIME_STATE& s = runtime_state();
  int pid = s.client_pid;
  if (pid != 0) {
    if (s.tick_count % TICKS_PER_CLIENT_PROBE != 0) return false;
    if (runtime_env().probe_process(pid) != ESRCH) return false;
    runtime_message("ZEMLO client no longer exists - exiting\n");
    return true;
  }
  if (s.tick_count <= s.heartbeat_deadline) return false;
  runtime_message("No heartbeat from client for 30 sec - exiting\n");
  return true;
}

// False when the status channel still held the client's last message.
static bool send_timer_status(RUNTIME_STATE& s) {
  s.latest_cpu_time = s.initial_cpu_time + worker_cpu_time();
  return send_status_message(s.latest_cpu_time, s.checkpoint_cpu);
}

static void post_trickle_notices(RUNTIME_STATE& s) {
  bool trickle = s.trickle_up_pending, upload = s.upload_request_pending;
  if (!trickle && !upload) return;
  char message[SHM_TEXT_SIZE] = {0};
  if (trickle) bounded_append(message, "<have_new_trickle_up/>\n", sizeof(message));
  if (upload) bounded_append(message, "<have_new_upload_file/>\n", sizeof(message));
  // When the post fails, both flags stay set and the next once-a-second call builds the message
  // again.
  if (s.link.area->channel(CHANNEL_TRICKLE_UP).post(message)) {
    diagnostics_message("Sending Trickle Up Message");
    // Only what went out is cleared: a request made meanwhile stays queued.
    if (trickle) s.trickle_up_pending = false;
    if (upload) s.upload_request_pending = false;
  }
}

// Posts "<tag>text</tag>" on the graphics-reply channel when it is empty.
static void post_address(RUNTIME_STATE& s, std::atomic<bool>& pending, const char* text, const char* tag) {
  if (!pending || !s.link.area) return;
  SHM_CHANNEL& channel = s.link.area->channel(CHANNEL_GRAPHICS_REPLY);
  if (channel.is_full()) return;
  char message[SHM_TEXT_SIZE];
  {
    // Cleared together with the copy: an address announced after this
    // point sets the flag again and goes out on a later tick.
    std::lock_guard<std::mutex> lock(s.texts_mutex);
    snprintf(message, sizeof(message), "<%s>%s</%s>", tag, text, tag);
    pending = false;
  }
  if (!channel.post(message)) pending = true;
}

static bool once_a_second(RUNTIME_STATE& s) {
  // fetch_sub returns the old value, so a countdown of 1 gives 1 - 1 = 0 and the checkpoint falls
  // due. Counting then rests until checkpoint_done clears the flag.
  if (!s.checkpoint_is_due && s.checkpoint_countdown.fetch_sub(1) - 1 < 1) {
    s.checkpoint_is_due = true;
  }
  if (s.options.watch_client && client_gone()) {
    runtime_message("timer handler: client dead, exiting\n");
    if (may_act_now(s)) {
      timer_thread_exit(0);
      return false;
    }
    // Reached when the runtime may not exit now: the job can poll this flag, or
    // leave_critical_section acts on it.
    s.no_heartbeat = 1;
  }
  if (s.options.timer_sends_status && !s.suspended) send_timer_status(s);
  if (!s.standalone && s.link.area) post_trickle_notices(s);
  // Loaded once into a local, so removing the callback on another thread between the test and the
  // call cannot lead to a call through null.
  if (void (*callback)() = s.timer_callback.load()) callback();
  post_address(s, s.url_pending, s.web_graphics_url, "web_graphics_url");
  post_address(s, s.addr_pending, s.remote_desktop_addr, "remote_desktop_addr");
  return true;
}

bool timer_tick() {
  RUNTIME_STATE& s = runtime_state();
  if (s.timer_quiet) return true;
  // The last status (the whole range done) goes out once the client has
  // taken the one before: tried every tick of the finish's grace, since a
  // busy client may not have read the channel yet.
  if (s.finishing) {
    // If the post fails, timer_quiet stays false and the next tick tries again. While finishing,
    // ticks are not counted and no messages are taken.
    if (!s.options.timer_sends_status || send_timer_status(s)) s.timer_quiet = true;
    return true;
  }
  int tick = ++s.tick_count;
  if (!s.suspended) ++s.running_ticks;
  if (s.link.area) {
    // Heartbeats are taken before once_a_second compares the deadline, so one that arrived by this
    // tick still counts.
    if (s.options.watch_client) check_heartbeat_channel();
    if (s.listen_trickle_down) check_trickle_down_channel(s);
    char message[SHM_TEXT_SIZE];
    if (s.options.obey_control && s.link.area->channel(CHANNEL_CONTROL).take(message)) {
      if (!apply_control_message(message)) return false;
    }
  }
  if (tick % TICKS_PER_SECOND == 0) return once_a_second(s);
  return true;
}

void* timer_thread_main(void*) {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  // Keeps the SIGALRM handler off this thread. The handler may sleep until a resume arrives, and
  // this is the thread that has to read that resume.
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
  do {
    runtime_env().sleep(TICK_SECONDS);
  } while (timer_tick());
  return nullptr;
}

int start_timer_thread() {
  RUNTIME_STATE& s = runtime_state();
  s.main_thread = pthread_self();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = TIMER_STACK_SIZE;
  // pthread_attr_setstacksize rejects a size below PTHREAD_STACK_MIN, so the request is raised to
  // it where needed.
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread inherits this mask, so no alarm can land on it before
  // it blocks the signal itself.
  sigset_t alarm, old_mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);
  int retval = pthread_create(&s.timer_thread, &attr, timer_thread_main, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  pthread_attr_destroy(&attr);
  if (retval) {
    runtime_message("start_timer_thread(): pthread_create(): %d", retval);
    return retval;
  }
  return 0;
}

void worker_timer_tick(int) {
  // The handler can interrupt the main thread between a failing call and its look at errno, so the
  // value is put back on return.
  int saved_errno = errno;
  RUNTIME_STATE& s = runtime_state();
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    s.usage_cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                          usage.ru_stime.tv_usec / 1e6;
  }
  // Tested before the suspend loop, so an exit already requested is not held up by a suspend.
  if (s.worker_exit_requested) exit_job(s.worker_exit_status);
  // Holds the main thread inside the handler until resume. If a critical section was opened just
  // after the suspend took effect, the job runs on, and the first tick after the section closes
  // holds it.
  if (s.options.act_directly) {
    while (s.suspended && s.critical_depth == 0) runtime_env().sleep(1);
  }
  errno = saved_errno;
}

void enter_critical_section() { ++runtime_state().critical_depth; }

// The depth drops before the requests are read; reading them first could miss a quit recorded in
// between and left for this call. An unmatched leave keeps the depth at 0 and still takes up
// pending requests.
void leave_critical_section() {
  RUNTIME_STATE& s = runtime_state();
  int depth = s.critical_depth - 1;
  if (depth < 0) depth = 0;
  s.critical_depth = depth;
  if (depth != 0 || !s.options.act_directly) return;
  if (s.no_heartbeat || s.quit_request) exit_job(0);
  if (s.abort_request) exit_job(EXIT_JOB_ABORTED);
  std::unique_lock<std::mutex> lock(s.control_mutex);
  if (s.suspend_deferred) {
    s.suspend_deferred = false;
    s.suspended = 1;
    // suspend_worker(true) sleeps until apply_resume clears suspended, and that runs under this
    // mutex; holding it through the wait would deadlock.
    lock.unlock();
    suspend_worker(true);
  }
}

// Each true result opens one more critical section, so it must be paired with exactly one
// checkpoint_done before the next call.
bool checkpoint_due() {
  if (!runtime_state().checkpoint_is_due) return false;
  enter_critical_section();
  return true;
}

int checkpoint_done() {
  RUNTIME_STATE& s = runtime_state();
  double cpu = worker_cpu_time() + s.init_data.wu_cpu_time;
  s.latest_cpu_time = cpu;
  s.checkpoint_cpu = cpu;
  // Reloaded while checkpoint_is_due is still set, when the timer thread leaves the countdown
  // alone. Clearing the flag first could let the spent countdown make a checkpoint due at once.
  // Leaving the section may exit or sleep, so the times are stored before it.
  s.checkpoint_countdown = checkpoint_interval();
  leave_critical_section();
  s.checkpoint_is_due = false;
  return 0;
}

int checkpoint_interval() {
  RUNTIME_STATE& s = runtime_state();
  // The client's period in whole seconds; NaN or negative counts as none.
  int period = bounded_int(s.checkpoint_period, 0, INT_MAX);
  int floor = s.checkpoint_floor;
  // A floor of 60 and a period of 45.7 give 60; a floor of 0 gives 45, the fraction being dropped.
  int larger = floor > period ? floor : period;
  return larger == 0 ? DEFAULT_CHECKPOINT_SECONDS : larger;
}

int set_checkpoint_floor(int seconds) {
  RUNTIME_STATE& s = runtime_state();
  s.checkpoint_floor = seconds;
  // With 20 s left, a floor of 60 restarts the wait at 60. A lower floor does not shorten the
  // running countdown.
  if (seconds > s.checkpoint_countdown) s.checkpoint_countdown = seconds;
  return 0;
}
