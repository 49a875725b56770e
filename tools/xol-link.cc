// xol-link: links objects and archives through the library's link
// interface.  A test client: its options are spelled as ld.lld spells
// them, so that one command line drives both.
//
//   xol-link [-o OUT] [-e SYM] [--oformat FMT] [-Ttext=ADDR] [-u SYM]
//            [--wrap=SYM] [--why-extract=FILE] [-b binary|default]
//            [-s|-S] [-x|-X] [-N|-n] [-r] [-q|--emit-relocs]
//            [--gc-sections [--print-gc-sections]]
//            [-shared|-pie [--dynamic-linker PATH|--no-dynamic-linker]]
//            [--allow-shlib-undefined] [-z now|lazy|text|notext]
//            [-rpath DIR]... [--enable-new-dtags|--disable-new-dtags]
//            [--start-group INPUT... --end-group]
//            INPUT...
//   xol-link --resolve-only [-shared|-pie] [--as-needed|--no-as-needed]
//            [--trace] [-y SYM]... [--print-resolution] INPUT...
//
// --resolve-only stops after the inputs' symbols are added to a link
// through the first input's target (objects, archives and shared
// libraries, by path) and prints: with --trace each file as it is loaded
// (members as lib.a(m.o)); with -y the uses of SYM in ld.lld's words;
// with --print-resolution one line per global symbol (state, definer,
// section, value, size, type, binding, dynamic, version) and the
// libraries recorded as needed.
//
// The layout is fixed: the output sections .text, .rodata, .data and
// .bss, in this order from the -Ttext address, each holding the input
// sections of its name (NAME, NAME.* and .gnu.linkonce.{t,r,d,b}.*) in
// input order, at their alignment.  Of link-once sections of one name
// the first is kept.
// Gaps inside a section are filled as ld.lld fills them: the trap byte
// in code, zeros elsewhere.  Input sections of no output section do not
// reach the output.  Common symbols are allocated in .bss.
//
// The output format is any generic-linking target: binary (the default),
// ihex, srec, symbolsrec, tekhex.  When no --oformat is given and the
// first input is an a.out file, the output is an a.out file of the same
// target: its .text, .data and .bss take the input sections of those
// names (commons in .bss); text starts at 0x1020 in a demand-paged
// (QMAGIC) output, at 0 with -N (OMAGIC), -n (NMAGIC) or -r; the
// elements of each set symbol become a vector after the data (count,
// addresses, zero) named by the set, except in a relocatable link, and
// the Linux fix-ups are sized before the layout.  Diagnostics go to
// standard error in ld.lld's words ("undefined symbol: NAME",
// "duplicate symbol: NAME");
// a failed link leaves no output file and exits with status 1.
//
// An ELF --oformat (elf64-x86-64, elf32-i386, ... and the OS variants,
// whose records xol-link names itself) makes a static executable, or with
// -r a relocatable object, through the ELF final link: commons are
// defined through the target, --gc-sections hands the entry and the -u
// names to the target's collector, and the built-in layout of
// xol-link-elf.h places the sections (the header size is known before
// the addresses, the segment map after them; the addresses are assigned
// again when the map needs more headers).  -shared makes a shared
// library, -pie a position-independent program whose interpreter
// --dynamic-linker names; shared libraries are given by path.  Every
// final link sizes the dynamic sections (a static program's GOT too).
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <xol/aout.h>
#include <xol/elf.h>
#include <xol/target.h>
#include <xol/xol.h>

#include "tools/xol-link-elf.h"
#include "tools/xol-link-versions.h"

namespace {

const char *const kProgram = "xol-link";

struct Options {
  std::string output = "a.out";
  std::string entry;
  std::string oformat = "binary";
  bool oformat_given = false;
  const xol_target *otarget = nullptr;  // a vector outside the search list
  bool text_given = false;
  bool omagic = false, nmagic = false, relocatable = false;
  bool emit_relocs = false, gc_sections = false, print_gc_sections = false;
  bool eh_frame_hdr = false;
  std::string why_extract;
  uint64_t text_address = 0x10000;
  std::vector<std::string> undefined;
  std::vector<std::string> wrap;
  std::vector<std::string> trace_symbols;
  bool resolve_only = false;
  bool trace = false;
  bool print_resolution = false;
  bool shared = false;
  bool pie = false;
  // ELF dynamic outputs.
  std::string soname;
  std::string rpath;           // the library search path a dynamic output records, ':'-joined
  bool new_dtags = true;       // recorded as DT_RUNPATH (else DT_RPATH), as ld.lld does
  std::string dynamic_linker;  // the program interpreter of a dynamic program
  bool no_dynamic_linker = false;  // a position-independent program loads itself
  std::string version_script;
  bool export_dynamic = false;
  bool allow_shlib_undefined = false;  // a shared library's undefined symbols pass
  bool bind_now = false;               // -z now: the loader binds every symbol at start
  bool z_text = false;                 // -z text: dynamic relocations of read-only code fail
  bool sysv_hash = true, gnu_hash = true;
  xol_strip_mode strip = xol_strip_mode_none;
  xol_discard_mode discard = xol_discard_mode_merge_labels;
  // --whole-archive runs: [first, end) indexes of inputs.
  std::vector<std::pair<size_t, size_t>> whole_archive_runs;
  struct Input {
    std::string path;
    bool binary;
    bool as_needed = false;
    // The end of a --start-group/--end-group run: its archives are searched
    // again until a pass brings in no member.  GROUP_START is the index of
    // the run's first input.
    bool group_end = false;
    size_t group_start = 0;
  };
  std::vector<Input> inputs;
};

// Link state the callbacks need.
struct Link {
  xol_link_info info{};
  xol_link_callbacks callbacks{};
  bool failed = false;
  std::set<std::string> undefined_reported;
  std::string why_extract;  // the --why-extract report
  bool trace = false;
  std::vector<xol *> opened;
  // a.out set elements, per set symbol in order of first use.
  struct SetVector {
    xol_link_hash_entry *h;
    xol_reloc_code code;
    std::vector<std::pair<xol_section *, uint64_t>> elements;
  };
  std::vector<SetVector> sets;
};

Link *g_link = nullptr;

std::string file_name(const xol *abfd) {
  if (abfd == nullptr) return "(null)";
  std::string name = abfd->filename != nullptr ? abfd->filename : "(null)";
  if (abfd->archive != nullptr && abfd->archive->filename != nullptr)
    return std::string(abfd->archive->filename) + "(" + name + ")";
  return name;
}

// The client's message format: %P the program, %X marks the link failed,
// %F ends it, %E the library's last error, %B a descriptor, %A a
// section, %R a relocation; other conversions as printf takes them.
void vreport(const char *format, va_list ap) {
  std::string out;
  bool fatal = false;
  for (const char *p = format; *p != 0; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    switch (*p) {
      case 'P': out += kProgram; break;
      case 'X':
        if (g_link != nullptr) g_link->failed = true;
        break;
      case 'F': fatal = true; break;
      case 'E': out += xol_errmsg(xol_get_error()); break;
      case 'B': out += file_name(va_arg(ap, xol *)); break;
      case 'A': {
        auto *s = va_arg(ap, xol_section *);
        out += s != nullptr && s->name != nullptr ? s->name : "(null)";
        break;
      }
      case 'R': {
        auto *r = va_arg(ap, xol_reloc *);
        out += r != nullptr && r->howto != nullptr && r->howto->name != nullptr ? r->howto->name
                                                                                : "(null)";
        break;
      }
      case '%': out += '%'; break;
      case 0: --p; break;
      default: {
        // One printf conversion with its length modifiers.
        std::string spec = "%";
        while (*p == 'l' || *p == 'z' || *p == 'h' || (*p >= '0' && *p <= '9') || *p == '.' ||
               *p == '-')
          spec += *p++;
        spec += *p;
        char buf[128];
        const bool is_long =
            spec.find('l') != std::string::npos || spec.find('z') != std::string::npos;
        if (*p == 's') {
          const char *s = va_arg(ap, const char *);
          out += s != nullptr ? s : "(null)";
          break;
        }
        if (*p == 'c' || *p == 'd' || *p == 'i' || *p == 'u' || *p == 'x' || *p == 'X') {
          if (is_long)
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, long));
          else
            std::snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
          out += buf;
        }
        break;
      }
    }
  }
  std::fputs(out.c_str(), stderr);
  if (fatal) {
    if (g_link != nullptr) g_link->failed = true;
    std::exit(1);
  }
}

