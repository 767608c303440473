// test_job: a small job linked to the client runtime, for the end-to-end
// suites. Its behaviour is a list of steps run in order:
//
//   test_job [--act-directly] [--timer-status] [--no-owns-slot] STEP...
//
//   fraction:F                     set_fraction_done(F)
//   report:CPU:CKPT:FRAC[:PID[:SENT:RECV]]  report_job_status, retried 5 s while the channel is full
//   network_usage:SENT:RECV        set_network_usage
//   want_network                   request_network
//   trickle:VARIETY:TEXT           zemlo_send_trickle_up
//   upload:NAME                    zemlo_upload_file
//   wait_upload:NAME:S             poll query_upload_status up to S seconds; logs the status
//   wait_trickle_down:S            poll fetch_trickle_down up to S seconds; logs the name
//   graphics_url:URL, remote_desktop:ADDR   announce them
//   sleep:S                        wait S seconds of unsuspended time, polling the flags
//   busy:S                         burn S CPU seconds, polling the flags
//   spin:S                         burn S CPU seconds without looking at the flags
//   wait_network:S                 poll poll_network up to S seconds; logs the result
//   temporary_exit_once:DELAY[:REASON]  temporary exit on the first run in this slot only
//   show_init_data                 log a few init data values
//   finish:STATUS[:MESSAGE[:notice]]   finish_with_message
//   temporary_exit:DELAY[:REASON[:notice]]
//   segfault                       a write to an inaccessible page
//
// Without --act-directly the job polls the runtime's flags itself like the
// job driver: it logs every change ("test_job: suspended 1"), stands still
// while suspended, and ends on quit (status 50), abort (51) or a lost client
// (52) through zemlo_finish. Steps left over end with zemlo_finish(0).
// Every log line goes to standard error, which the diagnostics point at
// stderr.txt.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"
#include "support/diagnostics.h"

