/*
 * Turns the job's init data into one string and passes it to the VM's floppy channel. The VM's
 * flags decide both whether anything is sent and which of two text forms is built.
 */
#include "driver/floppy_init_data.h"

#include <cstdarg>
#include <cstdio>

#include "driver/wrapper_log.h"
#include "records/init_data.h"
#include "support/file_helpers.h"
#include "vm/vbox_vm.h"

namespace {

void append_line(std::string& text, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void append_line(std::string& text, const char* name, const char* format, ...) {
  // A longer value is cut to 511 characters; the name is appended separately and takes none of
  // that room.
  char value[512];
  va_list args;
  va_start(args, format);
  vsnprintf(value, sizeof value, format, args);
  va_end(args);
  text += name;
  text += '=';
  text += value;
  text += '\n';
}

}  // namespace

std::string floppy_init_text(const APP_INIT_DATA& aid, const VBOX_BASE& vm) {
  std::string text;
  if (vm.enable_vemo_dataformat) {
    append_line(text, "ZEMLO_USERNAME", "%s", aid.user_name);
    append_line(text, "ZEMLO_AUTHENTICATOR", "%s", aid.authenticator);
    append_line(text, "ZEMLO_USERID", "%d", aid.userid);
    append_line(text, "ZEMLO_HOSTID", "%d", aid.hostid);
    // Seventeen significant digits let a reader recover the exact double: 0.1 goes out as
    // 0.10000000000000001.
    append_line(text, "ZEMLO_USER_TOTAL_CREDIT", "%.17g", aid.user_total_credit);
    append_line(text, "ZEMLO_HOST_TOTAL_CREDIT", "%.17g", aid.host_total_credit);
  } else if (read_file_to_string("init_data.xml", text) != 0) {
    wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
    // A failed read yields an empty string, whatever it left behind.
    text.clear();
  }
  return text;
}

void write_floppy_init_data(const APP_INIT_DATA& aid, VBOX_BASE& vm) {
  if (!vm.enable_floppyio) return;
  (void)vm.put_floppy_data(floppy_init_text(aid, vm));
}
