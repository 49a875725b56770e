// xol-link's PE mode: with -m i386pep (x86-64) or -m i386pe (i386) the
// inputs are linked into a PE image through the PE target of that
// machine, with the options spelled as ld.lld spells them in its MinGW
// mode:
//
//   xol-link -m i386pep|i386pe [-o OUT] [-e SYM] [--shared] [-r]
//            [--subsystem console|windows[:MAJOR[.MINOR]]] [--image-base N]
//            [--file-alignment N] [--section-alignment N]
//            [--stack RESERVE[,COMMIT]] [--heap RESERVE[,COMMIT]]
//            [-s|-S] [-x|-X] [--enable-auto-import|--disable-auto-import]
//            [--task-link]
//            [--base-file FILE] INPUT...
//
// Inputs are PE-target objects (COFF objects in the image form the PE
// targets read) and archives, import libraries among them.  An input
// section "name$suffix" goes to the output section "name" (".rodata"
// goes to ".rdata", commons to ".bss"), sorted by suffix, pieces of one
// suffix in input order, except that the import tables keep each DLL's
// pieces together: within ".idata$N", the pieces of the input that
// defines "__IMPORT_DESCRIPTOR_<dll>" come first, then those of the
// inputs that refer to it (the import-library members), then those of
// the input that defines "<dll>_NULL_THUNK_DATA", with or without a
// leading "\177" (the lists' null entries), DLL after DLL in the order the link first meets them.
// Sections without the allocate flag (debugging sections, directives) do
// not reach the output.
//
// Output sections follow each other from the first section-aligned
// address past the headers in the order .text, .rdata, .data, .pdata,
// .xdata, .bss, .idata, .tls, then the others as first met.  The client
// defines "__IAT_start__" and "__IAT_end__" around the import address
// tables (".idata$5") unless an input does; the final link's postscript
// fills the data directories from them or from an import library's
// ".idata$N" section symbols.  The entry is -e's symbol (default
// mainCRTStartup, _mainCRTStartup for i386, DllMainCRTStartup[@12] for
// --shared); -r writes a PE-target object instead (sections at 0).
// --base-file receives the address of every field that needs a base
// relocation, as the library's relocation writes it.  --task-link writes
// every global the link defines as a static symbol.
#ifndef XOL_TOOLS_XOL_LINK_PE_H
#define XOL_TOOLS_XOL_LINK_PE_H

#include <xol/coff.h>

#include <map>

namespace xol_link_pe {

struct PeOptions {
  bool x86_64 = true;
  std::string output = "a.exe";
  std::string entry;
  std::string base_file;
  bool shared = false, relocatable = false, auto_import = true, task_link = false;
  bool image_base_given = false;
  uint64_t image_base = 0, file_alignment = 0x200, section_alignment = 0x1000;
  uint64_t stack_reserve = 0x100000, stack_commit = 0x1000;  // ld.lld's defaults
  uint64_t heap_reserve = 0x100000, heap_commit = 0x1000;
  unsigned subsystem = 3, subsystem_major = 6, subsystem_minor = 0;
  xol_strip_mode strip = xol_strip_mode_none;
  xol_discard_mode discard = xol_discard_mode_merge_labels;
  std::vector<std::string> inputs;
};

// The emulation named by -m, when it is a PE one.
inline bool wanted(int argc, char **argv, bool *x86_64) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (a == "-m" && i + 1 < argc)
      v = argv[i + 1];
    else if (a.compare(0, 2, "-m") == 0 && a.size() > 2)
      v = a.substr(2);
    if (v == "i386pep" || v == "i386pe") {
      *x86_64 = v == "i386pep";
      return true;
    }
  }
  return false;
}

inline bool parse_pair(const std::string &v, uint64_t *first, uint64_t *second) {
  size_t comma = v.find(',');
  if (!parse_number(v.substr(0, comma), first)) return false;
  return comma == std::string::npos || parse_number(v.substr(comma + 1), second);
}