void report(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(format, ap);
  va_end(ap);
}

void error(const std::string &text) {
  std::fprintf(stderr, "%s: error: %s\n", kProgram, text.c_str());
  if (g_link != nullptr) g_link->failed = true;
}

std::string hex(uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

// ------------------------------------------------------------ callbacks

bool cb_add_archive_element(xol_link_info *info, xol *member, const char *name, xol **) {
  for (xol_section *s = member->sections; s != nullptr; s = s->next)
    xol_section_already_linked(member, s, info);
  *info->inputs_tail = member;
  info->inputs_tail = &member->next_link_input;
  // The reference that pulled the member in, for --why-extract.
  xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, true);
  std::string from = h != nullptr && h->type == xol_link_hash_type_undefined && h->ref_file
                         ? file_name(h->ref_file)
                         : std::string("--undefined");
  g_link->why_extract += from + "\t" + file_name(member) + "\t" + name + "\n";
  if (g_link->trace) std::printf("%s\n", file_name(member).c_str());
  return true;
}

bool cb_multiple_definition(xol_link_info *, xol_link_hash_entry *h, xol *nbfd, xol_section *nsec,
                            xol_vma) {
  // A second copy of a link-once section was discarded: its symbols are
  // no duplicates.
  if (nsec != nullptr && nsec->kept_section != nullptr) return true;
  if (h->type == xol_link_hash_type_defined && h->section != nullptr &&
      h->section->kept_section != nullptr)
    return true;
  std::string first = h->section != nullptr ? file_name(h->section->owner) : "(null)";
  error(std::string("duplicate symbol: ") + h->root.string + "\n>>> defined at " + first +
        "\n>>> defined at " + file_name(nbfd));
  return true;
}

bool cb_multiple_common(xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type,
                        xol_vma) {
  return true;
}

// An a.out set element (N_SETA, N_SETT, N_SETD, N_SETB): a final link
// gathers the elements of each set into a vector in .data.  A
// relocatable link leaves them as symbols for the final link.
bool cb_add_to_set(xol_link_info *info, xol_link_hash_entry *h, xol_reloc_code code, xol *,
                   xol_section *section, xol_vma value) {
  if (info->relocatable) return true;
  auto &sets = g_link->sets;
  auto it =
      std::find_if(sets.begin(), sets.end(), [h](const Link::SetVector &v) { return v.h == h; });
  if (it == sets.end()) it = sets.insert(sets.end(), {h, code, {}});
  it->elements.push_back({section, value});
  return true;
}

bool cb_constructor(xol_link_info *, bool, const char *, xol *, xol_section *, xol_vma) {
  return true;
}

bool cb_warning(xol_link_info *, const char *warning, const char *symbol, xol *abfd, xol_section *,
                xol_vma) {
  std::fprintf(stderr, "%s: warning: %s: %s\n", kProgram, file_name(abfd).c_str(),
               warning != nullptr ? warning : symbol);
  return true;
}

bool cb_undefined_symbol(xol_link_info *, const char *name, xol *abfd, xol_section *section,
                         xol_vma address, bool) {
  if (!g_link->undefined_reported.insert(name).second) return true;
  error(std::string("undefined symbol: ") + name + "\n>>> referenced by " + file_name(abfd) + ":(" +
        (section != nullptr ? section->name : "") + "+" + hex(address) + ")");
  return true;
}

bool cb_reloc_overflow(xol_link_info *, xol_link_hash_entry *, const char *name,
                       const char *reloc_name, xol_vma, xol *abfd, xol_section *section,
                       xol_vma address) {
  error(file_name(abfd) + ":(" + (section != nullptr ? section->name : "") + "+" + hex(address) +
        "): relocation " + (reloc_name != nullptr ? reloc_name : "") +
        " out of range; references '" + (name != nullptr ? name : "") + "'");
  return true;
}

bool cb_reloc_dangerous(xol_link_info *, const char *message, xol *abfd, xol_section *section,
                        xol_vma address) {
  error(file_name(abfd) + ":(" + (section != nullptr ? section->name : "") + "+" + hex(address) +
        "): " + message);
  return true;
}

bool cb_unattached_reloc(xol_link_info *, const char *name, xol *, xol_section *, xol_vma) {
  error(std::string("relocation against unknown symbol: ") + (name ? name : ""));
  return true;
}

// -y: each use of a traced name, as ld.lld words it.
bool cb_notice(xol_link_info *, xol_link_hash_entry *h, xol *abfd, xol_section *section, xol_vma,
               uint32_t flags, const char *) {
  if (abfd == nullptr || section == nullptr) return true;
  const char *what;
  if (xol_is_und_section(section))
    what = "reference to";
  else if ((abfd->flags & FILEF_DYNAMIC) != 0)
    what = "shared definition of";
  else if (xol_is_com_section(section))
    what = "common definition of";
  else
    what = "definition of";
  (void)flags;
  std::printf("%s: %s %s\n", file_name(abfd).c_str(), what, h != nullptr ? h->root.string : "");
  return true;
}

// The answers every link of this client gets; an ELF or a.out link also
// collects set elements.
void set_client_callbacks(xol_link_callbacks &cb) {
  cb.add_archive_element = cb_add_archive_element;
  cb.multiple_definition = cb_multiple_definition;
  cb.multiple_common = cb_multiple_common;
  cb.constructor = cb_constructor;
  cb.warning = cb_warning;
  cb.undefined_symbol = cb_undefined_symbol;
  cb.reloc_overflow = cb_reloc_overflow;
  cb.reloc_dangerous = cb_reloc_dangerous;
  cb.unattached_reloc = cb_unattached_reloc;
  cb.notice = cb_notice;
  cb.einfo = report;
}

// --------------------------------------------------------------- options

bool parse_number(const std::string &s, uint64_t *out) {
  char *end = nullptr;
  errno = 0;
  *out = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && end != s.c_str() && *end == 0;
}

[[noreturn]] void usage(const std::string &why) {
  std::fprintf(stderr, "%s: error: %s\n", kProgram, why.c_str());
  std::exit(1);
}

