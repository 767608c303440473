/*
 * Moves a description of the host between a record and two text forms: the full XML element, with
 * its coprocessors and CPU OpenCL platforms, and a small benchmark file handled line by line. The
 * XML reader fills fields in place without resetting them, so absent elements keep their old
 * values and platforms are added after those already counted. Coprocessors and platforms are read
 * and written by their own records, and a failure in one of them does not fail the host.
 */
#include "records/host_info.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "records/record_fields.h"
#include "support/base.h"
#include "support/tag_parse.h"
#include "support/xml_reader.h"

void HOST_INFO::clear() {
  zero_record(*this);
  // Must follow the zeroing, which also wipes the nested records: clear() puts back the CPU entry
  // and the type names that an all-zero COPROCS lacks.
  coprocs.clear();
  for (OPENCL_CPU_PROP& prop : opencl_cpu_prop) prop.clear();
}

void HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
  // The vendor's buffer has always been 265 bytes; kept so the written text
  // stays the same.
  char vendor[265], model[256], features[1024], os[256], os_ver[256];
  // The five escape buffers are separate because their texts are all arguments of the one large
  // print below; a shared buffer would leave just one of them.
  out.print("<host_info>\n    <timezone>%d</timezone>\n", timezone);
  if (include_net_info) {
    out.print("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name, ip_addr);
  }
  out.print(
      "    <host_cpid>%s</host_cpid>\n"
      "    <p_ncpus>%d</p_ncpus>\n"
      "    <p_vendor>%s</p_vendor>\n"
      "    <p_model>%s</p_model>\n"
      "    <p_features>%s</p_features>\n"
      "    <p_fpops>%f</p_fpops>\n"
      "    <p_iops>%f</p_iops>\n"
      "    <p_membw>%f</p_membw>\n"
      "    <p_calculated>%f</p_calculated>\n"
      "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
      "    <m_nbytes>%f</m_nbytes>\n"
      "    <m_cache>%f</m_cache>\n"
      "    <m_swap>%f</m_swap>\n"
      "    <d_total>%f</d_total>\n"
      "    <d_free>%f</d_free>\n"
      "    <os_name>%s</os_name>\n"
      "    <os_version>%s</os_version>\n",
      host_cpid, p_ncpus, escaped(p_vendor, vendor, sizeof vendor), escaped(p_model, model, sizeof model),
      escaped(p_features, features, sizeof features), p_fpops, p_iops, p_membw, p_calculated,
      p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free,
      escaped(os_name, os, sizeof os), escaped(os_version, os_ver, sizeof os_ver));
  // One buffer is enough from here on, as each print is finished before the next text is escaped.
  char text[256];
  if (product_name[0]) {
    out.print("    <product_name>%s</product_name>\n", escaped(product_name, text, sizeof text));
  }
  if (mac_address[0]) out.print("    <mac_address>%s</mac_address>\n", mac_address);
  if (virtualbox_version[0]) {
    out.print("    <virtualbox_version>%s</virtualbox_version>\n",
              escaped(virtualbox_version, text, sizeof text));
  }
  // The plain form, which keeps the PCI blocks and leaves out the request blocks.
  if (include_coprocs) coprocs.write(out, false);
  for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
    opencl_cpu_prop[i].write(out);
  }
  out.print("</host_info>\n");
}

namespace {

// Benchmarks are speeds: a negative figure from a broken client is taken as
// its magnitude.
bool read_benchmark(XML_READER& xp, const char* name, double& value) {
  if (!xp.read_double(name, value)) return false;
  // Applied only after a successful read, so -2.5e9 is stored as 2.5e9 and other elements leave
  // the value alone.
  value = std::fabs(value);
  return true;
}

void lower_case(char* text) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char for
  // bytes above 127.
  for (; *text; text++) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

}  // namespace

