/*
 * Checks how HOST_INFO is parsed, written and cleared, and how its benchmark values pass through a
 * separate file. The parse tests use parse_host, whose flag chooses between a full read and one
 * limited to the benchmark fields; its input starts behind the host_info start tag and needs the
 * end tag to succeed. Written text is compared literally and then parsed into a second record, to
 * show what survives the trip.
 */
#include "records/host_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "records_test_util.h"
#include "support/base.h"

namespace {

using records_test::parse_text;
using records_test::streamed;
using records_test::written;
using ::testing::HasSubstr;
using ::testing::Not;

// The caller owns the record, so a test can preset fields and see which ones the parse leaves
// alone, and can read them after a failure.
int parse_host(const std::string& body, HOST_INFO& host, bool benchmarks_only = false) {
  return parse_text(body, [&](XML_READER& xp) { return host.parse(xp, benchmarks_only); });
}

// The vendor is the one part that differs between blocks, so it shows which block landed in which
// array slot.
std::string opencl_cpu_prop(const char* vendor) {
  return std::string("<opencl_cpu_prop>\n<platform_vendor>") + vendor +
         "</platform_vendor>\n<opencl_cpu_info>\n<name>cpu</name>\n</opencl_cpu_info>\n"
         "</opencl_cpu_prop>\n";
}

TEST(HostInfoParse, BenchmarksArePositiveAndFeaturesLowerCase) {
  HOST_INFO host;
  ASSERT_EQ(0, parse_host("<p_fpops>-5e9</p_fpops>\n<p_membw>-1</p_membw>\n"
                          "<p_features>FPU VMX SSE4_2</p_features>\n<p_ncpus>4</p_ncpus>\n"
                          "<product_name>Box</product_name>\n</host_info>\n",
                          host));
  // The sign is dropped instead of the value being clamped to 0: -5e9 is stored as 5e9 and -1 as
  // 1.
  EXPECT_DOUBLE_EQ(5e9, host.p_fpops);
  EXPECT_DOUBLE_EQ(1, host.p_membw);
  EXPECT_STREQ("fpu vmx sse4_2", host.p_features);
  EXPECT_EQ(4, host.p_ncpus);
  // The text supplies a product name, but the parse passes over it.
  EXPECT_STREQ("", host.product_name);
}

TEST(HostInfoParse, BenchmarksOnlyLeavesTheRestAlone) {
  HOST_INFO host;
  // 60 differs from the 7200 in the text, so finding 60 afterwards shows that the element was
  // skipped.
  host.timezone = 60;
  ASSERT_EQ(0, parse_host("<timezone>7200</timezone>\n<p_iops>-3</p_iops>\n"
                          "<host_cpid>abc</host_cpid>\n<p_vm_extensions_disabled>1"
                          "</p_vm_extensions_disabled>\n<p_features>X</p_features>\n</host_info>\n",
                          host, true));
  EXPECT_EQ(60, host.timezone);
  EXPECT_DOUBLE_EQ(3, host.p_iops);
  // The host id and the VM extensions flag are taken along with the benchmarks, even in this
  // limited mode.
  EXPECT_STREQ("abc", host.host_cpid);
  EXPECT_TRUE(host.p_vm_extensions_disabled);
  EXPECT_STREQ("", host.p_features);
}

TEST(HostInfoParse, AtMostFourOpenClCpuPlatforms) {
  std::string body;
  // Five blocks for four slots.
  for (const char* vendor : {"a", "b", "c", "d", "e"}) body += opencl_cpu_prop(vendor);
  HOST_INFO host;
  ASSERT_EQ(0, parse_host(body + "<p_ncpus>2</p_ncpus>\n</host_info>\n", host));
  EXPECT_EQ(4, host.num_opencl_cpu_platforms);
  // The first four are kept in order; the extra block is dropped and does not overwrite the last
  // slot.
  EXPECT_STREQ("d", host.opencl_cpu_prop[3].platform_vendor);
  EXPECT_EQ(2, host.p_ncpus);  // read after the fifth one
}

TEST(HostInfoParse, PlatformWithoutVendorIsNotCounted) {
  HOST_INFO host;
  ASSERT_EQ(0, parse_host(opencl_cpu_prop("") + opencl_cpu_prop("pocl") + "</host_info>\n", host));
  // A block that is not counted leaves its slot free, so the next one is stored at index 0.
  EXPECT_EQ(1, host.num_opencl_cpu_platforms);
  EXPECT_STREQ("pocl", host.opencl_cpu_prop[0].platform_vendor);
}

TEST(HostInfoParse, EndOfInputFails) {
  HOST_INFO host;
  // The end tag is missing, which fails the parse, but the count read before that stays.
  EXPECT_EQ(ERR_XML_PARSE, parse_host("<p_ncpus>2</p_ncpus>\n", host));
  EXPECT_EQ(2, host.p_ncpus);
}

TEST(HostInfoWriter, NetworkDetailsAndCoprocessorsOnRequest) {
  HOST_INFO host;
  bounded_copy(host.domain_name, "pc", sizeof host.domain_name);
  bounded_copy(host.ip_addr, "10.0.0.1", sizeof host.ip_addr);
  // The ampersand must be escaped on writing and decoded on reading; back.p_vendor checks the
  // second half.
  bounded_copy(host.p_vendor, "A&B", sizeof host.p_vendor);
  bounded_copy(host.mac_address, "aa:bb", sizeof host.mac_address);
  // With both flags false the domain name, the IP address and the coprocessor block are left out,
  // while the MAC address is still written.
  std::string bare = streamed([&](TEXT_STREAM& out) { host.write(out, false, false); });
  EXPECT_EQ(0u, bare.find("<host_info>\n    <timezone>0</timezone>\n    <host_cpid></host_cpid>\n"
                          "    <p_ncpus>0</p_ncpus>\n    <p_vendor>A&amp;B</p_vendor>\n"));
  EXPECT_THAT(bare, Not(HasSubstr("domain_name")));
  EXPECT_THAT(bare, Not(HasSubstr("coprocs")));
  EXPECT_THAT(bare, Not(HasSubstr("product_name")));
  EXPECT_THAT(bare, HasSubstr("    <os_version></os_version>\n    <mac_address>aa:bb</mac_address>\n"
                              "</host_info>\n"));

  std::string full = streamed([&](TEXT_STREAM& out) { host.write(out, true, true); });
  EXPECT_THAT(full, HasSubstr("<timezone>0</timezone>\n    <domain_name>pc</domain_name>\n"
                              "    <ip_addr>10.0.0.1</ip_addr>\n"));
  // With no coprocessors to list, the block is written as an empty pair of tags.
  EXPECT_THAT(full, HasSubstr("    <coprocs>\n    </coprocs>\n</host_info>\n"));

  HOST_INFO back;
  // parse expects to start inside the element, so the first line, which is the start tag, is cut
  // off.
  ASSERT_EQ(0, parse_text(bare.substr(bare.find('\n') + 1), [&](XML_READER& xp) { return back.parse(xp); }));
  EXPECT_STREQ("", back.domain_name);
  EXPECT_STREQ("", back.ip_addr);
  EXPECT_STREQ("A&B", back.p_vendor);
}

TEST(HostInfoBenchmarks, FileRoundTrip) {
  HOST_INFO host;
  host.p_fpops = 1.5e9;
  host.p_iops = 2.5e9;
  host.p_membw = 3e9;
  host.p_calculated = 1700000000;
  host.m_cache = 4096;
  // The return value is dropped on purpose; a failed write would show up in the text comparison
  // below.
  std::string text = written([&](FILE* f) { (void)host.write_cpu_benchmarks(f); });
  EXPECT_EQ(
      "<cpu_benchmarks>\n    <p_fpops>1500000000.000000</p_fpops>\n"
      "    <p_iops>2500000000.000000</p_iops>\n    <p_membw>3000000000.000000</p_membw>\n"
      "    <p_calculated>1700000000.000000</p_calculated>\n    <m_cache>4096.000000</m_cache>\n"
      "</cpu_benchmarks>\n",
      text);

  // The reader skips the file's first line, as the files it reads start
  // with a header line of their own.
  HOST_INFO back;
  records_test::TextFile file("<cpu_benchmarks_file>\n" + text + "<p_fpops>9</p_fpops>\n");
  ASSERT_EQ(0, back.parse_cpu_benchmarks(file.get()));
  EXPECT_DOUBLE_EQ(1.5e9, back.p_fpops);  // the line after the end is not read
  EXPECT_DOUBLE_EQ(2.5e9, back.p_iops);
  EXPECT_DOUBLE_EQ(3e9, back.p_membw);
  EXPECT_DOUBLE_EQ(1700000000, back.p_calculated);
  EXPECT_DOUBLE_EQ(4096, back.m_cache);
}

TEST(HostInfoBenchmarks, CacheTakenOnlyWhenFinite) {
  HOST_INFO host;
  host.m_cache = 7;
  // 1e999 is beyond the range of a double and converts to infinity. The first line is skipped as
  // the header. There is no end tag here, and the result is still 0, unlike in parse, where a
  // missing end tag is an error.
  records_test::TextFile file("header\n<m_cache>1e999</m_cache>\n<p_iops>1e999</p_iops>\n");
  ASSERT_EQ(0, host.parse_cpu_benchmarks(file.get()));
  EXPECT_DOUBLE_EQ(7, host.m_cache);
  EXPECT_FALSE(is_finite(host.p_iops));  // the other values are stored as converted
}

TEST(HostInfoClear, OnlyTheCpuEntryRemains) {
  HOST_INFO host;
  host.coprocs.nvidia.fake(1e9, 1e9, 1, 100);
  // Fills both the nvidia member and the general list, since clear has to reset the two of them.
  host.coprocs.add(host.coprocs.nvidia);
  host.num_opencl_cpu_platforms = 2;
  host.p_ncpus = 3;
  host.clear();
  // The list goes back to one entry, not to zero: index 0 belongs to the CPU.
  EXPECT_EQ(1, host.coprocs.n_rsc);
  EXPECT_STREQ("CPU", host.coprocs.coprocs[0].type);
  EXPECT_EQ(0, host.coprocs.nvidia.count);
  EXPECT_EQ(0, host.num_opencl_cpu_platforms);
  EXPECT_EQ(0, host.p_ncpus);
}

}  // namespace
