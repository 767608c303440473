/*
 * Keeps the record of a machine's computing devices: reads it from XML, writes it back, derives
 * speed and memory figures that the input left at zero, and words the devices for people. COPROCS
 * holds a list of common entries, with the CPU first, beside one full typed member per GPU kind;
 * the list says which kinds are present and the typed members hold their details. Parsing clears a
 * record, fills it tag by tag up to its end tag, and only then derives values, since tags may come
 * in any order. The type name stored in an entry links the two halves, and writing uses it to find
 * the typed member.
 */
#include "records/coprocs.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/record_fields.h"
#include "support/base.h"
#include "support/xml_reader.h"

namespace {

// A double, so that dividing a byte count by it keeps the fraction until the result is printed or
// converted.
const double MEGABYTE = 1048576.0;
// Used when neither the device's own figures nor its OpenCL figures give a positive speed: 50
// GFLOPS, and 45 for Intel below.
const double DEFAULT_GPU_PEAK_FLOPS = 5e10;
const double DEFAULT_INTEL_PEAK_FLOPS = 4.5e10;

// Reads "a b c" into up to `n` integers; missing ones keep their values.
void read_int_list(const char* text, int* values, int n) {
  // strtol skips leading blanks and leaves `end` at `p` when it finds no number, which ends the
  // list. So "4 x 6" sets the first value to 4 and leaves the others alone.
  const char* p = text;
  for (int i = 0; i < n; i++) {
    char* end;
    long v = std::strtol(p, &end, 10);
    if (end == p) return;
    values[i] = static_cast<int>(v);
    p = end;
  }
}

// True means that the tag was this one, not that three numbers were found. "5 6" sets two values
// and the third keeps what it had, which is 0 after a clear.
bool read_int_triple(XML_READER& xp, const char* name, int (&values)[3]) {
  char text[256];
  if (!xp.read_text(name, text)) return false;
  read_int_list(text, values, 3);
  return true;
}

// Zero and negative values give the fallback, and so does a NaN, because every comparison with it
// is false.
double positive_or(double value, double fallback) { return value > 0 ? value : fallback; }

// A derived figure as an int; values an int cannot hold (from a hostile or
// broken file) give 0 instead of undefined behaviour.
int int_or_zero(double value) { return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : 0; }

}  // namespace

// These names are stored in COPROC::type and must stay in step with coproc_type_name_to_num:
// COPROCS::write maps the stored name back to a number to choose the typed member. A GPU name
// changed on one side only would be written as a generic entry.
const char* proc_type_name_xml(int type) {
  switch (type) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA";
    case PROC_TYPE_AMD_GPU: return "ATI";
    case PROC_TYPE_INTEL_GPU: return "intel_gpu";
    case PROC_TYPE_MINER_ASIC: return "miner_asic";
  }
  return "unknown";
}

// Wording for people. coproc_type_name_to_num recognises none of these strings, so they must not
// be stored as an entry's type.
const char* proc_type_name(int type) {
  switch (type) {
    case PROC_TYPE_CPU: return "CPU";
    case PROC_TYPE_NVIDIA_GPU: return "NVIDIA GPU";
    case PROC_TYPE_AMD_GPU: return "AMD/ATI GPU";
    case PROC_TYPE_INTEL_GPU: return "Intel GPU";
    case PROC_TYPE_MINER_ASIC: return "Miner ASIC";
  }
  return "unknown";
}

// The comparison is exact and case matters. NVIDIA has two accepted spellings, of which
// proc_type_name_xml produces "NVIDIA". "CPU" gives -1 like an unknown name, so a caller cannot
// tell those two apart.
int coproc_type_name_to_num(const char* name) {
  if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return PROC_TYPE_NVIDIA_GPU;
  if (!strcmp(name, "ATI")) return PROC_TYPE_AMD_GPU;
  if (!strcmp(name, "intel_gpu")) return PROC_TYPE_INTEL_GPU;
  if (!strcmp(name, "miner_asic")) return PROC_TYPE_MINER_ASIC;
  return -1;
}

// ---------------------------------------------------------------------------
// OpenCL devices

void OPENCL_DEVICE::clear() { zero_record(*this); }