// With benchmarks_only set, just the first group of elements is stored, which includes host_cpid
// and the VM extension flag; everything else in the record stays as it was.
int HOST_INFO::parse(XML_READER& xp, bool benchmarks_only) {
  while (!xp.next_item()) {
    if (!xp.item_is_tag) continue;
    if (xp.item_is("/host_info")) return 0;
    if (read_benchmark(xp, "p_fpops", p_fpops) || read_benchmark(xp, "p_iops", p_iops) ||
        read_benchmark(xp, "p_membw", p_membw) || xp.read_double("p_calculated", p_calculated) ||
        xp.read_bool("p_vm_extensions_disabled", p_vm_extensions_disabled) ||
        read_text_cut(xp, "host_cpid", host_cpid)) {
      continue;
    }
    if (benchmarks_only) continue;
    if (read_text_cut(xp, "p_features", p_features)) {
      // Stored in lower case, so "SSE2 AVX" becomes "sse2 avx" and later searches can use one
      // spelling.
      lower_case(p_features);
      continue;
    }
    if (xp.read_int("timezone", timezone) || read_text_cut(xp, "domain_name", domain_name) ||
        read_text_cut(xp, "ip_addr", ip_addr) || xp.read_int("p_ncpus", p_ncpus) ||
        read_text_cut(xp, "p_vendor", p_vendor) || read_text_cut(xp, "p_model", p_model) ||
        xp.read_double("m_nbytes", m_nbytes) || xp.read_double("m_cache", m_cache) ||
        xp.read_double("m_swap", m_swap) || xp.read_double("d_total", d_total) ||
        xp.read_double("d_free", d_free) || read_text_cut(xp, "os_name", os_name) ||
        read_text_cut(xp, "os_version", os_version) ||
        read_text_cut(xp, "virtualbox_version", virtualbox_version)) {
      continue;
    }
    if (xp.item_is("coprocs")) {
      (void)coprocs.parse(xp);
    } else if (xp.item_is("opencl_cpu_prop")) {
      // Once all 4 slots are filled, further platforms are passed over as whole elements, so their
      // children are not taken for host fields.
      if (num_opencl_cpu_platforms >= MAX_OPENCL_CPU_PLATFORMS) {
        xp.skip_element(xp.item, false, "HOST_INFO::parse");
      } else if (!opencl_cpu_prop[num_opencl_cpu_platforms].parse(xp)) {
        // Counted only when the parse succeeds. After a failure the index stays put and the next
        // platform is read into the same slot.
        num_opencl_cpu_platforms++;
      }
    }
  }
  return ERR_XML_PARSE;
}

// Puts each element on its own line, as parse_cpu_benchmarks() needs, since it looks at one line
// at a time.
int HOST_INFO::write_cpu_benchmarks(FILE* f) const {
  fprintf(f,
          "<cpu_benchmarks>\n"
          "    <p_fpops>%f</p_fpops>\n"
          "    <p_iops>%f</p_iops>\n"
          "    <p_membw>%f</p_membw>\n"
          "    <p_calculated>%f</p_calculated>\n"
          "    <m_cache>%f</m_cache>\n"
          "</cpu_benchmarks>\n",
          p_fpops, p_iops, p_membw, p_calculated, m_cache);
  return 0;
}

int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
  char line[256];
  // In a file from write_cpu_benchmarks() this line is just the opening tag, so no figure is lost.
  // An empty file also returns 0 and changes nothing.
  if (!fgets(line, sizeof line, f)) return 0;  // the file's first line is not read
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, "<cpu_benchmarks>")) continue;
    if (strstr(line, "</cpu_benchmarks>")) break;
    double cache;
    // Read into a local first, so m_cache changes only when the line really holds that element.
    if (line_double(line, "<m_cache>", cache)) {
      m_cache = cache;
      continue;
    }
    (void)(line_double(line, "<p_fpops>", p_fpops) || line_double(line, "<p_iops>", p_iops) ||
           line_double(line, "<p_membw>", p_membw) || line_double(line, "<p_calculated>", p_calculated));
  }
  // Reaching the end of the file without the closing tag gives 0 as well, so the result does not
  // tell whether any figure was found.
  return 0;
}
