// One job under the client stand-in: the slot, the shared area, the job
// process and the 0.1-second loop that talks to it. Single-threaded; the
// client's main() makes one session and runs it.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "runtime/shmem.h"
#include "testbed/client/client_options.h"
#include "testbed/client/client_report.h"
#include "testbed/client/job_phase.h"

class CLIENT_SESSION {
 public:
  explicit CLIENT_SESSION(const CLIENT_OPTIONS& options);
  ~CLIENT_SESSION();
  CLIENT_SESSION(const CLIENT_SESSION&) = delete;
  CLIENT_SESSION& operator=(const CLIENT_SESSION&) = delete;

  // Slot folder, copied files, init data and shared area. 0, or an error
  // code after a message on standard error.
  int prepare();
  // Runs the job (again after temporary exits, when asked) to its end. 0, or
  // an error code when the job could not be started.
  int run();
  const std::vector<JOB_RUN>& runs() const { return runs_; }
  // True when an "exit" action ended the session with the job left running.
  bool left_job_running() const { return left_running_; }

 private:
  int write_init_data_file();
  int create_shared_area();
  void clear_shared_area();
  int start_job();
  // One run from start to end; false when the client was told to exit.
  bool run_once();
  void tick(double t);
  void apply(const CLIENT_ACTION& action);
  void apply_one(const std::string& name);
  void read_typed_actions();
  void post_pending();
  void post_heartbeat(double t);
  void take_channels(double t);
  void handle_trickle_notice(const std::string& text);
  void collect_upload_requests();
  void answer_upload(const std::string& name, const std::string& status);
  bool job_ended();
  void show_progress(double t, bool last);
  std::string slot_path(const std::string& name) const;
  SHM_CHANNEL* channel(SHM_CHANNEL_INDEX index);

  CLIENT_OPTIONS options_;
  std::string slot_;  // absolute
  CLIENT_SHMEM* area_ = nullptr;
  int shm_key_ = 0;
  pid_t job_ = 0;
  std::vector<JOB_RUN> runs_;
  JOB_RUN* run_ = nullptr;
  std::vector<bool> done_;  // per schedule entry, this run
  std::deque<std::string> control_queue_;
  std::deque<std::string> trickle_down_queue_;
  bool heartbeat_on_ = true;
  bool network_suspended_ = false;
  bool suspended_ = false;
  bool exit_requested_ = false;
  bool left_running_ = false;
  double next_heartbeat_ = 0;
  int trickle_down_count_ = 0;
  std::string typed_;  // typed characters not yet ending in a newline
  LOG_PHASE_FOLLOWER log_phase_;  // the job's phase, from its stderr.txt
  std::string progress_state_;  // state shown by the last plain progress line, this run
  double progress_line_at_ =
      0;  // when that line was printed  // typed characters not yet ending in a newline
};
