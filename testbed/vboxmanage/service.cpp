/*
 * Turns the environment settings into an amount of CPU time, burns it while holding an exclusive
 * file lock, and logs when the caller arrived, got the lock and let it go. Callers in other
 * processes queue on the same lock file, so their holds follow one another.
 */
#include "testbed/vboxmanage/service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// The figure of an environment entry in seconds; 0 when unset or not a
// positive number.
double seconds_from(const char* name) {
  const char* text = getenv(name);
  if (!text) return 0;
  char* end = nullptr;
  const double ms = strtod(text, &end);
  return end != text && *end == '\0' && ms > 0 ? ms / 1000 : 0;
}

double process_cpu_seconds() {
  struct timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Busy on the CPU, as the service is while it answers.
void spend_cpu(double seconds) {
  // The target is CPU time, not elapsed time, so a hold lasts longer on the clock when the host is
  // busy.
  const double until = process_cpu_seconds() + seconds;
  volatile unsigned long spin = 0;
  while (process_cpu_seconds() < until) {
    for (int i = 0; i < 1000; ++i) spin = spin + 1;
  }
}

}  // namespace

void hold_service(const std::string& home, const std::vector<std::string>& args) {
  if (args.empty() || args[0].compare(0, 8, "standin-") == 0) return;
  const std::string& command = args[0];
  double seconds = seconds_from("STANDIN_SERVICE_MS");
  if (seconds == 0) return;
  // Reached only when the general figure is set, so showvminfo's own figure cannot turn the model
  // on by itself.
  if (command == "showvminfo") {
    const double query = seconds_from("STANDIN_SERVICE_SHOWVMINFO_MS");
    if (query > 0) seconds = query;
  }
  const double arrived = wall_now();
  const int fd = open((home + "/standin-service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const double acquired = wall_now();
  spend_cpu(seconds);
  // Read before the close that drops the lock, so the logged hold lies inside the real one.
  const double released = wall_now();
  close(fd);
  char line[256];
  snprintf(line, sizeof line, "%.6f %.6f %.6f ", arrived, acquired, released);
  append_line(home + "/standin-service.log",
              line + command + (args.size() > 1 ? " " + args[1] : std::string()));
}

}  // namespace vbsim
