/*
 * Checks how coprocessor records are read from XML, completed with derived values such as peak
 * speed and version numbers, written back, and put into words. Most parsing tests feed a fragment
 * without its opening tag, because the parsers are entered after that tag has been read. COPROCS
 * holds a member for each GPU kind next to a general list whose entry 0 is the CPU; parsing and
 * add() fill the list. The writer tests start from synthetic devices made by fake(), and the round
 * trip parses the written text again and compares.
 */
#include "records/coprocs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records_test_util.h"
#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

using gk_test::occurrences;

using records_test::parse_text;
using records_test::streamed;
using ::testing::HasSubstr;
using ::testing::Not;

// Supplies the closing tag, so the body holds just the entries. Input that must end too early
// cannot go through here.
int parse_coprocs(const std::string& body, COPROCS& coprocs) {
  return parse_text(body + "</coprocs>\n", [&](XML_READER& xp) { return coprocs.parse(xp); });
}

// Numbers outside the table give "unknown" instead of reading past it. CUDA and NVIDIA are two
// names for type 1, while a name that is no known type, the CPU's included, gives -1.
TEST(CoprocTypes, NamesAndNumbers) {
  EXPECT_STREQ("intel_gpu", proc_type_name_xml(PROC_TYPE_INTEL_GPU));
  EXPECT_STREQ("unknown", proc_type_name_xml(9));
  EXPECT_STREQ("AMD/ATI GPU", proc_type_name(PROC_TYPE_AMD_GPU));
  EXPECT_STREQ("unknown", proc_type_name(-1));
  EXPECT_EQ(1, coproc_type_name_to_num("CUDA"));
  EXPECT_EQ(1, coproc_type_name_to_num("NVIDIA"));
  EXPECT_EQ(4, coproc_type_name_to_num("miner_asic"));
  EXPECT_EQ(-1, coproc_type_name_to_num("CPU"));
}

TEST(CoprocsParse, OneCudaGivesCpuAndItsCopy) {
  COPROCS c;
  ASSERT_EQ(0, parse_coprocs("<coproc_cuda>\n<count>1</count>\n<name>GTX</name>\n"
                             "<clockRate>1000000</clockRate>\n<major>2</major>\n<minor>1</minor>\n"
                             "<multiProcessorCount>2</multiProcessorCount>\n"
                             "<totalGlobalMem>1073741824</totalGlobalMem>\n"
                             "<maxGridSize>7 8</maxGridSize>\n</coproc_cuda>\n",
                             c));
  // The CPU's entry, which the input does not mention, and the one GPU.
  ASSERT_EQ(2, c.n_rsc);
  EXPECT_STREQ("CPU", c.coprocs[0].type);
  EXPECT_STREQ("NVIDIA", c.coprocs[1].type);
  EXPECT_EQ(1, c.coprocs[1].count);
  // Compute capability 2.1 counts 48 cores per processor and 2 operations per clock; clockRate is
  // in kHz, hence the 1000, and there are 2 processors.
  const double peak = 2.0 * 48 * 1000000 * 1000 * 2;  // 1.92e11
  EXPECT_DOUBLE_EQ(peak, c.nvidia.peak_flops);
  EXPECT_DOUBLE_EQ(peak, c.coprocs[1].peak_flops);
  // No available memory is given in the input, so the total stands in for it.
  EXPECT_DOUBLE_EQ(1073741824.0, c.nvidia.available_ram);
  EXPECT_EQ(-1, c.nvidia.estimated_delay);
  EXPECT_EQ(7, c.nvidia.maxGridSize[0]);
  EXPECT_EQ(8, c.nvidia.maxGridSize[1]);
  // Two numbers were given for three dimensions; the last stays 0.
  EXPECT_EQ(0, c.nvidia.maxGridSize[2]);
}