inline PeOptions parse_pe(int argc, char **argv, bool x86_64) {
  PeOptions o;
  o.x86_64 = x86_64;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name, std::string *out) {
      std::string l = name, dashed = name + 1;  // "--x" and "-x"
      for (const std::string &form : {l, dashed})
        if (a == form) {
          if (i + 1 >= argc) usage("missing argument to " + a);
          *out = argv[++i];
          return true;
        }
      for (const std::string &form : {l + "=", dashed + "="})
        if (a.compare(0, form.size(), form) == 0) {
          *out = a.substr(form.size());
          return true;
        }
      return false;
    };
    std::string v;
    if (a.empty()) continue;
    if (a[0] != '-') {
      o.inputs.push_back(a);
    } else if (a == "-m") {
      ++i;
    } else if (a.compare(0, 2, "-m") == 0) {
    } else if (a == "-o") {
      if (i + 1 >= argc) usage("missing argument to -o");
      o.output = argv[++i];
    } else if (a.compare(0, 2, "-o") == 0) {
      o.output = a.substr(2);
    } else if (a == "-e") {
      if (i + 1 >= argc) usage("missing argument to -e");
      o.entry = argv[++i];
    } else if (value("--entry", &o.entry)) {
    } else if (a == "--shared" || a == "-shared") {
      o.shared = true;
    } else if (a == "-r" || a == "--relocatable") {
      o.relocatable = true;
    } else if (a == "-s" || a == "--strip-all") {
      o.strip = xol_strip_mode_all;
    } else if (a == "-S" || a == "--strip-debug") {
      o.strip = xol_strip_mode_debugger;
    } else if (a == "-x" || a == "--discard-all") {
      o.discard = xol_discard_mode_all;
    } else if (a == "-X" || a == "--discard-locals") {
      o.discard = xol_discard_mode_labels;
    } else if (a == "--enable-auto-import") {
      o.auto_import = true;
    } else if (a == "--disable-auto-import") {
      o.auto_import = false;
    } else if (a == "--task-link") {
      o.task_link = true;
    } else if (value("--base-file", &o.base_file)) {
    } else if (value("--subsystem", &v)) {
      std::string name = v.substr(0, v.find(':'));
      if (name == "console")
        o.subsystem = 3;
      else if (name == "windows")
        o.subsystem = 2;
      else
        usage("unknown subsystem: " + v);
      if (v.find(':') != std::string::npos) {
        std::string version = v.substr(v.find(':') + 1);
        uint64_t major = 0, minor = 0;
        size_t dot = version.find('.');
        if (!parse_number(version.substr(0, dot), &major) ||
            (dot != std::string::npos && !parse_number(version.substr(dot + 1), &minor)) ||
            major > 0xffff || minor > 0xffff)
          usage("invalid subsystem version: " + v);
        o.subsystem_major = static_cast<unsigned>(major);
        o.subsystem_minor = static_cast<unsigned>(minor);
      }
    } else if (value("--image-base", &v)) {
      if (!parse_number(v, &o.image_base)) usage("invalid --image-base: " + v);
      o.image_base_given = true;
    } else if (value("--file-alignment", &v)) {
      if (!parse_number(v, &o.file_alignment) || o.file_alignment == 0 ||
          (o.file_alignment & (o.file_alignment - 1)) != 0)
        usage("invalid --file-alignment: " + v);
    } else if (value("--section-alignment", &v)) {
      if (!parse_number(v, &o.section_alignment) || o.section_alignment == 0 ||
          (o.section_alignment & (o.section_alignment - 1)) != 0)
        usage("invalid --section-alignment: " + v);
    } else if (value("--stack", &v)) {
      if (!parse_pair(v, &o.stack_reserve, &o.stack_commit)) usage("invalid --stack: " + v);
    } else if (value("--heap", &v)) {
      if (!parse_pair(v, &o.heap_reserve, &o.heap_commit)) usage("invalid --heap: " + v);
    } else if (a == "--threads=1" || a == "--no-insert-timestamp" || a == "-static") {
      // Accepted for ld.lld's sake.
    } else {
      usage("unknown argument '" + a + "'");
    }
  }
  if (o.inputs.empty()) usage("no input files");
  if (!o.image_base_given)
    o.image_base =
        o.x86_64 ? (o.shared ? 0x180000000 : 0x140000000) : (o.shared ? 0x10000000 : 0x400000);
  if (o.entry.empty())
    o.entry = o.shared ? (o.x86_64 ? "DllMainCRTStartup" : "_DllMainCRTStartup@12")
                       : (o.x86_64 ? "mainCRTStartup" : "_mainCRTStartup");
  return o;
}

// The output section of an input section and its sort key within it.
struct Piece {
  xol_section *section;
  std::string suffix;
  size_t group;  // the DLL group's order of first appearance; 0: none
  int role;      // 0 descriptor, 1 members, 2 null entries
  size_t order;  // input order
};

