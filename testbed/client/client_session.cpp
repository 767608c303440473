/*
 * Plays the client's side of a job: it fills a slot folder, sets up a shared area, starts the
 * program as a child and talks to it about ten times a second until it ends. prepare() has to come
 * before run(), because it makes the slot path absolute and creates the area that holds the
 * channels. Each pass turns due or typed actions into queued messages, posts a heartbeat and at
 * most one message from each queue, then takes what the job posted. The findings go into the
 * JOB_RUN that run_ points at, one per attempt. Without a shared area the loop still runs, but
 * posts and takes nothing.
 */
#include "testbed/client/client_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/init_data.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/spawn.h"

namespace {

// Pause between two passes of the loop, so a due action or the end of the job is noticed about
// this much late at worst.
constexpr double TICK_SECONDS = 0.1;
constexpr double PLAIN_PROGRESS_SECONDS = 10;

struct CONTROL_TAG {
  const char* action;
  const char* tag;
};

// Words that stand for a control message. A word missing here is handed to apply_one() by apply().
const CONTROL_TAG CONTROL_TAGS[] = {
    {"suspend", "<suspend/>"},
    {"resume", "<resume/>"},
    {"quit", "<quit/>"},
    {"abort", "<abort/>"},
    {"reread", "<reread_app_info/>"},
    {"network_available", "<network_available/>"},
};

// The client version a current client writes: later than every version
// the job treats as old, so that a job behaves as it does on volunteers'
// hosts today.
const int CLIENT_VERSION[3] = {8, 0, 4};

// This host's processor features as a client reports them: the "flags" of
// the first processor in /proc/cpuinfo; empty when there is none.
void read_host_features(char* features, size_t size) {
  FILE* f = fopen("/proc/cpuinfo", "r");
  if (!f) return;
  char line[4096];
  // fgets() hands out a longer line in pieces, so at most the first 4095 characters of the flags
  // line are used.
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "flags", 5) != 0) continue;
    const char* colon = strchr(line, ':');
    if (!colon) continue;
    std::string text = colon + 1;
    strip_string(text);
    bounded_copy(features, text.c_str(), size);
    break;
  }
  fclose(f);
}

// What a real client tells every job about itself and its host, unless a
// base init_data.xml says otherwise.
void set_client_defaults(APP_INIT_DATA& aid) {
  aid.major_version = CLIENT_VERSION[0];
  aid.minor_version = CLIENT_VERSION[1];
  aid.release = CLIENT_VERSION[2];
  read_host_features(aid.host_info.p_features, sizeof aid.host_info.p_features);
}

const char* control_tag(const std::string& action) {
  for (const auto& c : CONTROL_TAGS) {
    if (action == c.action) return c.tag;
  }
  return nullptr;
}

// True only when both the write and the close succeed: output is buffered, so a full disk may show
// up only in fclose(). The close comes first in the condition so that it also happens after a
// short write.
bool write_whole_file(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// The number after `tag` in `text`, when there is one.
bool tag_number(const std::string& text, const char* tag, double& value) {
  size_t at = text.find(tag);
  if (at == std::string::npos) return false;
  // atof() stops at the first character that can't belong to a number, so
  // "<fraction_done>0.25</fraction_done>" gives 0.25. A tag with no number behind it gives 0 and
  // still counts as found.
  value = atof(text.c_str() + at + strlen(tag));
  return true;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The job starts with the slot as its working folder, so a relative path has to be fixed to the
// client's own folder before that. An empty path, or one whose folder can't be read, comes back
// unchanged.
std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

int make_dirs(const std::string& path) {
  // Starts at 1 to skip a leading slash: "/a/b/c" makes "/a" and "/a/b" here and the whole path
  // below. Results for the parents are ignored, since they may exist already; the last call
  // decides.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    (void)make_directory(path.substr(0, at).c_str());
  }
  return make_directory(path.c_str());
}

}  // namespace