Options parse(int argc, char **argv) {
  Options o;
  bool binary = false;
  bool as_needed = false;
  bool in_group = false;
  size_t group_start = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--opt=value", "--opt value", the same with one dash, "-o value" and
    // "-ovalue".
    auto value = [&](const char *shortname, const char *longname, std::string *out) {
      std::string l = longname != nullptr ? longname : "";
      if (!l.empty() && (a == l || a == l.substr(1))) {
        if (i + 1 >= argc) usage("missing argument to " + a);
        *out = argv[++i];
        return true;
      }
      if (!l.empty()) {
        for (const std::string &form : {l + "=", l.substr(1) + "="})
          if (a.compare(0, form.size(), form) == 0) {
            *out = a.substr(form.size());
            return true;
          }
      }
      if (shortname != nullptr && a.compare(0, std::strlen(shortname), shortname) == 0) {
        if (a.size() > std::strlen(shortname)) {
          *out = a.substr(std::strlen(shortname));
        } else {
          if (i + 1 >= argc) usage("missing argument to " + a);
          *out = argv[++i];
        }
        return true;
      }
      return false;
    };
    std::string v;
    if (a.empty()) continue;
    if (a[0] != '-' || a == "-") {
      o.inputs.push_back({a, binary, as_needed});
    } else if (a == "--start-group" || a == "-(") {
      if (in_group) usage("nested --start-group");
      in_group = true;
      group_start = o.inputs.size();
    } else if (a == "--end-group" || a == "-)") {
      if (!in_group) usage("stray --end-group");
      in_group = false;
      Options::Input end{"", false};
      end.group_end = true;
      end.group_start = group_start;
      o.inputs.push_back(end);
    } else if (a == "--resolve-only") {
      o.resolve_only = true;
    } else if (a == "--trace" || a == "-t") {
      o.trace = true;
    } else if (a == "--print-resolution") {
      o.print_resolution = true;
    } else if (a == "-shared" || a == "--shared") {
      o.shared = true;
    } else if (a == "-pie" || a == "--pie") {
      o.pie = true;
    } else if (a == "-h" || a == "-soname") {
      if (i + 1 >= argc) usage("missing argument to " + a);
      o.soname = argv[++i];
    } else if (value(nullptr, "--soname", &o.soname)) {
    } else if (value(nullptr, "--version-script", &o.version_script)) {
    } else if (value(nullptr, "--rpath", &v)) {
      o.rpath += (o.rpath.empty() ? "" : ":") + v;
    } else if (a == "--enable-new-dtags") {
      o.new_dtags = true;
    } else if (a == "--disable-new-dtags") {
      o.new_dtags = false;
    } else if (value("-I", "--dynamic-linker", &o.dynamic_linker)) {
    } else if (a == "--no-dynamic-linker") {
      o.no_dynamic_linker = true;
    } else if (value("-z", nullptr, &v)) {
      if (v == "now")
        o.bind_now = true;
      else if (v == "lazy")
        o.bind_now = false;
      else if (v == "text" || v == "notext")
        o.z_text = v == "text";
      else
        usage("unknown -z keyword: " + v);
    } else if (a == "--allow-shlib-undefined") {
      o.allow_shlib_undefined = true;
    } else if (a == "-E" || a == "--export-dynamic") {
      o.export_dynamic = true;
    } else if (value(nullptr, "--hash-style", &v)) {
      if (v != "sysv" && v != "gnu" && v != "both") usage("unknown --hash-style value: " + v);
      o.sysv_hash = v != "gnu";
      o.gnu_hash = v != "sysv";
    } else if (a == "--as-needed") {
      as_needed = true;
    } else if (a == "--no-as-needed") {
      as_needed = false;
    } else if (a == "--whole-archive") {
      // Every member of the archives up to --no-whole-archive is linked,
      // wanted or not.
      if (o.whole_archive_runs.empty() || o.whole_archive_runs.back().second != SIZE_MAX)
        o.whole_archive_runs.push_back({o.inputs.size(), SIZE_MAX});
    } else if (a == "--no-whole-archive") {
      if (!o.whole_archive_runs.empty() && o.whole_archive_runs.back().second == SIZE_MAX)
        o.whole_archive_runs.back().second = o.inputs.size();
    } else if (value("-y", "--trace-symbol", &v)) {
      o.trace_symbols.push_back(v);
    } else if (a == "-s" || a == "--strip-all") {
      o.strip = xol_strip_mode_all;
    } else if (a == "-S" || a == "--strip-debug") {
      o.strip = xol_strip_mode_debugger;
    } else if (a == "-x" || a == "--discard-all") {
      o.discard = xol_discard_mode_all;
    } else if (a == "-X" || a == "--discard-locals") {
      o.discard = xol_discard_mode_labels;
    } else if (a == "-N" || a == "--omagic") {
      o.omagic = true;
    } else if (a == "-n" || a == "--nmagic") {
      o.nmagic = true;
    } else if (a == "-r" || a == "--relocatable") {
      o.relocatable = true;
    } else if (a == "-q" || a == "--emit-relocs") {
      o.emit_relocs = true;
    } else if (a == "--gc-sections") {
      o.gc_sections = true;
    } else if (a == "--no-gc-sections") {
      o.gc_sections = false;
    } else if (a == "--print-gc-sections") {
      o.print_gc_sections = true;
    } else if (a == "--eh-frame-hdr") {
      o.eh_frame_hdr = true;
    } else if (a == "--no-eh-frame-hdr") {
      o.eh_frame_hdr = false;
    } else if (value("-o", "--output", &o.output)) {
    } else if (value("-e", "--entry", &o.entry)) {
    } else if (value(nullptr, "--oformat", &o.oformat)) {
      o.oformat_given = true;
    } else if (value("-m", nullptr, &v)) {
      // The emulation, as ld.lld names it (the x86 variants ld.lld lacks
      // by the same pattern): the output target.
      // Targets outside the search list are opened through their plain
      // target and given their own vector.
      struct Emulation {
        const char *name, *target;
        const xol_target *vector;
      };
      static const Emulation kEmulations[] = {
          {"elf_x86_64", "elf64-x86-64", nullptr},
          {"elf32_x86_64", "elf32-x86-64", nullptr},
          {"elf_i386", "elf32-i386", nullptr},
          {"elf_l1om", "elf64-l1om", nullptr},
          {"elf_k1om", "elf64-k1om", nullptr},
          {"elf_x86_64_fbsd", "elf64-x86-64", &xol_elf64_x86_64_freebsd_vec},
          {"elf_x86_64_sol2", "elf64-x86-64", &xol_elf64_x86_64_sol2_vec},
          {"elf_x86_64_nacl", "elf64-x86-64", &xol_elf64_x86_64_nacl_vec},
          {"elf32_x86_64_nacl", "elf32-x86-64", &xol_elf32_x86_64_nacl_vec},
          {"elf_l1om_fbsd", "elf64-l1om", &xol_elf64_l1om_freebsd_vec},
          {"elf_k1om_fbsd", "elf64-k1om", &xol_elf64_k1om_freebsd_vec},
          {"elf_i386_fbsd", "elf32-i386", &xol_elf32_i386_freebsd_vec},
          {"elf_i386_sol2", "elf32-i386", &xol_elf32_i386_sol2_vec},
          {"elf_i386_nacl", "elf32-i386", &xol_elf32_i386_nacl_vec},
          {"elf_i386_vxworks", "elf32-i386", &xol_elf32_i386_vxworks_vec}};
      bool known = false;
      for (const Emulation &e : kEmulations)
        if (v == e.name) {
          o.oformat = e.target;
          o.otarget = e.vector;
          o.oformat_given = known = true;
        }
      if (!known) usage("unknown emulation: " + v);
    } else if (value(nullptr, "--why-extract", &o.why_extract)) {
    } else if (value(nullptr, "--wrap", &v)) {
      o.wrap.push_back(v);
    } else if (value("-u", "--undefined", &v)) {
      o.undefined.push_back(v);
    } else if (value("-b", "--format", &v)) {
      if (v == "binary")
        binary = true;
      else if (v == "default" || v == "elf")
        binary = false;
      else
        usage("unknown --format value: " + v);
    } else if (value(nullptr, "-Ttext", &v)) {
      if (!parse_number(v, &o.text_address)) usage("invalid -Ttext: " + v);
      o.text_given = true;
    } else if (a == "-O0" || a == "-O1" || a == "-O2" || a == "--threads=1" || a == "-static" ||
               a == "--no-relax") {
      // Accepted for ld.lld's sake; nothing to do here.
    } else {
      usage("unknown argument '" + a + "'");
    }
  }
  if (in_group) usage("missing --end-group");
  if (o.inputs.empty()) usage("no input files");
  return o;
}

