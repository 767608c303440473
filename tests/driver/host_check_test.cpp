// The host check's pieces without VirtualBox: the disk image kinds by their
// first bytes, the processor verdicts and the JSON text.
#include "driver/host_check.h"
#include "driver/qemu_host_check.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "gtest/gtest.h"
#include "tests/common/test_util.h"

namespace {

std::string bytes_at(size_t offset, const std::string& magic, size_t size = 0) {
  std::string data(offset, '\0');
  data += magic;
  if (data.size() < size) data.resize(size, '\0');
  return data;
}

TEST(HostCheckImages, KindByTheFirstBytes) {
  gk_test::TempDir dir("gk-image-kind");
  std::string boot_sector(512, '\0');
  boot_sector[510] = '\x55';
  boot_sector[511] = '\xaa';
  std::string fixed_vhd = std::string(4096, 'x') + bytes_at(0, "conectix", 512);
  const struct {
    const char* name;
    std::string data;
    const char* kind;
  } cases[] = {
      {"vdi",
       bytes_at(0, "<<< Oracle VM VirtualBox Disk Image >>>\n") + std::string(24, '\0') + "\x7f\x10\xda\xbe",
       "VDI"},
      {"vdi_signature_elsewhere", bytes_at(60, "\x7f\x10\xda\xbe", 100), ""},
      {"vmdk_sparse", bytes_at(0, "KDMV", 512), "VMDK"},
      {"vmdk_descriptor", "# Disk DescriptorFile\nversion=1\n", "VMDK"},
      {"vhd_dynamic", bytes_at(0, "conectix", 512), "VHD"},
      {"vhd_fixed", fixed_vhd, "VHD"},
      {"qcow2", bytes_at(0, "QFI\xfb", 512), "qcow2"},
      {"iso", bytes_at(0x8001, "CD001", 0x8800), "ISO 9660"},
      {"raw", boot_sector, "raw disk with a boot sector"},
      {"text", "#guest-scenario\nrun 5\n", ""},
      {"empty", "", ""},
      {"short_boot_signature", "\x55\xaa", ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    gk_test::write_file(path, c.data);
    EXPECT_EQ(disk_image_kind(path), c.kind) << c.name;
  }
  EXPECT_EQ(disk_image_kind(dir.file("missing")), "");
}

// What the check says of a processor, by its flags and the job's guest.
TEST(HostCheckProcessor, VerdictsByFlagsAndGuest) {
  const struct {
    const char* flags;
    const char* os_name;
    const char* check;
    CHECK_VERDICT verdict;
  } cases[] = {
      {"fpu vmx sse2", "", "64-bit-guests", CHECK_VERDICT::ok},
      {"fpu svm sse2", "Linux26_64", "64-bit-guests", CHECK_VERDICT::ok},
      {"fpu sse2", "", "hardware-virtualisation", CHECK_VERDICT::warning},
      {"fpu sse2", "", "64-bit-guests", CHECK_VERDICT::warning},
      {"fpu sse2", "Linux26", "64-bit-guests", CHECK_VERDICT::ok},
      {"fpu sse2", "Linux26_64", "64-bit-guests", CHECK_VERDICT::fail},
      {"fpu vmx hypervisor", "Linux26_64", "under-hypervisor", CHECK_VERDICT::warning},
      {"fpu vmx hypervisor", "Linux26_64", "64-bit-guests", CHECK_VERDICT::fail},
  };
  for (const auto& c : cases) {
    CHECK_FINDINGS findings;
    check_processor(c.flags, c.os_name, findings);
    bool seen = false;
    for (const CHECK_FINDING& f : findings) {
      if (f.check != c.check) continue;
      seen = true;
      EXPECT_EQ(f.verdict, c.verdict) << c.flags << " / " << c.os_name << ": " << f.found;
    }
    EXPECT_TRUE(seen) << c.flags << " / " << c.os_name << ": no " << c.check;
  }
}

// Texts from the host (paths, a version line) may hold any byte a JSON
// string must escape; the object still parses and gives them back.
// A processor without vmx or svm runs QEMU's guests under emulation, even
// where /dev/kvm opens and makes VMs (a KVM that emulates the extensions):
// the check must not call KVM usable there, since the job's controller will
// not use it.
TEST(HostCheckKvm, AProcessorWithoutVirtualisationRulesKvmOut) {
  const char* const kFlagsWithout[] = {"flags\t\t: fpu vme de pse tsc msr pae hypervisor\n",
                                       "flags\t\t: fpu vmxe svmx\n", ""};
  for (const char* flags : kFlagsWithout) {
    std::string cpuinfo = std::string("processor\t: 0\n") + flags;
    EXPECT_EQ("the processor offers neither vmx nor svm", kvm_problem(cpuinfo)) << flags;
  }
  // With the extensions, the device is asked: whatever it answers, it is
  // not the processor's fault.
  EXPECT_NE("the processor offers neither vmx nor svm", kvm_problem("processor\t: 0\nflags\t\t: fpu vmx\n"));
}

TEST(HostCheckJson, EscapesWhatAStringMustNot) {
  CHECK_FINDINGS findings(2);
  findings[0].check = "settings-folder";
  findings[0].found = "folder \"a\\b\"\n\ttab \x01 end";
  findings[1].check = "disk";
  findings[1].verdict = CHECK_VERDICT::fail;
  findings[1].found = "caf\xc3\xa9";
  findings[1].advice = "</script>";
  gk_test::TempDir dir("gk-json");
  FILE* out = fopen(dir.file("out.json").c_str(), "w");
  ASSERT_NE(out, nullptr);
  print_findings_json(out, findings);
  fclose(out);
  std::string text = gk_test::read_file(dir.file("out.json"));
  nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << text;
  EXPECT_EQ(report["can_run"], false);
  EXPECT_EQ(report["findings"][0]["found"], findings[0].found);
  EXPECT_EQ(report["findings"][0]["verdict"], "ok");
  EXPECT_EQ(report["findings"][1]["found"], findings[1].found);
  EXPECT_EQ(report["findings"][1]["advice"], "</script>");
  EXPECT_EQ(text.find('\n'), text.size() - 1);
}

}  // namespace

namespace {

// --check is a request only where --help would be one: not as the value of
// a job option (which takes the next argument whatever it is), nor as the
// value of its own --job.
TEST(HostCheckRequest, OnlyOnItsOwnAsHelpIs) {
  struct Case {
    std::vector<const char*> args;
    bool check;
  };
  const std::vector<Case> cases = {
      {{"guestkeeper", "--check"}, true},
      {{"guestkeeper", "--check", "--job", "x.xml", "--json"}, true},
      {{"guestkeeper", "--ncpus", "2", "--check"}, true},
      {{"guestkeeper", "--ncpus", "--check"}, false},
      {{"guestkeeper", "--hypervisor", "--check"}, false},
      {{"guestkeeper", "--job", "--check"}, false},
      {{"guestkeeper", "--ncpus", "--help"}, false},
  };
  for (const Case& c : cases) {
    const int argc = static_cast<int>(c.args.size());
    EXPECT_EQ(c.check, wants_host_check(argc, c.args.data())) << argc << " arguments, last " << c.args.back();
  }
}

}  // namespace
