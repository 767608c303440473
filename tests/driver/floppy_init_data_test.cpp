// The init data handed to the guest, read back from the image as the guest
// end of the channel reads it.
#include "driver/floppy_init_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/floppy_io.h"
#include "records/init_data.h"
#include "support/base.h"
#include "tests/common/test_util.h"
#include "tests/driver/driver_fakes.h"

namespace gk_test {
namespace {

// The driver's end writes through vm.floppy_channel and guest_reads opens the same image afresh,
// so what is compared has been through the file and not just through memory.
class FloppyInitDataTest : public ::testing::Test {
 protected:
  FloppyInitDataTest() {
    vm.enable_floppyio = true;
    vm.floppy_channel = new FloppyIO::FloppyIO("vm_floppy_3.img", 0);
  }
  // F_KEEP_IMAGE is what lets this work: an open without it zeroes the image and would wipe the
  // text before it is read. An image with nothing sent reads as an empty string with a result of
  // 0, which still passes the check.
  std::string guest_reads() {
    FloppyIO::FloppyIO guest("vm_floppy_3.img",
                             FloppyIO::F_GUEST_VIEW | FloppyIO::F_KEEP_IMAGE | FloppyIO::F_NOCREATE);
    std::string text;
    EXPECT_GE(guest.receive(text), 0);
    return text;
  }

  ScopedSlot slot{"gk-floppy"};
  FakeVm vm;
  APP_INIT_DATA aid;
};

TEST_F(FloppyInitDataTest, WholeInitDataFile) {
  write_file("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
  write_floppy_init_data(aid, vm);
  EXPECT_EQ("<app_init_data>\n<slot>3</slot>\n</app_init_data>\n", guest_reads());
}

TEST_F(FloppyInitDataTest, MissingInitDataSendsEmptyText) {
  write_floppy_init_data(aid, vm);
  EXPECT_EQ("", guest_reads());
}

TEST_F(FloppyInitDataTest, NameValueLines) {
  vm.enable_vemo_dataformat = true;
  bounded_copy(aid.user_name, "alice", sizeof aid.user_name);
  bounded_copy(aid.authenticator, "k3y", sizeof aid.authenticator);
  aid.userid = 42;
  aid.hostid = 7;
  // The two credits show the number format: 0.1 has no exact binary form and comes out with 17
  // significant digits, while 12.5 is exact and stays short.
  aid.user_total_credit = 0.1;
  aid.host_total_credit = 12.5;
  write_floppy_init_data(aid, vm);
  EXPECT_EQ(
      "ZEMLO_USERNAME=alice\n"
      "ZEMLO_AUTHENTICATOR=k3y\n"
      "ZEMLO_USERID=42\n"
      "ZEMLO_HOSTID=7\n"
      "ZEMLO_USER_TOTAL_CREDIT=0.10000000000000001\n"
      "ZEMLO_HOST_TOTAL_CREDIT=12.5\n",
      guest_reads());
}

// The constructor has already made the channel, so the guest can still open the image; turning the
// flag off here must by itself stop the write.
TEST_F(FloppyInitDataTest, NothingWithoutFloppyIo) {
  vm.enable_floppyio = false;
  write_file("init_data.xml", "<app_init_data/>\n");
  write_floppy_init_data(aid, vm);
  EXPECT_EQ("", guest_reads());
}

}  // namespace
}  // namespace gk_test
