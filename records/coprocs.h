// Coprocessor records carried in the host description of "init_data.xml":
// the CPU entry, NVIDIA, AMD/ATI and Intel GPUs, other resource kinds, and
// the OpenCL properties of GPUs and of OpenCL platforms that run on the CPU.
//
// Plain records with fixed text fields; every record is copyable by value and
// owns nothing. Writers print through a TEXT_STREAM and return nothing that
// can fail (a short write shows up on the stream's FILE). Parsers take an
// XML_READER positioned just after the record's start tag and return
//   0     at the record's end tag,
//   -112  (unexpected XML tag or syntax) at the end of input, on a tag too long
//         for the reader, or when the record misses a required value.
// No thread safety: a record is used by one thread at a time.
#pragma once

#include <cstdint>

struct TEXT_STREAM;
struct XML_READER;

// Resource type numbers, tied to a short name (the XML "type" field) and a
// display name.
enum {
  PROC_TYPE_CPU = 0,
  PROC_TYPE_NVIDIA_GPU = 1,
  PROC_TYPE_AMD_GPU = 2,
  PROC_TYPE_INTEL_GPU = 3,
  PROC_TYPE_MINER_ASIC = 4,
};

// "CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"; "unknown" for others.
const char* proc_type_name_xml(int type);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", "Miner ASIC"; "unknown".
const char* proc_type_name(int type);
// "CUDA"/"NVIDIA" -> 1, "ATI" -> 2, "intel_gpu" -> 3, "miner_asic" -> 4,
// anything else -> -1.
int coproc_type_name_to_num(const char* name);

const int MAX_COPROC_INSTANCES = 64;
const int MAX_RSC = 8;
const int MAX_OPENCL_CPU_PLATFORMS = 4;

// Usage states of an OpenCL device (OPENCL_DEVICE::is_used).
enum { COPROC_IGNORED = 0, COPROC_USED = 2 };

struct PCI_INFO {
  int bus_id;
  int device_id;
  int domain_id;
};

struct OPENCL_DEVICE {
  char name[256];
  char vendor[256];
  uint32_t vendor_id;
  bool available;
  uint64_t half_fp_config;
  uint64_t single_fp_config;
  uint64_t double_fp_config;
  bool endian_little;
  uint64_t execution_capabilities;
  char extensions[1024];
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  uint32_t max_clock_frequency;  // MHz
  uint32_t max_compute_units;
  char opencl_platform_version[64];
  char opencl_device_version[64];
  char opencl_driver_version[32];
  int opencl_device_version_int;  // major * 100 + minor of "OpenCL %d.%d"
  int opencl_driver_revision;  // number in the last "(...)" of the device version, * 100
  int device_num;
  double peak_flops;
  int is_used;  // COPROC_IGNORED, COPROC_USED, other = not used
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;

  OPENCL_DEVICE() { clear(); }
  void clear();
  // Writes the device as element `tag`; with `device_details` also its
  // device number, peak flops, available RAM, index and CUDA warning.
  void write(TEXT_STREAM& out, const char* tag, bool device_details = false) const;
  // Reads up to "/<tag>", then derives both version numbers.
  [[nodiscard]] int parse(XML_READER& xp, const char* tag);
  // "OpenCL: <type> <n>: <name> (driver version ..., ...)"; see coprocs.cpp.
  void description(const char* type_name, char* buf, int size) const;
};

struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE opencl_prop;

  OPENCL_CPU_PROP() { clear(); }
  void clear();
  void write(TEXT_STREAM& out) const;
  // Fails with -112 when no platform vendor was given.
  [[nodiscard]] int parse(XML_READER& xp);
  void description(char* buf, int size) const;
};

// One resource type. The typed GPU records below extend it.
struct COPROC {
  char type[256];
  int count;
  bool non_gpu;
  double peak_flops;  // per instance
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  int device_nums[MAX_COPROC_INSTANCES];
  PCI_INFO pci_info[MAX_COPROC_INSTANCES];
  OPENCL_DEVICE opencl_prop;

  COPROC() { clear(); }
  // Zeros and empty texts everywhere.
  void clear();
  // Generic "<coproc>" form; `request_form` adds the request block.
  void write(TEXT_STREAM& out, bool request_form) const;
  void write_request(TEXT_STREAM& out) const;
  // Generic "<coproc>" body; fails with -112 when it has no type.
  [[nodiscard]] int parse(XML_READER& xp);
};

struct COPROC_CUDA : public COPROC {
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  int clockRate;  // kHz
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;

  COPROC_CUDA() { clear(); }
  // Reset entry with type "NVIDIA" and estimated_delay -1.
  void clear();
  void write(TEXT_STREAM& out, bool request_form) const;
  [[nodiscard]] int parse(XML_READER& xp);
  // Fills peak_flops from the clock rate and multiprocessors (or the OpenCL
  // device); 5e10 when that gives nothing positive.
  void set_peak_flops();
  void description(char* buf, int size) const;
  // A synthetic device for tests.
  void fake(double ram, double avail_ram, int n, int driver_version);
};

struct COPROC_ATI : public COPROC {
  char name[256];
  char CALVersion[50];
  int version_num;  // a*10000000 + b*10000 + c of CALVersion "a.b.c"
  bool atirt_detected;
  bool amdrt_detected;
  int target;
  int localRAM;  // MB
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;  // MHz
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  bool doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;

  COPROC_ATI() { clear(); }
  // Reset entry with type "ATI" and estimated_delay -1.
  void clear();
  void write(TEXT_STREAM& out, bool request_form) const;
  [[nodiscard]] int parse(XML_READER& xp);
  void set_peak_flops();
  void description(char* buf, int size) const;
  void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL_GPU : public COPROC {
  char name[256];
  char version[50];

  COPROC_INTEL_GPU() { clear(); }
  // Reset entry with type "intel_gpu" and estimated_delay -1.
  void clear();
  void write(TEXT_STREAM& out, bool request_form) const;
  [[nodiscard]] int parse(XML_READER& xp);
  void set_peak_flops();
  void fake(double ram, double avail_ram, int n);
};

// The host's processing resources. Entry 0 is always the CPU; each parsed GPU
// kind lives in its typed member and, as a copy, in a generic entry.
struct COPROCS {
  int n_rsc;  // entries in use, at most MAX_RSC
  COPROC coprocs[MAX_RSC];
  COPROC_CUDA nvidia;
  COPROC_ATI ati;
  COPROC_INTEL_GPU intel_gpu;

  // Starts holding only the CPU entry.
  COPROCS() { clear(); }
  // Resets every entry and typed member, then adds the CPU entry.
  void clear();
  // "    <coprocs>" with every entry after the CPU, each GPU kind written
  // from its typed member. `request_form` adds the request blocks and drops
  // the PCI blocks; the host description uses the plain form.
  void write(TEXT_STREAM& out, bool request_form) const;
  // Reads up to "/coprocs". A GPU kind that fails to parse is reset and
  // dropped; a generic entry that fails prints "failed to parse <coproc>".
  [[nodiscard]] int parse(XML_READER& xp);
  // Appends a copy; does nothing when MAX_RSC entries are held or an entry
  // after the CPU already has this type.
  void add(const COPROC& c);
  // Appends "[CUDA|...]", "[CAL|...]", "[INTEL|...]" for each kind present.
  void summary_string(char* buf, int size) const;
};
