/*
 * Turns the text of the fault file into a FAULTS value and decides which rules hit a command.
 * parse_faults hands each line to parse_line, which sets a switch, a count or a home-wide text, or
 * appends a rule; parsing stops at the first line refused. match_faults then walks the rules in
 * file order and picks at most one action and one delay for the call. As each command is its own
 * process, the firings of rules with times= are kept in a file in the home, keyed by the rule's
 * text.
 */
#include "testbed/vboxmanage/faults.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "testbed/vboxmanage/store.h"
#include "testbed/vboxmanage/texts.h"

namespace vbsim {

namespace {

// Splits a rule line into words; a double-quoted stretch (with \" and \\)
// belongs to the word it is in.
bool split_words(const std::string& line, std::vector<std::string>& words) {
  // in_word is kept apart from word being empty so that "" still counts as a word. Quotes may open
  // mid-word: text="a b" gives the single word text=a b. A backslash escapes only inside quotes.
  std::string word;
  bool in_word = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quoted) return false;
  if (in_word) words.push_back(word);
  return true;
}

bool set_field(FAULT_RULE& rule, const std::string& key, const std::string& value) {
  long number = 0;
  if (key == "command") {
    rule.command = value;
  } else if (key == "match") {
    rule.match = value;
  } else if (key == "text") {
    rule.text = value;
  } else if (key == "until") {
    rule.until = value;
  } else if (key == "code") {
    char* end = nullptr;
    unsigned long code = strtoul(value.c_str(), &end, 16);
    if (value.empty() || *end != '\0') return false;
    rule.code = static_cast<uint32_t>(code);
  } else if (key == "times") {
    // Negative input is refused, so the default -1 keeps meaning no limit. times=0 is accepted and
    // gives a rule that never fires.
    if (!parse_long(value, number) || number < 0) return false;
    rule.times = number;
  } else if (key == "seconds") {
    if (!parse_double(value, rule.seconds) || rule.seconds < 0) return false;
  } else if (key == "at") {
    if (!parse_double(value, rule.at) || rule.at < 0) return false;
  } else {
    return false;
  }
  return true;
}

// Switches that take no fields, and the flag each sets.
bool FAULTS::*switch_flag(const std::string& kind) {
  // Pointers to members let parse_line set the flag without a branch per switch; a null result
  // tells it the word is no switch.
  static const std::map<std::string, bool FAULTS::*> kSwitches = {
      {"vboxdrv-missing", &FAULTS::vboxdrv_missing},
      {"no-extpack", &FAULTS::no_extpack},
      {"no-bridged-interface", &FAULTS::no_bridged_interface},
      {"no-guest-additions", &FAULTS::no_guest_additions},
      {"stuck-saving", &FAULTS::stuck_saving},
      {"stuck-stopping", &FAULTS::stuck_stopping},
      {"vmlog-quiet-pause", &FAULTS::vm_log_quiet_pause}};
  auto it = kSwitches.find(kind);
  return it == kSwitches.end() ? nullptr : it->second;
}

bool is_rule_kind(const std::string& kind) {
  return kind == "fail" || kind == "rpc" || kind == "silent" || kind == "skip" || kind == "killed" ||
         kind == "flood" || kind == "delay" || kind == "vmlog" || kind == "version" || kind == "powerup-fail";
}

// "KIND FIELD=N", N a positive decimal count ("vmlog-fill bytes=N",
// "vmlog-process-id pid=N").
std::string parse_count(const std::vector<std::string>& words, const std::string& field, long long& count) {
  const std::string prefix = field + "=";
  if (words.size() != 2 || words[1].compare(0, prefix.size(), prefix) != 0) {
    return "'" + words[0] + "' takes " + prefix + " alone";
  }
  const std::string digits = words[1].substr(prefix.size());
  // The cap of twelve digits keeps the value well inside long long, so atoll cannot overflow.
  if (digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return "bad field '" + words[1] + "'";
  }
  count = atoll(digits.c_str());
  return "";
}

std::string parse_line(const std::string& line, FAULTS& faults) {
  std::vector<std::string> words;
  if (!split_words(line, words)) return "unterminated quote";
  if (words.empty()) return "";
  const std::string& kind = words[0];
  if (bool FAULTS::*flag = switch_flag(kind)) {
    if (words.size() > 1) return "'" + kind + "' takes no fields";
    faults.*flag = true;
    return "";
  }
  if (kind == "vmlog-fill") return parse_count(words, "bytes", faults.vm_log_fill);
  if (kind == "vmlog-process-id") return parse_count(words, "pid", faults.vm_log_process_id);
  if (!is_rule_kind(kind)) return "unknown rule '" + kind + "'";
  FAULT_RULE rule;
  rule.kind = kind;
  // The text from the first non-blank character on is the counter's key: two identical lines share
  // one count, and an edited line starts again from zero.
  rule.line = line;
  for (size_t i = 1; i < words.size(); ++i) {
    // Splits at the first '=', so a value may hold more of them: text=a=b sets text to "a=b".
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || !set_field(rule, words[i].substr(0, eq), words[i].substr(eq + 1))) {
      return "bad field '" + words[i] + "'";
    }
  }
  if (!rule.until.empty()) {
    if (kind != "delay") return "only 'delay' takes until=";
    // The name is later appended to the home path, so a slash or a dot entry could point outside
    // the home or at a folder.
    if (rule.until.find('/') != std::string::npos || rule.until == "." || rule.until == "..") {
      return "until= names a file in the home";
    }
  }
  if (kind == "version" || kind == "powerup-fail" || kind == "vmlog") {
    if (rule.text.empty()) return "'" + kind + "' needs text=";
    // They hold for the whole home: a selector would be silently ignored.
    if (!rule.command.empty() || !rule.match.empty() || rule.times != -1) {
      return "'" + kind + "' takes no command=, match= or times=";
    }
    // These two end up in fields of their own, where a later line replaces an earlier one; only
    // vmlog goes on into the rule list.
    if (kind == "version") faults.version = rule.text;
    if (kind == "powerup-fail") faults.powerup_fail = rule.text;
    if (kind != "vmlog") return "";
  }
  faults.rules.push_back(rule);
  return "";
}

