// refresh_state copies the VM's VBox.log into the slot directory on every
// call (once a second while the job runs), and VM logs reach hundreds of
// megabytes. This compares refresh_state over a 10 KB log with the same over a
// 200 MB log, side by side in one run; with the log copy appending only what
// is new, the two should cost about the same. Each iteration first appends one
// line to the log, as a running VM does. VirtualBox itself is replaced by a
// canned state answer so that only the log handling is measured.
// BM_WholeCopy shows what copying the whole 200 MB log each time would cost.
//
// Run: <build>/bench/bench_vm_log_copy
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/file_helpers.h"
#include "vm/vbox_vm.h"

namespace {

class RunningVmEnv : public vboxmanage::VBM_ENV {
 public:
  int run_shell(const std::string&, double, std::string& output) override {
    output = "name=\"zemlo_bench\"\nVMState=\"running\"\n";
    return 0;
  }
  void sleep(double) override {}
};

const char kLogLine[] =
    "00:12:34.567890 AIOMgr: Endpoint for file '/slot/vm_image.vdi' (flags 000c0723) created\n";

// A slot directory holding zemlo_bench/Logs/VBox.log of `bytes` bytes; it is
// the working directory while the object lives.
class BenchSlot {
 public:
  explicit BenchSlot(size_t bytes) {
    char dir[] = "/tmp/gk-bench-log-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) abort();
    dir_ = dir;
    mkdir("zemlo_bench", 0755);
    mkdir("zemlo_bench/Logs", 0755);
    FILE* f = fopen(source(), "w");
    if (!f) abort();
    const std::string chunk = std::string(kLogLine);
    for (size_t written = 0; written < bytes; written += chunk.size()) fputs(chunk.c_str(), f);
    fclose(f);
  }
  ~BenchSlot() {
    unlink(source());
    unlink("VBox.log");
    unlink("copy.log");
    rmdir("zemlo_bench/Logs");
    rmdir("zemlo_bench");
    if (chdir("/") == 0) rmdir(dir_.c_str());
  }
  static const char* source() { return "zemlo_bench/Logs/VBox.log"; }
  static void vm_writes_a_line() {
    FILE* f = fopen(source(), "a");
    if (!f) abort();
    fputs(kLogLine, f);
    fclose(f);
  }

 private:
  std::string dir_;
};

void BM_RefreshState(benchmark::State& state) {
  BenchSlot slot(static_cast<size_t>(state.range(0)));
  RunningVmEnv env;
  vboxmanage::VBOX_VM vm;
  vm.machine_name = "zemlo_bench";
  vm.target_vm = "zemlo_bench";
  vm.vbm_env = &env;
  (void)vm.refresh_state(false);  // the first copy is whole
  for (auto _ : state) {
    BenchSlot::vm_writes_a_line();
    benchmark::DoNotOptimize(vm.refresh_state(false));
  }
  state.SetLabel(vm.is_online ? "online" : "NOT ONLINE");
}
BENCHMARK(BM_RefreshState)->Arg(10 << 10)->Arg(200 << 20)->Unit(benchmark::kMicrosecond);

void BM_WholeCopy(benchmark::State& state) {
  BenchSlot slot(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BenchSlot::vm_writes_a_line();
    benchmark::DoNotOptimize(copy_file(BenchSlot::source(), "copy.log"));
  }
}
BENCHMARK(BM_WholeCopy)->Arg(200 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
