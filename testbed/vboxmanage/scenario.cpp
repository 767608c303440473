/*
 * Turns the text of a guest scenario into a list of steps, and turns file steps into the text they
 * write. parse_scenario goes line by line and gives each step to parse_step, which fills it or
 * returns what is wrong with it. The first problem empties the list, so a caller gets either all
 * the steps or an error with its line number. The marker line is checked by is_scenario alone; the
 * parser skips it as a comment.
 */
#include "testbed/vboxmanage/scenario.h"

#include <sstream>

#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

const char kMarker[] = "#guest-scenario";

std::string trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The first word and the rest of the line, trimmed.
void split_first(const std::string& text, std::string& word, std::string& rest) {
  size_t blank = text.find_first_of(" \t");
  word = text.substr(0, blank);
  rest = blank == std::string::npos ? "" : trim(text.substr(blank));
}

std::string unescape_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == '\\')) {
      out += text[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps a step's file to a single name within a folder: no slash, and neither of the two names
// that mean a folder themselves.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "cpu=SHARE" or nothing; SHARE in 0..1.
bool parse_share(const std::string& rest, double& share) {
  // Leaves share as the caller set it, which is 0 for hang.
  if (rest.empty()) return true;
  if (!starts_with(rest, "cpu=")) return false;
  return parse_double(rest.substr(4), share) && share >= 0 && share <= 1;
}

bool is_bare_step(const std::string& kind) { return kind == "crash" || kind == "guru" || kind == "poweroff"; }

// Parses one step; returns "" or what is wrong with it.
std::string parse_step(const std::string& kind, const std::string& rest, double timescale, STEP& step) {
  step.kind = kind;
  std::string first, more;
  split_first(rest, first, more);
  if (kind == "run") {
    if (!parse_double(first, step.seconds) || step.seconds < 0) return "bad duration '" + first + "'";
    // Only run is scaled: with timescale 0.1, run 30 becomes 3 seconds, while burn keeps its CPU
    // seconds.
    step.seconds *= timescale;
    return parse_share(more, step.share) ? "" : "bad cpu share '" + more + "'";
  }
  if (kind == "burn") {
    if (!parse_double(rest, step.seconds) || step.seconds < 0) return "bad CPU time '" + rest + "'";
    return "";
  }
  if (kind == "hang") {
    step.share = 0;
    return parse_share(rest, step.share) ? "" : "bad cpu share '" + rest + "'";
  }
  if (kind == "wait") {
    if (!plain_file_name(rest)) return "bad file name '" + rest + "'";
    step.file = rest;
    return "";
  }
  if (kind == "log" || kind == "vmlog") {
    step.text = unescape_text(rest);
    return "";
  }
  if (is_bare_step(kind)) return rest.empty() ? "" : "'" + kind + "' takes nothing";
  if (kind == "network") {
    std::string sent_text, extra;
    split_first(more, sent_text, extra);
    if (!parse_double(first, step.received) || !parse_double(sent_text, step.sent) || step.received < 0 ||
        step.sent < 0 || !extra.empty()) {
      return "network needs RECEIVED and SENT byte counts";
    }
    return "";
  }
  if (kind == "fraction" || kind == "append" || kind == "write" || kind == "complete" ||
      kind == "temporary-exit") {
    if (!plain_file_name(first)) return "bad file name '" + first + "'";
    step.file = first;
    step.text = unescape_text(more);
    double number = 0;
    // The number is only checked here; the step keeps its text, which is what goes into the file.
    if (kind == "fraction" && !parse_double(step.text, number)) return "bad fraction '" + more + "'";
    if (kind == "complete" || kind == "temporary-exit") {
      std::string code, message;
      split_first(more, code, message);
      long value = 0;
      if (!parse_long(code, value)) return "bad number '" + code + "'";
    }
    return "";
  }
  return "unknown step '" + kind + "'";
}

}  // namespace

bool is_scenario(const std::string& text) {
  // Without a line break end is npos, and substr then takes the whole text.
  size_t end = text.find('\n');
  return trim(text.substr(0, end)) == kMarker;
}

SCENARIO parse_scenario(const std::string& text) {
  SCENARIO scenario;
  double timescale = 1;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    std::string body = trim(line);
    if (body.empty() || body[0] == '#') continue;
    std::string kind, rest;
    split_first(body, kind, rest);
    std::string problem;
    if (kind == "timescale") {
      // Applies to the steps after it, so a second timescale line replaces the first from there
      // on.
      if (!parse_double(rest, timescale) || timescale <= 0) problem = "bad timescale '" + rest + "'";
    } else {
      STEP step;
      step.line = number;
      problem = parse_step(kind, rest, timescale, step);
      if (problem.empty()) scenario.steps.push_back(step);
    }
    if (!problem.empty()) {
      scenario.error = "scenario line " + std::to_string(number) + ": " + problem;
      scenario.steps.clear();
      break;
    }
  }
  return scenario;
}

std::string file_step_text(const STEP& step, bool& append) {
  append = step.kind == "fraction" || step.kind == "append";
  if (append) return step.text + "\n";
  if (step.kind == "write") return step.text;
  // complete / temporary-exit: number, notice flag, message.
  std::string code, message;
  size_t blank = step.text.find(' ');
  code = step.text.substr(0, blank);
  message = blank == std::string::npos ? "" : step.text.substr(blank + 1);
  return code + "\n" + (message.empty() ? "0\n" : "1\n" + message + "\n");
}

}  // namespace vbsim
