/*
 * Takes APP_INIT_DATA through parsing, writing, copying and clearing, together with its nested
 * host, proxy and preference records. Parse tests feed fixture files or short literal texts and
 * check the values, the result code and the messages on stderr. Round-trip tests write a record,
 * read it into a fresh one and compare, mostly as whole texts, so that fields without a check of
 * their own are covered too. The project preferences get tests of their own, because they are held
 * as text through a pointer that each record must own separately.
 */
#include "records/init_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records_test_util.h"
#include "support/base.h"
#include "tests/common/test_util.h"

namespace {

using gk_test::occurrences;

using records_test::corpus_file;
using records_test::parse_init_data_text;
using records_test::written_init_data;
using ::testing::HasSubstr;
using ::testing::Not;

// The fixture with every record nested: the values of each record arrive.
TEST(InitDataParse, FullFileFillsEveryRecord) {
  APP_INIT_DATA aid;
  // Unknown elements and stray text are reported on stderr, so the empty capture checked below
  // shows that the parser met neither in this fixture.
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, parse_init_data_text(corpus_file("full.xml"), aid));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  EXPECT_EQ(7, aid.major_version);
  EXPECT_EQ(24, aid.minor_version);
  EXPECT_EQ(612, aid.app_version);
  EXPECT_EQ(998877, aid.hostid);
  EXPECT_STREQ("vbox_job", aid.app_name);
  EXPECT_STREQ("Rock & Roll", aid.team_name);
  EXPECT_STREQ("Ana <admin>", aid.user_name);
  EXPECT_STREQ("sim_run_42_wu_1", aid.result_name);
  // Differs from the 0 that an absent element leaves, so the value was read from the file.
  EXPECT_EQ(-1, aid.shm_key);
  EXPECT_EQ(3, aid.slot);
  EXPECT_EQ(2345, aid.client_pid);
  EXPECT_DOUBLE_EQ(120.5, aid.wu_cpu_time);
  EXPECT_TRUE(aid.using_sandbox);
  EXPECT_DOUBLE_EQ(600, aid.checkpoint_period);
  EXPECT_STREQ("NVIDIA", aid.gpu_type);
  EXPECT_EQ(1, aid.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(2147483648.0, aid.rsc_memory_bound);
  EXPECT_TRUE(aid.vbox_window);
  // This element is held as raw text with its own tags and is not split into fields.
  EXPECT_STREQ(
      "<project_preferences>\n\n<max_jobs>2</max_jobs>\n"
      "<color_scheme>Tahiti Sunset</color_scheme>\n</project_preferences>\n",
      aid.project_preferences);

  const HOST_INFO& host = aid.host_info;
  EXPECT_EQ(3600, host.timezone);
  EXPECT_STREQ("192.168.1.20", host.ip_addr);
  EXPECT_EQ(8, host.p_ncpus);
  EXPECT_THAT(host.p_features, HasSubstr("vmx sse sse2 avx"));
  EXPECT_DOUBLE_EQ(12e9, host.p_iops);  // negative in the file
  EXPECT_STREQ("7.0.14", host.virtualbox_version);
  EXPECT_STREQ("", host.product_name);  // written, never read
  // Counts kinds of resource and not devices: the CPU at index 0, then NVIDIA and ATI. The two
  // NVIDIA devices share one entry whose count is 2.
  ASSERT_EQ(3, host.coprocs.n_rsc);
  EXPECT_STREQ("CPU", host.coprocs.coprocs[0].type);
  EXPECT_STREQ("NVIDIA", host.coprocs.coprocs[1].type);
  EXPECT_STREQ("ATI", host.coprocs.coprocs[2].type);
  const COPROC_CUDA& nv = host.coprocs.nvidia;
  EXPECT_EQ(2, nv.count);
  EXPECT_STREQ("NVIDIA GeForce GTX 1060 6GB", nv.name);
  // The leading 2.0 makes the whole product a double, 4.37376e12; in int arithmetic it would
  // overflow.
  EXPECT_DOUBLE_EQ(2.0 * 128 * 1708500 * 1000 * 10, nv.peak_flops);
  EXPECT_EQ(64, nv.maxThreadsDim[2]);
  EXPECT_EQ(2, nv.pci_info[1].bus_id);
  EXPECT_EQ(300, nv.opencl_prop.opencl_device_version_int);
  EXPECT_EQ(125, nv.opencl_prop.opencl_driver_revision);
  // Too large for 32 bits, so this also catches a size that is narrowed on the way in.
  EXPECT_EQ(6370000896ULL, nv.opencl_prop.global_mem_size);
  const COPROC_ATI& ati = host.coprocs.ati;
  // Packs 2, 4 and 1 into one number, 20040001, with four decimal digits for each of the last two.
  EXPECT_EQ(2 * 10000000 + 4 * 10000 + 1, ati.version_num);
  // 8192 times 1048576 is 8589934592, again more than 32 bits can hold; 8192.0 keeps the product
  // in double.
  EXPECT_DOUBLE_EQ(8192.0 * 1048576, ati.available_ram);
  EXPECT_TRUE(ati.amdrt_detected);
  EXPECT_FALSE(ati.atirt_detected);
  EXPECT_TRUE(ati.doublePrecision);
  EXPECT_EQ(102, ati.opencl_prop.opencl_device_version_int);
  ASSERT_EQ(1, host.num_opencl_cpu_platforms);
  EXPECT_STREQ("The pocl project", host.opencl_cpu_prop[0].platform_vendor);
  EXPECT_EQ(12u, host.opencl_cpu_prop[0].opencl_prop.max_compute_units);

  const PROXY_INFO& proxy = aid.proxy_info;
  EXPECT_TRUE(proxy.present);
  EXPECT_TRUE(proxy.use_http_proxy);
  EXPECT_FALSE(proxy.use_socks_proxy);
  EXPECT_EQ(3128, proxy.http_server_port);
  EXPECT_STREQ("corp\\ana & co", proxy.http_user_name);
  EXPECT_STREQ("p<w&d", proxy.http_user_passwd);

  const GLOBAL_PREFS& prefs = aid.global_preferences;
  EXPECT_DOUBLE_EQ(60, prefs.cpu_usage_limit);  // the "home" venue is not ours
  EXPECT_DOUBLE_EQ(1.0, prefs.ram_max_used_busy_fraction);
  EXPECT_DOUBLE_EQ(0.8, prefs.ram_max_used_idle_fraction);
  EXPECT_DOUBLE_EQ(2000, prefs.daily_xfer_limit_mb);
  EXPECT_EQ(4, prefs.max_cpus);
  EXPECT_FALSE(prefs.network_wifi_only);
  EXPECT_DOUBLE_EQ(8, prefs.cpu_hours.start_hour);
  // Days 0 and 6 are the two ends of the array, so an index that is off by one would show here.
  EXPECT_TRUE(prefs.cpu_hours.days[0].is_set);
  EXPECT_DOUBLE_EQ(16, prefs.cpu_hours.days[0].end_hour);
  EXPECT_TRUE(prefs.net_hours.days[6].is_set);
  EXPECT_DOUBLE_EQ(7, prefs.net_hours.days[6].end_hour);
  // Day 6 has network hours but no CPU hours, and the one must not set the other.
  EXPECT_FALSE(prefs.cpu_hours.days[6].is_set);
}

// Written and read back, the record gives the same file again: every value
// survives its trip, and the project preferences do not nest deeper.
TEST(InitDataRoundTrip, WrittenFileReadsBackToTheSameRecord) {
  APP_INIT_DATA first;
  ASSERT_EQ(0, parse_init_data_text(corpus_file("full.xml"), first));
  // The later comparison is between two written texts and not with the fixture, because the reader
  // changes some of its values: p_iops, for example, is negative there and positive in the record.
  std::string text = written_init_data(first);

  // Starts from a fresh record, so nothing can be carried over from the first one.
  APP_INIT_DATA second;
  ASSERT_EQ(0, parse_init_data_text(text, second));
  EXPECT_EQ(text, written_init_data(second));
  EXPECT_STREQ(first.project_preferences, second.project_preferences);
  EXPECT_EQ(1, occurrences(text, "<project_preferences>"));
  // Escapes must be put back on writing, as the record holds the decoded text.
  EXPECT_THAT(text, HasSubstr("<team_name>Rock &amp; Roll</team_name>\n"));
  EXPECT_THAT(text, HasSubstr("<http_user_passwd>p&lt;w&amp;d</http_user_passwd>\n"));
  EXPECT_THAT(text, HasSubstr("<day_of_week>6</day_of_week>"));
  EXPECT_EQ(2, occurrences(text, "<pci_info>"));
  EXPECT_EQ(2, occurrences(text, "<coproc_opencl>"));

  // A few values from each nested record, compared field by field.
  EXPECT_DOUBLE_EQ(first.host_info.coprocs.nvidia.peak_flops, second.host_info.coprocs.nvidia.peak_flops);
  EXPECT_EQ(first.host_info.coprocs.ati.version_num, second.host_info.coprocs.ati.version_num);
  EXPECT_STREQ(first.host_info.opencl_cpu_prop[0].opencl_prop.name,
               second.host_info.opencl_cpu_prop[0].opencl_prop.name);
  EXPECT_STREQ(first.proxy_info.http_user_name, second.proxy_info.http_user_name);
  EXPECT_DOUBLE_EQ(first.global_preferences.net_hours.days[6].start_hour,
                   second.global_preferences.net_hours.days[6].start_hour);
  EXPECT_EQ(first.gpu_device_num, second.gpu_device_num);
}

// A record built in code travels through the file with the writer's "%f"
// precision.
TEST(InitDataRoundTrip, RecordBuiltInCodeKeepsItsValues) {
  APP_INIT_DATA aid;
  aid.release = 3;
  bounded_copy(aid.symstore, "https://sym.example.org/", sizeof aid.symstore);
  bounded_copy(aid.team_name, "A&B <team>", sizeof aid.team_name);
  bounded_copy(aid.authenticator, "abc", sizeof aid.authenticator);
  // The text is given without its outer tags and the writer adds them, which is why the text read
  // back below has them.
  ASSERT_EQ(0, aid.set_project_preferences("<max_jobs>1</max_jobs>\n"));
  aid.resource_share_fraction = 0.125;
  aid.computation_deadline = 1700000000.5;
  aid.starting_elapsed_time = 1.0 / 3;
  aid.gpu_device_num = 2;
  aid.fraction_done_start = 0.25;
  aid.fraction_done_end = 0.75;
  // fake fills the device's own member and add enters it in the list; after the trip the list
  // holds it next to the CPU, hence the count of 2 below.
  aid.host_info.coprocs.intel_gpu.fake(2e9, 1e9, 1);
  aid.host_info.coprocs.add(aid.host_info.coprocs.intel_gpu);
  aid.proxy_info.use_socks_proxy = true;
  bounded_copy(aid.proxy_info.socks_server_name, "socks.local", sizeof aid.proxy_info.socks_server_name);
  bounded_copy(aid.proxy_info.socks5_user_passwd, "a&b", sizeof aid.proxy_info.socks5_user_passwd);
  aid.global_preferences.cpu_usage_limit = 42;

  APP_INIT_DATA back;
  ASSERT_EQ(0, parse_init_data_text(written_init_data(aid), back));
  EXPECT_EQ(3, back.release);
  EXPECT_STREQ("https://sym.example.org/", back.symstore);
  EXPECT_STREQ("A&B <team>", back.team_name);
  // The held text keeps the rest of the start tag's line (here empty).
  EXPECT_STREQ("<project_preferences>\n\n<max_jobs>1</max_jobs>\n</project_preferences>\n",
               back.project_preferences);
  // 0.125 is exact in six decimals, as are the deadline and the two fractions done, so these can
  // be compared without a wider tolerance.
  EXPECT_DOUBLE_EQ(0.125, back.resource_share_fraction);
  EXPECT_DOUBLE_EQ(1700000000.5, back.computation_deadline);
  // One third is written as 0.333333, which is off by about 3.3e-7 and so within the 1e-6 allowed.
  EXPECT_NEAR(1.0 / 3, back.starting_elapsed_time, 1e-6);
  EXPECT_EQ(2, back.gpu_device_num);
  // Was not set above, so the default of -1 has to survive being written and read.
  EXPECT_EQ(-1, back.gpu_opencl_dev_index);
  EXPECT_DOUBLE_EQ(0.25, back.fraction_done_start);
  EXPECT_DOUBLE_EQ(0.75, back.fraction_done_end);
  ASSERT_EQ(2, back.host_info.coprocs.n_rsc);
  EXPECT_STREQ("foobar", back.host_info.coprocs.intel_gpu.name);
  EXPECT_DOUBLE_EQ(4.5e10, back.host_info.coprocs.intel_gpu.peak_flops);
  EXPECT_TRUE(back.proxy_info.use_socks_proxy);
  EXPECT_STREQ("a&b", back.proxy_info.socks5_user_passwd);
  EXPECT_DOUBLE_EQ(42, back.global_preferences.cpu_usage_limit);
}

TEST(InitDataParse, MissingStartTagFails) {
  APP_INIT_DATA aid;
  aid.slot = 9;
  testing::internal::CaptureStderr();
  // The outer tag is init_data and not app_init_data, so the parse gives up before it reaches the
  // slot inside.
  EXPECT_EQ(ERR_XML_PARSE, parse_init_data_text("<init_data>\n<slot>1</slot>\n</init_data>\n", aid));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": no start tag in app init data\n"));
  EXPECT_EQ(9, aid.slot);  // not even cleared
}