CLIENT_SESSION::CLIENT_SESSION(const CLIENT_OPTIONS& options) : options_(options) {}

CLIENT_SESSION::~CLIENT_SESSION() {
  if (!area_) return;
  if (options_.shm == SHM_KIND::SYSV) {
    release_shmem(area_);
    // A job left running keeps its segment; the last detach frees it then.
    (void)remove_shmem_segment(shm_key_);
  } else {
    unmap_shmem_file(area_, sizeof(CLIENT_SHMEM));
  }
}

std::string CLIENT_SESSION::slot_path(const std::string& name) const { return slot_ + "/" + name; }

// Null when the session has no shared area, so a caller must test the result or area_ first.
SHM_CHANNEL* CLIENT_SESSION::channel(SHM_CHANNEL_INDEX index) {
  return area_ ? &area_->channel(index) : nullptr;
}

// The order matters: the slot must exist before files are copied into it, and the shared area must
// come before init_data.xml, which carries its key. With no_init_data no area is made either, and
// area_ stays null.
int CLIENT_SESSION::prepare() {
  slot_ = absolute(options_.slot_dir);
  if (make_dirs(slot_) != 0) {
    fprintf(stderr, "zemlo-client: can't make slot folder %s\n", slot_.c_str());
    return ERR_MKDIR;
  }
  for (const auto& file : options_.copy_files) {
    int retval = copy_file(file.c_str(), slot_path(base_name(file)).c_str());
    if (retval) {
      fprintf(stderr, "zemlo-client: can't copy %s: %s\n", file.c_str(), error_text(retval));
      return retval;
    }
  }
  // A job's end files from an earlier run in this slot are not this run's.
  for (const char* name : {"zemlo_finish_called", "zemlo_temporary_exit"})
    (void)delete_file(slot_path(name).c_str());
  if (options_.no_init_data) return 0;
  int retval = create_shared_area();
  if (retval) return retval;
  return write_init_data_file();
}

int CLIENT_SESSION::create_shared_area() {
  std::string mmap_file = slot_path("zemlo_mmap_file");
  void* address = nullptr;
  int retval = 0;
  switch (options_.shm) {
    case SHM_KIND::NONE: shm_key_ = -1; return delete_file(mmap_file.c_str());
    case SHM_KIND::MMAP:
      shm_key_ = -1;
      retval = make_shmem_file(mmap_file.c_str(), sizeof(CLIENT_SHMEM), &address);
      break;
    case SHM_KIND::SYSV:
      // Without a given key the low 24 bits of the process id go under a fixed top byte: pid 4660
      // (0x1234) gives 0x5a001234. This keeps clients running side by side on different keys.
      shm_key_ = options_.shm_key ? options_.shm_key : 0x5a000000 | (getpid() & 0xffffff);
      (void)remove_shmem_segment(shm_key_);  // a stale segment of an earlier client
      retval = make_shmem_segment(shm_key_, sizeof(CLIENT_SHMEM), 0, &address);
      break;
  }
  if (retval) {
    fprintf(stderr, "zemlo-client: can't create the shared area: %s\n", error_text(retval));
    return retval;
  }
  area_ = static_cast<CLIENT_SHMEM*>(address);
  clear_shared_area();
  return 0;
}

// Used on a new area and again before each attempt, so that messages of one attempt don't reach
// the next.
void CLIENT_SESSION::clear_shared_area() {
  if (!area_) return;
  SHMEM_LINK link;
  link.area = area_;
  link.clear();
}

