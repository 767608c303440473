// APP_INIT_DATA: everything the client tells a job in "init_data.xml": the
// job, the account, the host, the proxy and the user's preferences.
//
// Ownership: the record owns its project-preferences text (heap, malloc'd).
// clear() frees it; copy construction and assignment duplicate it, so every
// record owns its own copy; assigning a record to itself changes nothing; the
// destructor frees it. When memory runs out during a copy, the copy holds no
// preferences. Never free project_preferences yourself; to replace
// it, assign a malloc'd text after clear() or use set_project_preferences().
//
// One thread at a time per record.
#pragma once

#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The project's preferences element as text, its own start and end tag
  // lines included; nullptr when there is none.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];  // unescaped
  char team_name[256];  // unescaped
  char project_dir[256];
  char zemlo_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;  // 0 = unknown
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;  // -1 = none
  int gpu_opencl_dev_index;  // -1 = none
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;  // 0 = the runtime's own default
  int shm_key;  // -1 = use the file "zemlo_mmap_file"
  double wu_cpu_time;

  APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
  ~APP_INIT_DATA();

  // Frees the project preferences and resets every field to its default
  // (GLOBAL_PREFS to its initial state, HOST_INFO and PROXY_INFO cleared,
  // device numbers -1, fraction_done_end 0).
  void clear();
  // Replaces the held project preferences with a copy of `text` (nullptr
  // for none). Returns 0, or -101 when the copy cannot be allocated.
  [[nodiscard]] int set_project_preferences(const char* text);
};

// Writes the whole record as "<app_init_data>" ... "</app_init_data>".
// Project preferences that hold their own start and end tags are written
// once, not wrapped again, so a file read and written back keeps the same
// element. Returns 0.
[[nodiscard]] int write_init_data(FILE* f, const APP_INIT_DATA& aid);

// Reads "init_data.xml" from an open file into `aid` (cleared first, with
// fraction_done_end 1). Returns
//   0     at "</app_init_data>",
//   -112  when the first element is not "app_init_data" or the file ends
//         before its end tag (the fields read so far stay), or when the
//         project or global preferences are broken,
//   -101  when the project preferences cannot be allocated.
// Errors inside "host_info" and "proxy_info" are ignored. Messages go to
// standard error.
[[nodiscard]] int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
