#include "driver/vbox_job.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/xml_reader.h"

// Jobs written before there was a choice all ran under VirtualBox.
static const char kDefaultHypervisor[] = "virtualbox";

namespace {

// Notes one finding of the reader at the stream's current line.
void note(std::vector<JOB_NOTE>& notes, XML_READER& xp, const std::string& element, const std::string& text,
          bool fails = false) {
  JOB_NOTE n;
  n.line = xp.stream->line;
  n.element = element;
  n.text = text;
  n.fails = fails;
  notes.push_back(n);
}

// The whole text of element `name` when it is the current item, consumed to
// its end tag; `self_closed` for "<name/>". False when the current item is
// another one; a value that cannot be read (no end tag, too long) is noted
// and answers true with `readable` false, so that the caller goes on.
bool element_value(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, std::string& text,
                   bool& self_closed, bool& readable) {
  self_closed = xp.item_is((std::string(name) + "/").c_str());
  readable = true;
  if (self_closed) {
    text.clear();
    return true;
  }
  if (!xp.item_is(name)) return false;
  if (!xp.read_string(name, text)) {
    readable = false;
    note(notes, xp, name, std::string("its value cannot be read: </") + name + "> was expected after it",
         true);
  }
  return true;
}

// A value as a note quotes it: a text of the file may be 256 KiB long.
std::string shown(const std::string& text) {
  const size_t kShown = 64;
  return text.size() <= kShown ? text : text.substr(0, kShown) + "...";
}

// A decimal whole number within an int, blanks around it allowed: a port
// written "010" is 10, not 8, and "0x1F90" is refused.
bool decimal_int(const std::string& text, int& value) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  const char* digits = p + (*p == '-' || *p == '+');
  if (*digits < '0' || *digits > '9') return false;
  errno = 0;
  char* end;
  long long number = strtoll(p, &end, 10);
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// A number of ours, `convert`ed from the element's text: a text it refuses
// (`refusal` says why) is noted and leaves the field as it was, as does
// "<name/>"; "<name></name>" is 0. `fails` when the job cannot run without it.
template <typename T, typename CONVERT>
bool read_job_value(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, T& value, bool fails,
                    const std::string& refusal, CONVERT convert) {
  std::string text;
  bool self_closed, readable;
  if (!element_value(xp, notes, name, text, self_closed, readable)) return false;
  if (self_closed) {
    note(notes, xp, name,
         std::string("ignoring <") + name + "/>: a number is written <" + name + ">N</" + name + ">", fails);
  } else if (readable && text.empty()) {
    value = 0;
  } else if (readable && !convert(text, value)) {
    note(notes, xp, name, "ignoring the value '" + shown(text) + "': " + refusal, fails);
  }
  return true;
}

// A whole number of ours: not one, or beyond an int, is refused.
bool read_job_integer(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, int& value,
                      bool fails = false) {
  return read_job_value(xp, notes, name, value, fails,
                        "not a decimal whole number from " + std::to_string(INT_MIN) + " to " +
                            std::to_string(INT_MAX),
                        decimal_int);
}

// A port of a forwarding rule: a decimal number from 1 to the highest port.
bool read_forwarded_port(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, int& port) {
  int read = 0;
  size_t before = notes.size();
  if (!read_job_integer(xp, notes, name, read, true)) return false;
  if (notes.size() != before) return true;
  if (read < 1 || read > VBOX_JOB::MAX_PORT) {
    note(notes, xp, name,
         "port " + std::to_string(read) + " is out of range (1 to " + std::to_string(VBOX_JOB::MAX_PORT) +
             ")",
         true);
  } else {
    port = read;
  }
  return true;
}

// A switch of ours whose value the reader refused ("true", "yes", text) is
// noted as such and stays off: taken for an unknown element, it would send
// the project looking for a typo in its name.
bool read_job_switch(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, bool& value) {
  std::string text;
  bool self_closed, readable;
  if (!element_value(xp, notes, name, text, self_closed, readable)) return false;
  int number = 0;
  if (self_closed) {
    value = true;
  } else if (readable && decimal_int(text, number)) {
    value = number != 0;
  } else if (readable) {
    note(notes, xp, name,
         "ignoring the value '" + shown(text) + "': a switch is written <" + name +
             "/>, or with a number (0: off)");
  }
  return true;
}

// A finite number, blanks around it allowed.
bool finite_number(const std::string& text, double& value) {
  char* end = nullptr;
  double read = strtod(text.c_str(), &end);
  while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (!end || *end || !is_finite(read)) return false;
  value = read;
  return true;
}

// A number the job runs by: "nan" or "inf" would switch off the fixed
// duration or the checkpoints without a word, and is refused. Its range is
// judged by the job's check (driver/job_check.h).
bool read_job_number(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, double& value,
                     bool fails = false) {
  return read_job_value(xp, notes, name, value, fails, "not a finite number", finite_number);
}

bool read_job_text(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* name, std::string& value) {
  std::string text;
  bool self_closed, readable;
  if (!element_value(xp, notes, name, text, self_closed, readable)) return false;
  if (readable) value = text;
  return true;
}

// An item that is not one of ours: an unknown element is skipped whole (its
// text and end tag with it), so that one typo makes one note.
void note_unexpected(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* within) {
  std::string where = std::string(" in <") + within + ">";
  if (!xp.item_is_tag) {
    note(notes, xp, within, "unexpected text '" + std::string(xp.item) + "'" + where + ": ignored");
  } else if (xp.item[0] == '/') {
    note(notes, xp, xp.item + 1,
         "unexpected end tag <" + std::string(xp.item) + ">" + where + ": ignored (</" + within +
             "> or an element was expected)");
  } else {
    std::string name = xp.item;
    if (!name.empty() && name.back() == '/') name.pop_back();
    note(notes, xp, name, "not an element of <" + std::string(within) + ">: ignored (a typo?)");
    xp.skip_element(xp.item, false, "");
  }
}

// The input ended inside `element`.
int ended_early(XML_READER& xp, std::vector<JOB_NOTE>& notes, const char* element) {
  note(notes, xp, element, std::string("the file ends where </") + element + "> was expected", true);
  return ERR_XML_PARSE;
}

// The reader's element readers with the notes they add to, so that each
// element of ours is named once, where it is read.
struct JOB_READER {
  XML_READER& xp;
  std::vector<JOB_NOTE>& notes;
  bool read_text(const char* name, std::string& value) { return read_job_text(xp, notes, name, value); }
  bool read_switch(const char* name, bool& value) { return read_job_switch(xp, notes, name, value); }
  bool read_number(const char* name, double& value, bool fails = false) {
    return read_job_number(xp, notes, name, value, fails);
  }
  bool read_integer(const char* name, int& value, bool fails = false) {
    return read_job_integer(xp, notes, name, value, fails);
  }
  bool read_port(const char* name, int& port) { return read_forwarded_port(xp, notes, name, port); }
};

}  // namespace

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp, std::vector<JOB_NOTE>& notes) {
  while (!xp.next_item()) {
    if (xp.item_is("/port_forward")) {
      int result = 0;
      if (!host_port) {
        note(notes, xp, "port_forward", "no valid <host_port>: the rule cannot be set up", true);
        result = ERR_XML_PARSE;
      }
      if (!guest_port) {
        note(notes, xp, "port_forward", "no valid <guest_port>: the rule cannot be set up", true);
        result = ERR_XML_PARSE;
      }
      return result;
    }
    JOB_READER r{xp, notes};
    if (xp.item_is_tag && (r.read_switch("is_remote", is_remote) || r.read_port("host_port", host_port) ||
                           r.read_port("guest_port", guest_port) || r.read_integer("nports", nports))) {
      continue;
    }
    note_unexpected(xp, notes, "port_forward");
  }
  return ended_early(xp, notes, "port_forward");
}