int CLIENT_SESSION::write_init_data_file() {
  APP_INIT_DATA aid;
  aid.fraction_done_end = 1;
  bool from_file = !options_.init_data_file.empty();
  if (from_file) {
    FILE* f = fopen(options_.init_data_file.c_str(), "r");
    int retval = f ? parse_init_data_file(f, aid) : ERR_FOPEN;
    if (f) fclose(f);
    if (retval) {
      fprintf(stderr, "zemlo-client: can't read %s: %s\n", options_.init_data_file.c_str(),
              error_text(retval));
      return retval;
    }
  } else {
    set_client_defaults(aid);
  }
  // With a base file only the options given on the command line override it.
  auto use = [&](const char* option) { return !from_file || options_.given(option); };
  if (use("--wu-name")) bounded_copy(aid.wu_name, options_.wu_name.c_str(), sizeof aid.wu_name);
  if (use("--result-name")) {
    bounded_copy(aid.result_name, options_.result_name.c_str(), sizeof aid.result_name);
  }
  if (use("--slot-number")) aid.slot = options_.slot_number;
  if (use("--checkpoint-period")) aid.checkpoint_period = options_.checkpoint_period;
  if (use("--ncpus")) aid.ncpus = options_.ncpus;
  if (use("--memory-mb")) aid.host_info.m_nbytes = options_.memory_mb * 1048576.0;
  if (use("--fraction-done-start")) aid.fraction_done_start = options_.fraction_done_start;
  if (use("--fraction-done-end")) aid.fraction_done_end = options_.fraction_done_end;
  if (use("--wu-cpu-time")) aid.wu_cpu_time = options_.wu_cpu_time;
  // The key and the client's process id are set even over a base file, because they belong to this
  // session and not to the one that wrote the file.
  aid.shm_key = shm_key_;
  aid.client_pid = options_.client_pid == "self" ? getpid() : atoi(options_.client_pid.c_str());

  FILE* f = fopen(slot_path("init_data.xml").c_str(), "w");
  if (!f) {
    fprintf(stderr, "zemlo-client: can't write init_data.xml in %s\n", slot_.c_str());
    return ERR_FOPEN;
  }
  (void)write_init_data(f, aid);
  // Buffered text may reach the disk only here, so a failed close counts as a failed write.
  return fclose(f) == 0 ? 0 : ERR_FWRITE;
}

int CLIENT_SESSION::start_job() {
  std::vector<std::string> argv = options_.program;
  // A program named with a slash is taken from the client's folder; a bare name stays as it is for
  // the search path. options_.program must not be empty.
  if (argv[0].find('/') != std::string::npos) argv[0] = absolute(argv[0]);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, so argv must stay unchanged until spawn_process()
  // has returned.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SPAWN_REQUEST request;
  request.program = args[0];
  request.argv = args.data();
  request.search_path = true;
  request.dir = slot_.c_str();
  // A group of its own lets the timeout in run_once() kill the job together with its children.
  request.grouping = SPAWN_REQUEST::OWN_GROUP;
  // Keeps the job from reading the actions typed to the client.
  request.streams[0] = {-1, "/dev/null", O_RDONLY};
  // Both logs are appended to, so a later attempt adds to the text of the earlier ones.
  request.streams[1] = {-1, "stdout.txt", O_WRONLY | O_CREAT | O_APPEND};
  request.streams[2] = {-1, "stderr.txt", O_WRONLY | O_CREAT | O_APPEND};
  pid_t pid = -1;
  int rc = spawn_process(request, pid);
  if (rc != 0) return rc;
  job_ = pid;
  return 0;
}

