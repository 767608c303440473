// The helpers a running job calls most, one benchmark each:
//   BM_InitDataParse     the XML reader over a large "init_data.xml" (the
//                        project's preferences grown to about 1 MB), read at
//                        start-up and at every preference re-read;
//   BM_ResultCode,       the command runner's parsing of what VBoxManage
//   BM_VmState           printed: the result code of an error output, the
//                        state of a "showvminfo --machinereadable" output
//                        (every pass);
//   BM_GuestLogRelay     the pick of new guest lines from a 16 KB VBox.log
//                        tail in which ten lines are new (every pass);
//   BM_RunShell*         starting "/bin/sh -c true" and waiting for it, the
//                        way the runner does it (posix_spawn) beside a plain
//                        fork/exec, in a process holding 256 MB of touched
//                        memory as a long-running job may: fork copies the
//                        page tables of all of it, posix_spawn none.
//
// Run: <build>/bench/bench_hot_helpers (scripts/bench runs it too).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records/init_data.h"
#include "vm/command_runner.h"
#include "vm/vbm_output.h"
#include "vm/vm_logs.h"

namespace {

std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(GK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) abort();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The full sample init data with about `bytes` of project preferences.
std::string large_init_data(size_t bytes) {
  std::string xml = source_file("fuzz/corpus/init_data/full.xml");
  const std::string open_tag = "<project_preferences>\n";
  const size_t at = xml.find(open_tag);
  if (at == std::string::npos) abort();
  std::string prefs;
  for (int i = 0; prefs.size() < bytes; i++) {
    prefs += "<option_" + std::to_string(i) + ">a value of the project, &amp; more</option_" +
             std::to_string(i) + ">\n";
  }
  xml.insert(at + open_tag.size(), prefs);
  return xml;
}

void BM_InitDataParse(benchmark::State& state) {
  std::string xml = large_init_data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FILE* f = fmemopen(xml.data(), xml.size(), "r");
    APP_INIT_DATA aid;
    benchmark::DoNotOptimize(parse_init_data_file(f, aid));
    fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_InitDataParse)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_ResultCode(benchmark::State& state) {
  const std::string output = source_file("tests/vm/fixtures/error-lock_6.1_vagrant-projects-issue-256.txt");
  for (auto _ : state) benchmark::DoNotOptimize(vboxmanage::vbm_result_code(output));
}
BENCHMARK(BM_ResultCode);

void BM_VmState(benchmark::State& state) {
  const std::string output = source_file("tests/vm/fixtures/showvminfo-mr_6.0_minikube-issue-4182.txt");
  std::string vm_state;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vboxmanage::parse_vm_state(output, vm_state));
    benchmark::DoNotOptimize(vboxmanage::vbm_result_code(output));
  }
}
BENCHMARK(BM_VmState);

std::string stamped_line(int n) {
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06d ", n / 360000 % 100, n / 6000 % 60, n / 100 % 60,
           n % 100 * 10000);
  const char* text = n % 4 == 0 ? "VMMDev: Guest Log: worker step finished, results written to disk"
                                : "AIOMgr: Endpoint for file '/slot/vm_image.vdi' (flags 000c0723)";
  return std::string(stamp) + text + "\n";
}

void BM_GuestLogRelay(benchmark::State& state) {
  const int kLines = 40000, kNewPerPass = 10;
  std::vector<size_t> offsets;
  std::string log;
  for (int n = 0; n < kLines; n++) {
    offsets.push_back(log.size());
    log += stamped_line(n);
  }
  offsets.push_back(log.size());
  const size_t kTail = 16384;
  GUEST_LOG_STAMP last;
  std::vector<std::string> at_last;
  size_t end_line = kLines / 2;
  for (auto _ : state) {
    if (end_line + kNewPerPass > static_cast<size_t>(kLines)) {
      state.PauseTiming();
      end_line = kLines / 2;
      last = GUEST_LOG_STAMP();
      at_last.clear();
      state.ResumeTiming();
    }
    end_line += kNewPerPass;
    const size_t end = offsets[end_line];
    std::string tail = log.substr(end - kTail, kTail);
    vboxmanage::drop_partial_first_line(tail, kTail);
    benchmark::DoNotOptimize(vboxmanage::take_new_guest_lines(tail, last, at_last));
  }
}
BENCHMARK(BM_GuestLogRelay);

// 256 MB of this process's memory, touched, so that a fork has page tables
// to copy.
void hold_memory() {
  static std::vector<char> held;
  if (held.empty()) held.assign(256u << 20, 1);
  benchmark::DoNotOptimize(held.data());
}

void BM_RunShellSpawn(benchmark::State& state) {
  hold_memory();
  std::string output;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vboxmanage::system_vbm_env().run_shell("true", 30, output));
  }
}
BENCHMARK(BM_RunShellSpawn)->Unit(benchmark::kMicrosecond);

void BM_RunShellFork(benchmark::State& state) {
  hold_memory();
  char shell[] = "sh", dash_c[] = "-c", command[] = "true";
  char* const argv[] = {shell, dash_c, command, nullptr};
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execv("/bin/sh", argv);
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_RunShellFork)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