TEST(InitDataParse, MissingEndTagFailsAndKeepsWhatWasRead) {
  APP_INIT_DATA aid;
  testing::internal::CaptureStderr();
  // A caller cannot count on an unchanged record after this error, in contrast to the missing
  // start tag: values read before the end of input stay, those of the nested host record included.
  EXPECT_EQ(ERR_XML_PARSE, parse_init_data_text(corpus_file("truncated.xml"), aid));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr(": parse_init_data_file: no end tag\n"));
  EXPECT_EQ(4, aid.slot);
  EXPECT_EQ(4, aid.host_info.p_ncpus);
}

TEST(InitDataParse, AbsentElementsKeepTheirDefaults) {
  APP_INIT_DATA aid;
  ASSERT_EQ(0, parse_init_data_text("<app_init_data>\n<slot>2</slot>\n</app_init_data>\n", aid));
  EXPECT_EQ(0, aid.shm_key);
  EXPECT_EQ(0, aid.checkpoint_period);
  // Not every default is zero: -1 for both device numbers, 1 for the end fraction and 80 for the
  // proxy port.
  EXPECT_EQ(-1, aid.gpu_device_num);
  EXPECT_EQ(-1, aid.gpu_opencl_dev_index);
  EXPECT_EQ(0, aid.fraction_done_start);
  EXPECT_EQ(1, aid.fraction_done_end);
  // Absent preferences are a null pointer and not an empty string, so code using the text has to
  // test for null.
  EXPECT_EQ(nullptr, aid.project_preferences);
  EXPECT_EQ(1, aid.host_info.coprocs.n_rsc);
  EXPECT_EQ(80, aid.proxy_info.http_server_port);
  EXPECT_DOUBLE_EQ(100, aid.global_preferences.cpu_usage_limit);
}