int CLIENT_SESSION::run() {
  for (int attempt = 0;; attempt++) {
    runs_.emplace_back();
    // emplace_back() may move the earlier runs, so the pointer is taken anew for each attempt.
    run_ = &runs_.back();
    // The schedule starts over with each attempt, its times counted from that attempt's start.
    // network_suspended_ and trickle_down_count_ are not reset, so trickle file numbers keep
    // rising.
    done_.assign(options_.schedule.size(), false);
    control_queue_.clear();
    trickle_down_queue_.clear();
    heartbeat_on_ = true;
    suspended_ = false;
    next_heartbeat_ = 0;
    progress_state_.clear();
    // Must come before the job starts: it notes where the log ends now, so that lines of earlier
    // attempts don't set the phase.
    log_phase_.reset(slot_path("stderr.txt"));
    clear_shared_area();
    int retval = start_job();
    if (retval) {
      fprintf(stderr, "zemlo-client: can't start %s: %s\n", options_.program[0].c_str(), error_text(retval));
      return retval;
    }
    run_->job_pid = job_;
    if (!run_once()) {
      left_running_ = true;
      return 0;
    }
    read_end_files(slot_, *run_);
    // attempt counts from 0, so restarts = 2 allows three runs at most. The temporary exit file is
    // deleted only when another run follows.
    if (!run_->temporary_exit || attempt >= options_.restarts) return 0;
    // A requested delay of 60 with a factor of 0.1 waits 6 seconds.
    double wait = run_->temporary_delay * options_.delay_factor;
    if (wait > 0) sleep_seconds(wait);
    (void)delete_file(slot_path("zemlo_temporary_exit").c_str());
  }
}

bool CLIENT_SESSION::run_once() {
  double start = monotonic_clock();
  for (;;) {
    double t = monotonic_clock() - start;
    run_->elapsed = t;
    // A negative timeout means no limit.
    if (options_.timeout >= 0 && t > options_.timeout) {
      // The minus sign addresses the whole process group. The blocking waitpid() then reaps the
      // job, so job_ended() must not be asked about it again.
      kill(-job_, SIGKILL);
      int status;
      waitpid(job_, &status, 0);
      run_->outcome = "timeout";
      break;
    }
    tick(t);
    // Tested before job_ended(), and nothing is signalled or waited for: the job goes on by
    // itself.
    if (exit_requested_) {
      run_->outcome = "client_exit";
      show_progress(t, true);
      return false;
    }
    if (job_ended()) break;
    show_progress(t, false);
    sleep_seconds(TICK_SECONDS);
  }
  // What the job posted just before it ended.
  take_channels(1e9);
  show_progress(run_->elapsed, true);
  return true;
}

// The steps run in this order so that an action due now can have its message posted in the same
// pass. done_ lets each entry fire once per attempt: one set for 5 seconds fires at the first pass
// with t at 5 or more.
void CLIENT_SESSION::tick(double t) {
  for (size_t i = 0; i < options_.schedule.size(); i++) {
    if (!done_[i] && options_.schedule[i].at <= t) {
      done_[i] = true;
      apply(options_.schedule[i]);
    }
  }
  if (options_.interactive) read_typed_actions();
  post_heartbeat(t);
  post_pending();
  take_channels(t);
}

// Tags of one action are joined into a single message, so "suspend" with "network_available" goes
// out as "<suspend/><network_available/>". Names without a tag take effect at once, while the
// message waits its turn in the queue.
void CLIENT_SESSION::apply(const CLIENT_ACTION& action) {
  std::string message;
  for (const auto& name : action.names) {
    const char* tag = control_tag(name);
    if (tag) {
      message += tag;
      // Records what was asked of the job, not what it confirmed; only the progress line uses it.
      if (name == "suspend") suspended_ = true;
      if (name == "resume") suspended_ = false;
    } else {
      apply_one(name);
    }
  }
  if (!message.empty()) control_queue_.push_back(message);
}

