// Feeds arbitrary bytes to the init data parser as if the client had written
// them into "init_data.xml", then writes the record, reads that back and
// copies it: the file sits in a folder other programs can write to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/init_data.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <size_t N>
void check_terminated(const char (&text)[N]) {
  check(strnlen(text, N) < N);
}

void check_record(const APP_INIT_DATA& aid) {
  check_terminated(aid.app_name);
  check_terminated(aid.user_name);
  check_terminated(aid.team_name);
  check_terminated(aid.wu_name);
  check_terminated(aid.gpu_type);
  check_terminated(aid.host_info.p_features);
  check_terminated(aid.host_info.host_cpid);
  check_terminated(aid.proxy_info.http_user_passwd);
  check_terminated(aid.global_preferences.source_project);
  const COPROCS& coprocs = aid.host_info.coprocs;
  check(coprocs.n_rsc >= 1 && coprocs.n_rsc <= MAX_RSC);
  check(!strcmp(coprocs.coprocs[0].type, "CPU"));
  for (int i = 0; i < coprocs.n_rsc; i++) check_terminated(coprocs.coprocs[i].type);
  check_terminated(coprocs.nvidia.opencl_prop.opencl_driver_version);
  check(aid.host_info.num_opencl_cpu_platforms >= 0 &&
        aid.host_info.num_opencl_cpu_platforms <= MAX_OPENCL_CPU_PLATFORMS);
  check(!(aid.host_info.p_fpops < 0) && !(aid.host_info.p_iops < 0));
  check(aid.global_preferences.cpu_usage_limit >= 0 && aid.global_preferences.cpu_usage_limit <= 100);
}

// The record written to a memory file and parsed again.
void write_and_reparse(const APP_INIT_DATA& aid) {
  char* text = nullptr;
  size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (!out) return;
  (void)write_init_data(out, aid);
  fclose(out);
  FILE* in = fmemopen(text, length, "r");
  if (in) {
    APP_INIT_DATA again;
    (void)parse_init_data_file(in, again);
    check_record(again);
    fclose(in);
  }
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  APP_INIT_DATA aid;
  (void)parse_init_data_file(f, aid);
  fclose(f);
  check_record(aid);

  APP_INIT_DATA copy(aid);
  check((aid.project_preferences == nullptr) == (copy.project_preferences == nullptr));
  const APP_INIT_DATA& same = copy;
  copy = same;
  copy = aid;
  write_and_reparse(copy);
  return 0;
}
