// Status reports, trickles, uploads, soft links, addresses and the two ways
// to end the job.
#include "runtime/status.h"

#include <cstdio>
#include <cstring>

#include "runtime/startup.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/tag_parse.h"

static const char TRICKLE_DOWN_MARK[] = "trickle_down";
static const double FINISH_GRACE_SECONDS = 2;

// Takes the job's own fraction, unscaled; send_status_message maps it into the range from the init
// data. A negative value leaves the fraction out of the report.
int set_fraction_done(double fraction) {
  runtime_state().fraction_done = fraction;
  return 0;
}

double current_fraction_done() { return runtime_state().fraction_done; }

void set_network_usage(double bytes_sent, double bytes_received) {
  RUNTIME_STATE& s = runtime_state();
  s.bytes_sent = bytes_sent;
  s.bytes_received = bytes_received;
}

void request_network() {
  RUNTIME_STATE& s = runtime_state();
  s.want_network = 1;
  // Cleared so that poll_network answers 1 until the flag is set again; the flag starts at 1, and
  // a poll without a request would return 0.
  s.network_available = 0;
}

int poll_network() { return runtime_state().network_available ? 0 : 1; }

void release_network() { runtime_state().want_network = 0; }

// Appends one formatted element; the message stays within its buffer.
static void append_element(char* message, size_t size, const char* format, double value) {
  // The largest double printed with %f has 309 digits before the point, so 512 bytes hold such a
  // value with its tags.
  char line[512];
  snprintf(line, sizeof(line), format, value);
  bounded_append(message, line, size);
}

static void append_byte_counts(char* message, size_t size, double sent, double received) {
  if (sent != 0) append_element(message, size, "<bytes_sent>%f</bytes_sent>\n", sent);
  if (received != 0) append_element(message, size, "<bytes_received>%f</bytes_received>\n", received);
}

static bool post_status(const char* message) {
  return runtime_state().link.area->channel(CHANNEL_STATUS).post(message);
}

// False means only that the previous status is still unread and this one was dropped. Without a
// channel the answer is true, so a caller has nothing to repeat.
bool send_status_message(double cpu, double checkpoint_cpu) {
  RUNTIME_STATE& s = runtime_state();
  if (s.standalone || !s.link.area) return true;
  char message[SHM_CHANNEL_SIZE];
  snprintf(message, sizeof(message),
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", cpu,
           checkpoint_cpu);
  if (s.want_network) bounded_append(message, "<want_network>1</want_network>\n", sizeof(message));
  double fraction = s.fraction_done;
  if (fraction >= 0) {
    // With a start of 0.2 and an end of 0.6, a job fraction of 0.5 is sent as 0.2 + 0.5 * 0.4 =
    // 0.4.
    double start = s.fraction_done_start, end = s.fraction_done_end;
    append_element(message, sizeof(message), "<fraction_done>%e</fraction_done>\n",
                   start + fraction * (end - start));
  }
  append_byte_counts(message, sizeof(message), s.bytes_sent, s.bytes_received);
  return post_status(message);
}

// Sends the caller's values instead of the stored ones: the fraction goes out as given, without
// the scaling of send_status_message. ERR_WRITE means the previous message is still unread;
// without a channel the result is 0.
int report_job_status(double cpu, double checkpoint_cpu, double fraction, int other_pid, double bytes_sent,
                      double bytes_received) {
  RUNTIME_STATE& s = runtime_state();
  if (s.standalone || !s.link.area) return 0;
  char message[SHM_CHANNEL_SIZE];
  snprintf(message, sizeof(message),
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu, checkpoint_cpu, fraction);
  if (other_pid != 0) {
    char line[64];
    snprintf(line, sizeof(line), "<other_pid>%d</other_pid>\n", other_pid);
    bounded_append(message, line, sizeof(message));
  }
  append_byte_counts(message, sizeof(message), bytes_sent, bytes_received);
  return post_status(message) ? 0 : ERR_WRITE;
}

int report_progress(double cpu, double checkpoint_cpu, double fraction) {
  return report_job_status(cpu, checkpoint_cpu, fraction, 0, 0, 0);
}

// Set by the first message this run sends: a file left by an earlier run,
// of which the client was never told, must not hold back every trickle.
static bool trickle_up_sent = false;

int zemlo_send_trickle_up(const char* variety, const char* text) {
  FILE* f = open_file(TRICKLE_UP_FILE_NAME, "wb");
  if (!f) return ERR_FOPEN;
  fprintf(f, "<variety>%s</variety>\n", variety);
  size_t n = strlen(text);
  bool written = n == 0 || fwrite(text, 1, n, f) == n;
  // The close writes what is still buffered: a failure there is a failed
  // write too, and the client must not be told about a cut file.
  bool closed = fclose(f) == 0;
  if (!written || !closed) return ERR_WRITE;
  // Raised only after the file is closed, so whoever acts on the flag finds the complete text.
  runtime_state().trickle_up_pending = true;
  trickle_up_sent = true;
  return 0;
}

bool trickle_up_waiting() { return trickle_up_sent && file_exists(TRICKLE_UP_FILE_NAME); }