TEST(InitDataParse, UnknownElementsAndStrayTextArePassedOver) {
  APP_INIT_DATA aid;
  testing::internal::CaptureStderr();
  // The unknown element contains a slot of its own. It must be skipped with everything nested in
  // it, or the 7 could be taken for the record's slot.
  ASSERT_EQ(0, parse_init_data_text("<app_init_data>\nstray\n<future><slot>7</slot><x><y/></x></future>\n"
                                    "<slot>5</slot>\n<!-- note -->\n<wu_name>w</wu_name>\n</app_init_data>\n",
                                    aid));
  // Fetching the output also ends the capture, so it is fetched once and kept for both checks.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(": unexpected text in init_data.xml: stray\n"));
  EXPECT_THAT(err, HasSubstr("Unrecognized XML tag '<future>' in parse_init_data_file; skipping"));
  EXPECT_EQ(5, aid.slot);
  EXPECT_STREQ("w", aid.wu_name);
}

TEST(InitDataParse, OverLongTextIsCut) {
  APP_INIT_DATA aid;
  std::string name(400, 'n');
  ASSERT_EQ(0, parse_init_data_text("<app_init_data>\n<wu_name>" + name + "</wu_name>\n</app_init_data>\n",
                                    aid));
  // Of the 400 characters 255 remain, followed by the terminating zero. Cutting is not an error,
  // so the result stays 0.
  EXPECT_EQ(name.substr(0, 255), aid.wu_name);
}

