// What the job driver asks of the client runtime, behind one interface so
// that the main loop and the guest-file relays run in unit tests against a
// fake client, while the program uses RUNTIME_CLIENT, which forwards each call
// to the runtime (runtime/zemlo_api.h) unchanged.
//
// The end calls: with the real runtime finish() and finish_with_message()
// never return, and temporary_exit() returns only when it could not write its
// file (ERR_FOPEN); the driver then ends the run with end_unreported(). A
// fake may return from all four (or throw); the driver's code never relies
// on them not returning.
// Main thread only.
#pragma once

struct APP_INIT_DATA;
struct RUNTIME_STATUS;

class JOB_CLIENT {
 public:
  virtual ~JOB_CLIENT() = default;

  virtual void read_status(RUNTIME_STATUS& status) = 0;
  virtual void set_reread_requested(int value) = 0;
  virtual bool standalone_mode() = 0;
  [[nodiscard]] virtual int load_init_data() = 0;
  [[nodiscard]] virtual int copy_init_data(APP_INIT_DATA& out) = 0;
  virtual bool checkpoint_due() = 0;
  virtual int checkpoint_done() = 0;
  // Seconds between the checkpoints the client allows, as they apply now.
  virtual int checkpoint_interval() = 0;
  [[nodiscard]] virtual int report_job_status(double cpu, double checkpoint_cpu, double fraction, int pid,
                                              double bytes_sent, double bytes_received) = 0;
  [[nodiscard]] virtual int report_progress(double cpu, double checkpoint_cpu, double fraction) = 0;
  [[nodiscard]] virtual int write_graphics_status(double cpu, double elapsed, double fraction) = 0;
  [[nodiscard]] virtual int send_trickle_up(const char* variety, const char* text) = 0;
  virtual bool trickle_up_waiting() = 0;
  [[nodiscard]] virtual int upload_file(const char* name) = 0;
  [[nodiscard]] virtual int query_upload_status(const char* name) = 0;
  virtual void announce_web_graphics_url(const char* url) = 0;
  virtual void announce_remote_desktop(const char* address) = 0;
  virtual void finish(int status) = 0;
  virtual void finish_with_message(int status, const char* message, bool is_notice) = 0;
  [[nodiscard]] virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
  // Ends the process with status 0 and no file for the client, leaving the
  // slot (VM, checkpoint) as it is: the client runs the job again.
  virtual void end_unreported() = 0;
};

// The real client runtime.
class RUNTIME_CLIENT : public JOB_CLIENT {
 public:
  void read_status(RUNTIME_STATUS& status) override;
  void set_reread_requested(int value) override;
  bool standalone_mode() override;
  [[nodiscard]] int load_init_data() override;
  [[nodiscard]] int copy_init_data(APP_INIT_DATA& out) override;
  bool checkpoint_due() override;
  int checkpoint_done() override;
  int checkpoint_interval() override;
  [[nodiscard]] int report_job_status(double cpu, double checkpoint_cpu, double fraction, int pid,
                                      double bytes_sent, double bytes_received) override;
  [[nodiscard]] int report_progress(double cpu, double checkpoint_cpu, double fraction) override;
  [[nodiscard]] int write_graphics_status(double cpu, double elapsed, double fraction) override;
  [[nodiscard]] int send_trickle_up(const char* variety, const char* text) override;
  bool trickle_up_waiting() override;
  [[nodiscard]] int upload_file(const char* name) override;
  [[nodiscard]] int query_upload_status(const char* name) override;
  void announce_web_graphics_url(const char* url) override;
  void announce_remote_desktop(const char* address) override;
  void finish(int status) override;
  void finish_with_message(int status, const char* message, bool is_notice) override;
  [[nodiscard]] int temporary_exit(int delay, const char* reason, bool is_notice) override;
  void end_unreported() override;
};