// The cores per processor follow from the compute capability: 8 for 1.x, which also counts 3
// operations per clock instead of 2, then 32 for 2.0, 192 for 3.x and 128 for 7.5. The first row
// gives 3 * 8 * 1000 * 1000 * 2 = 4.8e7, a small result that is kept as it is. When clock or
// processors are 0, the OpenCL figures are used, 4 units * 1000 MHz * 16 = 6.4e10, and without
// those a flat 5e10.
TEST(CoprocsParse, NvidiaPeakFlopsRules) {
  struct Case {
    int major, minor, clock_rate, processors, opencl_units, opencl_clock;
    double peak;
  } cases[] = {
      {1, 0, 1000, 2, 0, 0, 3.0 * 8 * 1000 * 1000 * 2},
      {2, 0, 1000, 2, 0, 0, 2.0 * 32 * 1000 * 1000 * 2},
      {3, 0, 1000, 2, 0, 0, 2.0 * 192 * 1000 * 1000 * 2},
      {7, 5, 1000, 2, 0, 0, 2.0 * 128 * 1000 * 1000 * 2},
      {7, 5, 0, 2, 4, 1000, 4.0 * 1000 * 16 * 1e6},
      {7, 5, 0, 2, 0, 0, 5e10},
      {7, 5, 1000, 0, 0, 0, 5e10},
  };
  for (const Case& k : cases) {
    // A new object per row, so no value is left over from the row before.
    COPROC_CUDA gpu;
    gpu.major = k.major;
    gpu.minor = k.minor;
    gpu.clockRate = k.clock_rate;
    gpu.multiProcessorCount = k.processors;
    gpu.opencl_prop.max_compute_units = k.opencl_units;
    gpu.opencl_prop.max_clock_frequency = k.opencl_clock;
    // Works from the fields as they are now, so it has to follow the assignments.
    gpu.set_peak_flops();
    EXPECT_DOUBLE_EQ(k.peak, gpu.peak_flops) << "major " << k.major;
  }
}

TEST(CoprocsParse, AtiAndIntelDerivedValues) {
  COPROCS c;
  ASSERT_EQ(0, parse_coprocs("<coproc_ati>\n<count>1</count>\n<CALVersion>1.4.3</CALVersion>\n"
                             "<localRAM>512</localRAM>\n<numberOfSIMD>10</numberOfSIMD>\n"
                             "<wavefrontSize>64</wavefrontSize>\n<engineClock>700</engineClock>\n"
                             "<doublePrecision>2</doublePrecision>\n<atirt_detected/>\n"
                             "</coproc_ati>\n"
                             "<coproc_intel_gpu>\n<count>1</count>\n<version>9</version>\n"
                             "<coproc_opencl>\n<global_mem_size>2000</global_mem_size>\n"
                             "<max_compute_units>24</max_compute_units>\n"
                             "<max_clock_frequency>1100</max_clock_frequency>\n"
                             "<opencl_device_version>OpenCL 2.1 NEO (21.5)</opencl_device_version>\n"
                             "</coproc_opencl>\n</coproc_intel_gpu>\n",
                             c));
  ASSERT_EQ(3, c.n_rsc);
  // 1.4.3 becomes 10040003: the parts get places of their own, so versions compare as plain
  // numbers.
  EXPECT_EQ(1 * 10000000 + 4 * 10000 + 3, c.ati.version_num);
  // SIMD units * wavefront size * 5 * MHz, here 2.24e12.
  EXPECT_DOUBLE_EQ(10.0 * 64 * 5 * 700 * 1e6, c.ati.peak_flops);
  // localRAM is in MB, available_ram in bytes.
  EXPECT_DOUBLE_EQ(512.0 * 1048576, c.ati.available_ram);
  // The input says 2: a value other than 1 also counts as true.
  EXPECT_TRUE(c.ati.doublePrecision);
  EXPECT_TRUE(c.ati.atirt_detected);
  // Units * MHz * 8, here 2.112e11.
  EXPECT_DOUBLE_EQ(24.0 * 1100 * 8 * 1e6, c.intel_gpu.peak_flops);
  EXPECT_DOUBLE_EQ(2000, c.intel_gpu.available_ram);
  // Major * 100 + minor: 2.1 gives 201.
  EXPECT_EQ(201, c.intel_gpu.opencl_prop.opencl_device_version_int);
  // Taken from the number in parentheses in the device version, times 100: 21.5 gives 2150.
  EXPECT_EQ(2150, c.intel_gpu.opencl_prop.opencl_driver_revision);

  // Without the CAL fields the speed comes from OpenCL, at 80 operations per unit and clock:
  // 1.6e10.
  COPROC_ATI ati;
  ati.opencl_prop.max_compute_units = 2;
  ati.opencl_prop.max_clock_frequency = 100;
  ati.set_peak_flops();
  EXPECT_DOUBLE_EQ(2.0 * 100 * 80 * 1e6, ati.peak_flops);
  COPROC_INTEL_GPU intel;
  // With nothing known about the device, a fixed default remains.
  intel.set_peak_flops();
  EXPECT_DOUBLE_EQ(4.5e10, intel.peak_flops);
}