// Broken preferences stop the parse with their code; broken host and proxy
// records do not.
TEST(InitDataParse, NestedFailures) {
  // The rows cover a day number out of range, preferences with no end tag, an OpenCL CPU block
  // that names no vendor and a port that is not a number. The first two must fail; the last two
  // return 0.
  struct Case {
    const char* body;
    int result;
  } cases[] = {
      {"<global_preferences>\n<day_prefs><day_of_week>7</day_of_week></day_prefs>\n"
       "</global_preferences>\n<slot>1</slot>\n</app_init_data>\n",
       ERR_XML_PARSE},
      {"<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE},
      {"<host_info>\n<opencl_cpu_prop><opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>\n"
       "</host_info>\n<slot>1</slot>\n</app_init_data>\n",
       0},
      {"<proxy_info>\n<http_server_port>x</http_server_port>\n</proxy_info>\n<slot>1</slot>\n"
       "</app_init_data>\n",
       0},
  };
  for (const Case& c : cases) {
    // A new record per row, so a slot of 1 cannot be left over from the row before.
    APP_INIT_DATA aid;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, parse_init_data_text(std::string("<app_init_data>\n") + c.body, aid)) << c.body;
    // The text is of no interest, but the call is needed: it ends the capture, and GoogleTest
    // allows just one stderr capture at a time.
    testing::internal::GetCapturedStderr();
    // The slot stands behind the broken record, so finding 1 shows that reading went on past it; a
    // result of 0 alone would not.
    if (c.result == 0) {
      EXPECT_EQ(1, aid.slot) << c.body;
    }
  }
}