void VBOX_JOB::clear() {
  hypervisor = kDefaultHypervisor;
  os_name.clear();
  vm_disk_controller_type = "ide";
  vm_disk_controller_model = "PIIX4";
  memory_size_mb = 0;
  enable_vemo_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_gbac = false;
  enable_graphics_support = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forwards.clear();
  minimum_checkpoint_interval = 600;
  copy_to_shared.clear();
  trickle_trigger_files.clear();
  intermediate_upload_files.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
  notes.clear();
}

// A rule standing for `nports` consecutive ports becomes that many single
// rules. The range is cut where either port would pass the highest port
// number: a rule beyond it could never be set up, and an unchecked count from
// the file would otherwise make the job allocate rules by the billion.
static void add_port_forward(VBOX_JOB& job, XML_READER& xp, const VBOX_PORT_FORWARD& rule) {
  if (rule.nports == 0) {
    job.port_forwards.push_back(rule);
    return;
  }
  int highest = rule.host_port > rule.guest_port ? rule.host_port : rule.guest_port;
  int count = rule.nports;
  if (count > 0 && highest > VBOX_JOB::MAX_PORT - (count - 1)) {
    count = highest > VBOX_JOB::MAX_PORT ? 0 : VBOX_JOB::MAX_PORT - highest + 1;
    note(job.notes, xp, "nports",
         "port range of " + std::to_string(rule.nports) + " ports from host port " +
             std::to_string(rule.host_port) + " cut to " + std::to_string(count));
  }
  for (int i = 0; i < count; i++) {
    VBOX_PORT_FORWARD single;
    single.host_port = rule.host_port + i;
    single.guest_port = rule.guest_port + i;
    single.is_remote = rule.is_remote;
    job.port_forwards.push_back(single);
  }
}