TEST(CoprocsParse, GenericEntries) {
  COPROCS c;
  // Has to start before the parse, which writes its complaint to stderr.
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, parse_coprocs("<coproc>\n<count>2</count>\n</coproc>\n"
                             "<coproc>\n<type>miner_asic</type>\n<count>3</count>\n"
                             "<device_nums>3 1</device_nums>\n<non_gpu/>\n"
                             "<peak_flops>1e12</peak_flops>\n</coproc>\n",
                             c));
  // The first entry has no type. It is reported and skipped, and the parse as a whole still
  // succeeds.
  EXPECT_EQ("failed to parse <coproc>: -112\n", testing::internal::GetCapturedStderr());
  ASSERT_EQ(2, c.n_rsc);
  const COPROC& asic = c.coprocs[1];
  EXPECT_STREQ("miner_asic", asic.type);
  EXPECT_EQ(3, asic.count);
  EXPECT_TRUE(asic.non_gpu);
  EXPECT_DOUBLE_EQ(1e12, asic.peak_flops);
  EXPECT_EQ(3, asic.device_nums[0]);
  EXPECT_EQ(1, asic.device_nums[1]);
  // The input lists two device numbers, 3 and 1. The places behind them keep their default, their
  // own index, up to the last.
  EXPECT_EQ(2, asic.device_nums[2]);
  EXPECT_EQ(63, asic.device_nums[63]);
}

TEST(CoprocsParse, NinthTypeAndRepeatedTypesAreDropped) {
  auto entry = [](const char* type, int count) {
    return std::string("<coproc><type>") + type + "</type><count>" + std::to_string(count) +
           "</count></coproc>\n";
  };
  std::string body;
  for (const char* type : {"k1", "k2", "k3", "k4", "k5", "k6"}) body += entry(type, 1);
  // The repeated k1 comes before k7 on purpose: if it took a place, k7 could not land in entry 7.
  // With the CPU in entry 0 and k1 to k7 behind it the list is full, and k8, the ninth, is dropped
  // without an error.
  body += entry("k1", 9) + entry("k7", 1) + entry("k8", 1);
  COPROCS c;
  ASSERT_EQ(0, parse_coprocs(body, c));
  ASSERT_EQ(MAX_RSC, c.n_rsc);
  EXPECT_EQ(1, c.coprocs[1].count);  // the repeated k1 did not replace it
  EXPECT_STREQ("k7", c.coprocs[7].type);
}

TEST(CoprocsParse, BrokenGpuIsResetAndLeftOut) {
  COPROCS c;
  // Goes to parse_text directly, because the text must end inside the GPU's element, with no
  // closing tag added.
  EXPECT_EQ(ERR_XML_PARSE, parse_text("<coproc_cuda>\n<count>2</count>\n<name>x</name>\n",
                                      [&](XML_READER& xp) { return c.parse(xp); }));
  // Just the CPU. The half-read GPU is cleared as well, so neither its count nor its name lingers,
  // but its type is set again and the object can be used further.
  EXPECT_EQ(1, c.n_rsc);
  EXPECT_EQ(0, c.nvidia.count);
  EXPECT_STREQ("", c.nvidia.name);
  EXPECT_STREQ("NVIDIA", c.nvidia.type);
}

