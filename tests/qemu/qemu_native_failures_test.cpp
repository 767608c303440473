// What goes wrong under the QEMU controller ends the job as its VirtualBox
// counterpart does, with a log line that says why and nothing of the VM
// left: a disk image of no format QEMU is given, a forwarded port another
// process holds, QEMU dying while the guest runs. Real QEMU: label "qemu".
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/base.h"
#include "tests/e2e/job_harness.h"
#include "tests/qemu/qemu_guest_helpers.h"

namespace gk_test {
namespace {

// A listening TCP socket on 127.0.0.1, held for the test's length.
class HeldPort {
 public:
  HeldPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct NativeFailure {
  std::string name;
  // Changes the sample job; may start it (background) and bring the fault
  // about, or leave the start to the case's run.
  std::function<JobResult(JobHarness&, JobSetup&)> run;
  int exit_status;
  std::string log_line;
};

void PrintTo(const NativeFailure& c, std::ostream* os) { *os << c.name; }

JobSetup native_sample() {
  JobSetup setup = guest_job(400, 256);
  setup.without_virtualbox = true;
  setup.job_args = {"--hypervisor", "qemu"};
  return setup;
}

// The job started, and its QEMU sent `signal` once the guest is at work.
std::function<JobResult(JobHarness&, JobSetup&)> signalled_mid_job(int signal) {
  return [signal](JobHarness& h, JobSetup& setup) {
    h.start(setup);
    EXPECT_TRUE(wait_for_count(h.slot_file("shared/progress"), "\n", 0, 300));
    for (long pid : qemu_processes_under(h.slot())) kill(static_cast<pid_t>(pid), signal);
    return h.finish();
  };
}

std::vector<NativeFailure> native_failures() {
  return {
      // A VirtualBox disk QEMU would take for raw bytes boots nothing: the
      // creation ends, as any other bring-up failure, with its code.
      {"DiskOfNoKnownFormat",
       [](JobHarness& h, JobSetup& setup) {
         setup.slot_files = {{"vm_image.vdi", std::string(4096, 'x')}, {"job_input.txt", "1\n"}};
         return h.run(setup);
       },
       ERR_BAD_FORMAT, "is of a format QEMU is not given"},
      // The web application's port is taken: QEMU cannot forward it and ends
      // as it starts; its own words reach the log.
      {"ForwardedPortTaken",
       [](JobHarness& h, JobSetup& setup) {
         HeldPort held;
         EXPECT_GT(held.port(), 0);
         setup.job_xml.insert(setup.job_xml.rfind("</vbox_job>"),
                              "<pf_host_port>" + std::to_string(held.port()) + "</pf_host_port>\n");
         return h.run(setup);
       },
       ERR_EXEC, "host forwarding rule"},
      // QEMU killed under the running guest: a premature stop.
      {"QemuDiesMidJob", signalled_mid_job(SIGKILL), 194, "VM Premature Shutdown Detected."},
      // QEMU ended from the host (SIGTERM: it exits 0 with a SHUTDOWN that
      // is not the guest's): no success without the guest's result.
      {"QemuEndedByTheHost", signalled_mid_job(SIGTERM), 194, "VM Premature Shutdown Detected."},
  };
}

class QemuNativeFailure : public ::testing::TestWithParam<NativeFailure> {};

TEST_P(QemuNativeFailure, EndsAsUnderVirtualBoxAndLeavesNothing) {
  const NativeFailure& c = GetParam();
  JobHarness h;
  JobSetup setup = native_sample();
  JobResult r = c.run(h, setup);
  EXPECT_EQ("exited", r.outcome) << r.client_out;
  EXPECT_EQ(c.exit_status & 0xff, r.exit_status & 0xff) << r.log;
  EXPECT_NE(std::string::npos, r.log.find(c.log_line)) << r.log;
  EXPECT_TRUE(qemu_processes_under(h.slot()).empty()) << "a QEMU process outlived the job";
  EXPECT_FALSE(path_exists(h.slot_file(test_vm()))) << "the VM folder outlived the job\n" << r.log;
}

INSTANTIATE_TEST_SUITE_P(Cases, QemuNativeFailure, ::testing::ValuesIn(native_failures()),
                         [](const ::testing::TestParamInfo<NativeFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace gk_test