// ---------------------------------------------------------------- layout

struct OutputSection {
  const char *name;
  uint32_t flags;
  xol_section *section = nullptr;
  std::vector<xol_section *> inputs;
};

// The output section an input section goes to, or -1: NAME, NAME.* and
// the link-once sections .gnu.linkonce.X.* of the same kind.
int output_index(const xol_section *s) {
  static const char *const prefixes[] = {".text", ".rodata", ".data", ".bss"};
  static const char *const linkonce[] = {".gnu.linkonce.t.", ".gnu.linkonce.r.", ".gnu.linkonce.d.",
                                         ".gnu.linkonce.b."};
  if ((s->flags & SECF_ALLOC) == 0) return -1;
  if (std::strcmp(s->name, "COMMON") == 0) return 3;
  if (std::strcmp(s->name, ".linux-dynamic") == 0) return 2;  // the a.out fix-ups go with data
  for (int i = 0; i < 4; ++i) {
    size_t n = std::strlen(prefixes[i]);
    if (std::strncmp(s->name, prefixes[i], n) == 0 && (s->name[n] == 0 || s->name[n] == '.'))
      return i;
    if (std::strncmp(s->name, linkonce[i], std::strlen(linkonce[i])) == 0) return i;
  }
  return -1;
}

bool add_fill(xol *output, xol_section *o, uint64_t offset, uint64_t size, bool code) {
  if (size == 0) return true;
  xol_link_order *p = xol_new_link_order(output, o);
  if (p == nullptr) return false;
  static uint8_t trap = 0xcc, zero = 0;
  p->type = xol_link_order_type_data;
  p->offset = offset;
  p->size = size;
  p->pattern_size = 1;
  p->pattern = code ? &trap : &zero;
  return true;
}

bool lay_out(xol *output, xol_link_info *info, uint64_t address, bool aout) {
  if (aout && !aout_32_make_sections(output)) return false;
  OutputSection outs[4] = {
      {".text", SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_CODE | SECF_HAS_CONTENTS},
      {".rodata", SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_DATA | SECF_HAS_CONTENTS},
      {".data", SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS},
      {".bss", SECF_ALLOC},
  };
  for (xol *input = info->inputs; input != nullptr; input = input->next_link_input) {
    for (xol_section *s = input->sections; s != nullptr; s = s->next) {
      int i = s->kept_section != nullptr ? -1 : output_index(s);
      if (i < 0) {
        s->output_section = xol_abs_section_ptr;
        s->output_offset = 0;
        continue;
      }
      // Sections without contents (zero-fill) are .bss only.
      if ((s->flags & SECF_HAS_CONTENTS) == 0) i = 3;
      outs[i].inputs.push_back(s);
    }
  }

  for (OutputSection &out : outs) {
    uint64_t size = 0;
    unsigned int power = 0;
    for (xol_section *s : out.inputs)
      power = s->alignment_power > power ? s->alignment_power : power;
    if (out.inputs.empty()) continue;
    // An a.out output has its three sections already; read-only data has
    // no place of its own there and goes with the text.
    out.section = aout ? xol_get_section_by_name(output, out.name)
                       : xol_make_section_with_flags(output, out.name, out.flags);
    if (out.section == nullptr) return false;
    xol_section *o = out.section;
    if (aout) o->flags |= out.flags;
    o->alignment_power = power;
    uint64_t align = uint64_t{1} << power;
    address = (address + align - 1) & ~(align - 1);
    // In an a.out output only the text is placed here; the format puts
    // data and bss on their pages.
    if (!aout || o == outs[0].section) {
      o->vma = o->lma = address;
      o->vma_set = 1;
    }
    for (xol_section *s : out.inputs) {
      uint64_t a = uint64_t{1} << s->alignment_power;
      uint64_t at = (size + a - 1) & ~(a - 1);
      if ((o->flags & SECF_HAS_CONTENTS) != 0 &&
          !add_fill(output, o, size, at - size, (o->flags & SECF_CODE) != 0))
        return false;
      s->output_section = o;
      s->output_offset = at;
      size = at + s->size;
      if ((o->flags & SECF_HAS_CONTENTS) != 0 && s->size != 0) {
        xol_link_order *p = xol_new_link_order(output, o);
        if (p == nullptr) return false;
        p->type = xol_link_order_type_indirect;
        p->offset = at;
        p->size = s->size;
        p->section = s;
      }
    }
    if (!xol_set_section_size(output, o, size)) return false;
    address += size;
  }
  return true;
}

// The a.out set vectors, after the data: per set the element count, the
// elements' addresses (relocation pieces, which the final link resolves)
// and a zero word.  The set's symbol names its count; a section of the
// first input stands for the vectors so that the symbols have one.
bool build_sets(xol *output, xol_link_info *info, const std::vector<Link::SetVector> &sets) {
  if (sets.empty()) return true;
  xol_section *data = xol_get_section_by_name(output, ".data");
  xol *owner = info->inputs;
  if (data == nullptr || owner == nullptr) return false;
  data->flags |= SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS;
  uint64_t start = (data->size + 3) & ~uint64_t{3};
  if (!add_fill(output, data, data->size, start - data->size, false)) return false;
  xol_section *holder = xol_make_section_anyway_with_flags(owner, "*set vectors*", SECF_ALLOC);
  if (holder == nullptr) return false;
  holder->output_section = data;
  holder->output_offset = start;
  const bool big = output->target->byte_order == xol_endian_big;
  auto word = [&](uint64_t offset, uint32_t v) {
    xol_link_order *p = xol_new_link_order(output, data);
    auto *bytes = static_cast<uint8_t *>(xol_alloc(output, 4));
    if (p == nullptr || bytes == nullptr) return false;
    big ? xol_putb32(v, bytes) : xol_putl32(v, bytes);
    p->type = xol_link_order_type_data;
    p->offset = offset;
    p->size = 4;
    p->pattern_size = 4;
    p->pattern = bytes;
    return true;
  };
  uint64_t at = start;
  for (const Link::SetVector &v : sets) {
    xol_link_hash_entry *h = v.h;
    if (h->type == xol_link_hash_type_new || h->type == xol_link_hash_type_undefined ||
        h->type == xol_link_hash_type_undefweak) {
      h->type = xol_link_hash_type_defined;
      h->section = holder;
      h->value = at - start;
    }
    if (!word(at, static_cast<uint32_t>(v.elements.size()))) return false;
    at += 4;
    for (const auto &[section, value] : v.elements) {
      xol_link_order *p = xol_new_link_order(output, data);
      auto *r =
          static_cast<xol_link_order_reloc *>(xol_zalloc(output, sizeof(xol_link_order_reloc)));
      if (p == nullptr || r == nullptr) return false;
      xol_section *os = section->output_section;
      bool placed = os != nullptr && !xol_is_abs_section(section);
      r->reloc = v.code;
      r->section = placed ? os : xol_abs_section_ptr;
      r->addend = static_cast<int64_t>(value + (placed ? section->output_offset : 0));
      p->type = xol_link_order_type_section_reloc;
      p->offset = at;
      p->size = 4;
      p->reloc = r;
      at += 4;
    }
    if (!word(at, 0)) return false;
    at += 4;
  }
  holder->size = at - start;
  return xol_set_section_size(output, data, at);
}