TEST(CoprocsWriter, PlainFormHasPciBlocksRequestFormHasRequests) {
  COPROCS c;
  c.nvidia.fake(4e9, 3e9, 2, 34512);
  c.nvidia.pci_info[1].bus_id = 5;
  c.add(c.nvidia);
  COPROC asic;
  bounded_copy(asic.type, "miner_asic", sizeof asic.type);
  asic.count = 1;
  // Set so that the request form has a value to show; the plain form must leave it out.
  asic.req_secs = 10;
  c.add(asic);

  std::string plain = streamed([&](TEXT_STREAM& out) { c.write(out, false); });
  EXPECT_EQ(0u, plain.find("    <coprocs>\n<coproc_cuda>\n   <count>2</count>\n"
                           "   <name>Fake NVIDIA GPU</name>\n"
                           "   <available_ram>3000000000.000000</available_ram>\n"
                           "   <have_cuda>1</have_cuda>\n   <have_opencl>1</have_opencl>\n"
                           "   <peak_flops>"));
  // One block per instance, and the count is 2. The second carries the bus number set above.
  EXPECT_EQ(2, occurrences(plain, "<pci_info>\n"));
  EXPECT_THAT(plain, HasSubstr("<pci_info>\n   <bus_id>5</bus_id>\n   <device_id>0</device_id>\n"
                               "   <domain_id>0</domain_id>\n</pci_info>\n</coproc_cuda>\n"));
  EXPECT_THAT(plain, HasSubstr("   <maxThreadsDim>2 2 2</maxThreadsDim>\n"));
  EXPECT_THAT(plain, HasSubstr("      <opencl_device_version>OpenCL 3.17</opencl_device_version>\n"));
  EXPECT_THAT(plain, HasSubstr("<coproc>\n   <type>miner_asic</type>\n   <count>1</count>\n"
                               "</coproc>\n    </coprocs>\n"));
  EXPECT_EQ(0, occurrences(plain, "<req_secs>"));

  std::string request = streamed([&](TEXT_STREAM& out) { c.write(out, true); });
  EXPECT_EQ(0, occurrences(request, "<pci_info>"));
  // The GPU and the generic entry each write their request fields.
  EXPECT_EQ(2, occurrences(request, "<req_secs>"));
  EXPECT_THAT(request, HasSubstr("   <req_secs>10.000000</req_secs>\n"
                                 "   <req_instances>0.000000</req_instances>\n"
                                 "   <estimated_delay>0.000000</estimated_delay>\n</coproc>\n"));
}

TEST(CoprocsRoundTrip, ThreeGpuKindsComeBack) {
  COPROCS c;
  c.nvidia.fake(4e9, 3e9, 2, 34512);
  c.nvidia.pci_info[0].bus_id = 3;
  c.add(c.nvidia);
  // 2 GB in bytes, which the writer and parser carry as localRAM in MB: 2048.
  c.ati.fake(2 * 1048576.0 * 1024, 1e9, 1);
  c.ati.amdrt_detected = true;
  c.add(c.ati);
  c.intel_gpu.fake(1e9, 5e8, 1);
  bounded_copy(c.intel_gpu.opencl_prop.extensions, "cl_khr_fp16", sizeof c.intel_gpu.opencl_prop.extensions);
  c.add(c.intel_gpu);
  std::string text = streamed([&](TEXT_STREAM& out) { c.write(out, false); });

  COPROCS back;
  // Drops the first line, the opening tag, which the parser expects to have been read already.
  ASSERT_EQ(0, parse_text(text.substr(text.find('\n') + 1), [&](XML_READER& xp) { return back.parse(xp); }));
  ASSERT_EQ(4, back.n_rsc);
  // Writing the parsed copy again and comparing whole texts catches a loss in any written field,
  // also those not checked one by one below.
  EXPECT_EQ(text, streamed([&](TEXT_STREAM& out) { back.write(out, false); }));
  EXPECT_EQ(3, back.nvidia.pci_info[0].bus_id);
  // Not copied but worked out again from "OpenCL 3.17": 3 * 100 + 17.
  EXPECT_EQ(317, back.nvidia.opencl_prop.opencl_device_version_int);
  EXPECT_DOUBLE_EQ(c.nvidia.peak_flops, back.nvidia.peak_flops);
  EXPECT_EQ(2048, back.ati.localRAM);
  EXPECT_TRUE(back.ati.amdrt_detected);
  EXPECT_STREQ("cl_khr_fp16", back.intel_gpu.opencl_prop.extensions);
  EXPECT_EQ(1000000000ULL, back.intel_gpu.opencl_prop.global_mem_size);
}

