/*
 * Copies, resets, saves and loads the record that tells a job about itself and its surroundings.
 * The copy, clear and replace code turns on the one heap pointer, project_preferences: the old
 * text is freed and either nullptr or a block of the record's own takes its place. The writer
 * prints elements to a FILE and lets the host, proxy and global preference records print
 * themselves into the same stream. The parser takes the elements in whatever order they come and
 * hands nested ones to their own parsers. A new field needs a line in the assignment, clear(), the
 * writer and the parser.
 */
#include "records/init_data.h"

#include <cstdlib>
#include <cstring>

#include "records/record_fields.h"
#include "support/base.h"
#include "support/tag_parse.h"
#include "support/xml_reader.h"

namespace {

// The newline belongs to the constant because the held text is recognised by tag and newline
// together, 22 characters in all.
const char PREFS_START[] = "<project_preferences>\n";
// A name has at most 255 characters; even at six characters for each one, the length of an escaped
// double quote, that is 1530 plus the terminator.
const int NAME_BUF_SIZE = 2048;

// A malloc'd copy of `text`; nullptr for nullptr or when memory runs out.
char* duplicate_text(const char* text) { return text ? strdup(text) : nullptr; }

}  // namespace

// The pointer must be nullptr before clear() runs, because clear() frees whatever it holds and an
// uninitialised value would go to free().
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// The assignment also frees the old pointer, so it needs the same nullptr start. It then fills
// every other field, which is why clear() is not called here.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) { *this = other; }

APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
  // Without this test memcpy would get the same area as source and target, which is undefined, and
  // a failed duplicate would lose the text the record already had.
  if (this == &other) return *this;
  // The duplicate is made before the old text is freed. A failed allocation is not reported: a
  // caller who must know compares the two pointers, where nullptr here and text in `other` means
  // that memory ran out.
  char* prefs = duplicate_text(other.project_preferences);
  free(project_preferences);
  project_preferences = prefs;
  major_version = other.major_version;
  minor_version = other.minor_version;
  release = other.release;
  app_version = other.app_version;
  // Whole arrays are copied, bytes behind the terminator included. Source and target are the same
  // member, so the sizes agree by construction.
  memcpy(app_name, other.app_name, sizeof app_name);
  memcpy(symstore, other.symstore, sizeof symstore);
  memcpy(acct_mgr_url, other.acct_mgr_url, sizeof acct_mgr_url);
  userid = other.userid;
  teamid = other.teamid;
  hostid = other.hostid;
  memcpy(user_name, other.user_name, sizeof user_name);
  memcpy(team_name, other.team_name, sizeof team_name);
  memcpy(project_dir, other.project_dir, sizeof project_dir);
  memcpy(zemlo_dir, other.zemlo_dir, sizeof zemlo_dir);
  memcpy(wu_name, other.wu_name, sizeof wu_name);
  memcpy(result_name, other.result_name, sizeof result_name);
  memcpy(authenticator, other.authenticator, sizeof authenticator);
  slot = other.slot;
  client_pid = other.client_pid;
  user_total_credit = other.user_total_credit;
  user_expavg_credit = other.user_expavg_credit;
  host_total_credit = other.host_total_credit;
  host_expavg_credit = other.host_expavg_credit;
  resource_share_fraction = other.resource_share_fraction;
  host_info = other.host_info;
  proxy_info = other.proxy_info;
  global_preferences = other.global_preferences;
  starting_elapsed_time = other.starting_elapsed_time;
  using_sandbox = other.using_sandbox;
  vm_extensions_disabled = other.vm_extensions_disabled;
  rsc_fpops_est = other.rsc_fpops_est;
  rsc_fpops_bound = other.rsc_fpops_bound;
  rsc_memory_bound = other.rsc_memory_bound;
  rsc_disk_bound = other.rsc_disk_bound;
  computation_deadline = other.computation_deadline;
  fraction_done_start = other.fraction_done_start;
  fraction_done_end = other.fraction_done_end;
  memcpy(gpu_type, other.gpu_type, sizeof gpu_type);
  gpu_device_num = other.gpu_device_num;
  gpu_opencl_dev_index = other.gpu_opencl_dev_index;
  gpu_usage = other.gpu_usage;
  ncpus = other.ncpus;
  vbox_window = other.vbox_window;
  checkpoint_period = other.checkpoint_period;
  shm_key = other.shm_key;
  wu_cpu_time = other.wu_cpu_time;
  return *this;
}