bool define_commons(xol_link_hash_entry *h, void *data) {
  if (h->type != xol_link_hash_type_common) return true;
  auto *output = static_cast<xol *>(data);
  if (!xol_define_common_symbol(output, &g_link->info, h)) {
    g_link->failed = true;
    return false;
  }
  return true;
}

// The files input IN (opened as ABFD) adds to the link: ABFD itself, or,
// for an archive inside a --whole-archive run, its members in archive
// order.  A member that is no object clears *OK.
std::vector<xol *> whole_archive_members(const Options &o, const Options::Input &in, xol *abfd,
                                         bool *ok) {
  size_t index = static_cast<size_t>(&in - o.inputs.data());
  bool whole = false;
  for (const auto &run : o.whole_archive_runs)
    if (index >= run.first && index < run.second) whole = true;
  if (!whole || abfd->format != xol_format_archive) return {abfd};
  std::vector<xol *> files;
  xol_set_error(xol_error_no_error);
  for (xol *m = xol_openr_next_archived_file(abfd, nullptr); m != nullptr;
       m = xol_openr_next_archived_file(abfd, m)) {
    if (!xol_check_format(m, xol_format_object)) {
      error(file_name(m) + ": unknown file type: " + xol_errmsg(xol_get_error()));
      *ok = false;
      return {};
    }
    files.push_back(m);
  }
  if (xol_get_error() != xol_error_no_error && xol_get_error() != xol_error_no_more_members) {
    error(in.path + ": " + xol_errmsg(xol_get_error()));
    *ok = false;
    return {};
  }
  return files;
}

// The dynamic sections of an ELF final link, sized before the layout; a
// dynamic program's ".interp" gets the --dynamic-linker path.
bool size_elf_dynamic(xol *output, xol_link_info *info, const Options &o) {
  xol_section *interp = nullptr;
  const char *soname = o.soname.empty() ? nullptr : o.soname.c_str();
  const char *rpath = o.rpath.empty() ? nullptr : o.rpath.c_str();
  if (!xol_elf_size_dynamic_sections(output, soname, rpath, nullptr, nullptr, nullptr, nullptr,
                                     info, &interp)) {
    if (!g_link->failed)
      error(std::string("cannot size the dynamic sections: ") + xol_errmsg(xol_get_error()));
    return false;
  }
  if (interp != nullptr && o.no_dynamic_linker) return true;
  // Without --dynamic-linker the back end's default path stays.
  if (interp == nullptr || o.dynamic_linker.empty()) return true;
  // The path with its terminating null lives in the section's owner.
  size_t n = o.dynamic_linker.size() + 1;
  auto *text = static_cast<unsigned char *>(xol_alloc(interp->owner, n));
  if (text == nullptr) {
    error(std::string("cannot size the dynamic sections: ") + xol_errmsg(xol_get_error()));
    return false;
  }
  std::memcpy(text, o.dynamic_linker.c_str(), n);
  interp->contents = text;
  interp->size = n;
  return true;
}

// The dynamic symbol table, its hashes and strings, sized once the output
// sections exist.
bool size_dynsym(xol *output, xol_link_info *info) {
  if (xol_elf_size_dynsym_hash_dynstr(output, info)) return true;
  if (!g_link->failed)
    error(std::string("cannot size the dynamic symbols: ") + xol_errmsg(xol_get_error()));
  return false;
}

// ------------------------------------------------------------ ELF output

// ------------------------------------------------------- --print-resolution

const char *const kStates[] = {"new",     "undefined", "undefweak", "defined",
                               "defweak", "common",    "indirect",  "warning"};

bool collect_entry(xol_link_hash_entry *h, void *data) {
  static_cast<std::vector<xol_link_hash_entry *> *>(data)->push_back(h);
  return true;
}

// One line per global symbol, sorted by name:
//   NAME STATE DEFINER SECTION VALUE SIZE TYPE BINDING DYNAMIC VERSION
// then "kept|discarded FILE SECTION" per link-once section or COMDAT
// group, and "needed SONAME" per library kept, in load order.
void print_resolution(xol_link_info &info) {
  std::vector<xol_link_hash_entry *> all;
  xol_link_hash_traverse(info.hash, collect_entry, &all);
  std::sort(all.begin(), all.end(), [](xol_link_hash_entry *a, xol_link_hash_entry *b) {
    return std::strcmp(a->root.string, b->root.string) < 0;
  });
  bool elf = info.hash->type == xol_link_hash_table_type_elf;
  for (xol_link_hash_entry *h : all) {
    if (h->type == xol_link_hash_type_new) continue;
    std::string definer = "-", section = "-";
    uint64_t value = 0;
    switch (h->type) {
      case xol_link_hash_type_undefined:
      case xol_link_hash_type_undefweak:
        if (h->ref_file != nullptr) definer = file_name(h->ref_file);
        break;
      case xol_link_hash_type_defined:
      case xol_link_hash_type_defweak:
        section = h->section->name;
        if (h->section->owner != nullptr) definer = file_name(h->section->owner);
        value = h->value;
        break;
      case xol_link_hash_type_common:
        section = "COMMON";
        if (h->common->section->owner != nullptr) definer = file_name(h->common->section->owner);
        value = h->size;
        break;
      default:
        if (h->link != nullptr) section = std::string("-> ") + h->link->root.string;
        break;
    }
    bool weak = h->type == xol_link_hash_type_defweak || h->type == xol_link_hash_type_undefweak;
    std::printf("%s %s %s %s 0x%" PRIx64, h->root.string, kStates[h->type], definer.c_str(),
                section.c_str(), value);
    if (elf) {
      auto *e = reinterpret_cast<elf_link_hash_entry *>(h);
      const char *ver = e->def_dynamic && e->verinfo.lib_version != nullptr &&
                                e->verinfo.lib_version->vd_nodename != nullptr
                            ? e->verinfo.lib_version->vd_nodename
                            : "-";
      std::printf(" %" PRIu64 " %u %s %s %s", e->size, e->type, weak ? "weak" : "global",
                  e->dynindx != -1 ? "dynamic" : "-", ver);
    }
    std::printf("\n");
  }
  // Link-once sections and COMDAT groups: which copy stays.
  for (xol *in = info.inputs; in != nullptr; in = in->next_link_input)
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      if ((s->flags & SECF_LINK_ONCE) != 0)
        std::printf("%s %s %s\n", s->output_section == xol_abs_section_ptr ? "discarded" : "kept",
                    file_name(in).c_str(), s->name);
  if (elf) {
    auto *t = reinterpret_cast<elf_link_hash_table *>(info.hash);
    std::vector<xol *> libs;
    for (elf_loaded_entry *l = t->loaded; l != nullptr; l = l->next)
      if ((l->file->flags & FILEF_DYNAMIC) != 0) libs.insert(libs.begin(), l->file);
    for (xol *lib : libs) {
      const char *soname = xol_elf_get_dt_soname(lib);
      std::printf("needed %s\n", soname != nullptr ? soname : lib->filename);
    }
  }
}

