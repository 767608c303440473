// The bare minimum a wrapper must do once a second: ask VBoxManage for the
// VM's state through popen and read the answer. scripts/bench measures this
// program's own CPU beside guestkeeper's, against the same VM.
//
// With --ticks it also keeps the client protocol's two clocks as the runtime
// does: a thread that wakes ten times a second, and SIGALRM ten times a second
// on the main thread sampling getrusage. That is the floor of any pass that
// must answer the client within a fraction of a second.
//
// Usage: popen_loop [--ticks] VM_NAME SECONDS
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile double usage_seconds = 0;

void on_alarm(int) {
  const int saved = errno;
  struct rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    usage_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec);
  }
  errno = saved;
}

void* tick_thread(void*) {
  const struct timespec tenth = {0, 100000000};
  for (;;) nanosleep(&tenth, nullptr);
  return nullptr;
}

void start_ticks() {
  sigset_t alarm, old_mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old_mask);  // the thread never takes it
  pthread_t thread;
  pthread_create(&thread, nullptr, tick_thread, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  struct sigaction action = {};
  action.sa_handler = on_alarm;
  sigaction(SIGALRM, &action, nullptr);
  struct itimerval every_tenth = {{0, 100000}, {0, 100000}};
  setitimer(ITIMER_REAL, &every_tenth, nullptr);
}

// A second's sleep that a signal does not cut short.
void sleep_one_second() {
  struct timespec left = {1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool ticks = argc == 4 && strcmp(argv[1], "--ticks") == 0;
  if (argc != 3 && !ticks) {
    fprintf(stderr, "usage: %s [--ticks] VM_NAME SECONDS\n", argv[0]);
    return 2;
  }
  const char* vm = argv[argc - 2];
  // The option first: the same query as guestkeeper's, told apart from it in
  // the stand-in's command log.
  const std::string command = std::string("VBoxManage -q showvminfo --machinereadable \"") + vm + "\" 2>&1";
  const int seconds = atoi(argv[argc - 1]);
  if (ticks) start_ticks();
  for (int pass = 0; pass < seconds; pass++) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 1;
    char line[4096];
    while (fgets(line, sizeof line, p)) {
    }
    pclose(p);
    sleep_one_second();
  }
  return 0;
}