TEST(OpenClCpuProp, WriteAndParse) {
  OPENCL_CPU_PROP prop;
  bounded_copy(prop.platform_vendor, "pocl", sizeof prop.platform_vendor);
  bounded_copy(prop.opencl_prop.name, "cpu-x86", sizeof prop.opencl_prop.name);
  // The largest 32-bit value, which a signed field would turn negative; the memory size below
  // needs more than 32 bits.
  prop.opencl_prop.vendor_id = 0xffffffffu;
  prop.opencl_prop.local_mem_size = 1ULL << 40;
  std::string text = streamed([&](TEXT_STREAM& out) { prop.write(out); });
  EXPECT_EQ(0u, text.find("<opencl_cpu_prop>\n   <platform_vendor>pocl</platform_vendor>\n"
                          "   <opencl_cpu_info>\n      <name>cpu-x86</name>\n"));
  EXPECT_THAT(text, HasSubstr("      <vendor_id>4294967295</vendor_id>\n"));
  // The device details are written on request, and the CPU's form does not ask for them.
  EXPECT_THAT(text, Not(HasSubstr("device_num")));
  EXPECT_THAT(text, HasSubstr("   </opencl_cpu_info>\n</opencl_cpu_prop>\n"));

  OPENCL_CPU_PROP back;
  ASSERT_EQ(0, parse_text(text.substr(text.find('\n') + 1), [&](XML_READER& xp) { return back.parse(xp); }));
  EXPECT_STREQ("cpu-x86", back.opencl_prop.name);
  EXPECT_EQ(0xffffffffu, back.opencl_prop.vendor_id);
  EXPECT_EQ(1ULL << 40, back.opencl_prop.local_mem_size);
}

// The second argument names the enclosing tag, and the third asks for the details that the CPU's
// form leaves out.
TEST(OpenClDevice, DeviceDetailsOnRequest) {
  OPENCL_DEVICE dev;
  dev.device_num = 2;
  dev.peak_flops = 5;
  std::string text = streamed([&](TEXT_STREAM& out) { dev.write(out, "coproc_opencl", true); });
  EXPECT_THAT(text, HasSubstr("      <device_num>2</device_num>\n"
                              "      <peak_flops>5.000000</peak_flops>\n"
                              "      <opencl_available_ram>0.000000</opencl_available_ram>\n"
                              "      <opencl_device_index>0</opencl_device_index>\n"
                              "      <warn_bad_cuda>0</warn_bad_cuda>\n   </coproc_opencl>\n"));
}