std::map<std::string, long> load_counts(const std::string& path) {
  std::map<std::string, long> counts;
  std::string text;
  // With no counts file yet, the empty map makes every counter start at zero.
  if (!read_text_file(path, text)) return counts;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
      counts[unescape_field(line.substr(tab + 1))] = atol(line.substr(0, tab).c_str());
    }
  }
  return counts;
}

void save_counts(const std::string& path, const std::map<std::string, long>& counts) {
  std::string text;
  for (const auto& kv : counts) text += std::to_string(kv.second) + "\t" + escape_field(kv.first) + "\n";
  write_file_atomic(path, text);
}

bool rule_matches(const FAULT_RULE& rule, const std::string& command, const std::string& line) {
  if (!rule.command.empty() && rule.command != command) return false;
  return rule.match.empty() || line.find(rule.match) != std::string::npos;
}

}  // namespace

FAULTS parse_faults(const std::string& text) {
  FAULTS faults;
  std::istringstream lines(text);
  std::string line;
  // The number advances on blank and comment lines too, so it matches the line an editor shows.
  for (int number = 1; std::getline(lines, line); ++number) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    std::string problem = parse_line(line.substr(first), faults);
    if (!problem.empty()) {
      faults.error = "standin-faults.txt line " + std::to_string(number) + ": " + problem;
      break;
    }
  }
  return faults;
}

FAULTS load_faults(const std::string& home) {
  std::string text;
  if (!read_text_file(home + "/standin-faults.txt", text)) return FAULTS();
  return parse_faults(text);
}

FAULT_HIT match_faults(const std::string& home, const FAULTS& faults, const std::string& command,
                       const std::string& line) {
  FAULT_HIT hit;
  std::string counts_path = home + "/standin-fault-counts.txt";
  std::map<std::string, long> counts;
  bool counts_loaded = false, counts_changed = false;
  for (const auto& rule : faults.rules) {
    if (rule.kind == "vmlog" || !rule_matches(rule, command, line)) continue;
    bool is_action = rule.kind != "delay";
    // Checked before the counting below, so a rule shadowed by an earlier action does not use up
    // one of its firings.
    if (is_action && hit.action) continue;
    if (rule.kind == "delay" && hit.delay > 0) continue;
    if (rule.times >= 0) {
      if (!counts_loaded) counts = load_counts(counts_path);
      counts_loaded = true;
      long& used = counts[rule.line];
      // With times=2 the counter goes 0 to 1 to 2 over two calls; the third finds 2 >= 2 and
      // leaves the call to later rules.
      if (used >= rule.times) continue;
      ++used;
      counts_changed = true;
    }
    if (is_action) {
      // Points into faults.rules, so the hit is valid only while that vector lives unchanged.
      hit.action = &rule;
    } else {
      hit.delay = rule.seconds;
      hit.until = rule.until;
    }
  }
  // Saved before the caller acts on the hit, so a firing counts even when the action then kills
  // the process.
  if (counts_changed) save_counts(counts_path, counts);
  return hit;
}

std::vector<FAULT_RULE> vm_log_rules(const FAULTS& faults) {
  std::vector<FAULT_RULE> rules;
  for (const auto& r : faults.rules) {
    if (r.kind == "vmlog") rules.push_back(r);
  }
  return rules;
}

void version_numbers(const std::string& version, int& major, int& minor, int& release) {
  // Zeroed first because sscanf leaves unread fields alone: "7.0.14r161095" gives 7, 0, 14, while
  // "7.1" gives 7, 1 and release 0.
  major = minor = release = 0;
  sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &release);
}

}  // namespace vbsim