namespace {

constexpr double POLL_SECONDS = 0.1;
enum { QUIT_STATUS = 50, ABORT_STATUS = 51, CLIENT_GONE_STATUS = 52 };

RUNTIME_STATUS last_seen;

std::vector<std::string> fields(const std::string& step) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = step.find(':', start);
    parts.push_back(step.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

double number(const std::vector<std::string>& f, size_t i, double fallback = 0) {
  return i < f.size() ? atof(f[i].c_str()) : fallback;
}

const char* text(const std::vector<std::string>& f, size_t i) {
  return i < f.size() ? f[i].c_str() : nullptr;
}

void log_flag(const char* name, int now, int& seen) {
  if (now == seen) return;
  seen = now;
  fprintf(stderr, "test_job: %s %d\n", name, now);
}

// The driver's way: poll the flags, log their changes, end on quit, abort or
// a lost client. Returns whether the job is suspended now.
bool poll_flags() {
  RUNTIME_STATUS s;
  read_runtime_status(s);
  log_flag("suspended", s.suspended, last_seen.suspended);
  log_flag("quit_request", s.quit_request, last_seen.quit_request);
  log_flag("abort_request", s.abort_request, last_seen.abort_request);
  log_flag("no_heartbeat", s.no_heartbeat, last_seen.no_heartbeat);
  log_flag("reread_requested", s.reread_requested, last_seen.reread_requested);
  log_flag("network_suspended", s.network_suspended, last_seen.network_suspended);
  if (s.quit_request) zemlo_finish(QUIT_STATUS);
  if (s.abort_request) zemlo_finish(ABORT_STATUS);
  if (s.no_heartbeat) zemlo_finish(CLIENT_GONE_STATUS);
  return s.suspended;
}

void wait_running(double seconds) {
  double left = seconds;
  while (left > 0) {
    bool suspended = poll_flags();
    sleep_seconds(POLL_SECONDS);
    if (!suspended) left -= POLL_SECONDS;
  }
}

double cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void burn_cpu(double seconds, bool obey_flags) {
  double until = cpu_seconds() + seconds;
  volatile unsigned long spin = 0;
  while (cpu_seconds() < until) {
    if (obey_flags && poll_flags()) {
      sleep_seconds(POLL_SECONDS);
      continue;
    }
    for (int i = 0; i < 200000; i++) spin = spin + 1;
  }
}

void wait_network(const std::vector<std::string>& f) {
  double until = wall_clock() + number(f, 1, 10);
  int state;
  while ((state = poll_network()) != 0 && wall_clock() < until) {
    poll_flags();
    sleep_seconds(POLL_SECONDS);
  }
  fprintf(stderr, "test_job: poll_network %d\n", state);
}

void temporary_exit(const std::vector<std::string>& f) {
  int retval =
      zemlo_temporary_exit(static_cast<int>(number(f, 1)), text(f, 2), f.size() > 3 && f[3] == "notice");
  fprintf(stderr, "test_job: temporary exit failed %d\n", retval);
}

// Marks the slot so that the run after the temporary exit goes on.
void temporary_exit_once(const std::vector<std::string>& f) {
  const char* mark = "test_job_exited_once";
  if (access(mark, F_OK) == 0) return;
  FILE* m = fopen(mark, "w");
  if (m) fclose(m);
  temporary_exit(f);
}

void report_status(const std::vector<std::string>& f) {
  double until = wall_clock() + 5;
  int retval;
  while ((retval = report_job_status(number(f, 1), number(f, 2), number(f, 3), static_cast<int>(number(f, 4)),
                                     number(f, 5), number(f, 6))) != 0 &&
         wall_clock() < until) {
    sleep_seconds(POLL_SECONDS);
  }
  fprintf(stderr, "test_job: report_job_status %d\n", retval);
}

void wait_upload(const std::vector<std::string>& f) {
  double until = wall_clock() + number(f, 2, 10);
  int status;
  while ((status = query_upload_status(text(f, 1))) == ERR_NOT_FOUND && wall_clock() < until) {
    poll_flags();
    sleep_seconds(POLL_SECONDS);
  }
  fprintf(stderr, "test_job: upload %s status %d\n", text(f, 1), status);
}

void wait_trickle_down(const std::vector<std::string>& f) {
  double until = wall_clock() + number(f, 1, 10);
  char name[256] = "";
  bool found = false;
  while (!(found = fetch_trickle_down(name, sizeof name)) && wall_clock() < until) {
    poll_flags();
    sleep_seconds(POLL_SECONDS);
  }
  fprintf(stderr, "test_job: trickle down %s\n", found ? name : "(none)");
}

void show_init_data() {
  APP_INIT_DATA aid;
  (void)copy_init_data(aid);
  fprintf(stderr, "test_job: standalone %d wu_name %s slot %d shm_key %d checkpoint_interval %d ncpus %g\n",
          standalone_mode() ? 1 : 0, aid.wu_name, aid.slot, aid.shm_key, checkpoint_interval(), aid.ncpus);
}

[[noreturn]] void segfault() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
  abort();
}

void run_step(const std::string& step) {
  std::vector<std::string> f = fields(step);
  const std::string& op = f[0];
  if (op == "fraction") {
    (void)set_fraction_done(number(f, 1));
  } else if (op == "report") {
    report_status(f);
  } else if (op == "network_usage") {
    set_network_usage(number(f, 1), number(f, 2));
  } else if (op == "want_network") {
    request_network();
  } else if (op == "trickle") {
    fprintf(stderr, "test_job: trickle %d\n",
            zemlo_send_trickle_up(text(f, 1), f.size() > 2 ? f[2].c_str() : ""));
  } else if (op == "upload") {
    fprintf(stderr, "test_job: upload request %d\n", zemlo_upload_file(text(f, 1)));
  } else if (op == "wait_upload") {
    wait_upload(f);
  } else if (op == "wait_trickle_down") {
    wait_trickle_down(f);
  } else if (op == "graphics_url") {
    announce_web_graphics_url(text(f, 1));
  } else if (op == "remote_desktop") {
    announce_remote_desktop(text(f, 1));
  } else if (op == "sleep") {
    wait_running(number(f, 1));
  } else if (op == "busy") {
    burn_cpu(number(f, 1), true);
  } else if (op == "spin") {
    burn_cpu(number(f, 1), false);
  } else if (op == "wait_network") {
    wait_network(f);
  } else if (op == "show_init_data") {
    show_init_data();
  } else if (op == "finish") {
    finish_with_message(static_cast<int>(number(f, 1)), text(f, 2), f.size() > 3 && f[3] == "notice");
  } else if (op == "temporary_exit") {
    temporary_exit(f);
  } else if (op == "temporary_exit_once") {
    temporary_exit_once(f);
  } else if (op == "segfault") {
    segfault();
  } else {
    fprintf(stderr, "test_job: unknown step %s\n", step.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)init_diagnostics(DIAG_JOB_FLAGS);
  RUNTIME_OPTIONS options;
  options.owns_slot = 1;
  options.watch_client = 1;
  options.obey_control = 1;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
    if (!strcmp(argv[i], "--act-directly")) {
      options.act_directly = 1;
    } else if (!strcmp(argv[i], "--timer-status")) {
      options.timer_sends_status = 1;
    } else if (!strcmp(argv[i], "--no-owns-slot")) {
      options.owns_slot = 0;
    }
  }
  int retval = init_runtime_with_options(options);
  if (retval) {
    fprintf(stderr, "test_job: init_runtime_with_options %d\n", retval);
    return 1;
  }
  fprintf(stderr, "test_job: started\n");
  for (; i < argc; i++) run_step(argv[i]);
  zemlo_finish(0);
}