// Can be called again and again: the pointer is set to nullptr right after the free, so a second
// call or the destructor frees nothing twice.
void APP_INIT_DATA::clear() {
  free(project_preferences);
  project_preferences = nullptr;
  major_version = minor_version = release = app_version = 0;
  // Only the first byte of each text is set, which makes it an empty string; older characters
  // behind it stay in memory.
  app_name[0] = symstore[0] = acct_mgr_url[0] = 0;
  userid = teamid = hostid = 0;
  user_name[0] = team_name[0] = project_dir[0] = zemlo_dir[0] = 0;
  wu_name[0] = result_name[0] = authenticator[0] = 0;
  slot = client_pid = 0;
  user_total_credit = user_expavg_credit = host_total_credit = host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  proxy_info.clear();
  global_preferences.init();
  starting_elapsed_time = 0;
  using_sandbox = vm_extensions_disabled = false;
  rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
  computation_deadline = 0;
  // An end of 0 is the plain reset value. The file parser raises it to 1 after calling clear().
  fraction_done_start = fraction_done_end = 0;
  gpu_type[0] = 0;
  // 0 would name a real first device, so "none" has to be -1.
  gpu_device_num = gpu_opencl_dev_index = -1;
  gpu_usage = ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

int APP_INIT_DATA::set_project_preferences(const char* text) {
  // Copying before freeing does two things: on ERR_MALLOC the old preferences are still held, and
  // `text` may point into the text held now.
  char* copy = duplicate_text(text);
  // A null copy is an error only when there was something to copy; for a null `text` it is the
  // wanted result and empties the field.
  if (text && !copy) return ERR_MALLOC;
  free(project_preferences);
  project_preferences = copy;
  return 0;
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Leaves the element out when the value is empty. Nothing is lost, because the parser clears the
// record first and a missing element reads back as empty. The value is printed as given, so
// escaping is up to the caller.
void write_if_set(FILE* f, const char* tag, const char* value) {
  if (value[0]) fprintf(f, "<%s>%s</%s>\n", tag, value, tag);
}

// The parser keeps the element's own tags in the held text, the start tag
// followed by a newline of its own. The start tag's line in the file already
// brings its line end, so that newline is left out here: writing what was
// read gives back the element as it was, however often the record goes
// through a file. A text without the tags (set by a caller) is wrapped.
void write_project_preferences(FILE* f, const char* prefs) {
  // No preferences and empty preferences are written alike, as no element, and so both come back
  // as nullptr.
  if (!prefs || !prefs[0]) return;
  size_t start_len = strlen(PREFS_START);
  if (!strncmp(prefs, PREFS_START, start_len)) {
    // Say the held text is the start tag, its own newline, then a second newline from the file and
    // the content. Skipping 22 characters leaves the second newline and the content, so the file
    // again has one line end after the tag. The held text supplies the end tag.
    fprintf(f, "<project_preferences>%s", prefs + start_len);
  } else {
    // The added end tag follows the text directly, so a text that should have the end tag on its
    // own line must end in a newline. Once read back, the text holds its tags and takes the branch
    // above.
    fprintf(f, "%s%s</project_preferences>\n", PREFS_START, prefs);
  }
}

}  // namespace

int write_init_data(FILE* f, const APP_INIT_DATA& aid) {
  fprintf(f,
          "<app_init_data>\n"
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid, aid.teamid,
          aid.hostid);
  write_if_set(f, "app_name", aid.app_name);
  write_if_set(f, "symstore", aid.symstore);
  write_if_set(f, "acct_mgr_url", aid.acct_mgr_url);
  write_project_preferences(f, aid.project_preferences);
  // One buffer serves both names because each is printed before the next is escaped. Two escaped
  // values in a single print call would need two buffers.
  char name[NAME_BUF_SIZE];
  write_if_set(f, "team_name", escaped(aid.team_name, name, sizeof name));
  write_if_set(f, "user_name", escaped(aid.user_name, name, sizeof name));
  write_if_set(f, "project_dir", aid.project_dir);
  write_if_set(f, "zemlo_dir", aid.zemlo_dir);
  write_if_set(f, "authenticator", aid.authenticator);
  write_if_set(f, "wu_name", aid.wu_name);
  write_if_set(f, "result_name", aid.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);
  // These elements are written even when 0, and gpu_type even when empty. %f keeps six decimals,
  // so 0.1234567 is stored as 0.123457 and anything below half a millionth as 0. The arguments
  // must follow the order of the format exactly.
  fprintf(f,
          "<slot>%d</slot>\n"
          "<client_pid>%d</client_pid>\n"
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n"
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n"
          "<gpu_type>%s</gpu_type>\n"
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n"
          "<vbox_window>%d</vbox_window>\n",
          aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time, aid.using_sandbox ? 1 : 0,
          aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit, aid.user_expavg_credit,
          aid.host_total_credit, aid.host_expavg_credit, aid.resource_share_fraction, aid.checkpoint_period,
          aid.fraction_done_start, aid.fraction_done_end, aid.gpu_type, aid.gpu_device_num,
          aid.gpu_opencl_dev_index, aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est, aid.rsc_fpops_bound,
          aid.rsc_memory_bound, aid.rsc_disk_bound, aid.computation_deadline, aid.vbox_window ? 1 : 0);
  // The nested records print to a TEXT_STREAM, so one is attached to the same FILE; their blocks
  // then land between the elements above and the end tag below.
  TEXT_STREAM out;
  out.attach_file(f);
  aid.host_info.write(out, true, true);
  aid.proxy_info.write(out);
  aid.global_preferences.write(out);
  fprintf(f, "</app_init_data>\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Parser

namespace {

// The simple elements, in the order they are tried.
bool read_simple_element(XML_READER& xp, APP_INIT_DATA& aid) {
  // Each call returns true when it has taken the current element, and || stops at the first that
  // does. The names are all different, so the order does not change the result. False tells the
  // caller that the element is still to be dealt with.
  if (xp.read_int("major_version", aid.major_version) || xp.read_int("minor_version", aid.minor_version) ||
      xp.read_int("release", aid.release) || xp.read_int("app_version", aid.app_version) ||
      read_text_cut(xp, "app_name", aid.app_name) || read_text_cut(xp, "symstore", aid.symstore) ||
      read_text_cut(xp, "acct_mgr_url", aid.acct_mgr_url) || xp.read_int("userid", aid.userid) ||
      xp.read_int("teamid", aid.teamid) || xp.read_int("hostid", aid.hostid)) {
    return true;
  }
  // The names are decoded once more after the reader's own decoding, as
  // init data has always been read: a name holding the literal text of an
  // entity comes back as that character.
  if (read_text_cut(xp, "user_name", aid.user_name)) {
    // For example "&amp;lt;" in the file is "&lt;" after the reader and "<" after this call. The
    // text was cut to 255 characters before this second decoding.
    unescape_xml_text(aid.user_name);
    return true;
  }
  if (read_text_cut(xp, "team_name", aid.team_name)) {
    unescape_xml_text(aid.team_name);
    return true;
  }
  return read_text_cut(xp, "project_dir", aid.project_dir) || read_text_cut(xp, "zemlo_dir", aid.zemlo_dir) ||
         read_text_cut(xp, "authenticator", aid.authenticator) || read_text_cut(xp, "wu_name", aid.wu_name) ||
         read_text_cut(xp, "result_name", aid.result_name) || xp.read_int("shm_key", aid.shm_key) ||
         xp.read_int("slot", aid.slot) || xp.read_int("client_pid", aid.client_pid) ||
         xp.read_double("user_total_credit", aid.user_total_credit) ||
         xp.read_double("user_expavg_credit", aid.user_expavg_credit) ||
         xp.read_double("host_total_credit", aid.host_total_credit) ||
         xp.read_double("host_expavg_credit", aid.host_expavg_credit) ||
         xp.read_double("resource_share_fraction", aid.resource_share_fraction) ||
         xp.read_double("rsc_fpops_est", aid.rsc_fpops_est) ||
         xp.read_double("rsc_fpops_bound", aid.rsc_fpops_bound) ||
         xp.read_double("rsc_memory_bound", aid.rsc_memory_bound) ||
         xp.read_double("rsc_disk_bound", aid.rsc_disk_bound) ||
         xp.read_double("computation_deadline", aid.computation_deadline) ||
         xp.read_double("wu_cpu_time", aid.wu_cpu_time) ||
         xp.read_double("starting_elapsed_time", aid.starting_elapsed_time) ||
         xp.read_bool("using_sandbox", aid.using_sandbox) ||
         xp.read_bool("vm_extensions_disabled", aid.vm_extensions_disabled) ||
         xp.read_double("checkpoint_period", aid.checkpoint_period) ||
         read_text_cut(xp, "gpu_type", aid.gpu_type) || xp.read_int("gpu_device_num", aid.gpu_device_num) ||
         xp.read_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index) ||
         xp.read_double("gpu_usage", aid.gpu_usage) || xp.read_double("ncpus", aid.ncpus) ||
         xp.read_double("fraction_done_start", aid.fraction_done_start) ||
         xp.read_double("fraction_done_end", aid.fraction_done_end) ||
         xp.read_bool("vbox_window", aid.vbox_window);
}

// The project preferences are kept as raw text, read line by line from the
// file straight after the start tag.
int read_project_preferences(FILE* f, APP_INIT_DATA& aid) {
  char* text = nullptr;
  // The text goes to a local pointer first, so a failure leaves the record's own text alone. If
  // the element occurs twice, the later one replaces the earlier one, which is freed below.
  int retval = copy_element_text(f, "project_preferences", text);
  if (retval) return retval;
  free(aid.project_preferences);
  aid.project_preferences = text;
  return 0;
}

}  // namespace

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  TEXT_STREAM in;
  in.attach_file(f);
  XML_READER xp(&in);
  // Tested before clear(), so a file that does not start as expected leaves the caller's record as
  // it was.
  if (!xp.expect_document("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", time_string(wall_clock()));
    return ERR_XML_PARSE;
  }
  aid.clear();
  aid.fraction_done_start = 0;
  // Set before the loop so that values in the file win. Without those elements the job covers the
  // whole range from 0 to 1, where the 0 and 0 left by clear() would be an empty one.
  aid.fraction_done_end = 1;
  while (!xp.next_item()) {
    if (!xp.item_is_tag) {
      fprintf(stderr, "%s: unexpected text in init_data.xml: %s\n", time_string(wall_clock()), xp.item);
      continue;
    }
    // The one successful way out; whatever follows the end tag is not read.
    if (xp.item_is("/app_init_data")) return 0;
    // This reads from `f` directly, past the XML reader. It depends on the reader having taken
    // nothing from the file beyond the start tag, so a reader that reads ahead would break it.
    if (xp.item_is("project_preferences")) {
      int retval = read_project_preferences(f, aid);
      if (retval) return retval;
      continue;
    }
    if (xp.item_is("global_preferences")) {
      GLOBAL_PREFS_MASK mask;
      bool found_venue;
      // The venue is empty, and the mask and the found flag are dropped: only the values
      // themselves and the error code matter here.
      int retval = aid.global_preferences.parse(xp, "", found_venue, mask);
      if (retval) return retval;
      continue;
    }
    // After an error the loop carries on with the next item. If the input ended inside the block,
    // the loop ends too and the result is still ERR_XML_PARSE.
    if (xp.item_is("host_info")) {
      (void)aid.host_info.parse(xp);
      continue;
    }
    // Treated like host_info, except that this parse zeroes its record first, so a second block
    // replaces the first completely instead of adding to it.
    if (xp.item_is("proxy_info")) {
      (void)aid.proxy_info.parse(xp);
      continue;
    }
    if (read_simple_element(xp, aid)) continue;
    // An unknown element is passed over with its content, so that a tag nested in it is not taken
    // for a field of this record.
    xp.skip_element(xp.item, true, "parse_init_data_file");
  }
  fprintf(stderr, "%s: parse_init_data_file: no end tag\n", time_string(wall_clock()));
  return ERR_XML_PARSE;
}