// ------------------------------------------------------------------ main

// Opens input IN.  With an output target outside the search list (an
// operating-system variant named by its emulation), ELF inputs of that
// variant's kind are read as the variant first, as the inputs of a link
// are read with the link's default target; files it does not claim are
// recognised as usual.
xol *open_input(Link &link, const Options::Input &in, const xol_target *variant = nullptr) {
  xol *abfd = xol_openr(in.path.c_str(), in.binary ? "binary" : nullptr);
  if (abfd == nullptr) {
    error("cannot open " + in.path + ": " + xol_errmsg(xol_get_error()));
    return nullptr;
  }
  link.opened.push_back(abfd);
  if (variant != nullptr && !in.binary) {
    abfd->target = variant;
    abfd->target_defaulted = 0;
  }
  if (xol_check_format(abfd, xol_format_object) || xol_check_format(abfd, xol_format_archive))
    return abfd;
  error(in.path + ": unknown file type: " + xol_errmsg(xol_get_error()));
  return nullptr;
}

// The archives of a --start-group/--end-group run (inputs FIRST up to
// END) are searched again while a pass brings in a member: a member taken
// late may need one of an archive already searched.
bool search_group(xol_link_info &info, const std::vector<xol *> &opened, size_t first, size_t end) {
  for (bool again = true; again;) {
    again = false;
    for (size_t i = first; i < end; i++) {
      xol *archive = opened[i];
      if (archive == nullptr || archive->format != xol_format_archive) continue;
      xol **tail = info.inputs_tail;
      if (!xol_link_add_symbols(archive, &info)) return false;
      if (info.inputs_tail != tail) again = true;
    }
  }
  return true;
}

// The libraries a kept library needs that the command line named with
// --as-needed and that the program's own objects did not use (the dynamic
// loader beside the C library) are added once more as needed by a
// library, as the GNU emulation does: their symbols answer the
// libraries' references, and the output does not record them as needed.
// DROPPED holds the --as-needed inputs whose symbols were taken back.
bool add_libraries_needed_by_libraries(Link &link, std::vector<Options::Input> dropped) {
  xol_link_info &info = link.info;
  for (bool added = true; added;) {
    added = false;
    for (elf_needed_entry *e = xol_elf_get_needed_list(info.output, &info); e != nullptr;
         e = e->next) {
      xol *by = e->from_file;
      if (e->name == nullptr || by == nullptr ||
          (xol_elf_get_dyn_lib_class(by) & elf_dyn_lib_class_as_needed) != 0)
        continue;
      for (auto it = dropped.begin(); it != dropped.end(); ++it) {
        std::string base = it->path.substr(it->path.rfind('/') + 1);
        xol *again = nullptr;
        if (base != e->name) {
          // The library's own name, when its file is named otherwise.
          xol *probe = xol_openr(it->path.c_str(), nullptr);
          if (probe == nullptr) continue;
          link.opened.push_back(probe);
          const char *soname =
              xol_check_format(probe, xol_format_object) && (probe->flags & FILEF_DYNAMIC) != 0
                  ? xol_elf_get_dt_soname(probe)
                  : nullptr;
          if (soname == nullptr || std::strcmp(soname, e->name) != 0) continue;
          again = probe;
        } else {
          again = open_input(link, *it);
          if (again == nullptr) return false;
        }
        xol_elf_set_dyn_lib_class(again, elf_dyn_lib_class_from_needed);
        if (!xol_link_add_symbols(again, &info)) {
          if (!link.failed) error(it->path + ": " + xol_errmsg(xol_get_error()));
          return false;
        }
        dropped.erase(it);
        added = true;
        break;
      }
      if (added) break;  // the list grew: walk it again
    }
  }
  return true;
}

// The output descriptor for the target NAME.  The OS variants of the x86
// targets stand in no search list: a client names their records itself.
xol *open_output(const std::string &path, const std::string &name) {
  static const xol_target *const kUnlisted[] = {
      &xol_elf64_x86_64_freebsd_vec, &xol_elf64_x86_64_sol2_vec,  &xol_elf64_x86_64_nacl_vec,
      &xol_elf32_x86_64_nacl_vec,    &xol_elf64_l1om_freebsd_vec, &xol_elf64_k1om_freebsd_vec,
      &xol_elf32_i386_freebsd_vec,   &xol_elf32_i386_sol2_vec,    &xol_elf32_i386_nacl_vec,
      &xol_elf32_i386_vxworks_vec};
  for (const xol_target *t : kUnlisted) {
    if (name != t->name) continue;
    xol *abfd = xol_openw(path.c_str(), "default");
    if (abfd != nullptr) abfd->target = t;
    return abfd;
  }
  return xol_openw(path.c_str(), name.c_str());
}