// One child element of "vbox_job"; false when the element is not one of ours.
static bool read_job_element(XML_READER& xp, VBOX_JOB& job) {
  std::vector<JOB_NOTE>& notes = job.notes;
  JOB_READER r{xp, notes};
  std::string text;
  if (r.read_text("copy_to_shared", text)) {
    job.copy_to_shared.push_back(text);
    return true;
  }
  if (r.read_text("trickle_trigger_file", text)) {
    job.trickle_trigger_files.push_back(text);
    return true;
  }
  if (r.read_text("intermediate_upload_file", text)) {
    VBOX_EARLY_UPLOAD upload;
    upload.file_name = text;
    job.intermediate_upload_files.push_back(upload);
    return true;
  }
  if (xp.item_is("port_forward")) {
    VBOX_PORT_FORWARD rule;
    (void)rule.parse(xp, notes);  // a rule missing a port is noted (a failure) and still kept
    add_port_forward(job, xp, rule);
    return true;
  }
  return r.read_text("hypervisor", job.hypervisor) || r.read_text("os_name", job.os_name) ||
         r.read_text("vm_disk_controller_type", job.vm_disk_controller_type) ||
         r.read_text("vm_disk_controller_model", job.vm_disk_controller_model) ||
         r.read_number("memory_size_mb", job.memory_size_mb, true) ||
         r.read_switch("enable_vemo_dataformat", job.enable_vemo_dataformat) ||
         r.read_switch("enable_isocontextualization", job.enable_isocontextualization) ||
         r.read_switch("enable_cache_disk", job.enable_cache_disk) ||
         r.read_switch("enable_network", job.enable_network) ||
         r.read_switch("network_bridged_mode", job.network_bridged_mode) ||
         r.read_switch("enable_shared_directory", job.enable_shared_directory) ||
         r.read_switch("enable_floppyio", job.enable_floppyio) ||
         r.read_switch("enable_remotedesktop", job.enable_remotedesktop) ||
         r.read_switch("enable_gbac", job.enable_gbac) ||
         r.read_switch("enable_graphics_support", job.enable_graphics_support) ||
         r.read_switch("enable_vm_savestate_usage", job.enable_vm_savestate_usage) ||
         r.read_switch("disable_automatic_checkpoints", job.disable_automatic_checkpoints) ||
         r.read_number("job_duration", job.job_duration) ||
         r.read_text("fraction_done_filename", job.fraction_done_filename) ||
         r.read_integer("pf_guest_port", job.pf_guest_port, true) ||
         r.read_integer("pf_host_port", job.pf_host_port, true) ||
         r.read_number("minimum_checkpoint_interval", job.minimum_checkpoint_interval) ||
         r.read_text("completion_trigger_file", job.completion_trigger_file) ||
         r.read_text("temporary_exit_trigger_file", job.temporary_exit_trigger_file);
}

int VBOX_JOB::parse(XML_READER& xp) {
  notes.clear();
  if (!xp.expect_document("vbox_job")) {
    note(notes, xp, "vbox_job", "the file's first element is not <vbox_job>, the root a job description has",
         true);
    return ERR_XML_PARSE;
  }
  while (!xp.next_item()) {
    if (xp.item_is("/vbox_job")) return 0;
    if (xp.item_is_tag && read_job_element(xp, *this)) continue;
    note_unexpected(xp, notes, "vbox_job");
  }
  return ended_early(xp, notes, "vbox_job");
}

int VBOX_JOB::parse(const char* path) {
  FILE* f = open_file(path, "r");
  if (!f) {
    wrapper_log("VBOX_JOB::parse(): can't open job file %s", path);
    return ERR_FOPEN;
  }
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  int result = parse(xp);
  fclose(f);
  return result;
}

static bool iso_needs_sata(const VBOX_JOB& job) {
  return job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4";
}

std::string VBOX_JOB::disk_controller_type() const {
  return iso_needs_sata(*this) ? "sata" : vm_disk_controller_type;
}

void VBOX_JOB::choose_disk_controller() {
  if (!iso_needs_sata(*this)) return;
  wrapper_log("Updating drive controller type and model for desired configuration.");
  vm_disk_controller_type = "sata";
  vm_disk_controller_model = "IntelAHCI";
}

std::string VBOX_JOB::read_hypervisor_name(const char* path) {
  std::string name = kDefaultHypervisor;
  FILE* f = open_file(path, "r");
  if (!f) return name;
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  if (xp.expect_document("vbox_job")) {
    while (!xp.next_item() && !xp.item_is("/vbox_job")) {
      if (xp.item_is_tag && xp.read_string("hypervisor", name)) break;
    }
  }
  fclose(f);
  return name;
}
