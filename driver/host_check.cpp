/*
 * Answers whether a VM job could run on this computer by building a list of findings, each with a
 * verdict, the text found and advice. run_host_check settles the options and the hypervisor, then
 * collects in one list the results of the VirtualBox, processor, QEMU and slot checks. Order
 * matters: detect_virtualbox comes before the checks that read what it set up in the VM object,
 * and hypervisor_finding comes last because it judges the findings already listed. The printed
 * answer and the exit status both derive from that list, where a single failure makes the answer
 * no.
 */
#include "driver/host_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "driver/job_check.h"
#include "driver/main_loop.h"
#include "driver/qemu_host_check.h"
#include "driver/vbox_job.h"
#include "records/init_data.h"
#include "runtime/zemlo_api.h"
#include "support/base.h"
#include "qemu/disk_images.h"
#include "support/file_helpers.h"
#include "vm/vbox_vm.h"

namespace {

// A relative name: the client's data is used only when the check is started in a folder that holds
// it.
const char kInitDataFile[] = "init_data.xml";
const char kDiskImageName[] = "vm_image.vdi";
const char kIsoImageName[] = "vm_isocontext.iso";
// A double, so that byte counts do not overflow an int: 4096 MB times this is 4294967296 bytes,
// beyond 32 bits.
const double kMiB = 1048576.0;
// Appended to advice that already ends its sentence; both places that use it put the separating
// blank in front.
const char kQemuInstead[] =
    "QEMU is installed: the job could run under it with --hypervisor qemu (or auto), or with "
    "<hypervisor>qemu</hypervisor> in its description.";

// Leaves job_exit_reason empty; the checks whose failure carries a text for the client set it on
// the returned finding.
CHECK_FINDING finding(const char* check, CHECK_VERDICT verdict, const std::string& found,
                      const std::string& advice = "") {
  CHECK_FINDING f;
  f.check = check;
  f.verdict = verdict;
  f.found = found;
  f.advice = advice;
  return f;
}

// A check that is absent from the list counts as not failed, so the checks asked about must have
// been run before.
bool has_failure(const CHECK_FINDINGS& findings, const char* check) {
  for (const CHECK_FINDING& f : findings) {
    if (f.check == check && f.verdict == CHECK_VERDICT::fail) return true;
  }
  return false;
}

std::string megabytes(double bytes) {
  char text[64];
  // Rounds to whole megabytes for display only: 2000000 bytes is 1.91 and prints as "2 MB". The
  // verdicts compare the unrounded values, so two sizes that print alike can still differ.
  snprintf(text, sizeof text, "%.0f MB", bytes / kMiB);
  return text;
}

// The magic is measured with strlen and so cannot contain a zero byte. The bound is tested before
// memcmp, which keeps a short file from being compared past the bytes read: "CD001" at 0x8001
// needs 32774 of them.
bool starts_with_bytes(const unsigned char* data, size_t size, size_t at, const char* magic) {
  size_t length = strlen(magic);
  return at + length <= size && memcmp(data + at, magic, length) == 0;
}

// The last 512 bytes of a file: where a fixed VHD keeps its only footer.
bool footer_says_vhd(FILE* f) {
  unsigned char footer[8];
  // The seek fails for a file shorter than 512 bytes, which then is no VHD. It also moves the file
  // position, so the caller must have read the head of the file before.
  if (fseeko(f, -512, SEEK_END) != 0) return false;
  return fread(footer, 1, sizeof footer, f) == sizeof footer && memcmp(footer, "conectix", 8) == 0;
}

// "MemAvailable:" of /proc/meminfo in bytes; -1 when it cannot be read.
double available_memory() {
  FILE* f = fopen("/proc/meminfo", "r");
  if (!f) return -1;
  char line[256];
  double kilobytes = -1;
  while (fgets(line, sizeof line, f)) {
    // A line that does not match leaves the value at -1, so a file without this entry ends as
    // "unknown" and not as zero free memory.
    if (sscanf(line, "MemAvailable: %lf kB", &kilobytes) == 1) break;
  }
  fclose(f);
  // The kernel's kB are units of 1024 bytes: 2048000 kB gives 2097152000 bytes, printed as 2000
  // MB.
  return kilobytes < 0 ? -1 : kilobytes * 1024;
}

std::string folder_of(const std::string& path) {
  // "/a/slot/job.xml" gives "/a/slot" and a bare "job.xml" gives ".". "/job.xml" needs its own
  // case, since cutting at position 0 would give an empty folder.
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The image a job in `slot` boots, through the client's soft link file when
// it is one; a relative target is relative to the slot.
std::string slot_image_path(const std::string& slot, const VBOX_JOB& job) {
  std::string name = slot + "/" + (job.enable_isocontextualization ? kIsoImageName : kDiskImageName);
  std::string target;
  (void)resolve_soft_link(name.c_str(), target);
  // A target equal to the name is no link and already contains the slot; prefixing it again would
  // turn "a/vm_image.vdi" into "a/a/vm_image.vdi". A real relative target "../x.vdi" in slot
  // "/s/0" becomes "/s/0/../x.vdi".
  if (target != name && !target.empty() && target[0] != '/') target = slot + "/" + target;
  return target.empty() ? name : target;
}

// The boot medium as the job's hypervisor takes it: QEMU is given a disk in
// the formats its controller copies (qemu/disk_images.h), and refuses the
// job at creation for any other.
void check_disk_image(const std::string& image, const VBOX_JOB& job, HYPERVISOR_KIND hypervisor,
                      CHECK_FINDINGS& out) {
  struct stat st;
  // stat follows symbolic links, so a link whose target is gone is reported as missing too.
  if (stat(image.c_str(), &st) != 0) {
    out.push_back(finding("disk-image", CHECK_VERDICT::fail, "The disk image " + image + " is missing.",
                          "The job's files are incomplete: let the client download the job again."));
    return;
  }
  std::string kind = disk_image_kind(image);
  // Tested before the general kind, because a format that merely earns a warning under VirtualBox
  // ends the job under QEMU. A job that boots the ISO is exempt: the format rule is about disks.
  if (hypervisor == HYPERVISOR_KIND::QEMU && !job.enable_isocontextualization &&
      qemu::disk_image_format(image).empty()) {
    out.push_back(
        finding("disk-image", CHECK_VERDICT::fail,
                "ERROR: the disk image '" + image +
                    "' is of a format QEMU is not given (VDI, qcow2 or a raw disk).",
                (kind.empty() ? std::string("It is no known disk image") : "It is " + kind) +
                    ": the project must ship a VDI, qcow2 or raw image for QEMU, or the job must run under "
                    "VirtualBox."));
    return;
  }
  // Only a warning: an unrecognised image does not by itself turn the overall answer into no.
  if (kind.empty()) {
    out.push_back(
        finding("disk-image", CHECK_VERDICT::warning,
                image + " is not a VDI, VMDK, VHD, qcow2 or ISO 9660 image and holds no boot sector.",
                "VirtualBox may refuse it: ask the project whether the job's image is the right file."));
    return;
  }
  out.push_back(
      finding("disk-image", CHECK_VERDICT::ok, image + ": " + kind + ", " + megabytes(st.st_size) + "."));
}

void check_memory(double memory_mb, CHECK_FINDINGS& out) {
  double wanted = memory_mb * kMiB;
  double free = available_memory();
  std::string text = "The job asks for " + megabytes(wanted) + " of memory; " +
                     (free < 0 ? std::string("the free memory is unknown") : megabytes(free) + " are free") +
                     ".";
  // Unknown free memory (-1) never fails the check; only a measured shortage does. Exactly as much
  // free as wanted is enough.
  bool short_of_it = free >= 0 && wanted > free;
  out.push_back(finding("memory", short_of_it ? CHECK_VERDICT::fail : CHECK_VERDICT::ok, text,
                        short_of_it ? "Close programs or let the client run fewer jobs at once." : ""));
}

// A checkpoint writes the VM's memory to the slot; the disk image grows in
// the slot's snapshots up to its own size.
void check_disk(const std::string& slot, const std::string& image, double memory_mb, CHECK_FINDINGS& out) {
  struct stat st;
  // A missing image counts as 0 bytes here; check_disk_image has already recorded that failure.
  double image_size = stat(image.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
  // An image of 10240 MB and a VM of 2048 MB give 12288 MB. The image's full size is counted on
  // top of the existing file, as room for the snapshots.
  double wanted = image_size + memory_mb * kMiB;
  double total = 0, free = 0;
  // Without a figure for the free space there is nothing to compare, so this stays a warning and
  // does not stop the job.
  if (disk_space(slot.c_str(), total, free) != 0) {
    out.push_back(finding("disk", CHECK_VERDICT::warning, "The free disk in " + slot + " cannot be read."));
    return;
  }
  std::string text = "The job needs up to " + megabytes(wanted) + " of disk (image and saved memory); " +
                     megabytes(free) + " are free in " + slot + ".";
  bool short_of_it = wanted > free;
  out.push_back(finding("disk", short_of_it ? CHECK_VERDICT::fail : CHECK_VERDICT::ok, text,
                        short_of_it ? "Free disk space, or allow the client more of it." : ""));
}

// A job runs under its hypervisor when none of that hypervisor's findings
// fails.
CHECK_FINDING hypervisor_finding(HYPERVISOR_KIND kind, const CHECK_FINDINGS& out) {
  // These names must match the ones the checks give their findings: a renamed check would silently
  // stop counting. "guest-type" is the name check_slot gives to the job's own 64-bit finding. The
  // nullptr ends the loop below.
  static const char* const kVirtualBoxChecks[] = {"virtualbox",    "version",    "service",
                                                  "kernel-driver", "guest-type", nullptr};
  static const char* const kQemuChecks[] = {"qemu-system", "qemu-img", nullptr};
  bool qemu = kind == HYPERVISOR_KIND::QEMU;
  const char* name = qemu ? "QEMU" : "VirtualBox";
  // Stops at the first failure in table order, so the finding points to one check even when
  // several failed.
  for (const char* const* check = qemu ? kQemuChecks : kVirtualBoxChecks; *check; ++check) {
    if (has_failure(out, *check)) {
      std::string advice =
          "Mend the failures above, or choose the other hypervisor (element hypervisor, --hypervisor).";
      // QEMU is suggested only when it is installed and none of its own findings in the list
      // fails; otherwise the advice would lead from one failure to the next.
      if (!qemu && !has_failure(out, "qemu-system") && !has_failure(out, "qemu-img") &&
          system_hypervisor_probe().qemu_installed()) {
        advice += std::string(" ") + kQemuInstead;
      }
      return finding("hypervisor", CHECK_VERDICT::fail,
                     std::string("The job cannot run under ") + name + " here (see \"" + *check + "\").",
                     advice);
    }
  }
  return finding("hypervisor", CHECK_VERDICT::ok, std::string("The job would run under ") + name + ".");
}

const char* verdict_name(CHECK_VERDICT verdict) {
  switch (verdict) {
    case CHECK_VERDICT::ok: return "ok";
    case CHECK_VERDICT::warning: return "warning";
    case CHECK_VERDICT::fail: return "fail";
  }
  // Reached only for a value outside the enumeration; it then reads as a failure, not as a pass.
  return "fail";
}

const char kCheckUsage[] = "usage: guestkeeper --check [--json] [--job FILE] [--hypervisor NAME]\n";

struct CHECK_OPTIONS {
  bool json = false;
  std::string job_path;
  std::string hypervisor;  // "" when the job description chooses
};

// 0, or 2 with the usage printed for anything but the check's own options.
int parse_check_options(int argc, const char* const* argv, CHECK_OPTIONS& options) {
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--check")) continue;
    if (!strcmp(argv[i], "--json")) {
      options.json = true;
    } else if (!strcmp(argv[i], "--job") && i + 1 < argc && argv[i + 1][0]) {
      // The increment consumes the value, so in "--job --json" the second word is the path and not
      // the option.
      options.job_path = argv[++i];
    } else if (!strcmp(argv[i], "--hypervisor") && i + 1 < argc) {
      // Unlike --job, an empty value is accepted and equals leaving the option out.
      options.hypervisor = argv[++i];
    } else {
      // An option that lacks its value also ends here, as does --job with an empty one, because
      // the conditions above then do not match.
      fprintf(stderr, "guestkeeper: unexpected argument '%s' for --check\n%s", argv[i], kCheckUsage);
      return 2;
    }
  }
  return 0;
}

}  // namespace

CHECK_FINDING detect_virtualbox(VBOX_BASE& vm) {
  // Fills in the VM object as well as detecting, so the version and extras checks are meaningful
  // only after it returned 0.
  int result = vm.setup_environment();
  if (result == 0) {
    return finding("virtualbox", CHECK_VERDICT::ok, "Detected: " + vm.hypervisor_version_text());
  }
  CHECK_FINDING f = finding("virtualbox", CHECK_VERDICT::fail,
                            "Could not detect VM Hypervisor. Rescheduling execution for a later date.");
  // A missing program calls for an installation; any other error means it was found but did not
  // answer, so the error text goes into the advice.
  if (result == ERR_NOT_FOUND) {
    f.advice = std::string(vboxmanage::VBOX_NOT_INSTALLED) + " Install VirtualBox.";
  } else {
    f.advice = std::string("VBoxManage --version failed (") + error_text(result) +
               "): reinstall VirtualBox, or restart the computer if it was just updated.";
  }
  f.job_exit_reason = "Detection of VM Hypervisor failed.";
  return f;
}

CHECK_FINDING check_vbox_version(const VBOX_BASE& vm) {
  if (!vm.vbox_version.is_known_bad()) {
    return finding("version", CHECK_VERDICT::ok, "Not one of the versions known to break jobs.");
  }
  // The advice lists the versions by hand while the verdict comes from is_known_bad: a change to
  // one needs the same change in the other.
  CHECK_FINDING f = finding("version", CHECK_VERDICT::fail,
                            "Incompatible version of VirtualBox detected. Please upgrade to a later version.",
                            "Install a later VirtualBox: 4.2.6, 4.2.18 and 4.3.0 break jobs.");
  f.job_exit_reason = "Incompatible version of VirtualBox detected; please upgrade.";
  return f;
}

void check_vbox_service(VBOX_BASE& vm, CHECK_FINDINGS& out) {
  std::string message;
  bool ready = vm.check_hypervisor_ready(message);
  const char kDriverMessage[] = "Please update/recompile VirtualBox kernel drivers.";
  // The cause is recognised by comparing the whole message, so this text must stay identical to
  // the one check_hypervisor_ready gives; otherwise a missing driver is reported as a general
  // service failure.
  bool driver_missing = !ready && message == kDriverMessage;
  CHECK_FINDING service = finding("service", CHECK_VERDICT::ok, "VirtualBox answered \"list hostinfo\".");
  if (!ready) {
    service.verdict = CHECK_VERDICT::fail;
    service.found = "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.";
    service.advice = driver_missing ? "See \"kernel-driver\"."
                                    : message +
                                          " Restart the VirtualBox service (VBoxSVC) or the computer; "
                                          "free memory if it is short.";
    // Set for either cause, so the service finding alone carries the text for the client.
    service.job_exit_reason = message;
  }
  out.push_back(service);
  // Three outcomes: ready adds an ok, a missing driver adds a failure, and any other service
  // failure adds no "kernel-driver" finding, since nothing is then known about the module.
  if (driver_missing) {
    out.push_back(finding("kernel-driver", CHECK_VERDICT::fail,
                          "WARNING: The vboxdrv kernel module is not loaded.",
                          std::string(kDriverMessage) + " (as root: /sbin/vboxconfig)"));
  } else if (ready) {
    out.push_back(finding("kernel-driver", CHECK_VERDICT::ok, "The vboxdrv kernel module is loaded."));
  }
}

void check_vbox_extras(VBOX_BASE& vm, CHECK_FINDINGS& out) {
  const std::string& home = vm.vbox_home_path;
  // The order of these tests matters: access would also fail on a folder that does not exist yet,
  // and a first use of VirtualBox would then be reported as a failure.
  if (home.empty()) {
    out.push_back(finding("settings-folder", CHECK_VERDICT::warning,
                          "No settings folder: neither VBOX_USER_HOME nor HOME is set."));
  } else if (!is_directory_follow(home.c_str())) {
    out.push_back(finding("settings-folder", CHECK_VERDICT::ok,
                          "Settings folder " + home + " (VirtualBox creates it at its first command)."));
  } else if (access(home.c_str(), W_OK) != 0) {
    out.push_back(finding("settings-folder", CHECK_VERDICT::fail,
                          "Settings folder " + home + " cannot be written.",
                          "Give the user who runs the client the settings folder back (chown)."));
  } else {
    out.push_back(finding("settings-folder", CHECK_VERDICT::ok, "Settings folder " + home + "."));
  }

  if (vm.additions_iso_path.empty()) {
    out.push_back(finding("guest-additions", CHECK_VERDICT::warning,
                          "No guest additions ISO: VMs are built without one.",
                          "Install VirtualBox's guest additions image, if the project's guests use it."));
  } else {
    out.push_back(
        finding("guest-additions", CHECK_VERDICT::ok, "Guest additions ISO " + vm.additions_iso_path + "."));
  }

  if (vm.has_extension_pack()) {
    out.push_back(finding("extension-pack", CHECK_VERDICT::ok, "Extension pack installed (remote desktop)."));
  } else {
    out.push_back(
        finding("extension-pack", CHECK_VERDICT::warning,
                "Required extension pack not installed, remote desktop not enabled.",
                "Install the VirtualBox extension pack of the same version to see a job's desktop."));
  }
}

void check_processor(const std::string& features, const std::string& os_name, CHECK_FINDINGS& out) {
  // Each note is a reason why acceleration is off, and an empty list means that it is available.
  // The 64-bit verdict below therefore depends on the list alone, together with the guest type.
  std::vector<std::string> notes = vboxmanage::acceleration_off_notes(features);
  for (const std::string& note : notes) {
    // The wording of the note decides the finding's name and advice, so a change to the notes'
    // text must keep this word.
    bool nested = note.find("Hypervisor") != std::string::npos;
    out.push_back(
        finding(nested ? "under-hypervisor" : "hardware-virtualisation", CHECK_VERDICT::warning, note,
                nested ? "Turn on nested virtualisation for this VM in the host's hypervisor."
                       : "Turn on VT-x (Intel) or AMD-V (AMD) in the computer's firmware settings."));
  }
  if (notes.empty()) {
    out.push_back(finding("hardware-virtualisation", CHECK_VERDICT::ok,
                          "The processor offers hardware virtualisation (vmx/svm)."));
    out.push_back(finding("64-bit-guests", CHECK_VERDICT::ok, "64-bit guests can run."));
  } else if (os_name.find("_64") != std::string::npos) {
    // Only a named 64-bit guest fails: "Ubuntu_64" without acceleration ends here, while "Ubuntu"
    // gets an ok below.
    out.push_back(finding(
        "64-bit-guests", CHECK_VERDICT::fail,
        "ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot support it.",
        "The job's guest is 64-bit: it needs hardware virtualisation (see above)."));
  } else {
    // With no guest type known this is a statement about the host and so only a warning; a guest
    // without "_64" in its type can still run.
    out.push_back(finding("64-bit-guests", os_name.empty() ? CHECK_VERDICT::warning : CHECK_VERDICT::ok,
                          os_name.empty() ? "64-bit guests cannot run here: hardware acceleration is off."
                                          : "The job's guest (" + os_name +
                                                ") runs without hardware acceleration, slowly."));
  }
}

std::string host_processor_flags() {
  FILE* f = fopen(kInitDataFile, "r");
  if (f) {
    APP_INIT_DATA aid;
    bool parsed = parse_init_data_file(f, aid) == 0;
    fclose(f);
    // A file that parses decides, even if its flags are empty; /proc/cpuinfo is the fallback for
    // an absent or unparsable file.
    if (parsed) return aid.host_info.p_features;
  }
  std::string flags;
  f = fopen("/proc/cpuinfo", "r");
  if (!f) return flags;
  char line[4096];
  while (fgets(line, sizeof line, f)) {
    // The first matching line is enough, as the loop ends there. Where no line starts with "flags"
    // the result is empty.
    if (strncmp(line, "flags", 5) != 0) continue;
    const char* colon = strchr(line, ':');
    // "flags : fpu vme" leaves " fpu vme" and the line feed; the blanks around it are stripped
    // before returning.
    if (colon) flags = colon + 1;
    break;
  }
  fclose(f);
  strip_string(flags);
  return flags;
}

std::string disk_image_kind(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "";
  // Just long enough for the furthest signature: the 5 bytes of "CD001" at 0x8001 end at 0x8006. A
  // shorter file is fine, since each test checks the size actually read.
  std::vector<unsigned char> buffer(0x8006);
  unsigned char* head = buffer.data();
  size_t size = fread(head, 1, buffer.size(), f);
  const unsigned char kVdiSignature[] = {0x7f, 0x10, 0xda, 0xbe};
  // The boot sector must be tested last: a fixed VHD is a raw disk followed by a footer, and an
  // ISO made to boot from a disk can carry 55 aa as well, so either would otherwise pass for a raw
  // disk.
  std::string kind;
  // The VDI signature follows a 64-byte text header, hence at least 68 bytes.
  if (size >= 68 && memcmp(head + 64, kVdiSignature, 4) == 0) {
    kind = "VDI";
  } else if (starts_with_bytes(head, size, 0, "KDMV") ||
             starts_with_bytes(head, size, 0, "# Disk DescriptorFile")) {
    kind = "VMDK";
  } else if (starts_with_bytes(head, size, 0, "conectix") || footer_says_vhd(f)) {
    kind = "VHD";
  } else if (starts_with_bytes(head, size, 0, "QFI\xfb")) {
    kind = "qcow2";
  } else if (starts_with_bytes(head, size, 0x8001, "CD001")) {
    kind = "ISO 9660";
  } else if (size >= 512 && head[510] == 0x55 && head[511] == 0xaa) {
    kind = "raw disk with a boot sector";
  }
  fclose(f);
  return kind;
}

void check_slot(const std::string& job_path, const std::string& processor_flags, HYPERVISOR_KIND kind,
                CHECK_FINDINGS& out) {
  VBOX_JOB job;
  int result = job.parse(job_path.c_str());
  if (result) {
    char line[128];
    snprintf(line, sizeof line, "ERROR: Cannot parse job file: %d", result);
    out.push_back(finding("job-description", CHECK_VERDICT::fail, std::string(line) + " (" + job_path + ")",
                          "Mend the job description: the findings below say where it breaks."));
    // Adds the details of what is wrong. The checks after this need values from a parsed job, so
    // the slot gets no image, memory, disk or hypervisor finding in this case.
    check_job_description(job_path, result, job, kind, 0, out);
    return;
  }
  out.push_back(
      finding("job-description", CHECK_VERDICT::ok, job_path + " parses: guest " + job.os_name + "."));
  check_job_description(job_path, result, job, kind, 0, out);
  std::string slot = folder_of(job_path);
  std::string image = slot_image_path(slot, job);
  check_disk_image(image, job, kind, out);
  check_memory(job_memory_mb(job, 0), out);
  check_disk(slot, image, job_memory_mb(job, 0), out);
  // QEMU emulates a 64-bit processor where the host's cannot run the guest
  // itself: only VirtualBox needs the acceleration.
  if (kind == HYPERVISOR_KIND::VIRTUALBOX) {
    // Collected apart, because run_host_check has already listed the processor's general findings;
    // only the verdict on this job's guest type is taken over.
    CHECK_FINDINGS guest;
    check_processor(processor_flags, job.os_name, guest);
    for (CHECK_FINDING& f : guest) {
      if (f.check != "64-bit-guests") continue;
      // Renamed to keep it distinct from the host's own "64-bit-guests" finding and to match the
      // name hypervisor_finding looks for.
      f.check = "guest-type";
      out.push_back(f);
    }
  }
  // Must stay the last step: it reads the findings in the list, among them the "guest-type" just
  // added.
  out.push_back(hypervisor_finding(kind, out));
}

// Warnings do not count, and an empty list gives true.
bool job_could_run(const CHECK_FINDINGS& findings) {
  for (const CHECK_FINDING& f : findings) {
    if (f.verdict == CHECK_VERDICT::fail) return false;
  }
  return true;
}

void print_findings_text(FILE* out, const CHECK_FINDINGS& findings) {
  for (const CHECK_FINDING& f : findings) {
    // The verdict is padded to 8 columns, one more than "warning", so the check names line up; the
    // advice line is indented by the same 8.
    fprintf(out, "%-8s%s: %s\n", verdict_name(f.verdict), f.check.c_str(), f.found.c_str());
    if (!f.advice.empty()) fprintf(out, "        what to do: %s\n", f.advice.c_str());
  }
  fputs(job_could_run(findings) ? "A job could run here.\n" : "A job could not run here.\n", out);
}

void print_findings_json(FILE* out, const CHECK_FINDINGS& findings) {
  std::string json =
      std::string("{\"can_run\":") + (job_could_run(findings) ? "true" : "false") + ",\"findings\":[";
  for (size_t i = 0; i < findings.size(); ++i) {
    const CHECK_FINDING& f = findings[i];
    if (i) json += ",";
    // json_quote supplies the quotation marks as well as the escapes, so none are added here. A
    // finding's job_exit_reason is not printed.
    json += "{\"check\":" + json_quote(f.check) + ",\"verdict\":" + json_quote(verdict_name(f.verdict)) +
            ",\"found\":" + json_quote(f.found) + ",\"advice\":" + json_quote(f.advice) + "}";
  }
  json += "]}\n";
  fputs(json.c_str(), out);
}

// As --help: an option's value is never a request.
bool wants_host_check(int argc, const char* const* argv) { return parse_command_line(argc, argv).check; }

int run_host_check(VBOX_BASE& vm, int argc, const char* const* argv) {
  CHECK_OPTIONS options;
  // A bad command line ends before anything is asked of a hypervisor or written to standard
  // output.
  if (parse_check_options(argc, argv, options)) return 2;
  // An explicit --job wins; without one and without a job file here, the slot checks are skipped
  // and only the host is judged.
  if (options.job_path.empty() && file_exists(VBOX_JOB_FILENAME)) {
    // Named in full, so that the findings say which slot they are about.
    char here[PATH_BUFFER_SIZE];
    (void)current_dir(here);
    options.job_path = std::string(here) + "/" + VBOX_JOB_FILENAME;
  }

  // The job's own choice, as its start-up makes it; "auto" asks VBoxManage
  // its version, a question like the others.
  std::string element = options.job_path.empty() ? std::string("virtualbox")
                                                 : VBOX_JOB::read_hypervisor_name(options.job_path.c_str());
  // Used when neither a job nor the option names another one, in line with the element's default
  // above.
  HYPERVISOR_KIND kind = HYPERVISOR_KIND::VIRTUALBOX;
  bool known = choose_hypervisor(requested_hypervisor(options.hypervisor, element), system_hypervisor_probe(),
                                 kind) == 0;

  vm.trace_commands = false;
  CHECK_FINDINGS findings;
  // A job under QEMU never asks VirtualBox anything, and so neither does the
  // check: a host without VirtualBox is no failure then.
  std::string flags = host_processor_flags();
  // An unknown name still gets the VirtualBox findings, so the report describes the host as well
  // as the mistake.
  if (!known || kind == HYPERVISOR_KIND::VIRTUALBOX) {
    findings.push_back(detect_virtualbox(vm));
    // back() is the detection's finding, just added. The checks inside need a detected VirtualBox,
    // so they are skipped when it failed.
    if (findings.back().verdict == CHECK_VERDICT::ok) {
      findings.push_back(check_vbox_version(vm));
      check_vbox_service(vm, findings);
      check_vbox_extras(vm, findings);
    } else if (system_hypervisor_probe().qemu_installed()) {
      // Nothing has been added since the detection failed, so back() is still its finding and the
      // hint lands in the right advice.
      findings.back().advice += std::string(" ") + kQemuInstead;
    }
    // The processor as VirtualBox uses it; under QEMU the "kvm" finding
    // says what QEMU makes of it.
    check_processor(flags, "", findings);
  }
  // The flag says whether the job is to run under QEMU; the QEMU findings must be listed before
  // hypervisor_finding looks for them below.
  check_qemu(known && kind == HYPERVISOR_KIND::QEMU, findings);
  if (!known) {
    // This failure takes the place of the slot checks, which need a valid kind.
    findings.push_back(finding("hypervisor", CHECK_VERDICT::fail,
                               "The job asks for a hypervisor guestkeeper does not know (see the log line "
                               "on standard error); the job would end at once.",
                               "Name virtualbox, qemu or auto in the job description's hypervisor element "
                               "or in --hypervisor."));
  } else if (!options.job_path.empty()) {
    check_slot(options.job_path, flags, kind, findings);
  } else if (!options.hypervisor.empty()) {
    // With no job to examine, a hypervisor named on the command line still gets its verdict;
    // without that option no "hypervisor" finding is made.
    findings.push_back(hypervisor_finding(kind, findings));
  }

  if (options.json) {
    print_findings_json(stdout, findings);
  } else {
    print_findings_text(stdout, findings);
  }
  // The same test as in the printed answer, so the exit status and the output agree.
  return job_could_run(findings) ? 0 : 1;
}