TEST(CoprocDescriptions, OneLineTexts) {
  char buf[512];
  COPROC_CUDA nv;
  nv.fake(2048.0 * 1048576, 1024.0 * 1048576, 1, 34512);
  // Shown as 11.4: the thousands are the major version, and the 40 that remain, divided by 10, the
  // minor. The driver's 34512 is split at the hundreds into 345.12.
  nv.cudaVersion = 11040;
  nv.description(buf, sizeof buf);
  EXPECT_STREQ(
      "Fake NVIDIA GPU (driver version 345.12, CUDA version 11.4, compute capability "
      "1.2, 2048MB, 1024MB available, 420 GFLOPS peak)",
      buf);
  // A version of 0 means that none was found, and is shown as "unknown" rather than as 0.0.
  nv.drvVersion = nv.cudaVersion = 0;
  nv.description(buf, sizeof buf);
  EXPECT_THAT(buf, HasSubstr("(driver version unknown, CUDA version unknown,"));

  COPROC_ATI ati;
  ati.fake(512.0 * 1048576, 256.0 * 1048576, 1);
  ati.description(buf, sizeof buf);
  EXPECT_STREQ("foobar (CAL version 1.4.3, 512MB, 256MB available, 256 GFLOPS peak)", buf);

  OPENCL_DEVICE dev;
  bounded_copy(dev.name, "Ellesmere", sizeof dev.name);
  bounded_copy(dev.opencl_driver_version, "3188.4", sizeof dev.opencl_driver_version);
  // The trailing space is deliberate: the description must print the version without it, directly
  // followed by the comma.
  bounded_copy(dev.opencl_device_version, "OpenCL 1.2 ", sizeof dev.opencl_device_version);
  dev.global_mem_size = 8ULL << 30;
  dev.peak_flops = 6e12;
  dev.device_num = 1;
  // Any state other than the two named constants reads as "not used"; 1 stands for such a state.
  struct {
    int used;
    const char* marker;
  } usages[] = {{COPROC_USED, "OpenCL: AMD/ATI GPU 1: "},
                {COPROC_IGNORED, "OpenCL: AMD/ATI GPU 1 (ignored by config): "},
                {1, "OpenCL: AMD/ATI GPU 1 (not used): "}};
  for (const auto& u : usages) {
    dev.is_used = u.used;
    dev.description("AMD/ATI GPU", buf, sizeof buf);
    EXPECT_EQ(std::string(u.marker) +
                  "Ellesmere (driver version 3188.4, device version OpenCL 1.2, 8192MB, 0MB "
                  "available, 6000 GFLOPS peak)",
              buf);
  }

  OPENCL_CPU_PROP cpu;
  bounded_copy(cpu.platform_vendor, "pocl", sizeof cpu.platform_vendor);
  bounded_copy(cpu.opencl_prop.name, "x86", sizeof cpu.opencl_prop.name);
  cpu.description(buf, sizeof buf);
  // Versions that are not set print as nothing, leaving the gaps before the comma and the
  // parenthesis.
  EXPECT_STREQ("OpenCL CPU: x86 (OpenCL driver vendor: pocl, driver version , device version )", buf);
}

TEST(CoprocDescriptions, SummaryOfEveryKind) {
  COPROCS c;
  char buf[256];
  c.summary_string(buf, sizeof buf);
  EXPECT_STREQ("", buf);
  // Filling the members is enough: the summary reads them directly, and add() is not called.
  // Available memory is 0 here, so the 1024MB in the text is the total.
  c.nvidia.fake(1024.0 * 1048576, 0, 2, 100);
  c.ati.fake(512.0 * 1048576, 0, 1);
  c.intel_gpu.fake(256.0 * 1048576, 0, 1);
  c.summary_string(buf, sizeof buf);
  // For CUDA the last two fields are the driver version as a plain number and the OpenCL version,
  // 317 for 3.17. The other two have no OpenCL version and show 0.
  EXPECT_STREQ(
      "[CUDA|Fake NVIDIA GPU|2|1024MB|100|317][CAL|foobar|1|512MB|1.4.3|0]"
      "[INTEL|foobar|1|256MB|1.4.3|0]",
      buf);
  char small[20];
  c.summary_string(small, sizeof small);
  // Cut to 19 characters, which leaves room for the terminating zero in 20 bytes.
  EXPECT_STREQ("[CUDA|Fake NVIDIA G", small);
}

// The speeds do not depend on the memory sizes passed in: NVIDIA gives 4.2e11 and ATI 2.56e11, the
// 420 and 256 GFLOPS of the descriptions, while Intel falls back to its default of 4.5e10.
TEST(CoprocFakes, SyntheticDevices) {
  COPROC_CUDA nv;
  nv.fake(1e9, 5e8, 3, 500);
  EXPECT_STREQ("NVIDIA", nv.type);
  EXPECT_EQ(3, nv.count);
  EXPECT_EQ(2, nv.device_nums[2]);
  EXPECT_DOUBLE_EQ(3.0 * 8 * 1250000 * 1000 * 14, nv.peak_flops);
  COPROC_ATI ati;
  ati.fake(1e9, 5e8, 1);
  EXPECT_DOUBLE_EQ(32.0 * 32 * 5 * 50 * 1e6, ati.peak_flops);
  EXPECT_TRUE(ati.have_cal);
  COPROC_INTEL_GPU intel;
  intel.fake(1e9, 5e8, 1);
  EXPECT_DOUBLE_EQ(4.5e10, intel.peak_flops);
  EXPECT_STREQ("intel_gpu", intel.type);
}

}  // namespace