inline std::string output_name(const xol_section *s, std::string *suffix) {
  std::string name = s->name;
  size_t dollar = name.find('$');
  *suffix = dollar == std::string::npos ? "" : name.substr(dollar + 1);
  name = name.substr(0, dollar);
  if (std::strcmp(s->name, "COMMON") == 0) return ".bss";
  if (name == ".rodata" || name.compare(0, 8, ".rodata.") == 0) return ".rdata";
  for (const char *base : {".text", ".rdata", ".data", ".bss", ".tls"})
    if (name.compare(0, std::strlen(base) + 1, std::string(base) + ".") == 0) return base;
  return name;
}

// The DLL an input's import pieces belong to, and their role: the name
// behind "__IMPORT_DESCRIPTOR_" (defined: 0, referenced: 1) or of the
// null-thunk symbol (defined: 2).  An assembler may not write the
// "\177" of the import libraries' own null-thunk name, so both forms count.
inline std::string import_group(xol *abfd, int *role) {
  static const char kDescriptor[] = "__IMPORT_DESCRIPTOR_";
  *role = 1;
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  if (bound <= 0) return "";
  std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *) + 1);
  int64_t count = xol_canonicalize_symtab(abfd, symbols.data());
  std::string group;
  for (int64_t i = 0; i < count; i++) {
    const char *name = symbols[i]->name;
    if (name == nullptr) continue;
    const bool defined = !xol_is_und_section(symbols[i]->section);
    if (std::strncmp(name, kDescriptor, sizeof kDescriptor - 1) == 0) {
      group = name + sizeof kDescriptor - 1;
      if (defined) {
        *role = 0;
        return group;
      }
    }
    size_t n = std::strlen(name);
    static const char kThunk[] = "_NULL_THUNK_DATA";
    if (defined && n >= sizeof kThunk && std::strcmp(name + n - (sizeof kThunk - 1), kThunk) == 0) {
      const size_t skip = name[0] == '\177' ? 1 : 0;
      *role = 2;
      return std::string(name + skip, n - skip - (sizeof kThunk - 1));
    }
  }
  return group;
}

inline bool pe_define_commons(xol_link_hash_entry *h, void *data) {
  if (h->type != xol_link_hash_type_common) return true;
  auto *output = static_cast<xol *>(data);
  if (!xol_define_common_symbol(output, &g_link->info, h)) {
    g_link->failed = true;
    return false;
  }
  return true;
}

// Defines NAME at OFFSET in SECTION unless the link has a definition.
inline bool define_if_absent(xol_link_info *info, const char *name, xol_section *section,
                             uint64_t offset) {
  xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, true, true, false);
  if (h == nullptr) return false;
  if (h->type == xol_link_hash_type_defined || h->type == xol_link_hash_type_defweak) return true;
  h->type = xol_link_hash_type_defined;
  h->section = section;
  h->value = offset;
  return true;
}

inline uint64_t align_to(uint64_t x, uint64_t a) { return a <= 1 ? x : (x + a - 1) / a * a; }

