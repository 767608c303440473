// The client runtime's process-wide state, shared by the runtime's units (not
// part of the public interface).
//
// Every value that one thread writes and the other reads is an atomic (plain
// loads and stores, relaxed unless a comment says otherwise), so the main
// thread and the timer thread poll each other without a lock. The texts for
// the client and the upload results are the only compound values shared
// between the threads; they sit under `texts_mutex`. `control_mutex` is held
// while a control message is applied and while a deferred suspend is taken
// up. Values set by start-up before the timer thread exists (options,
// standalone, link, initial_cpu_time) are plain: thread creation publishes
// them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/init_data.h"
#include "runtime/shmem.h"
#include "runtime/zemlo_api.h"
#include "support/file_helpers.h"

// Timer ticks (0.1 s each) a client without a known pid may stay silent.
constexpr int HEARTBEAT_TICKS = 300;

struct RUNTIME_STATE {
  RUNTIME_OPTIONS options;
  bool standalone = false;
  SHMEM_LINK link;  // area null: standalone, no channel is touched
  APP_INIT_DATA init_data;  // main thread only; the timer uses the copies below
  std::atomic<int> client_pid{0};
  std::atomic<double> fraction_done_start{0};
  std::atomic<double> fraction_done_end{1};
  std::atomic<double> checkpoint_period{0};

  // RUNTIME_STATUS, field by field.
  std::atomic<int> no_heartbeat{0};
  std::atomic<int> suspended{0};
  std::atomic<int> quit_request{0};
  std::atomic<int> reread_requested{0};
  std::atomic<int> abort_request{0};
  std::atomic<double> wss{0};
  std::atomic<double> max_wss{0};
  std::atomic<int> network_suspended{0};

  std::atomic<int> tick_count{0};
  std::atomic<int> running_ticks{0};
  std::atomic<int> heartbeat_deadline{0};
  std::atomic<double> fraction_done{-1};
  std::atomic<double> bytes_sent{0};
  std::atomic<double> bytes_received{0};
  std::atomic<int> want_network{0};
  std::atomic<int> network_available{1};
  double initial_cpu_time = 0;
  std::atomic<double> latest_cpu_time{0};
  std::atomic<double> checkpoint_cpu{0};
  std::atomic<int> checkpoint_countdown{300};
  std::atomic<int> checkpoint_floor{0};
  std::atomic<bool> checkpoint_is_due{false};
  std::atomic<int> critical_depth{0};
  std::atomic<bool> suspend_deferred{false};
  std::atomic<bool> trickle_up_pending{false};
  std::atomic<bool> upload_request_pending{false};
  std::atomic<bool> listen_trickle_down{false};
  std::atomic<bool> trickle_down_waiting{true};
  std::atomic<bool> url_pending{false};
  std::atomic<bool> addr_pending{false};
  std::atomic<void (*)()> timer_callback{nullptr};
  std::atomic<bool> finishing{false};
  std::atomic<bool> timer_quiet{false};
  std::atomic<bool> worker_exit_requested{false};
  std::atomic<int> worker_exit_status{0};
  std::atomic<double> usage_cpu_seconds{0};  // user + system, sampled by the worker timer

  pthread_t main_thread{};
  pthread_t timer_thread{};

  std::mutex control_mutex;
  std::mutex texts_mutex;  // guards the four values below
  char web_graphics_url[256] = {0};
  char remote_desktop_addr[256] = {0};
  std::vector<std::pair<std::string, int>> upload_statuses;

  FCNTL_LOCK lock_file;
};
