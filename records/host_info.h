// HOST_INFO: the description of the computer that the client passes inside
// "init_data.xml" as "host_info": processor, memory, disk, operating system,
// network identity, benchmarks, VirtualBox version, coprocessors and OpenCL
// CPU platforms.
//
// A plain copyable record that owns nothing; one thread at a time.
#pragma once

#include <cstdio>

#include "records/coprocs.h"

struct TEXT_STREAM;
struct XML_READER;

struct HOST_INFO {
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  char host_cpid[64];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];  // blank-separated, lower case after parsing
  double p_fpops;  // never negative after parsing
  double p_iops;  // never negative after parsing
  double p_membw;  // never negative after parsing
  double p_calculated;
  bool p_vm_extensions_disabled;
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];
  char mac_address[256];
  char virtualbox_version[256];
  COPROCS coprocs;
  int num_opencl_cpu_platforms;
  OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

  HOST_INFO() { clear(); }
  // Numbers 0, booleans false, texts empty, coprocessors only the CPU entry,
  // no OpenCL CPU platform.
  void clear();

  // Writes "<host_info>" ... "</host_info>"; `include_net_info` adds the
  // domain name and address, `include_coprocs` the "coprocs" block.
  void write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;

  // Reads up to "/host_info" with the reader positioned after the start tag.
  // With `benchmarks_only` only the benchmark values, the virtualisation
  // flag and the host id are taken. Fields are not cleared first.
  // 0 at the end tag; -112 at the end of input or on a broken tag.
  // Elements the writer writes but this parse ignores: product_name,
  // mac_address.
  [[nodiscard]] int parse(XML_READER& xp, bool benchmarks_only = false);

  // The stand-alone benchmark block "<cpu_benchmarks>...</cpu_benchmarks>".
  // The reader skips the file's first line and stops at "</cpu_benchmarks>"
  // or the end of the file. Both return 0.
  [[nodiscard]] int write_cpu_benchmarks(FILE* f) const;
  [[nodiscard]] int parse_cpu_benchmarks(FILE* f);
};
