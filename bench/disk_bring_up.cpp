// One job's VM built by the QEMU controller in a slot, timed: QEMU_VM::build_vm
// (the VM folder, the qcow2 image QEMU runs the job's disk on, the machine
// record), as a job's bring-up does it before QEMU starts. scripts/bench
// --disks runs it per image and eight at once (bench/disk_bring_up.py),
// beside qemu-img's bare overlay and the full copy of earlier versions.
//
// Prints the seconds build_vm took; the VM folder is left for the caller to
// measure and remove. The controller's log goes to standard error.
//
// Usage: disk_bring_up SLOT IMAGE_NAME [--shared]
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qemu/qemu_vm.h"
#include "support/base.h"

int main(int argc, char** argv) {
  if (argc < 3 || chdir(argv[1]) != 0) {
    fprintf(stderr, "usage: disk_bring_up SLOT IMAGE_NAME [--shared]\n");
    return 2;
  }
  qemu::QEMU_VM vm;
  vm.machine_name = "bench_vm";
  vm.disk_image_file = argv[2];
  // A 9p folder in the guest: the memory save is lost anyway, so a VDI
  // image gets its overlay too.
  vm.enable_shared_directory = argc > 3 && strcmp(argv[3], "--shared") == 0;
  const double start = monotonic_clock();
  const int r = vm.build_vm();
  const double seconds = monotonic_clock() - start;
  if (r != 0) {
    fprintf(stderr, "build_vm: %s\n", error_text(r));
    return 1;
  }
  printf("%.6f\n", seconds);
  return 0;
}
