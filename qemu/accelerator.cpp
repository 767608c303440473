#include "qemu/accelerator.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "qemu/command_line.h"
#include "qemu/process.h"
#include "support/base.h"
#include "support/file_helpers.h"

namespace qemu {

namespace {

// Seconds the probe's guest has to write its "K".
const double kProbeSeconds = 10;

// The whole text of a file, read to its end: /proc files report no size.
std::string whole_text(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  fclose(f);
  return text;
}

// The text goes to a neighbouring file that is then renamed over `path`, so a reader finds the old
// text or the whole new one.
bool write_whole_file(const std::string& path, const std::string& text) {
  std::string partial = path + ".part";
  FILE* f = fopen(partial.c_str(), "we");
  if (!f) return false;
  bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that it runs even after a short write; buffered bytes may fail to reach
  // the disk only here.
  written = fclose(f) == 0 && written;
  return written && rename(partial.c_str(), path.c_str()) == 0;
}

// A disk of 16 sectors whose boot sector is the probe program:
// xor ax,ax; mov es,ax; mov bx,0x7e00; mov ax,0x0201; mov cx,2; mov dx,0x80;
// int 0x13; sti; mov cx,20; l: hlt; loop l; mov dx,0x3f8; mov al,'K';
// out dx,al; cli; hlt; jmp $
std::string probe_disk() {
  // Each pass of the loop sleeps in hlt until an interrupt, so "K" takes 20 wakeups; a guest that
  // gets no interrupts stays silent.
  const unsigned char code[] = {0x31, 0xC0, 0x8E, 0xC0, 0xBB, 0x00, 0x7E, 0xB8, 0x01, 0x02, 0xB9, 0x02,
                                0x00, 0xBA, 0x80, 0x00, 0xCD, 0x13, 0xFB, 0xB9, 0x14, 0x00, 0xF4, 0xE2,
                                0xFD, 0xBA, 0xF8, 0x03, 0xB0, 'K',  0xEE, 0xFA, 0xF4, 0xEB, 0xFE};
  std::string sector(512 * 16, '\0');
  memcpy(&sector[0], code, sizeof code);
  // A BIOS boots a sector only if it ends in these two bytes.
  sector[510] = '\x55';
  sector[511] = '\xAA';
  return sector;
}

}  // namespace

bool probe_guest_runs(const std::string& qemu, const std::string& accelerator, const std::string& dir) {
  const char disk[] = "boot.img", serial[] = "serial.txt", log[] = "probe.log";
  if (make_directory(dir.c_str()) != 0 || !write_whole_file(dir + "/" + disk, probe_disk())) return false;
  unlink((dir + "/" + serial).c_str());
  QEMU_START how;
  how.folder = dir;
  how.log = log;
  // A prober killed midway leaves no probe behind.
  how.dies_with_parent = true;
  QEMU_PROCESS probe;
  bool ran = false;
  if (probe.start(probe_arguments(qemu, accelerator, disk, serial), how) == 0) {
    const double deadline = monotonic_clock() + kProbeSeconds;
    while (!ran && !probe.wait_for_exit(0) && monotonic_clock() < deadline) {
      ran = whole_text(dir + "/" + serial).find('K') != std::string::npos;
      if (!ran) sleep_seconds(0.05);
    }
    (void)probe.kill_and_wait(kKillWait);
  }
  for (const char* name : {disk, serial, log}) unlink((dir + "/" + name).c_str());
  (void)remove_dir(dir.c_str());
  return ran;
}

bool cpu_has_virtualisation(const std::string& cpuinfo) {
  size_t flags = cpuinfo.find("\nflags");
  if (flags == std::string::npos) return false;
  // The added space lets a flag at the end of the line match, while the spaces around each name
  // keep longer names out.
  std::string line = cpuinfo.substr(flags, cpuinfo.find('\n', flags + 1) - flags) + " ";
  return line.find(" vmx ") != std::string::npos || line.find(" svm ") != std::string::npos;
}

std::string host_cpuinfo() { return whole_text("/proc/cpuinfo"); }

std::string probe_accelerator(const std::string& qemu, const std::string& cache_file,
                              const std::string& scratch_dir) {
  std::string cached = whole_text(cache_file);
  if (cached == "kvm" || cached == "tcg") return cached;
  bool usable = false;
  if (cpu_has_virtualisation(host_cpuinfo())) {
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm >= 0) {
      close(kvm);
      usable = probe_guest_runs(qemu, "kvm", scratch_dir);
    }
  }
  std::string answer = usable ? "kvm" : "tcg";
  write_whole_file(cache_file, answer);
  return answer;
}

}  // namespace qemu