bool fetch_trickle_down(char* buf, int size) {
  RUNTIME_STATE& s = runtime_state();
  s.listen_trickle_down = true;
  // Cleared before the look, so a notice that arrives during it is kept.
  if (!s.trickle_down_waiting.exchange(false)) return false;
  DIR_LISTING dir(".");
  std::string name;
  while (dir.scan(name)) {
    if (name.find(TRICKLE_DOWN_MARK) == std::string::npos) continue;
    bounded_copy(buf, name.c_str(), size);
    // Raised again because the directory may hold more files. The next call therefore scans anew
    // and can return the same name until the caller removes or renames that file.
    s.trickle_down_waiting = true;
    return true;
  }
  return false;
}

int zemlo_upload_file(const char* name) {
  char path[1024];
  snprintf(path, sizeof(path), "%s%s", UPLOAD_REQUEST_PREFIX, name);
  FILE* f = open_file(path, "w");
  if (!f) return ERR_FOPEN;
  fclose(f);
  RUNTIME_STATE& s = runtime_state();
  s.upload_request_pending = true;
  // Upload results arrive on the same channel as trickle-down notices, so a request has to turn
  // listening on as well.
  s.listen_trickle_down = true;
  return 0;
}

int query_upload_status(const char* name) {
  RUNTIME_STATE& s = runtime_state();
  std::lock_guard<std::mutex> lock(s.texts_mutex);
  for (const auto& entry : s.upload_statuses) {
    if (entry.first == name) return entry.second;
  }
  return ERR_NOT_FOUND;
}

// The logical name is the default answer: a file that is missing, cannot be opened or is empty
// still gives 0 and that name, which suits an output file not yet created.
int resolve_soft_link(const char* logical_name, char* out, int size) {
  if (!logical_name || !out) return ERR_NULL;
  bounded_copy(out, logical_name, size);
  // The system follows a symbolic link by itself, so the name is usable as it is and the target's
  // content must not be read as a link.
  if (is_symbolic_link(logical_name)) return 0;
  FILE* f = open_file(logical_name, "r");
  if (!f) return 0;
  char line[512];
  bool got_line = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  if (got_line) line_text(line, "<soft_link>", out, size);
  return 0;
}

int resolve_soft_link(const char* logical_name, std::string& out) {
  char path[PATH_BUFFER_SIZE];
  int retval = resolve_soft_link(logical_name, path, sizeof(path));
  if (retval == 0) out = path;
  return retval;
}

// Stores the text before raising the flag, so a thread that sees the flag and then takes the mutex
// finds the text. The bound of 256 is the size of both fields passed in; longer texts are cut to
// 255 characters.
static void announce(char* field, std::atomic<bool>& pending, const char* text) {
  RUNTIME_STATE& s = runtime_state();
  if (s.standalone) return;
  {
    std::lock_guard<std::mutex> lock(s.texts_mutex);
    bounded_copy(field, text, 256);
  }
  pending = true;
}

void announce_web_graphics_url(const char* url) {
  RUNTIME_STATE& s = runtime_state();
  announce(s.web_graphics_url, s.url_pending, url);
}

void announce_remote_desktop(const char* addr) {
  RUNTIME_STATE& s = runtime_state();
  announce(s.remote_desktop_addr, s.addr_pending, addr);
}

static void write_finish_file(int status, const char* message, bool is_notice) {
  FILE* f = open_file(FINISH_FILE_NAME, "w");
  if (!f) return;
  fprintf(f, "%d\n", status);
  if (message) fprintf(f, "%s\n%s\n", message, is_notice ? "notice" : "");
  fclose(f);
}

void finish_with_message(int status, const char* message, bool is_notice) {
  RUNTIME_STATE& s = runtime_state();
  // Set before the finishing flag so that the last status message carries the end of the job's
  // range.
  s.fraction_done = 1;
  runtime_message("called zemlo_finish(%d)\n", status);
  // The timer thread sends its last status message and falls quiet.
  s.finishing = true;
  runtime_env().sleep(FINISH_GRACE_SECONDS);
  s.timer_quiet = true;
  // A job forked under a supervisor does not own the slot and writes nothing here; its supervisor
  // calls zemlo_finish with the job's exit code and writes the file.
  if (s.options.owns_slot) write_finish_file(status, message, is_notice);
  exit_job(status);
}

void zemlo_finish(int status) { finish_with_message(status, nullptr, false); }

// Returns only when the file cannot be opened; otherwise exit_job ends the process, with no grace
// period for a last status. A delay of 600 with a reason writes "600" and the reason on two lines.
// Without a reason, is_notice has no effect.
int zemlo_temporary_exit(int delay, const char* reason, bool is_notice) {
  FILE* f = open_file(TEMPORARY_EXIT_FILE_NAME, "w");
  if (!f) return ERR_FOPEN;
  fprintf(f, "%d\n", delay);
  if (reason) {
    fprintf(f, "%s\n", reason);
    if (is_notice) fputs("notice\n", f);
  }
  fclose(f);
  exit_job(0);
}