void CLIENT_SESSION::apply_one(const std::string& name) {
  if (name == "suspend_network") {
    network_suspended_ = true;
  } else if (name == "resume_network") {
    network_suspended_ = false;
  } else if (name == "stop_heartbeat") {
    heartbeat_on_ = false;
  } else if (name == "start_heartbeat") {
    heartbeat_on_ = true;
  } else if (name == "exit") {
    exit_requested_ = true;
  } else if (name == "trickle_down") {
    // The count is raised first, so the first file is trickle_down_1.xml. It is written before its
    // notice is queued, so the job can't be told of a file that isn't there yet.
    std::string file = "trickle_down_" + std::to_string(++trickle_down_count_) + ".xml";
    write_whole_file(slot_path(file),
                     "<trickle_down>\n<n>" + std::to_string(trickle_down_count_) + "</n>\n</trickle_down>\n");
    trickle_down_queue_.push_back("<have_trickle_down/>");
  } else if (name.compare(0, 14, "upload_status=") == 0) {
    // The last colon splits name and status, so "upload_status=a:b:0" answers for the file "a:b"
    // with status "0".
    size_t colon = name.rfind(':');
    // The status text goes out as given (hex and octal forms included).
    answer_upload(name.substr(14, colon - 14), name.substr(colon + 1));
  }
}

void CLIENT_SESSION::read_typed_actions() {
  struct pollfd p = {0, POLLIN, 0};
  // A zero wait keeps the loop from blocking when nothing was typed.
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    char buf[256];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      options_.interactive = false;  // end of input
      return;
    }
    typed_.append(buf, static_cast<size_t>(n));
  }
  size_t newline;
  // Only ended lines are acted on; the start of an unfinished line stays in typed_ for a later
  // pass.
  while ((newline = typed_.find('\n')) != std::string::npos) {
    std::string line = typed_.substr(0, newline);
    typed_.erase(0, newline + 1);
    strip_string(line);
    if (line.empty()) continue;
    CLIENT_ACTION action;
    if (parse_client_action(line, false, action)) {
      apply(action);
    } else {
      fprintf(stderr, "zemlo-client: unknown action %s\n", line.c_str());
    }
  }
}

void CLIENT_SESSION::post_heartbeat(double t) {
  SHM_CHANNEL* hb = channel(CHANNEL_HEARTBEAT);
  if (!hb || !heartbeat_on_ || t < next_heartbeat_) return;
  if (options_.no_heartbeat_after >= 0 && t >= options_.no_heartbeat_after) return;
  std::string message = "<heartbeat/>\n";
  if (network_suspended_) message += "<suspend_network/>\n";
  // The next time is set only after a successful post; otherwise the next pass tries again.
  if (hb->post(message.c_str())) next_heartbeat_ = t + options_.heartbeat_interval;
}

// A message leaves its queue only once post() accepted it, so none is lost and the order holds.
// `sent` therefore lists what was posted, which doesn't prove that the job read it.
void CLIENT_SESSION::post_pending() {
  SHM_CHANNEL* control = channel(CHANNEL_CONTROL);
  if (control && !control_queue_.empty() && control->post(control_queue_.front().c_str())) {
    run_->sent.push_back(control_queue_.front());
    control_queue_.pop_front();
  }
  SHM_CHANNEL* down = channel(CHANNEL_TRICKLE_DOWN);
  if (down && !trickle_down_queue_.empty() && down->post(trickle_down_queue_.front().c_str())) {
    run_->sent.push_back(trickle_down_queue_.front());
    trickle_down_queue_.pop_front();
  }
}

void CLIENT_SESSION::take_channels(double t) {
  if (!area_) return;
  char text[SHM_TEXT_SIZE];
  // Until the hold time the message is left in the channel, which shows how the job copes with a
  // client that doesn't read.
  if (t >= options_.hold_status && channel(CHANNEL_STATUS)->take(text)) {
    run_->status_messages.push_back(text);
    double value;
    // A message without the tag leaves the earlier value in place.
    if (tag_number(text, "<fraction_done>", value)) run_->last_fraction_done = value;
    if (tag_number(text, "<current_cpu_time>", value)) run_->last_cpu_time = value;
  }
  if (t >= options_.hold_trickle_up && channel(CHANNEL_TRICKLE_UP)->take(text)) {
    handle_trickle_notice(text);
  }
  if (channel(CHANNEL_GRAPHICS_REPLY)->take(text)) run_->graphics_messages.push_back(text);
}