// The numbers derived from the version text are not written; parse works them out again from
// opencl_device_version. `is_used` is not written either. The casts make each argument match its
// format whatever type the fixed-width integers have on the platform.
void OPENCL_DEVICE::write(TEXT_STREAM& out, const char* tag, bool device_details) const {
  out.print(
      "   <%s>\n"
      "      <name>%s</name>\n"
      "      <vendor>%s</vendor>\n"
      "      <vendor_id>%lu</vendor_id>\n"
      "      <available>%d</available>\n"
      "      <half_fp_config>%llu</half_fp_config>\n"
      "      <single_fp_config>%llu</single_fp_config>\n"
      "      <double_fp_config>%llu</double_fp_config>\n"
      "      <endian_little>%d</endian_little>\n"
      "      <execution_capabilities>%llu</execution_capabilities>\n"
      "      <extensions>%s</extensions>\n"
      "      <global_mem_size>%llu</global_mem_size>\n"
      "      <local_mem_size>%llu</local_mem_size>\n"
      "      <max_clock_frequency>%lu</max_clock_frequency>\n"
      "      <max_compute_units>%lu</max_compute_units>\n"
      "      <opencl_platform_version>%s</opencl_platform_version>\n"
      "      <opencl_device_version>%s</opencl_device_version>\n"
      "      <opencl_driver_version>%s</opencl_driver_version>\n",
      tag, name, vendor, static_cast<unsigned long>(vendor_id), available ? 1 : 0,
      static_cast<unsigned long long>(half_fp_config), static_cast<unsigned long long>(single_fp_config),
      static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
      static_cast<unsigned long long>(execution_capabilities), extensions,
      static_cast<unsigned long long>(global_mem_size), static_cast<unsigned long long>(local_mem_size),
      static_cast<unsigned long>(max_clock_frequency), static_cast<unsigned long>(max_compute_units),
      opencl_platform_version, opencl_device_version, opencl_driver_version);
  // These fields are optional in the output, but parse accepts them whenever they appear.
  if (device_details) {
    out.print(
        "      <device_num>%d</device_num>\n"
        "      <peak_flops>%f</peak_flops>\n"
        "      <opencl_available_ram>%f</opencl_available_ram>\n"
        "      <opencl_device_index>%d</opencl_device_index>\n"
        "      <warn_bad_cuda>%d</warn_bad_cuda>\n",
        device_num, peak_flops, opencl_available_ram, opencl_device_index, warn_bad_cuda ? 1 : 0);
  }
  out.print("   </%s>\n", tag);
}