int run(const Options &o) {
  Link link;
  g_link = &link;
  xol_init();

  link.trace = o.trace;
  std::string oformat = o.oformat;
  if (o.resolve_only) {
    // The output takes the first input's target.
    if (o.inputs.empty()) {
      error("no input files");
      return 1;
    }
    xol *first = xol_openr(o.inputs[0].path.c_str(), nullptr);
    if (first == nullptr || !(xol_check_format(first, xol_format_object) ||
                              xol_check_format(first, xol_format_archive))) {
      error(o.inputs[0].path + ": unknown file type");
      if (first != nullptr) xol_close(first);
      return 1;
    }
    xol *obj =
        first->format == xol_format_archive ? xol_openr_next_archived_file(first, nullptr) : first;
    if (obj != nullptr && obj != first) xol_check_format(obj, xol_format_object);
    oformat = (obj != nullptr ? obj : first)->target->name;
    xol_close(first);
  } else if (!o.oformat_given && !o.inputs.empty() && !o.inputs[0].binary) {
    // Without --oformat, a.out inputs make an a.out output of their target.
    if (xol *first = xol_openr(o.inputs[0].path.c_str(), nullptr)) {
      if ((xol_check_format(first, xol_format_object) ||
           xol_check_format(first, xol_format_archive)) &&
          first->target->flavour == xol_flavour_aout)
        oformat = first->target->name;
      xol_close(first);
    }
  }
  xol *output = open_output(o.output, oformat);
  if (output == nullptr) {
    error("cannot open output " + o.output + ": " + xol_errmsg(xol_get_error()));
    return 1;
  }
  if (o.otarget != nullptr && oformat == o.oformat) output->target = o.otarget;
  if (!xol_set_format(output, xol_format_object)) {
    error(std::string("cannot make output: ") + xol_errmsg(xol_get_error()));
    xol_close(output);
    unlink(o.output.c_str());
    return 1;
  }

  xol_link_callbacks &cb = link.callbacks;
  set_client_callbacks(cb);
  cb.add_to_set = cb_add_to_set;

  const bool aout = output->target->flavour == xol_flavour_aout;
  uint64_t text_address = o.text_address;
  if (aout) {
    if (o.relocatable) {
      output->flags |= FILEF_HAS_RELOCS;
    } else if (!o.omagic) {
      output->flags |= FILEF_TEXT_READONLY;
      if (!o.nmagic) output->flags |= FILEF_DEMAND_PAGED;
    }
    if (!o.text_given) text_address = o.relocatable || o.omagic || o.nmagic ? 0 : 0x1020;
    // A program: written with execute permission.
    if (!o.relocatable) output->flags |= FILEF_EXECUTABLE;
  }

  const bool elf = output->target->flavour == xol_flavour_elf && !o.resolve_only;
  if (elf) {
    if (!o.relocatable) output->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
    // A position-independent program is a shared object to the loader.
    if (o.pie || o.shared) output->flags |= FILEF_DYNAMIC;
  }

  xol_link_info &info = link.info;
  info.executable = o.shared || o.relocatable ? 0 : 1;
  info.emit_relocs = o.emit_relocs && !o.relocatable;
  info.gc_sections = o.gc_sections;
  info.print_gc_sections = o.print_gc_sections;
  info.eh_frame_hdr = o.eh_frame_hdr;
  info.shared = o.shared;
  // A shared library may leave its own references undefined: the loader
  // resolves them against the program and its other libraries.
  if (o.shared) info.unresolved_in_objects = xol_report_mode_ignore;
  info.pie = o.pie && !o.shared;
  info.relocatable = o.relocatable ? 1 : 0;
  info.strip = o.strip;
  info.export_dynamic = o.export_dynamic;
  // A dynamic output names these start-up and exit functions in DT_INIT and
  // DT_FINI when the link defines them, as ld.lld does.
  info.init_function = "_init";
  info.fini_function = "_fini";
  if (o.allow_shlib_undefined) info.unresolved_in_shared = xol_report_mode_ignore;
  // As ld.lld: the flags go in DT_FLAGS, a search path in DT_RUNPATH
  // (--disable-new-dtags: DT_RPATH, and the flags in their older tags).
  info.new_dtags = o.new_dtags;
  if (o.bind_now) {
    info.dt_flags |= 0x8;    // DF_BIND_NOW
    info.dt_flags_1 |= 0x1;  // DF_1_NOW
  }
  info.error_textrel = o.z_text;
  info.emit_hash = o.sysv_hash;
  info.emit_qor_hash = o.gnu_hash;
  info.discard = o.discard;
  info.callbacks = &cb;
  info.output = output;
  info.inputs = nullptr;
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(output);
  bool have_already_linked = xol_section_already_linked_table_init();

  xol_hash_table wrap{};
  bool have_wrap = false;
  xol_hash_table notice{};
  bool have_notice = false;
  bool ok = info.hash != nullptr && have_already_linked;
  xol_link_versions::VersionScript versions;
  if (ok && !o.version_script.empty()) {
    std::string why;
    FILE *f = std::fopen(o.version_script.c_str(), "r");
    std::string text;
    if (f != nullptr) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    if (f == nullptr) {
      error("cannot open " + o.version_script);
      ok = false;
    } else if (!xol_link_versions::parse_version_script(text, &versions, &why)) {
      error(o.version_script + ": " + why);
      ok = false;
    } else {
      info.version_info = versions.head;
    }
  }
  if (ok && !o.wrap.empty()) {
    ok = have_wrap = xol_hash_table_init(&wrap, xol_hash_newfunc, sizeof(xol_hash_entry));
    for (const std::string &w : o.wrap)
      if (ok) ok = xol_hash_lookup(&wrap, w.c_str(), true, true) != nullptr;
    info.wrap_hash = &wrap;
  }
  if (ok && !o.trace_symbols.empty()) {
    ok = have_notice = xol_hash_table_init(&notice, xol_hash_newfunc, sizeof(xol_hash_entry));
    for (const std::string &y : o.trace_symbols)
      if (ok) ok = xol_hash_lookup(&notice, y.c_str(), true, true) != nullptr;
    info.notice_hash = &notice;
  }
  for (const std::string &u : o.undefined) {
    if (!ok) break;
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, u.c_str(), true, true, false);
    ok = h != nullptr;
    if (ok && h->type == xol_link_hash_type_new) {
      h->type = xol_link_hash_type_undefined;
      h->ref_file = nullptr;
      xol_link_add_undef(info.hash, h);
    }
  }
  if (!ok && !link.failed)
    error(std::string("cannot start the link: ") + xol_errmsg(xol_get_error()));

  bool arch_set = false;
  // An emulation of another architecture than its inputs' (L1OM and K1OM
  // link x86-64 objects) names the output's.
  if (o.oformat_given && output->target->flavour == xol_flavour_elf) {
    auto *be = static_cast<const elf_backend_record *>(output->target->backend_record);
    if (be != nullptr && be->arch != xol_arch_i386 && be->arch != xol_arch_unknown)
      arch_set = xol_set_arch_mach(output, be->arch, 0);
  }
  bool dynamic_made = false;
  std::vector<std::pair<const Options::Input *, xol *>> as_needed;
  std::vector<xol *> opened_inputs(o.inputs.size(), nullptr);
  for (size_t index = 0; index < o.inputs.size(); index++) {
    const Options::Input &in = o.inputs[index];
    if (!ok) break;
    if (in.group_end) {
      ok = search_group(info, opened_inputs, in.group_start, index);
      if (!ok && !link.failed) error(std::string("group search: ") + xol_errmsg(xol_get_error()));
      continue;
    }
    xol *abfd =
        open_input(link, in, o.otarget != nullptr && oformat == o.oformat ? o.otarget : nullptr);
    opened_inputs[index] = abfd;
    if (abfd == nullptr) {
      ok = false;
      break;
    }
    std::vector<xol *> files = whole_archive_members(o, in, abfd, &ok);
    for (xol *file : files) {
    xol *abfd = file;
    if (!ok) break;
    if (abfd->format == xol_format_object) {
      // ld.lld aligns an embedded file's data to 8 bytes.
      if (in.binary)
        for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
          if (s->alignment_power < 3) s->alignment_power = 3;
      *info.inputs_tail = abfd;
      info.inputs_tail = &abfd->next_link_input;
      // An ELF output of a machine of its own (L1OM, K1OM) keeps it.
      const auto *obe =
          output->target->flavour == xol_flavour_elf
              ? static_cast<const elf_backend_record *>(output->target->backend_record)
              : nullptr;
      if (!arch_set && obe != nullptr && obe->arch != xol_arch_unknown && abfd->arch != nullptr &&
          obe->arch != abfd->arch->arch) {
        xol_set_arch_mach(output, obe->arch, 0);
        arch_set = true;
      }
      if (!arch_set && abfd->arch != nullptr && !in.binary) {
        xol_set_arch_mach(output, abfd->arch->arch, abfd->arch->mach);
        arch_set = true;
      }
    }
    if (abfd->format == xol_format_object)
      for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
        xol_section_already_linked(abfd, s, &info);
    if ((abfd->flags & FILEF_DYNAMIC) != 0 && in.as_needed) {
      xol_elf_set_dyn_lib_class(abfd,
                                xol_elf_get_dyn_lib_class(abfd) | elf_dyn_lib_class_as_needed);
      as_needed.emplace_back(&in, abfd);
    }
    if (o.trace && abfd->format == xol_format_object) std::printf("%s\n", in.path.c_str());
    // A position-independent program has its dynamic sections whatever it
    // links: they are made in its first regular ELF input.
    if (elf && o.pie && !o.shared && !dynamic_made && abfd->format == xol_format_object &&
        (abfd->flags & FILEF_DYNAMIC) == 0 && abfd->target == output->target) {
      dynamic_made = _xol_elf_link_create_dynamic_sections(abfd, &info);
      if (!dynamic_made) {
        error(in.path + ": cannot make the dynamic sections: " + xol_errmsg(xol_get_error()));
        ok = false;
        break;
      }
      // With --no-dynamic-linker (a static position-independent program,
      // which relocates itself) the program has no interpreter: .interp
      // stays out of the layout.
      if (o.no_dynamic_linker)
        if (xol_section *interp = xol_get_section_by_name(abfd, ".interp"))
          interp->flags |= SECF_EXCLUDE;
    }
    if (!xol_link_add_symbols(abfd, &info)) {
      if (!link.failed) error(file_name(abfd) + ": " + xol_errmsg(xol_get_error()));
      ok = false;
    }
    }
  }

  if (ok && !link.failed && elf && !o.relocatable && !as_needed.empty()) {
    std::vector<Options::Input> dropped;
    for (auto &[in, abfd] : as_needed)
      if ((xol_elf_get_dyn_lib_class(abfd) & elf_dyn_lib_class_as_needed) != 0)
        dropped.push_back(*in);
    if (!dropped.empty() && !add_libraries_needed_by_libraries(link, dropped)) ok = false;
  }

  // Garbage collection keeps what the entry and the -u names reach.
  std::vector<xol_link_name_list> roots;
  std::string entry_name = o.entry.empty() ? "_start" : o.entry;
  // Commons become definitions first, so that the collector sees where
  // they live.
  if (ok && !link.failed && elf && !o.relocatable)
    xol_link_hash_traverse(info.hash, define_commons, output);
  if (ok && !link.failed && elf && o.gc_sections && !o.relocatable) {
    roots.resize(o.undefined.size() + 1);
    roots[0].name = entry_name.c_str();
    for (size_t i = 0; i < o.undefined.size(); i++) roots[i + 1].name = o.undefined[i].c_str();
    for (size_t i = 0; i + 1 < roots.size(); i++) roots[i].next = &roots[i + 1];
    info.gc_symbols = roots.data();
    xol_link_elf::keep_default_sections(info.inputs);
    // The collector lists what it removes when --print-gc-sections asks.
    if (!xol_gc_sections(output, &info)) {
      if (!link.failed)
        error(std::string("garbage collection failed: ") + xol_errmsg(xol_get_error()));
      ok = false;
    }
  }

  if (o.resolve_only) {
    if (ok && !link.failed && o.print_resolution) print_resolution(info);
    ok = ok && !link.failed;
  } else if (ok && !link.failed && elf) {
    // Every final link sizes its dynamic sections before the layout (a
    // static program's GOT entries are sized there too); an output with
    // dynamic sections sizes its dynamic symbols and hashes once its output
    // sections exist.
    std::vector<xol_link_elf::OutSection> outs;
    ok = xol_link_elf::elf_make_output_sections(output, &info, &outs);
    // Mergeable constants and strings of one output section are merged
    // once the collector has run and each input knows its output section,
    // before the dynamic symbols are settled.
    if (ok && !o.relocatable && !xol_merge_sections(output, &info)) {
      if (!link.failed)
        error(std::string("merging sections failed: ") + xol_errmsg(xol_get_error()));
      ok = false;
    }
    if (ok && !o.relocatable && !xol_link_elf::provide_reserved_symbols(output, &info)) {
      error(std::string("cannot define the link's symbols: ") + xol_errmsg(xol_get_error()));
      ok = false;
    }
    if (ok && !o.relocatable && !size_elf_dynamic(output, &info, o)) ok = false;
    const bool elf_dynamic =
        reinterpret_cast<elf_link_hash_table *>(info.hash)->dynamic_sections_created;
    ok = ok && !link.failed &&
         xol_link_elf::elf_lay_out(output, &info, outs, elf_dynamic ? size_dynsym : nullptr);
    if (!ok && !link.failed) error(std::string("layout failed: ") + xol_errmsg(xol_get_error()));
  } else if (ok && !link.failed) {
    // A relocatable link keeps its commons.
    if (!o.relocatable) xol_link_hash_traverse(info.hash, define_commons, output);
    // The Linux fix-up section gets its size before it is placed.
    if (aout && !link.failed && !xol_i386linux_size_dynamic_sections(output, &info)) {
      if (!link.failed)
        error(std::string("cannot size the fix-ups: ") + xol_errmsg(xol_get_error()));
      ok = false;
    }
    ok = ok && !link.failed && lay_out(output, &info, text_address, aout) &&
         build_sets(output, &info, link.sets);
    if (!ok && !link.failed) error(std::string("layout failed: ") + xol_errmsg(xol_get_error()));
  }

  if (ok && !link.failed && !o.resolve_only) {
    // The entry: -e, else _start, else the start of .text.
    const std::string &name = entry_name;
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, name.c_str(), false, false, true);
    xol_section *text = xol_get_section_by_name(output, ".text");
    if (h != nullptr &&
        (h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak)) {
      xol_section *s = h->section;
      output->start_address =
          h->value + s->output_offset + (s->output_section ? s->output_section->vma : 0);
    } else if (text != nullptr && !o.relocatable) {
      output->start_address = text->vma;
    }
    if (elf && o.relocatable) output->start_address = 0;
    if (!xol_final_link(output, &info)) {
      if (!link.failed) error(std::string("link failed: ") + xol_errmsg(xol_get_error()));
      ok = false;
    }
  }

  if (!o.why_extract.empty() && ok && !link.failed) {
    FILE *f = o.why_extract == "-" ? stdout : std::fopen(o.why_extract.c_str(), "w");
    if (f != nullptr) {
      std::fprintf(f, "reference\textracted\tsymbol\n%s", link.why_extract.c_str());
      if (f != stdout) std::fclose(f);
    }
  }

  ok = ok && !link.failed;
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  // A failed ELF link's output is discarded unwritten.
  if (elf && !ok) {
    output->target->close_and_cleanup(output);
    xol_close_all_done(output);
  } else if (!xol_close(output)) {
    if (ok) error(std::string("cannot write ") + o.output + ": " + xol_errmsg(xol_get_error()));
    ok = false;
  }
  if (!ok || o.resolve_only) unlink(o.output.c_str());
  if (have_wrap) xol_hash_table_free(&wrap);
  if (have_notice) xol_hash_table_free(&notice);
  xol_section_already_linked_table_free();
  for (auto it = link.opened.rbegin(); it != link.opened.rend(); ++it) xol_close(*it);
  g_link = nullptr;
  return ok ? 0 : 1;
}

}  // namespace

// -m i386pep and -m i386pe: the PE mode.
#include "tools/xol-link-pe.h"

int main(int argc, char **argv) {
  bool x86_64 = true;
  if (xol_link_pe::wanted(argc, argv, &x86_64)) return xol_link_pe::main_pe(argc, argv, x86_64);
  return run(parse(argc, argv));
}