void CLIENT_SESSION::handle_trickle_notice(const std::string& text) {
  run_->trickle_notices.push_back(text);
  if (text.find("<have_new_trickle_up/>") != std::string::npos) {
    std::string path = slot_path("trickle_up.xml");
    std::string contents;
    // The file is deleted only after it was read. One notice may carry both tags, so the upload
    // test below runs either way.
    if (read_file_to_string(path.c_str(), contents) == 0) {
      run_->trickle_ups.push_back(contents);
      (void)delete_file(path.c_str());
    }
  }
  if (text.find("<have_new_upload_file/>") != std::string::npos) collect_upload_requests();
}

void CLIENT_SESSION::collect_upload_requests() {
  const std::string prefix = "zemlo_ufr_";
  std::vector<std::string> names;
  {
    // The names are gathered and the listing is closed before files are deleted, so the folder
    // doesn't change while it is being read. "zemlo_ufr_out.txt" yields "out.txt".
    DIR_LISTING listing(slot_.c_str());
    std::string entry;
    while (listing.scan(entry)) {
      if (entry.compare(0, prefix.size(), prefix) == 0) names.push_back(entry.substr(prefix.size()));
    }
  }
  for (const auto& name : names) {
    run_->upload_requests.push_back(name);
    (void)delete_file(slot_path(prefix + name).c_str());
    if (options_.answer_uploads) answer_upload(name, std::to_string(options_.upload_answer));
  }
}

// The status file is written before the message is queued, for the message names no file and only
// tells the job to look.
void CLIENT_SESSION::answer_upload(const std::string& name, const std::string& status) {
  write_whole_file(slot_path("zemlo_ufs_" + name), "<status>" + status + "</status>\n");
  trickle_down_queue_.push_back("<upload_file_status/>");
}

bool CLIENT_SESSION::job_ended() {
  int status = 0;
  // WNOHANG makes waitpid() return 0 while the job runs. Once it returns the job's id the process
  // is reaped, so this must not be called again for the same run.
  pid_t r = waitpid(job_, &status, WNOHANG);
  if (r != job_) return false;
  if (WIFEXITED(status)) {
    run_->outcome = "exited";
    run_->exit_status = WEXITSTATUS(status);
  } else {
    run_->outcome = "signaled";
    run_->signal = WTERMSIG(status);
  }
  return true;
}

// On a terminal the line is redrawn in place on every tick. Anywhere else
// (a pipe, a log file) a carriage return would pile hundreds of updates onto
// one line, so a plain line goes out only when the state changes, at most
// every PLAIN_PROGRESS_SECONDS otherwise, and once at the end.
void CLIENT_SESSION::show_progress(double t, bool last) {
  if (options_.progress == 0) return;
  // A positive setting forces the live line; a negative one leaves the choice to whether standard
  // output is a terminal.
  bool live = options_.progress > 0 || isatty(1);
  log_phase_.follow(slot_path("stderr.txt"));
  std::string state = last ? run_->outcome : suspended_ ? "suspended" : "running";
  if (!last && !log_phase_.phase().empty()) state += ", " + log_phase_.phase();
  // An unchanged state printed at 20 seconds is next printed at 30. run() empties progress_state_,
  // so each attempt prints a line at its first pass.
  if (!live && !last && state == progress_state_ && t < progress_line_at_ + PLAIN_PROGRESS_SECONDS) return;
  progress_state_ = state;
  progress_line_at_ = t;
  // -1 means that the job has reported no fraction yet.
  double fraction = run_->last_fraction_done < 0 ? 0 : run_->last_fraction_done;
  // The live line pads the state so that a shorter one overwrites a longer.
  printf("%s%6.2f%% done | elapsed %7.1f s | cpu %7.1f s | %-*s%s", live ? "\r" : "", fraction * 100, t,
         run_->last_cpu_time, live ? 24 : 0, state.c_str(), live && !last ? "" : "\n");
  fflush(stdout);
}