// The held text keeps its own tags; writing it wraps it in no further pair,
// however many times the record goes through a file.
TEST(InitDataProjectPreferences, RepeatedRoundTripsDoNotNest) {
  std::string text = corpus_file("typical.xml");
  // Each round parses what the previous one wrote, so an extra pair of tags would add up and push
  // the count above 1.
  for (int round = 0; round < 3; round++) {
    APP_INIT_DATA aid;
    ASSERT_EQ(0, parse_init_data_text(text, aid));
    std::string again = written_init_data(aid);
    EXPECT_EQ(1, occurrences(again, "<project_preferences>"));
    EXPECT_THAT(again, HasSubstr("<project_preferences>\n<venue name=\"work\"><max_jobs>1</max_jobs>"
                                 "</venue>\n</project_preferences>\n"));
    // The first round starts from the fixture, which need not be in the writer's own form. From
    // the second round on input and output must be identical.
    if (round > 0) {
      EXPECT_EQ(text, again);
    }
    text = again;
  }
}

TEST(InitDataProjectPreferences, EmptyTextIsNotWritten) {
  APP_INIT_DATA aid;
  // Setting an empty text succeeds, but the writer then leaves out the whole element.
  ASSERT_EQ(0, aid.set_project_preferences(""));
  EXPECT_THAT(written_init_data(aid), Not(HasSubstr("project_preferences")));
}

