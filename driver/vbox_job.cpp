#include "driver/vbox_job.h"

#include <cfloat>
#include <climits>
#include <cstdio>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/xml_reader.h"

// Jobs written before there was a choice all ran under VirtualBox.
static const char kDefaultHypervisor[] = "virtualbox";

void VBOX_PORT_FORWARD::clear() {
  host_port = 0;
  guest_port = 0;
  is_remote = false;
  nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
  while (!xp.next_item()) {
    if (xp.item_is("/port_forward")) {
      if (!host_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return ERR_XML_PARSE;
      }
      if (!guest_port) {
        wrapper_log("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return ERR_XML_PARSE;
      }
      return 0;
    }
    if (xp.read_bool("is_remote", is_remote)) continue;
    if (xp.read_int("host_port", host_port)) continue;
    if (xp.read_int("guest_port", guest_port)) continue;
    if (xp.read_int("nports", nports)) continue;
    wrapper_log("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.item);
  }
  return ERR_XML_PARSE;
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
}

// A rule standing for `nports` consecutive ports becomes that many single
// rules. The range is cut where either port would pass the highest port
// number: a rule beyond it could never be set up, and an unchecked count from
// the file would otherwise make the job allocate rules by the billion.
static void add_port_forward(std::vector<VBOX_PORT_FORWARD>& rules, const VBOX_PORT_FORWARD& rule) {
  if (rule.nports == 0) {
    rules.push_back(rule);
    return;
  }
  int highest = rule.host_port > rule.guest_port ? rule.host_port : rule.guest_port;
  int count = rule.nports;
  if (count > 0 && highest > VBOX_JOB::MAX_PORT - (count - 1)) {
    count = highest > VBOX_JOB::MAX_PORT ? 0 : VBOX_JOB::MAX_PORT - highest + 1;
    wrapper_log("VBOX_JOB::parse(): port range of %d ports from host port %d cut to %d", rule.nports,
                rule.host_port, count);
  }
  for (int i = 0; i < count; i++) {
    VBOX_PORT_FORWARD single;
    single.host_port = rule.host_port + i;
    single.guest_port = rule.guest_port + i;
    single.is_remote = rule.is_remote;
    rules.push_back(single);
  }
}

// A number the job runs by: "nan" or "inf" would switch off the fixed
// duration or the checkpoints without a word, and a memory size beyond an
// int cannot be given to VirtualBox; such a value is logged and skipped.
static bool read_job_number(XML_READER& xp, const char* name, double& value, double limit) {
  double read;
  if (!xp.read_double(name, read)) return false;
  if (is_finite(read) && read >= -limit && read <= limit) {
    value = read;
  } else {
    wrapper_log("VBOX_JOB::parse(): ignoring %s %g", name, read);
  }
  return true;
}

// A switch of ours whose value the reader refused ("true", "yes", text) is
// logged as such and stays off: taken for an unknown element, it would send
// the project looking for a typo in its name.
static bool read_job_switch(XML_READER& xp, const char* name, bool& value) {
  if (xp.read_bool(name, value)) return true;
  if (!xp.item_is(name)) return false;
  wrapper_log("VBOX_JOB::parse(): ignoring %s: a switch is written <%s/>, or with a number (0: off)", name,
              name);
  return true;
}

// The same for a whole number of ours that is not one, or is beyond an int.
static bool read_job_integer(XML_READER& xp, const char* name, int& value) {
  if (xp.read_int(name, value)) return true;
  if (!xp.item_is(name)) return false;
  wrapper_log("VBOX_JOB::parse(): ignoring %s: not a whole number from %d to %d", name, INT_MIN, INT_MAX);
  return true;
}

// One child element of "vbox_job"; false when the element is not one of ours.
static bool read_job_element(XML_READER& xp, VBOX_JOB& job) {
  std::string text;
  if (xp.read_string("copy_to_shared", text)) {
    job.copy_to_shared.push_back(text);
    return true;
  }
  if (xp.read_string("trickle_trigger_file", text)) {
    job.trickle_trigger_files.push_back(text);
    return true;
  }
  if (xp.read_string("intermediate_upload_file", text)) {
    VBOX_EARLY_UPLOAD upload;
    upload.file_name = text;
    job.intermediate_upload_files.push_back(upload);
    return true;
  }
  if (xp.item_is("port_forward")) {
    VBOX_PORT_FORWARD rule;
    (void)rule.parse(xp);  // a rule missing a port is reported and still kept
    add_port_forward(job.port_forwards, rule);
    return true;
  }
  return xp.read_string("hypervisor", job.hypervisor) || xp.read_string("os_name", job.os_name) ||
         xp.read_string("vm_disk_controller_type", job.vm_disk_controller_type) ||
         xp.read_string("vm_disk_controller_model", job.vm_disk_controller_model) ||
         read_job_number(xp, "memory_size_mb", job.memory_size_mb, INT_MAX) ||
         read_job_switch(xp, "enable_vemo_dataformat", job.enable_vemo_dataformat) ||
         read_job_switch(xp, "enable_isocontextualization", job.enable_isocontextualization) ||
         read_job_switch(xp, "enable_cache_disk", job.enable_cache_disk) ||
         read_job_switch(xp, "enable_network", job.enable_network) ||
         read_job_switch(xp, "network_bridged_mode", job.network_bridged_mode) ||
         read_job_switch(xp, "enable_shared_directory", job.enable_shared_directory) ||
         read_job_switch(xp, "enable_floppyio", job.enable_floppyio) ||
         read_job_switch(xp, "enable_remotedesktop", job.enable_remotedesktop) ||
         read_job_switch(xp, "enable_gbac", job.enable_gbac) ||
         read_job_switch(xp, "enable_graphics_support", job.enable_graphics_support) ||
         read_job_switch(xp, "enable_vm_savestate_usage", job.enable_vm_savestate_usage) ||
         read_job_switch(xp, "disable_automatic_checkpoints", job.disable_automatic_checkpoints) ||
         read_job_number(xp, "job_duration", job.job_duration, DBL_MAX) ||
         xp.read_string("fraction_done_filename", job.fraction_done_filename) ||
         read_job_integer(xp, "pf_guest_port", job.pf_guest_port) ||
         read_job_integer(xp, "pf_host_port", job.pf_host_port) ||
         read_job_number(xp, "minimum_checkpoint_interval", job.minimum_checkpoint_interval, DBL_MAX) ||
         xp.read_string("completion_trigger_file", job.completion_trigger_file) ||
         xp.read_string("temporary_exit_trigger_file", job.temporary_exit_trigger_file);
}

int VBOX_JOB::parse(XML_READER& xp) {
  if (!xp.expect_document("vbox_job")) return ERR_XML_PARSE;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) {
      wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
      continue;
    }
    if (xp.item_is("/vbox_job")) return 0;
    if (!read_job_element(xp, *this)) {
      wrapper_log("VBOX_JOB::parse(): unexpected text %s", xp.item);
    }
  }
  return ERR_XML_PARSE;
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