inline bool pe_lay_out(xol *output, xol_link_info *info, const PeOptions &o) {
  static const char *const kOrder[] = {".text",  ".rdata", ".data",  ".pdata",
                                       ".xdata", ".bss",   ".idata", ".tls"};
  std::vector<std::string> names(std::begin(kOrder), std::end(kOrder));
  std::map<std::string, std::vector<Piece>> pieces;
  std::map<std::string, size_t> groups;
  size_t order = 0;
  for (xol *input = info->inputs; input != nullptr; input = input->next_link_input) {
    int role = 1;
    std::string group;
    bool has_idata = false;
    for (xol_section *s = input->sections; s != nullptr; s = s->next)
      if (std::strncmp(s->name, ".idata$", 7) == 0) has_idata = true;
    if (has_idata) group = import_group(input, &role);
    size_t group_index = 0;
    if (!group.empty()) group_index = groups.emplace(group, groups.size() + 1).first->second;
    for (xol_section *s = input->sections; s != nullptr; s = s->next) {
      if (s->kept_section != nullptr || (s->flags & SECF_ALLOC) == 0 ||
          (s->flags & SECF_EXCLUDE) != 0) {
        s->output_section = xol_abs_section_ptr;
        s->output_offset = 0;
        continue;
      }
      std::string suffix, name = output_name(s, &suffix);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      pieces[name].push_back({s, suffix, group_index, role, order++});
    }
  }

  uint64_t address = o.relocatable ? 0 : o.image_base + o.section_alignment;
  xol_section *first_iat = nullptr, *last_iat = nullptr;
  for (const std::string &name : names) {
    auto found = pieces.find(name);
    if (found == pieces.end()) continue;
    std::vector<Piece> &list = found->second;
    const bool idata = name == ".idata";
    std::stable_sort(list.begin(), list.end(), [idata](const Piece &a, const Piece &b) {
      if (a.suffix != b.suffix) return a.suffix < b.suffix;
      if (idata && a.group != b.group) return a.group < b.group;
      if (idata && a.role != b.role) return a.role < b.role;
      return a.order < b.order;
    });
    uint32_t flags = 0;
    unsigned power = 0;
    for (const Piece &p : list) {
      flags |= p.section->flags;
      power = std::max(power, p.section->alignment_power);
    }
    flags &= SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_CODE | SECF_DATA | SECF_HAS_CONTENTS;
    if (name == ".bss") flags &= ~(SECF_LOAD | SECF_HAS_CONTENTS);
    // The output keeps the name's storage.
    auto *stored = static_cast<char *>(xol_alloc(output, name.size() + 1));
    if (stored == nullptr) return false;
    std::memcpy(stored, name.c_str(), name.size() + 1);
    xol_section *out = xol_make_section_with_flags(output, stored, flags);
    if (out == nullptr) return false;
    out->alignment_power = power;
    if (!o.relocatable) address = align_to(address, o.section_alignment);
    out->vma = out->lma = o.relocatable ? 0 : address;
    out->vma_set = 1;
    uint64_t size = 0;
    for (const Piece &p : list) {
      xol_section *s = p.section;
      uint64_t at = align_to(size, uint64_t{1} << s->alignment_power);
      if ((flags & SECF_HAS_CONTENTS) != 0 &&
          !add_fill(output, out, size, at - size, (flags & SECF_CODE) != 0))
        return false;
      s->output_section = out;
      s->output_offset = at;
      size = at + s->size;
      if ((flags & SECF_HAS_CONTENTS) != 0 && s->size != 0) {
        xol_link_order *lo = xol_new_link_order(output, out);
        if (lo == nullptr) return false;
        lo->type = xol_link_order_type_indirect;
        lo->offset = at;
        lo->size = s->size;
        lo->section = s;
      }
      if (idata && p.suffix == "5") {
        if (first_iat == nullptr) first_iat = s;
        last_iat = s;
      }
    }
    if (!xol_set_section_size(output, out, size)) return false;
    address += size;
  }
  if (first_iat != nullptr && !o.relocatable &&
      (!define_if_absent(info, "__IAT_start__", first_iat, 0) ||
       !define_if_absent(info, "__IAT_end__", last_iat, last_iat->size)))
    return false;
  return true;
}

