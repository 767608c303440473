/*
 * Turns a RUN_RECORD into a small XML-like text, one value per line, and back. The writer builds
 * the whole text in memory before handing it to replace_file, and the reader goes line by line,
 * matching tags instead of parsing a tree. Both sides therefore depend on the same tag names and
 * on one value per line.
 */
#include "driver/run_record.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/base.h"
#include "support/file_helpers.h"
#include "support/formatters.h"
#include "support/tag_parse.h"
#include "support/xml_reader.h"

namespace {

// Room for the largest record written here: four escaped texts of at most 1023 bytes, 511 bytes of
// numbers and under 200 of tags come to less than 5000.
constexpr unsigned kRecordLimit = 8192;

std::string escaped(const std::string& text) {
  char buf[1024];
  escape_xml_text(text.c_str(), buf, sizeof buf);
  return buf;
}

}  // namespace

int write_run_record(const RUN_RECORD& r) {
  char numbers[512];
  snprintf(numbers, sizeof numbers,
           "    <guestkeeper_pid>%d</guestkeeper_pid>\n"
           "    <vm_pid>%d</vm_pid>\n"
           "    <suspended>%d</suspended>\n"
           "    <elapsed_time>%f</elapsed_time>\n"
           "    <cpu_time>%f</cpu_time>\n"
           "    <fraction_done>%f</fraction_done>\n"
           "    <updated>%f</updated>\n",
           r.guestkeeper_pid, r.vm_pid, r.suspended ? 1 : 0, r.elapsed_time, r.cpu_time, r.fraction_done,
           r.updated);
  std::string text = "<run_state>\n";
  text += "    <hypervisor>" + escaped(r.hypervisor) + "</hypervisor>\n";
  text += "    <hypervisor_version>" + escaped(r.hypervisor_version) + "</hypervisor_version>\n";
  text += "    <machine_name>" + escaped(r.machine_name) + "</machine_name>\n";
  text += "    <vm_state>" + escaped(r.vm_state) + "</vm_state>\n";
  text += numbers;
  text += "</run_state>\n";
  // Not durable: it is rewritten every few seconds, and a power cut only
  // costs `--status` a record older by that much.
  return replace_file(RUN_RECORD_FILENAME, text, false);
}

// One line of the record into `r`; false when it holds none of its values.
static bool read_record_line(const char* l, RUN_RECORD& r) {
  // The chain stops at the first match, so a line fills at most one field. The closing ">" in
  // "<hypervisor>" keeps it from matching "<hypervisor_version>".
  return line_string(l, "<hypervisor>", r.hypervisor) ||
         line_string(l, "<hypervisor_version>", r.hypervisor_version) ||
         line_string(l, "<machine_name>", r.machine_name) || line_string(l, "<vm_state>", r.vm_state) ||
         line_int(l, "<guestkeeper_pid>", r.guestkeeper_pid) || line_int(l, "<vm_pid>", r.vm_pid) ||
         line_bool(l, "suspended", r.suspended) || line_double(l, "<elapsed_time>", r.elapsed_time) ||
         line_double(l, "<cpu_time>", r.cpu_time) || line_double(l, "<fraction_done>", r.fraction_done) ||
         line_double(l, "<updated>", r.updated);
}

int read_run_record(const std::string& path, RUN_RECORD& r) {
  std::string text;
  // Any read failure becomes ERR_FOPEN, with `r` still untouched.
  if (read_file_to_string(path.c_str(), text, kRecordLimit, false) != 0) return ERR_FOPEN;
  bool closed = false;
  for (const std::string& line : split_string(text, '\n')) {
    // Unknown lines are skipped. Without the closing tag the result is ERR_XML_PARSE, though `r`
    // may already hold values from earlier lines.
    if (!read_record_line(line.c_str(), r) && strstr(line.c_str(), "</run_state>")) closed = true;
  }
  return closed ? 0 : ERR_XML_PARSE;
}