namespace {

// Goes through an unsigned long long because uint64_t may be a different type of the same size,
// which a reference parameter would refuse. `value` is untouched when the tag is another one.
bool read_u64(XML_READER& xp, const char* name, uint64_t& value) {
  unsigned long long v;
  if (!xp.read_ulonglong(name, v)) return false;
  value = v;
  return true;
}

// The number is read as a signed int and then converted, so a negative one wraps round: -1 becomes
// 4294967295.
bool read_u32(XML_READER& xp, const char* name, uint32_t& value) {
  int v;
  if (!xp.read_int(name, v)) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// The number in the last parenthesis of a device version such as
// "OpenCL 1.2 CUDA (1.25)", times 100, rounded half up; 0 when absent.
int driver_revision_of(const char* device_version) {
  // The search runs from the end of the text, so an earlier parenthesis in the version is passed
  // over. For the example above, 1.25 gives 125.
  const char* paren = strrchr(device_version, '(');
  float revision;
  if (!paren || sscanf(paren, "(%f", &revision) != 1) return 0;
  return int_or_zero(std::floor(static_cast<double>(revision) * 100 + 0.5));
}

}  // namespace

// Does not clear the device first: fields without a tag keep their old values, so the callers here
// clear the enclosing record beforehand. `tag` is the name the device was opened under, which lets
// one reader serve both "coproc_opencl" and "opencl_cpu_info". Returns 0 at the matching end tag
// and ERR_XML_PARSE when the input ends before it.
int OPENCL_DEVICE::parse(XML_READER& xp, const char* tag) {
  char end_tag[256];
  snprintf(end_tag, sizeof end_tag, "/%s", tag);
  uint64_t vendor_id_64;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is(end_tag)) {
      int major, minor;
      // Derived at the end tag, when the version text is sure to have been read if it is there at
      // all. "OpenCL 1.2 CUDA" gives 1 * 100 + 2 = 102; text of another form leaves the number as
      // it was. The product is formed as a double so that a huge major number cannot overflow an
      // int.
      if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) == 2) {
        opencl_device_version_int = int_or_zero(major * 100.0 + minor);
      }
      opencl_driver_revision = driver_revision_of(opencl_device_version);
      return 0;
    }
    // The readers are tried in turn, and the first that accepts the tag ends the chain. A tag that
    // no reader accepts is passed over, so unknown elements do no harm to the rest of the record.
    if (read_text_cut(xp, "name", name) || read_text_cut(xp, "vendor", vendor) ||
        read_text_cut(xp, "extensions", extensions) ||
        read_text_cut(xp, "opencl_platform_version", opencl_platform_version) ||
        read_text_cut(xp, "opencl_device_version", opencl_device_version) ||
        read_text_cut(xp, "opencl_driver_version", opencl_driver_version)) {
      continue;
    }
    // Read at 64 bits and then reduced to the low 32, so a wider number is accepted but loses its
    // upper half: 4294967297 becomes 1.
    if (read_u64(xp, "vendor_id", vendor_id_64)) {
      vendor_id = static_cast<uint32_t>(vendor_id_64);
      continue;
    }
    if (read_u64(xp, "half_fp_config", half_fp_config) ||
        read_u64(xp, "single_fp_config", single_fp_config) ||
        read_u64(xp, "double_fp_config", double_fp_config) ||
        read_u64(xp, "execution_capabilities", execution_capabilities) ||
        read_u64(xp, "global_mem_size", global_mem_size) || read_u64(xp, "local_mem_size", local_mem_size) ||
        read_int_flag(xp, "available", available) || read_int_flag(xp, "endian_little", endian_little) ||
        read_u32(xp, "max_clock_frequency", max_clock_frequency) ||
        read_u32(xp, "max_compute_units", max_compute_units) || xp.read_int("device_num", device_num) ||
        xp.read_int("opencl_device_index", opencl_device_index) || xp.read_double("peak_flops", peak_flops) ||
        xp.read_double("opencl_available_ram", opencl_available_ram) ||
        xp.read_bool("warn_bad_cuda", warn_bad_cuda)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

// Output that does not fit is cut, first at the size of `details` and then at `size`.
void OPENCL_DEVICE::description(const char* type_name, char* buf, int size) const {
  char device_version[64];
  // Works on a copy because the method is const and one trailing blank is removed: "OpenCL 1.2 "
  // is shown without the space before the comma.
  bounded_copy(device_version, opencl_device_version, sizeof device_version);
  size_t len = strlen(device_version);
  if (len && device_version[len - 1] == ' ') device_version[len - 1] = 0;
  char details[1024];
  snprintf(details, sizeof details,
           "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS peak)", name,
           opencl_driver_version, device_version, static_cast<double>(global_mem_size) / MEGABYTE,
           opencl_available_ram / MEGABYTE, peak_flops / 1e9);
  // A used device gets no remark. Any value other than used or ignored reads as not used.
  const char* usage = is_used == COPROC_USED      ? ""
                      : is_used == COPROC_IGNORED ? " (ignored by config)"
                                                  : " (not used)";
  snprintf(buf, size, "OpenCL: %s %d%s: %s", type_name, device_num, usage, details);
}

void OPENCL_CPU_PROP::clear() {
  platform_vendor[0] = 0;
  opencl_prop.clear();
}

void OPENCL_CPU_PROP::write(TEXT_STREAM& out) const {
  out.print("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
  opencl_prop.write(out, "opencl_cpu_info");
  out.print("</opencl_cpu_prop>\n");
}

// The vendor is required: a record whose end tag arrives with an empty platform_vendor is an
// error. The nested device is optional, but an error inside it ends the parse with that error.
int OPENCL_CPU_PROP::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
    if (read_text_cut(xp, "platform_vendor", platform_vendor)) continue;
    if (xp.item_is("opencl_cpu_info")) {
      int retval = opencl_prop.parse(xp, "opencl_cpu_info");
      if (retval) return retval;
    }
  }
  return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::description(char* buf, int size) const {
  snprintf(buf, size, "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
           opencl_prop.name, platform_vendor, opencl_prop.opencl_driver_version,
           opencl_prop.opencl_device_version);
}

// ---------------------------------------------------------------------------
// Generic resource entries

void COPROC::clear() { zero_record(*this); }

// The work-request figures, which the write methods of the generic entry and of each GPU kind
// insert only in the request form.
void COPROC::write_request(TEXT_STREAM& out) const {
  out.print(
      "   <req_secs>%f</req_secs>\n"
      "   <req_instances>%f</req_instances>\n"
      "   <estimated_delay>%f</estimated_delay>\n",
      req_secs, req_instances, estimated_delay);
}

// Peak speed, device numbers and the non_gpu flag are not written, although parse reads them.
void COPROC::write(TEXT_STREAM& out, bool request_form) const {
  out.print("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
  if (request_form) write_request(out);
  if (have_opencl) opencl_prop.write(out, "coproc_opencl");
  out.print("</coproc>\n");
}

int COPROC::parse(XML_READER& xp) {
  clear();
  // Must follow clear, which zeroes the array. By default instance i is device i, and a
  // "device_nums" list replaces entries from the front: "2 3" gives 2, 3 and then 2, 3, 4 and so
  // on, the later ones being the defaults still in place.
  for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
  char device_nums_text[256];
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    // An entry without a type is refused, because the type is what COPROCS uses to tell entries
    // apart.
    if (xp.item_is("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
    if (read_text_cut(xp, "device_nums", device_nums_text)) {
      read_int_list(device_nums_text, device_nums, MAX_COPROC_INSTANCES);
      continue;
    }
    if (read_text_cut(xp, "type", type) || xp.read_int("count", count) ||
        xp.read_double("req_secs", req_secs) || xp.read_double("req_instances", req_instances) ||
        xp.read_double("peak_flops", peak_flops) || xp.read_bool("non_gpu", non_gpu)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

namespace {

// A typed member after a reset: zeros, its own type name, no delay estimate.
template <class GPU>
void reset_gpu(GPU& gpu, int type) {
  // Zeroing has to come first, as it would wipe the type name and the -1. Every GPU parse and
  // every synthetic device passes through here, so the type is set even though no GPU record
  // carries it as a tag.
  zero_record(gpu);
  bounded_copy(gpu.type, proc_type_name_xml(type), sizeof gpu.type);
  gpu.estimated_delay = -1;
}

// What every synthetic device starts with.
template <class GPU>
void start_fake(GPU& gpu, int n, double avail_ram) {
  // clear also sets the type name, so it runs before any field is filled. The loop stops at the
  // array's size even when `n` is larger.
  gpu.clear();
  gpu.count = n;
  gpu.available_ram = avail_ram;
  for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; i++) gpu.device_nums[i] = i;
}

// The fields every GPU kind reads the same way; "coproc_opencl" parses the
// device and reports its error through `retval`.
bool read_gpu_common(XML_READER& xp, COPROC& c, int& retval) {
  // Set on every call, so that the caller never tests a leftover value when an ordinary field was
  // read.
  retval = 0;
  // True even when the device failed to parse, because the tag has been consumed; the caller must
  // look at `retval` before going on.
  if (xp.item_is("coproc_opencl")) {
    retval = c.opencl_prop.parse(xp, "coproc_opencl");
    return true;
  }
  return xp.read_int("count", c.count) || xp.read_double("peak_flops", c.peak_flops) ||
         xp.read_bool("have_opencl", c.have_opencl) || xp.read_double("available_ram", c.available_ram) ||
         xp.read_double("req_secs", c.req_secs) || xp.read_double("req_instances", c.req_instances) ||
         xp.read_double("estimated_delay", c.estimated_delay);
}

// Runs `read_own` on every tag of a GPU record up to `end_tag`, after the
// common fields. Returns 0 at the end tag, the OpenCL device's error, or
// -112 at the end of input.
template <class READ_OWN>
int parse_gpu(XML_READER& xp, COPROC& c, const char* end_tag, READ_OWN read_own) {
  // Common fields are tried first, so `read_own` sees only the tags they did not accept. An OpenCL
  // error leaves the record partly filled, and the GPU parse methods then return before deriving
  // anything.
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is(end_tag)) return 0;
    int retval;
    if (read_gpu_common(xp, c, retval)) {
      if (retval) return retval;
      continue;
    }
    read_own();
  }
  return ERR_XML_PARSE;
}

}  // namespace

// ---------------------------------------------------------------------------
// NVIDIA

void COPROC_CUDA::clear() { reset_gpu(*this, PROC_TYPE_NVIDIA_GPU); }

// The request form adds the work-request figures and leaves out the PCI addresses; the plain form
// does the opposite.
void COPROC_CUDA::write(TEXT_STREAM& out, bool request_form) const {
  out.print(
      "<coproc_cuda>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cuda>%d</have_cuda>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
  if (request_form) write_request(out);
  out.print(
      "   <peak_flops>%f</peak_flops>\n"
      "   <cudaVersion>%d</cudaVersion>\n"
      "   <drvVersion>%d</drvVersion>\n"
      "   <totalGlobalMem>%f</totalGlobalMem>\n"
      "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
      "   <regsPerBlock>%d</regsPerBlock>\n"
      "   <warpSize>%d</warpSize>\n"
      "   <memPitch>%f</memPitch>\n"
      "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
      "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
      "   <maxGridSize>%d %d %d</maxGridSize>\n"
      "   <clockRate>%d</clockRate>\n"
      "   <totalConstMem>%f</totalConstMem>\n"
      "   <major>%d</major>\n"
      "   <minor>%d</minor>\n"
      "   <textureAlignment>%f</textureAlignment>\n"
      "   <deviceOverlap>%d</deviceOverlap>\n"
      "   <multiProcessorCount>%d</multiProcessorCount>\n",
      peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock, warpSize,
      memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1], maxThreadsDim[2], maxGridSize[0],
      maxGridSize[1], maxGridSize[2], clockRate, totalConstMem, major, minor, textureAlignment, deviceOverlap,
      multiProcessorCount);
  if (have_opencl) opencl_prop.write(out, "coproc_opencl");
  if (!request_form) {
    // `count` comes from the input and may exceed the array, hence the second bound.
    for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) {
      out.print(
          "<pci_info>\n"
          "   <bus_id>%d</bus_id>\n"
          "   <device_id>%d</device_id>\n"
          "   <domain_id>%d</domain_id>\n"
          "</pci_info>\n",
          pci_info[i].bus_id, pci_info[i].device_id, pci_info[i].domain_id);
    }
  }
  out.print("</coproc_cuda>\n");
}

namespace {

// One "<pci_info>" body; -112 at the end of input.
int parse_pci_info(XML_READER& xp, PCI_INFO& pci) {
  // Ends at its own end tag, so the PCI fields are consumed here and never reach the readers of
  // the enclosing GPU record. Missing fields keep the zeros the caller supplied.
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/pci_info")) return 0;
    if (xp.read_int("bus_id", pci.bus_id) || xp.read_int("device_id", pci.device_id) ||
        xp.read_int("domain_id", pci.domain_id)) {
      continue;
    }
  }
  return ERR_XML_PARSE;
}

}  // namespace

// The reading step relies on `||` stopping at the first reader that accepts the tag; the combined
// result is dropped because an unknown tag is simply ignored.
int COPROC_CUDA::parse(XML_READER& xp) {
  clear();
  int pci_count = 0;
  int retval = parse_gpu(xp, *this, "/coproc_cuda", [&] {
    if (xp.item_is("pci_info")) {
      PCI_INFO pci = PCI_INFO();
      // Addresses are stored in the order they appear. Those beyond the array's size are still
      // parsed, so that their inner tags are consumed, and then dropped.
      if (!parse_pci_info(xp, pci) && pci_count < MAX_COPROC_INSTANCES) pci_info[pci_count++] = pci;
      return;
    }
    (void)(xp.read_bool("have_cuda", have_cuda) || xp.read_int("cudaVersion", cudaVersion) ||
           xp.read_int("drvVersion", drvVersion) || read_text_cut(xp, "name", name) ||
           xp.read_double("totalGlobalMem", totalGlobalMem) ||
           xp.read_double("sharedMemPerBlock", sharedMemPerBlock) ||
           xp.read_int("regsPerBlock", regsPerBlock) || xp.read_int("warpSize", warpSize) ||
           xp.read_double("memPitch", memPitch) || xp.read_int("maxThreadsPerBlock", maxThreadsPerBlock) ||
           read_int_triple(xp, "maxThreadsDim", maxThreadsDim) ||
           read_int_triple(xp, "maxGridSize", maxGridSize) || xp.read_int("clockRate", clockRate) ||
           xp.read_double("totalConstMem", totalConstMem) || xp.read_int("major", major) ||
           xp.read_int("minor", minor) || xp.read_double("textureAlignment", textureAlignment) ||
           xp.read_int("deviceOverlap", deviceOverlap) ||
           xp.read_int("multiProcessorCount", multiProcessorCount));
  });
  if (retval) return retval;
  // Waits for the whole record, since the formula needs several fields. Only a zero or absent
  // figure is replaced, so a speed given in the input stands. The same holds for the memory below.
  if (peak_flops == 0) set_peak_flops();
  if (available_ram == 0) available_ram = totalGlobalMem;
  return 0;
}

// Speed is operations per clock, times cores per processor, times clock, times processors.
// clockRate is in kHz, hence the factor 1000. With major 1, a clock of 1250000 and 14 processors
// this is 3 * 8 * 1.25e9 * 14 = 4.2e11, or 420 GFLOPS.
void COPROC_CUDA::set_peak_flops() {
  double x = 0;
  if (clockRate) {
    // These starting values stand for every major number without a case below. Majors 2 and 3
    // change only the core count and keep two operations per clock.
    int flops_per_clock = 2;
    int cores_per_proc = 128;
    switch (major) {
      case 1:
        flops_per_clock = 3;
        cores_per_proc = 8;
        break;
      // The minor number matters for this major alone: 2.0 counts 32 cores per processor, 2.1
      // counts 48.
      case 2: cores_per_proc = minor ? 48 : 32; break;
      case 3: cores_per_proc = 192; break;
    }
    // The first factor is made a double so that the whole product is computed in floating point;
    // as ints it would overflow at ordinary clock rates.
    x = static_cast<double>(flops_per_clock) * cores_per_proc * clockRate * 1000.0 * multiProcessorCount;
  } else if (opencl_prop.max_compute_units) {
    // Reached only without a clockRate. OpenCL gives the clock in MHz, hence 1e6: 10 units at 1000
    // MHz give 10 * 1000 * 16 * 1e6 = 1.6e11.
    x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 16 * 1e6;
  }
  peak_flops = positive_or(x, DEFAULT_GPU_PEAK_FLOPS);
}

namespace {

// "%d.%02d" of a driver version such as 31245, or "unknown" for 0.
void driver_version_text(int version, char* buf, int size) {
  if (version) {
    // 31245 becomes "312.45". The two-digit remainder keeps its leading zero, so 31205 reads
    // "312.05" and not "312.5".
    snprintf(buf, size, "%d.%02d", version / 100, version % 100);
  } else {
    snprintf(buf, size, "unknown");
  }
}

// "%d.%d" of a CUDA version such as 5050, or "unknown" for 0.
void cuda_version_text(int version, char* buf, int size) {
  if (version) {
    // The thousands are the major part and the tens of the remainder the minor one: 5050 gives 5
    // and 50 / 10 = 5, so "5.5".
    snprintf(buf, size, "%d.%d", version / 1000, (version % 1000) / 10);
  } else {
    snprintf(buf, size, "unknown");
  }
}

}  // namespace

void COPROC_CUDA::description(char* buf, int size) const {
  char driver[64], cuda[64];
  driver_version_text(drvVersion, driver, sizeof driver);
  cuda_version_text(cudaVersion, cuda, sizeof cuda);
  snprintf(buf, size,
           "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
           "available, %.0f GFLOPS peak)",
           name, driver, cuda, major, minor, totalGlobalMem / MEGABYTE, available_ram / MEGABYTE,
           peak_flops / 1e9);
}

// Both memory sizes are in bytes, as description divides them by MEGABYTE. The figures make a
// complete device without any hardware being asked.
void COPROC_CUDA::fake(double ram, double avail_ram, int n, int driver_version) {
  start_fake(*this, n, avail_ram);
  bounded_copy(name, "Fake NVIDIA GPU", sizeof name);
  drvVersion = driver_version;
  cudaVersion = 5000;
  have_cuda = true;
  have_opencl = true;
  totalGlobalMem = ram;
  sharedMemPerBlock = 100;
  regsPerBlock = 8;
  warpSize = 10;
  memPitch = 10;
  maxThreadsPerBlock = 20;
  for (int i = 0; i < 3; i++) {
    maxThreadsDim[i] = 2;
    maxGridSize[i] = 10;
  }
  clockRate = 1250000;
  totalConstMem = 10;
  major = 1;
  minor = 2;
  textureAlignment = 1000;
  deviceOverlap = 0;
  multiProcessorCount = 14;
  // Text and number are set together because no parse runs to derive one from the other: 3 * 100 +
  // 17 = 317.
  bounded_copy(opencl_prop.opencl_device_version, "OpenCL 3.17", sizeof opencl_prop.opencl_device_version);
  opencl_prop.opencl_device_version_int = 317;
  // Comes last because it reads the clock, the major number and the processor count set above.
  set_peak_flops();
}

// ---------------------------------------------------------------------------
// AMD/ATI

void COPROC_ATI::clear() { reset_gpu(*this, PROC_TYPE_AMD_GPU); }

// Unlike the NVIDIA record, this one has the same parts in both forms apart from the work-request
// figures.
void COPROC_ATI::write(TEXT_STREAM& out, bool request_form) const {
  out.print(
      "<coproc_ati>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_cal>%d</have_cal>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
  if (request_form) write_request(out);
  out.print(
      "   <peak_flops>%f</peak_flops>\n"
      "   <CALVersion>%s</CALVersion>\n"
      "   <target>%d</target>\n"
      "   <localRAM>%d</localRAM>\n"
      "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
      "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
      "   <engineClock>%u</engineClock>\n"
      "   <memoryClock>%d</memoryClock>\n"
      "   <wavefrontSize>%d</wavefrontSize>\n"
      "   <numberOfSIMD>%d</numberOfSIMD>\n"
      "   <doublePrecision>%d</doublePrecision>\n"
      "   <pitch_alignment>%d</pitch_alignment>\n"
      "   <surface_alignment>%d</surface_alignment>\n"
      "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
      "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
      "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
      peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM,
      static_cast<unsigned>(engineClock), memoryClock, wavefrontSize, numberOfSIMD, doublePrecision ? 1 : 0,
      pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth, maxResource2DHeight);
  // These two flags are written as bare tags only when set. An absent tag reads back as false,
  // since parse begins by clearing the record.
  if (atirt_detected) out.print("    <atirt_detected/>\n");
  if (amdrt_detected) out.print("    <amdrt_detected/>\n");
  if (have_opencl) opencl_prop.write(out, "coproc_opencl");
  out.print("</coproc_ati>\n");
}

int COPROC_ATI::parse(XML_READER& xp) {
  clear();
  int retval = parse_gpu(xp, *this, "/coproc_ati", [&] {
    (void)(xp.read_bool("have_cal", have_cal) || read_text_cut(xp, "name", name) ||
           read_text_cut(xp, "CALVersion", CALVersion) || xp.read_bool("amdrt_detected", amdrt_detected) ||
           xp.read_bool("atirt_detected", atirt_detected) || xp.read_int("target", target) ||
           xp.read_int("localRAM", localRAM) || xp.read_int("uncachedRemoteRAM", uncachedRemoteRAM) ||
           xp.read_int("cachedRemoteRAM", cachedRemoteRAM) || xp.read_int("engineClock", engineClock) ||
           xp.read_int("memoryClock", memoryClock) || xp.read_int("wavefrontSize", wavefrontSize) ||
           xp.read_int("numberOfSIMD", numberOfSIMD) ||
           read_int_flag(xp, "doublePrecision", doublePrecision) ||
           xp.read_int("pitch_alignment", pitch_alignment) ||
           xp.read_int("surface_alignment", surface_alignment) ||
           xp.read_int("maxResource1DWidth", maxResource1DWidth) ||
           xp.read_int("maxResource2DWidth", maxResource2DWidth) ||
           xp.read_int("maxResource2DHeight", maxResource2DHeight));
  });
  if (retval) return retval;
  int a, b, c;
  // Packs the three parts into one number that compares in version order while the last two stay
  // below 1000: "1.4.3" gives 10000000 + 40000 + 3 = 10040003. Text without all three parts leaves
  // 0 from the clear.
  if (sscanf(CALVersion, "%d.%d.%d", &a, &b, &c) == 3) {
    version_num = int_or_zero(a * 10000000.0 + b * 10000.0 + c);
  }
  if (peak_flops == 0) set_peak_flops();
  // localRAM counts megabytes while available_ram counts bytes: 512 gives 536870912.
  if (available_ram == 0) available_ram = localRAM * MEGABYTE;
  return 0;
}

// Uses the device's own figures when the SIMD count is known and the OpenCL ones otherwise. Both
// clocks are taken in MHz. The synthetic device's 32 SIMDs, wavefront of 32 and clock of 50 give
// 32 * 32 * 5 * 50 * 1e6 = 2.56e11, or 256 GFLOPS.
void COPROC_ATI::set_peak_flops() {
  double x = 0;
  if (numberOfSIMD) {
    x = static_cast<double>(numberOfSIMD) * wavefrontSize * 5 * engineClock * 1e6;
  } else if (opencl_prop.max_compute_units) {
    x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 80 * 1e6;
  }
  peak_flops = positive_or(x, DEFAULT_GPU_PEAK_FLOPS);
}

void COPROC_ATI::description(char* buf, int size) const {
  // localRAM is printed as it stands, being in megabytes already, while available_ram is in bytes
  // and is divided.
  snprintf(buf, size, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name, CALVersion,
           localRAM, available_ram / MEGABYTE, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
  start_fake(*this, n, avail_ram);
  bounded_copy(CALVersion, "1.4.3", sizeof CALVersion);
  bounded_copy(name, "foobar", sizeof name);
  have_cal = true;
  // `ram` is in bytes: 1073741824 gives 1024. A result outside the range of an int gives 0.
  localRAM = int_or_zero(ram / MEGABYTE);
  wavefrontSize = 32;
  numberOfSIMD = 32;
  engineClock = 50;
  set_peak_flops();
}

// ---------------------------------------------------------------------------
// Intel GPU

void COPROC_INTEL_GPU::clear() { reset_gpu(*this, PROC_TYPE_INTEL_GPU); }

void COPROC_INTEL_GPU::write(TEXT_STREAM& out, bool request_form) const {
  out.print(
      "<coproc_intel_gpu>\n"
      "   <count>%d</count>\n"
      "   <name>%s</name>\n"
      "   <available_ram>%f</available_ram>\n"
      "   <have_opencl>%d</have_opencl>\n",
      count, name, available_ram, have_opencl ? 1 : 0);
  if (request_form) write_request(out);
  out.print("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, version);
  if (have_opencl) opencl_prop.write(out, "coproc_opencl");
  out.print("</coproc_intel_gpu>\n");
}

// Only name and version are particular to this kind. Everything else comes through the common
// fields and the OpenCL device, which therefore also supplies the fallback for memory.
int COPROC_INTEL_GPU::parse(XML_READER& xp) {
  clear();
  int retval = parse_gpu(xp, *this, "/coproc_intel_gpu", [&] {
    (void)(read_text_cut(xp, "name", name) || read_text_cut(xp, "version", version));
  });
  if (retval) return retval;
  if (peak_flops == 0) set_peak_flops();
  if (available_ram == 0) available_ram = static_cast<double>(opencl_prop.global_mem_size);
  return 0;
}

void COPROC_INTEL_GPU::set_peak_flops() {
  // Needs no test for missing OpenCL figures: a zero makes the product zero and positive_or
  // supplies the default. 24 units at 1000 MHz give 24 * 1000 * 8 * 1e6 = 1.92e11.
  double x = static_cast<double>(opencl_prop.max_compute_units) * opencl_prop.max_clock_frequency * 8 * 1e6;
  peak_flops = positive_or(x, DEFAULT_INTEL_PEAK_FLOPS);
}

void COPROC_INTEL_GPU::fake(double ram, double avail_ram, int n) {
  start_fake(*this, n, avail_ram);
  bounded_copy(version, "1.4.3", sizeof version);
  bounded_copy(name, "foobar", sizeof name);
  have_opencl = true;
  opencl_prop.global_mem_size = static_cast<uint64_t>(ram);
  // No compute units or clock are set above, so this gives the 45 GFLOPS default.
  set_peak_flops();
}

// ---------------------------------------------------------------------------
// The set of resources

void COPROCS::clear() {
  // The list and the typed members are reset together, so that no GPU details outlive their entry.
  // Adding the CPU last makes it entry 0, which the loops in add and write count on when they
  // start at 1.
  for (COPROC& c : coprocs) c.clear();
  nvidia.clear();
  ati.clear();
  intel_gpu.clear();
  n_rsc = 0;
  COPROC cpu;
  bounded_copy(cpu.type, proc_type_name_xml(PROC_TYPE_CPU), sizeof cpu.type);
  add(cpu);
}

// A full list or a type already present makes this return without a word, and the earlier entry
// stays. Given a typed GPU, it stores only the COPROC part; the rest remains in the typed member.
void COPROCS::add(const COPROC& c) {
  if (n_rsc == MAX_RSC) return;
  for (int i = 1; i < n_rsc; i++) {
    if (!strcmp(c.type, coprocs[i].type)) return;
  }
  coprocs[n_rsc++] = c;
}

void COPROCS::write(TEXT_STREAM& out, bool request_form) const {
  out.print("    <coprocs>\n");
  for (int i = 1; i < n_rsc; i++) {
    // The list decides which kinds are written and in what order, but a GPU's content comes from
    // its typed member, since the list copy lacks the fields of its kind. Types without such a
    // member take the generic form.
    switch (coproc_type_name_to_num(coprocs[i].type)) {
      case PROC_TYPE_NVIDIA_GPU: nvidia.write(out, request_form); break;
      case PROC_TYPE_AMD_GPU: ati.write(out, request_form); break;
      case PROC_TYPE_INTEL_GPU: intel_gpu.write(out, request_form); break;
      default: coprocs[i].write(out, request_form);
    }
  }
  out.print("    </coprocs>\n");
}

namespace {

// Parses one GPU kind into its typed member and appends a copy; a kind that
// fails is reset and left out.
template <class GPU>
void parse_gpu_kind(XML_READER& xp, COPROCS& set, GPU& gpu) {
  // Clearing after a failure also sets the count back to 0, which keeps a half-read device out of
  // summary_string. The entry is added only after parse has derived speed and memory, so the copy
  // holds the final values.
  if (gpu.parse(xp)) {
    gpu.clear();
    return;
  }
  set.add(gpu);
}

}  // namespace

// A device that fails is left out without failing the set, and the loop goes on with the next
// item. The result is 0 only when the closing tag is reached.
int COPROCS::parse(XML_READER& xp) {
  clear();
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/coprocs")) return 0;
    if (xp.item_is("coproc_cuda")) {
      parse_gpu_kind(xp, *this, nvidia);
    } else if (xp.item_is("coproc_ati")) {
      parse_gpu_kind(xp, *this, ati);
    } else if (xp.item_is("coproc_intel_gpu")) {
      parse_gpu_kind(xp, *this, intel_gpu);
    } else if (xp.item_is("coproc")) {
      COPROC c;
      // A generic entry has no typed member to reset: it is parsed into a local, so a failure
      // leaves the set unchanged and is only reported.
      int retval = c.parse(xp);
      if (retval) {
        fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
      } else {
        add(c);
      }
    }
  }
  return ERR_XML_PARSE;
}

// Works from the typed members, not the list, so generic entries do not appear. Two synthetic
// NVIDIA devices with 1 GiB and driver 31245 give "[CUDA|Fake NVIDIA GPU|2|1024MB|31245|317]".
void COPROCS::summary_string(char* buf, int size) const {
  char part[1024];
  // Starts from an empty string because each part is appended; with no GPU at all the result stays
  // empty.
  buf[0] = 0;
  if (nvidia.count) {
    snprintf(part, sizeof part, "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
             int_or_zero(nvidia.totalGlobalMem / MEGABYTE), nvidia.drvVersion,
             nvidia.opencl_prop.opencl_device_version_int);
    bounded_append(buf, part, size);
  }
  if (ati.count) {
    snprintf(part, sizeof part, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM, ati.CALVersion,
             ati.opencl_prop.opencl_device_version_int);
    bounded_append(buf, part, size);
  }
  // The total memory comes from the OpenCL device, as this kind has no memory total of its own
  // here.
  if (intel_gpu.count) {
    snprintf(part, sizeof part, "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
             int_or_zero(static_cast<double>(intel_gpu.opencl_prop.global_mem_size) / MEGABYTE),
             intel_gpu.version, intel_gpu.opencl_prop.opencl_device_version_int);
    bounded_append(buf, part, size);
  }
}
