/*
 * Prepares jobs that run the sample guest, reads the guest's lines back out of a log, and writes
 * small bootable disks. guest_job and expected_digest build the input from the same two numbers,
 * so a test must pass both the same values for the digests to agree. guest_steps works on the
 * lines guest_lines picks out.
 */
#include "tests/qemu/qemu_guest_helpers.h"

#include <cstdlib>
#include <regex>

#include "gtest/gtest.h"

namespace gk_test {

std::string guest_image_dir() {
  std::string why, dir = sample_guest_image(why);
  // EXPECT records the failure but lets the function return, so callers go on with an empty path.
  EXPECT_NE("", dir) << why;
  return dir;
}

JobSetup guest_job(int steps, int step_kib, const std::string& extra) {
  std::string dir = guest_image_dir();
  JobSetup setup;
  std::string xml = read_file(dir + "/vbox_job.xml");
  size_t end = xml.rfind("</vbox_job>");
  // The extra text goes in just before the last closing tag, inside the job element. Without such
  // a tag, the whole file is kept and the text is added at its end.
  setup.job_xml = xml.substr(0, end) + extra + (end == std::string::npos ? "" : xml.substr(end));
  setup.slot_files = {{"vm_image.vdi", read_file(dir + "/vm_image.vdi")},
                      {"job_input.txt", sample_guest_input(steps, step_kib)}};
  setup.timeout = 600;
  return setup;
}

std::string expected_digest(int steps, int step_kib) {
  return digest_chain(sample_guest_input(steps, step_kib), step_kib, steps).back();
}

std::vector<std::string> guest_lines(const std::string& text) {
  std::vector<std::string> lines;
  static const std::regex line("Guest Log: guest: ([^\n]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    lines.push_back((*it)[1].str());
  }
  return lines;
}

std::vector<GUEST_STEP> guest_steps(const std::string& text) {
  std::vector<GUEST_STEP> steps;
  // "step 2/6 uptime 12.5 s boot ab-1" gives {2, 12.5, "ab-1"}; guest lines of another form are
  // skipped.
  static const std::regex step("^step ([0-9]+)/[0-9]+ uptime ([0-9.]+) s boot ([0-9a-f-]+)");
  for (const std::string& line : guest_lines(text)) {
    std::smatch m;
    if (!std::regex_search(line, m, step)) continue;
    steps.push_back({atoi(m[1].str().c_str()), atof(m[2].str().c_str()), m[3].str()});
  }
  return steps;
}

}  // namespace gk_test

namespace gk_test {

void write_boot_sector_disk(const std::string& path, const std::string& text, bool power_off) {
  // xor ax,ax; mov ds,ax; mov si,message; mov dx,0x3f8;
  // next: lodsb; test al,al; jz done; out dx,al; jmp next; done:
  const unsigned char greet[] = {0x31, 0xC0, 0x8E, 0xD8, 0xBE, 0x00, 0x00, 0xBA, 0xF8,
                                 0x03, 0xAC, 0x84, 0xC0, 0x74, 0x03, 0xEE, 0xEB, 0xF8};
  // mov dx,0x604; mov ax,0x2000; out dx,ax: the soft-off command on the ACPI
  // power-management port the BIOS of QEMU's "pc" machine sets up.
  const unsigned char soft_off[] = {0xBA, 0x04, 0x06, 0xB8, 0x00, 0x20, 0xEF};
  // cli; hlt; jmp $
  const unsigned char halt[] = {0xFA, 0xF4, 0xEB, 0xFE};
  std::string code(reinterpret_cast<const char*>(greet), sizeof greet);
  if (power_off) code.append(reinterpret_cast<const char*>(soft_off), sizeof soft_off);
  code.append(reinterpret_cast<const char*>(halt), sizeof halt);
  // The BIOS loads the first sector at 0x7C00. With power_off the code is 18 + 7 + 4 = 29 bytes,
  // so the message is at 0x7C1D, and 1D 7C goes, low byte first, into the operand of "mov si".
  unsigned message_at = 0x7C00 + static_cast<unsigned>(code.size());
  code[5] = static_cast<char>(message_at & 0xFF);
  code[6] = static_cast<char>(message_at >> 8);
  std::string disk(64 * 1024, '\0');
  disk.replace(0, code.size(), code);
  std::string message = text + "\r\n";
  // The zero-filled disk supplies the zero that ends the print loop. With power_off, text may have
  // at most 478 characters: 29 + 478 + 2 leaves byte 509 for that zero, ahead of the signature.
  disk.replace(code.size(), message.size(), message);
  // A BIOS takes the sector as bootable only if it ends in 55 AA.
  disk[510] = '\x55';
  disk[511] = '\xAA';
  write_file(path, disk);
}

}  // namespace gk_test