TEST(InitDataWriter, ExactHeadAndOptionalTexts) {
  APP_INIT_DATA aid;
  aid.major_version = 7;
  aid.userid = 5;
  bounded_copy(aid.wu_name, "wu", sizeof aid.wu_name);
  std::string text = written_init_data(aid);
  // Numbers are written even when 0, while empty names are left out: userid directly follows
  // app_version, with no app_name in between. wu_name appears because it was set.
  EXPECT_EQ(0u, text.find("<app_init_data>\n<major_version>7</major_version>\n"
                          "<minor_version>0</minor_version>\n<release>0</release>\n"
                          "<app_version>0</app_version>\n<userid>5</userid>\n"
                          "<teamid>0</teamid>\n<hostid>0</hostid>\n<wu_name>wu</wu_name>\n"
                          "<shm_key>0</shm_key>\n<slot>0</slot>\n<client_pid>0</client_pid>\n"
                          "<wu_cpu_time>0.000000</wu_cpu_time>\n"));
  EXPECT_THAT(text, HasSubstr("<computation_deadline>0.000000</computation_deadline>\n"
                              "<vbox_window>0</vbox_window>\n<host_info>\n"));
  EXPECT_THAT(text, Not(HasSubstr("<app_name>")));
  EXPECT_THAT(text, Not(HasSubstr("<team_name>")));
  EXPECT_THAT(text, HasSubstr("</host_info>\n<proxy_info>\n"));
  EXPECT_THAT(text, HasSubstr("</proxy_info>\n<global_preferences>\n"));
  // The last match has to begin exactly the tail's length before the end, which means that nothing
  // follows the closing tag.
  EXPECT_EQ(text.size() - strlen("</global_preferences>\n</app_init_data>\n"),
            text.rfind("</global_preferences>\n</app_init_data>\n"));
}

// Copies own their own text: changing or dropping one leaves the other
// intact (ASan reports any double free or leak here).
TEST(InitDataOwnership, CopiesOwnTheirText) {
  APP_INIT_DATA a;
  ASSERT_EQ(0, a.set_project_preferences("<p>1</p>\n"));
  a.slot = 4;
  a.host_info.p_ncpus = 6;

  // The copy constructor must duplicate the text: the pointers differ and the contents agree.
  APP_INIT_DATA b(a);
  EXPECT_NE(a.project_preferences, b.project_preferences);
  EXPECT_STREQ("<p>1</p>\n", b.project_preferences);
  EXPECT_EQ(4, b.slot);
  EXPECT_EQ(6, b.host_info.p_ncpus);

  APP_INIT_DATA c;
  // Gives c a text of its own first, so the assignment has an old one to release as well as a new
  // one to copy.
  ASSERT_EQ(0, c.set_project_preferences("<old/>\n"));
  c = a;
  EXPECT_STREQ("<p>1</p>\n", c.project_preferences);
  // Drops the text of the source; b and c must still be able to read theirs.
  a.clear();
  EXPECT_EQ(nullptr, a.project_preferences);
  EXPECT_STREQ("<p>1</p>\n", b.project_preferences);
  EXPECT_STREQ("<p>1</p>\n", c.project_preferences);

  const char* held = c.project_preferences;
  APP_INIT_DATA& same = c;
  // Self-assignment through a reference. Releasing the old text before copying would destroy the
  // source, so the pointer itself must stay the same.
  c = same;
  EXPECT_EQ(held, c.project_preferences);
  EXPECT_STREQ("<p>1</p>\n", c.project_preferences);

  c = a;  // a record without text replaces one with text
  EXPECT_EQ(nullptr, c.project_preferences);
  // Null is accepted and removes the held text with a result of 0.
  ASSERT_EQ(0, b.set_project_preferences(nullptr));
  EXPECT_EQ(nullptr, b.project_preferences);
}

TEST(InitDataOwnership, ReparsingReplacesTheHeldText) {
  APP_INIT_DATA aid;
  ASSERT_EQ(0, parse_init_data_text(corpus_file("typical.xml"), aid));
  ASSERT_NE(nullptr, aid.project_preferences);
  // The second file has no project preferences, so the parse itself must drop the text held from
  // the first; otherwise the record would mix two files.
  ASSERT_EQ(0, parse_init_data_text(corpus_file("minimal.xml"), aid));
  EXPECT_EQ(nullptr, aid.project_preferences);
  // The default is 0, so 60 shows that the second file was really read.
  EXPECT_DOUBLE_EQ(60, aid.checkpoint_period);
}

}  // namespace