inline int run_pe(const PeOptions &o) {
  Link link;
  g_link = &link;
  xol_init();
  const char *target = o.x86_64 ? "pei-x86-64" : "pei-i386";
  xol *output = xol_openw(o.output.c_str(), target);
  if (output == nullptr || !xol_set_format(output, xol_format_object)) {
    error("cannot open output " + o.output + ": " + xol_errmsg(xol_get_error()));
    if (output != nullptr) xol_close_all_done(output);
    return 1;
  }
  xol_set_arch_mach(output, xol_arch_i386, o.x86_64 ? XOL_MACH_X86_64 : XOL_MACH_I386);
  auto *pe = static_cast<pe_file_data *>(output->format_data);
  pe_optional_header &h = pe->optional_header;
  if (!o.relocatable) {
    output->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
    h.ImageBase = o.image_base;
    h.SectionAlignment = o.section_alignment;
    h.FileAlignment = o.file_alignment;
    h.MajorOperatingSystemVersion = 6;
    h.MajorSubsystemVersion = static_cast<uint16_t>(o.subsystem_major);
    h.MinorSubsystemVersion = static_cast<uint16_t>(o.subsystem_minor);
    h.Subsystem = static_cast<uint16_t>(o.subsystem);
    // No base relocations are written: the image loads at its base.
    h.DllCharacteristics = 0x8100;  // NX compatible, terminal-server aware
    h.SizeOfStackReserve = o.stack_reserve;
    h.SizeOfStackCommit = o.stack_commit;
    h.SizeOfHeapReserve = o.heap_reserve;
    h.SizeOfHeapCommit = o.heap_commit;
    if (o.x86_64) pe->real_flags |= 0x20;  // large address aware
    if (o.shared) pe->dll = 1;
  } else {
    output->flags |= FILEF_HAS_RELOCS;
  }

  set_client_callbacks(link.callbacks);

  xol_link_info &info = link.info;
  info.executable = o.shared || o.relocatable ? 0 : 1;
  info.shared = o.shared;
  info.relocatable = o.relocatable;
  info.strip = o.strip;
  info.discard = o.discard;
  info.pe_auto_import = o.auto_import ? 1 : 0;
  info.task_link = o.task_link ? 1 : 0;
  info.callbacks = &link.callbacks;
  info.output = output;
  info.inputs = nullptr;
  info.inputs_tail = &info.inputs;
  info.hash = xol_link_hash_table_create(output);
  const bool have_already_linked = xol_section_already_linked_table_init();
  bool ok = info.hash != nullptr && have_already_linked;
  FILE *base_file = nullptr;
  if (ok && !o.base_file.empty()) {
    base_file = std::fopen(o.base_file.c_str(), "wb");
    if (base_file == nullptr) {
      error("cannot open " + o.base_file);
      ok = false;
    }
    info.base_file = base_file;
  }
  if (!ok && !link.failed)
    error(std::string("cannot start the link: ") + xol_errmsg(xol_get_error()));

  for (const std::string &path : o.inputs) {
    if (!ok) break;
    // Inputs are read with the output's target, so that an archive's
    // members are searched by the PE rules whatever else the archive
    // could be taken for.
    xol *abfd = xol_openr(path.c_str(), target);
    if (abfd == nullptr) {
      error("cannot open " + path + ": " + xol_errmsg(xol_get_error()));
      ok = false;
      break;
    }
    link.opened.push_back(abfd);
    if (!xol_check_format(abfd, xol_format_object) && !xol_check_format(abfd, xol_format_archive)) {
      error(path + ": unknown file type: " + xol_errmsg(xol_get_error()));
      ok = false;
      break;
    }
    if (abfd->format == xol_format_object) {
      if (abfd->target->flavour != xol_flavour_coff) {
        error(path + ": not a PE-target object");
        ok = false;
        break;
      }
      *info.inputs_tail = abfd;
      info.inputs_tail = &abfd->next_link_input;
      for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
        xol_section_already_linked(abfd, s, &info);
    }
    if (!xol_link_add_symbols(abfd, &info)) {
      if (!link.failed) error(path + ": " + xol_errmsg(xol_get_error()));
      ok = false;
    }
  }
  if (ok && !link.failed && !o.relocatable)
    xol_link_hash_traverse(info.hash, pe_define_commons, output);
  ok = ok && !link.failed && pe_lay_out(output, &info, o);
  if (!ok && !link.failed) error(std::string("layout failed: ") + xol_errmsg(xol_get_error()));

  if (ok && !link.failed && !o.relocatable) {
    xol_link_hash_entry *e = xol_link_hash_lookup(info.hash, o.entry.c_str(), false, false, true);
    if (e != nullptr &&
        (e->type == xol_link_hash_type_defined || e->type == xol_link_hash_type_defweak) &&
        e->section->output_section != nullptr) {
      output->start_address =
          e->value + e->section->output_offset + e->section->output_section->vma;
    } else if (!o.shared) {
      error("entry symbol not defined: " + o.entry);
      ok = false;
    }
  }
  if (ok && !link.failed && !xol_final_link(output, &info)) {
    if (!link.failed) error(std::string("link failed: ") + xol_errmsg(xol_get_error()));
    ok = false;
  }
  ok = ok && !link.failed;
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  if (!ok) {
    xol_close_all_done(output);
  } else if (!xol_close(output)) {
    error(std::string("cannot write ") + o.output + ": " + xol_errmsg(xol_get_error()));
    ok = false;
  }
  if (base_file != nullptr && std::fclose(base_file) != 0) ok = false;
  if (!ok) {
    unlink(o.output.c_str());
    if (!o.base_file.empty()) unlink(o.base_file.c_str());
  }
  xol_section_already_linked_table_free();
  for (auto it = link.opened.rbegin(); it != link.opened.rend(); ++it) xol_close(*it);
  g_link = nullptr;
  return ok ? 0 : 1;
}

inline int main_pe(int argc, char **argv, bool x86_64) {
  return run_pe(parse_pe(argc, argv, x86_64));
}

}  // namespace xol_link_pe

#endif
