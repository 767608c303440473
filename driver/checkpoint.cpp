#include "driver/checkpoint.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/wrapper_log.h"
#include "support/base.h"
#include "support/file_helpers.h"
#include "support/xml_reader.h"

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

// A time beyond this is no job's but a damaged file's; the "%f" form of a far
// larger one would not even fit the reader's element buffer when read back,
// so the next start would lose the job's progress.
static const double MAX_CHECKPOINT_SECONDS = 1e12;

static void discard_unusable_time(double& seconds, const char* name) {
  if (is_finite(seconds) && seconds >= 0 && seconds <= MAX_CHECKPOINT_SECONDS) return;
  wrapper_log("VBOX_CHECKPOINT::parse(): ignoring %s %g", name, seconds);
  seconds = 0;
}

static void discard_unusable_port(int& port, const char* name) {
  if (port >= 0 && port <= 65535) return;
  wrapper_log("VBOX_CHECKPOINT::parse(): ignoring %s %d", name, port);
  port = 0;
}

int VBOX_CHECKPOINT::parse() {
  FILE* f = open_file(CHECKPOINT_FILENAME, "r");
  if (!f) return ERR_FOPEN;
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xml(&stream);
  int result = ERR_XML_PARSE;
  if (xml.expect_document("vbox_checkpoint")) {
    while (!xml.next_item()) {
      if (xml.item_is_tag && xml.item_is("/vbox_checkpoint")) {
        result = 0;
        break;
      }
      if (xml.item_is_tag &&
          (xml.read_double("elapsed_time", elapsed_time) || xml.read_double("cpu_time", cpu_time) ||
           xml.read_int("webapi_port", webapi_port) ||
           xml.read_int("remote_desktop_port", remote_desktop_port))) {
        continue;
      }
      wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xml.item);
    }
  }
  fclose(f);
  discard_unusable_time(elapsed_time, "elapsed_time");
  discard_unusable_time(cpu_time, "cpu_time");
  discard_unusable_port(webapi_port, "webapi_port");
  discard_unusable_port(remote_desktop_port, "remote_desktop_port");
  return result;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}

static void replace_checkpoint_file(const VBOX_CHECKPOINT& c) {
  char text[512];
  snprintf(text, sizeof text,
           "<vbox_checkpoint>\n"
           "    <elapsed_time>%f</elapsed_time>\n"
           "    <cpu_time>%f</cpu_time>\n"
           "    <webapi_port>%d</webapi_port>\n"
           "    <remote_desktop_port>%d</remote_desktop_port>\n"
           "</vbox_checkpoint>\n",
           c.elapsed_time, c.cpu_time, c.webapi_port, c.remote_desktop_port);
  if (replace_file(CHECKPOINT_FILENAME, text, true) != 0) {
    wrapper_log("ERROR: could not write %s", CHECKPOINT_FILENAME);
  }
}

static void write_port_file_once(const char* path, const char* element, int port) {
  if (file_exists(path)) return;
  FILE* f = open_file(path, "w");
  if (!f) return;
  fprintf(f, "<%s>\n  <host_port>%d</host_port>\n</%s>\n", element, port, element);
  fclose(f);
}

int VBOX_CHECKPOINT::write() {
  replace_checkpoint_file(*this);
  write_port_file_once(WEBAPI_FILENAME, "webapi", webapi_port);
  write_port_file_once(REMOTE_DESKTOP_FILENAME, "remote_desktop", remote_desktop_port);
  return 0;
}

// The guest's message is read with a bound of its own; this one only keeps
// the escaped text (up to six bytes a byte) within what the reader accepts.
static const size_t MAX_RECORDED_MESSAGE = 32768;
// What record_decided_end can write, with room for the tags.
static const unsigned kLongestDecidedEnd = MAX_RECORDED_MESSAGE * 6 + 4096;

int record_decided_end(const DECIDED_END& end) {
  const std::string message = end.message.substr(0, MAX_RECORDED_MESSAGE);
  std::vector<char> escaped(message.size() * 6 + 16);
  escape_xml_text(message.c_str(), escaped.data(), static_cast<int>(escaped.size()));
  std::string text = "<vbox_decided_end>\n    <status>" + std::to_string(end.status) +
                     "</status>\n    <is_notice>" + (end.is_notice ? "1" : "0") +
                     "</is_notice>\n    <message>" + escaped.data() + "</message>\n</vbox_decided_end>\n";
  return replace_file(DECIDED_END_FILENAME, text, true);
}

int read_decided_end(DECIDED_END& end) {
  // The slot is the client's, but what is in it is read as carefully as
  // the guest's files: a fifo or a huge file there must not hold start-up.
  std::string text;
  if (int r = read_regular_file(DECIDED_END_FILENAME, text, kLongestDecidedEnd)) return r;
  TEXT_STREAM stream;
  stream.attach_string(text.c_str());
  XML_READER xml(&stream);
  DECIDED_END read;
  bool has_status = false;
  int result = ERR_XML_PARSE;
  if (xml.expect_document("vbox_decided_end")) {
    while (!xml.next_item()) {
      if (xml.item_is_tag && xml.item_is("/vbox_decided_end")) {
        if (has_status) result = 0;
        break;
      }
      if (xml.item_is_tag && xml.read_int("status", read.status)) {
        has_status = true;
      } else if (xml.item_is_tag &&
                 (xml.read_bool("is_notice", read.is_notice) || xml.read_string("message", read.message))) {
        continue;
      } else {
        wrapper_log("read_decided_end(): unexpected text %s", xml.item);
      }
    }
  }
  if (result == 0) end = read;
  return result;
}
