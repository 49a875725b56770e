// xol-link's built-in layout of an ELF output, shared with the tests that
// drive the ELF final link in process.
//
// Input sections go to output sections by name as ld.lld names them
// (.text.* to .text, .rodata.* to .rodata, .init_array.N to .init_array
// sorted by N, COMMON to .bss, ...; .ctors and .dtors join the init and
// fini arrays as the traditional layout has them, which ld.lld does not
// do); a relocatable output keeps every
// input name.  Output sections come in the usual order: the read-only
// ones (notes, .init, .text, .fini, .rodata, .eh_frame, ...) in the
// segment that starts with the headers, then on a new page the writable
// ones: the relro part (.tdata, .tbss, the init and fini arrays,
// .data.rel.ro), then .data and .bss.  The relro part ends on a common
// page boundary.  Non-allocated sections follow in input order, at
// address 0.  A Native Client output puts its code first, from 0x20000,
// and the headers at the start of the read-only data, which begins a page
// apart from the code.  Gaps between input sections are filled with the trap byte
// in code; elsewhere they keep the zeros of the new file.  Group sections, discarded duplicates and
// sections the garbage collector excluded do not reach the output.
#ifndef XOL_TOOLS_XOL_LINK_ELF_H
#define XOL_TOOLS_XOL_LINK_ELF_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <xol/elf-link.h>
#include <xol/elf.h>
#include <xol/xol.h>

namespace xol_link_elf {

inline bool has_prefix(const char *name, const char *base) {
  size_t n = std::strlen(base);
  return std::strncmp(name, base, n) == 0 && (name[n] == 0 || name[n] == '.');
}

// The output section an input section goes to in a final link.
inline std::string output_name(const xol_section *s) {
  static const char *const kMerged[] = {".text",
                                        ".rodata",
                                        ".data.rel.ro",
                                        ".data",
                                        ".bss",
                                        ".tdata",
                                        ".tbss",
                                        ".init_array",
                                        ".fini_array",
                                        ".preinit_array",
                                        ".gcc_except_table",
                                        ".ldata",
                                        ".lrodata",
                                        ".lbss"};
  if (std::strcmp(s->name, "COMMON") == 0) return ".bss";
  if (std::strncmp(s->name, ".gnu.linkonce.t.", 16) == 0) return ".text";
  if (std::strncmp(s->name, ".gnu.linkonce.r.", 16) == 0) return ".rodata";
  if (std::strncmp(s->name, ".gnu.linkonce.d.", 16) == 0) return ".data";
  if (std::strncmp(s->name, ".gnu.linkonce.b.", 16) == 0) return ".bss";
  if ((s->flags & SECF_ALLOC) == 0) return s->name;
  // The dynamic relocations the link makes for its GOT, copied data,
  // indirect functions and the addresses held in input sections form one
  // table beside the PLT's.
  if ((s->flags & SECF_LINKER_CREATED) != 0)
    for (const char *kind : {".rela", ".rel"}) {
      // ".rela" and the input section's name, which need not start with
      // a dot (__libc_atexit).
      const char *rest = s->name + std::strlen(kind);
      if (std::strncmp(s->name, kind, std::strlen(kind)) != 0 || rest[0] == 0) continue;
      if (std::strcmp(rest, ".plt") == 0 || std::strcmp(rest, ".iplt") == 0) break;
      if (rest[0] == 'a' && std::strcmp(kind, ".rel") == 0) break;  // a .rela name
      return std::string(kind) + ".dyn";
    }
  // Constructor and destructor tables join the arrays; the final link
  // writes them reversed, as the arrays run in the other direction.
  if (has_prefix(s->name, ".ctors")) return ".init_array";
  if (has_prefix(s->name, ".dtors")) return ".fini_array";
  for (const char *m : kMerged)
    if (has_prefix(s->name, m)) return m;
  return s->name;
}

// The place of an output section in the order; sections of one rank keep
// the order in which they first appear.
inline int rank(const char *name, uint32_t flags) {
  if ((flags & SECF_ALLOC) == 0) return 100;
  static const char *const kOrder[] = {".interp",       ".note",          ".hash",
                                       ".gnu.hash",     ".dynsym",        ".dynstr",
                                       ".gnu.version",  ".gnu.version_d", ".gnu.version_r",
                                       ".rela.dyn",     ".rel.dyn",       ".rela.plt",
                                       ".rel.plt",      ".init",          ".plt",
                                       ".text",         ".fini",          ".rodata",
                                       ".eh_frame_hdr", ".eh_frame",      ".gcc_except_table"};
  bool writable = (flags & SECF_READONLY) == 0;
  if (!writable) {
    for (int i = 0; i < static_cast<int>(sizeof kOrder / sizeof *kOrder); i++)
      if (has_prefix(name, kOrder[i])) return i;
    return (flags & SECF_CODE) != 0 ? 16 : 18;  // beside .text, else beside .rodata
  }
  static const char *const kRelro[] = {".tdata",      ".tbss",       ".preinit_array",
                                       ".init_array", ".fini_array", ".data.rel.ro",
                                       ".dynamic",    ".got"};
  for (int i = 0; i < static_cast<int>(sizeof kRelro / sizeof *kRelro); i++)
    if (std::strcmp(name, kRelro[i]) == 0) return 40 + i;
  if (std::strcmp(name, ".got.plt") == 0) return 60;
  if ((flags & SECF_HAS_CONTENTS) == 0) return 90;  // .bss and other zero-fill
  return 70;
}

inline bool is_relro(const char *name) {
  static const char *const kRelro[] = {".tdata",      ".tbss",       ".preinit_array",
                                       ".init_array", ".fini_array", ".data.rel.ro",
                                       ".dynamic",    ".got"};
  for (const char *n : kRelro)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

// The priority of an .init_array.N or .fini_array.N input (65536 for none).
inline unsigned long priority(const xol_section *s) {
  const char *dot = std::strrchr(s->name, '.');
  if (dot == nullptr || dot == s->name || dot[1] == 0) return 65536;
  char *end = nullptr;
  unsigned long v = std::strtoul(dot + 1, &end, 10);
  if (*end != 0) return 65536;
  // .ctors.N and .dtors.N run in the opposite order of their numbers.
  bool table = has_prefix(s->name, ".ctors") || has_prefix(s->name, ".dtors");
  return table ? (v <= 65535 ? 65535 - v : 0) : v;
}

struct OutSection {
  std::string name;
  uint32_t flags = 0;
  bool readonly = true;
  int rank = 0;
  std::vector<xol_section *> inputs;
  xol_section *section = nullptr;
};

inline bool add_fill(xol *output, xol_section *o, uint64_t offset, uint64_t size, bool code) {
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

inline uint64_t align_up(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) & ~(a - 1); }

// Whether OUTPUT is laid out for Native Client: code first, from its own
// page, with no headers before it; the headers open the read-only data,
// which starts a page after the code's last page (so that it forms a load
// segment of its own) and far enough into its page to leave them room.
inline bool nacl_layout(const xol *output) {
  const auto *be = static_cast<const elf_backend_record *>(output->target->backend_record);
  return output->target->flavour == xol_flavour_elf && be != nullptr &&
         be->modify_segment_map == nacl_modify_segment_map;
}

// A Native Client program's code starts above the sandbox's first 128 KiB
// (the null page and the trampolines).
constexpr uint64_t kNaclCodeStart = 0x20000;

// Whether garbage collection keeps input section S whatever references
// it, as a default linker script does: the constructor and destructor
// tables, .init and .fini, notes outside groups (a note of a group goes
// with its group), and the frame section, whose records the collector
// follows from the code they describe.
inline bool kept_by_default(const xol_section *s) {
  const char *n = s->name;
  if (has_prefix(n, ".init_array") || has_prefix(n, ".fini_array") ||
      has_prefix(n, ".preinit_array") || has_prefix(n, ".ctors") || has_prefix(n, ".dtors"))
    return true;
  if (std::strcmp(n, ".init") == 0 || std::strcmp(n, ".fini") == 0 ||
      std::strcmp(n, ".eh_frame") == 0)
    return true;
  if (std::strncmp(n, ".note", 5) == 0) {
    const auto *d = static_cast<const elf_section_data *>(s->format_data);
    return d == nullptr || d->next_in_group == nullptr;
  }
  return false;
}

// Marks SECF_KEEP on the sections of the ELF objects among INPUTS that
// garbage collection keeps by default.
inline void keep_default_sections(xol *inputs) {
  for (xol *in = inputs; in != nullptr; in = in->next_link_input) {
    if (in->target->flavour != xol_flavour_elf || (in->flags & FILEF_DYNAMIC) != 0) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next)
      if (kept_by_default(s)) s->flags |= SECF_KEEP;
  }
}

// Whether input section S stays out of the output.
inline bool dropped(const xol_section *s, bool relocatable) {
  if (s->kept_section != nullptr || (s->flags & SECF_EXCLUDE) != 0) return true;
  if (s->format_data != nullptr &&
      static_cast<const elf_section_data *>(s->format_data)->this_hdr.sh_type == ELF_SHT_GROUP)
    return true;
  if (!relocatable && std::strcmp(s->name, ".note.GNU-stack") == 0) return true;
  return false;
}

// Builds the output sections and their pieces; addresses come later.
inline bool make_sections(xol *output, xol_link_info *info, std::vector<OutSection> *outs) {
  bool relocatable = info->relocatable;
  std::map<std::string, size_t> by_name;
  const uint32_t keep = SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_DATA | SECF_HAS_CONTENTS |
                        SECF_THREAD_LOCAL | SECF_DEBUGGING;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if ((in->flags & FILEF_DYNAMIC) != 0) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if (dropped(s, relocatable)) {
        s->output_section = xol_abs_section_ptr;
        s->output_offset = 0;
        continue;
      }
      std::string name = relocatable ? std::string(s->name) : output_name(s);
      auto it = by_name.find(name);
      if (it == by_name.end()) {
        it = by_name.emplace(name, outs->size()).first;
        outs->push_back(OutSection{name});
      }
      OutSection &o = (*outs)[it->second];
      o.flags |= s->flags & keep;
      if ((s->flags & SECF_READONLY) == 0) o.readonly = false;
      o.inputs.push_back(s);
    }
  }
  const bool nacl = !relocatable && nacl_layout(output);
  for (OutSection &o : *outs) {
    if (o.readonly) o.flags |= SECF_READONLY;
    o.rank = relocatable ? 0 : rank(o.name.c_str(), o.flags);
    // Native Client: the read-only code before everything else.
    if (nacl && o.readonly && (o.flags & (SECF_ALLOC | SECF_CODE)) == (SECF_ALLOC | SECF_CODE))
      o.rank -= 100;
    if (!relocatable && (o.name == ".init_array" || o.name == ".fini_array"))
      std::stable_sort(o.inputs.begin(), o.inputs.end(),
                       [](xol_section *a, xol_section *b) { return priority(a) < priority(b); });
  }
  std::stable_sort(outs->begin(), outs->end(),
                   [](const OutSection &a, const OutSection &b) { return a.rank < b.rank; });
  const elf_backend_record *be =
      static_cast<const elf_backend_record *>(output->target->backend_record);
  for (OutSection &o : *outs) {
    // The descriptor keeps the name's pointer: the name lives in its memory.
    auto *name = static_cast<char *>(xol_alloc(output, o.name.size() + 1));
    if (name == nullptr) return false;
    std::memcpy(name, o.name.c_str(), o.name.size() + 1);
    o.section = xol_make_section_anyway_with_flags(output, name, o.flags);
    if (o.section == nullptr) return false;
    // It has inputs: the dynamic sizing gives the init and fini arrays
    // their tags by this.
    o.section->has_input = 1;
    // An output section is its own output section: a symbol the link
    // defines in it (__ehdr_start) is placed like one of an input.
    o.section->output_section = o.section;
    o.section->output_offset = 0;
    xol_section *first = o.inputs.front();
    auto *od = static_cast<elf_section_data *>(o.section->format_data);
    auto *id = static_cast<const elf_section_data *>(first->format_data);
    if (od != nullptr && id != nullptr && first->owner->target->flavour == xol_flavour_elf) {
      od->this_hdr.sh_type = id->this_hdr.sh_type;
      o.section->use_rela = first->use_rela;
      o.section->entsize = first->entsize;
    } else {
      o.section->use_rela = be != nullptr && be->default_use_rela;
    }
    unsigned power = 0;
    for (xol_section *s : o.inputs) power = std::max(power, s->alignment_power);
    o.section->alignment_power = power;
  }
  return true;
}

// Places the inputs of one output section; its size follows.
inline bool place_inputs(xol *output, OutSection &o) {
  xol_section *sec = o.section;
  bool contents = (sec->flags & SECF_HAS_CONTENTS) != 0;
  uint64_t size = 0;
  for (xol_section *s : o.inputs) {
    // An alignment beyond any address space, or one whose gap in a file
    // would take more than the largest page, is a bad input.
    if (s->alignment_power > (contents ? 24u : 32u)) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    uint64_t at = align_up(size, uint64_t{1} << s->alignment_power);
    if (at < size || at + s->size < at) {
      xol_set_error(xol_error_bad_value);
      return false;
    }
    // Gaps in code get the trap byte; other gaps stay the zeros of the
    // new file.
    if (contents && (sec->flags & SECF_CODE) != 0 && !add_fill(output, sec, size, at - size, true))
      return false;
    s->output_section = sec;
    s->output_offset = at;
    size = at + s->size;
    if (contents && (s->size != 0 || (s->flags & SECF_RELOCS) != 0) &&
        (s->flags & SECF_HAS_CONTENTS) != 0) {
      xol_link_order *p = xol_new_link_order(output, sec);
      if (p == nullptr) return false;
      p->type = xol_link_order_type_indirect;
      p->offset = at;
      p->size = s->size;
      p->section = s;
    }
    // A zero-fill input in a section with contents keeps the zeros of the
    // new file.
  }
  return xol_set_section_size(output, sec, size);
}

// Assigns the addresses from BASE (the start of the headers); the
// writable part starts on a new page, with the relro part ending on a
// common page.
inline void assign_addresses(xol *output, xol_link_info *info, std::vector<OutSection> &outs,
                             uint64_t base, uint64_t headers) {
  const auto *be = static_cast<const elf_backend_record *>(output->target->backend_record);
  uint64_t maxpage = be->maxpagesize, common = be->commonpagesize;
  uint64_t start_rw = 0;
  bool first_rw = true;
  const bool nacl = nacl_layout(output);
  for (int attempt = 0; attempt < 2; attempt++) {
    uint64_t dot = nacl ? base : base + headers;
    bool writable = false, code_run = nacl;
    info->relro_start = info->relro_end = 0;
    for (OutSection &o : outs) {
      xol_section *s = o.section;
      if ((s->flags & SECF_ALLOC) == 0) {
        s->vma = s->lma = 0;
        continue;
      }
      bool w = (s->flags & SECF_READONLY) == 0;
      if (code_run && (w || (s->flags & SECF_CODE) == 0)) {
        // The end of the Native Client code: the read-only data (or, with
        // none, the writable part) starts on the page after next, behind
        // the headers.
        code_run = false;
        if (!w) dot = align_up(dot, maxpage) + maxpage + headers;
      }
      if (w && !writable) {
        writable = true;
        dot = align_up(dot, maxpage) + (dot & (maxpage - 1));
        if (attempt == 1 && start_rw != 0) dot = start_rw;
        if (first_rw) start_rw = dot;
      }
      dot = align_up(dot, uint64_t{1} << s->alignment_power);
      s->vma = s->lma = dot;
      s->vma_set = 1;
      if (w && is_relro(o.name.c_str())) {
        if (info->relro_start == 0) info->relro_start = dot;
        info->relro_end = dot + s->size;
      }
      // Thread-local zero-fill takes no room outside the TLS block.
      bool tbss = (s->flags & SECF_THREAD_LOCAL) != 0 && (s->flags & SECF_HAS_CONTENTS) == 0;
      if (!tbss) dot += s->size;
    }
    first_rw = false;
    if (info->relro_end == 0 || start_rw == 0) break;
    uint64_t end = info->relro_end;
    uint64_t shift = align_up(end, common) - end;
    if (shift == 0) break;
    start_rw += shift;
  }
}

// The symbols that name the ends of the init and fini arrays, defined
// when the link references them.
inline void define_array_bounds(xol_link_info *info, std::vector<OutSection> &outs) {
  for (const char *array : {"preinit_array", "init_array", "fini_array"}) {
    std::string out = std::string(".") + array;
    OutSection *o = nullptr;
    for (OutSection &x : outs)
      if (x.name == out) o = &x;
    for (bool end : {false, true}) {
      std::string name = std::string("__") + array + (end ? "_end" : "_start");
      xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name.c_str(), false, false, false);
      if (h == nullptr ||
          (h->type != xol_link_hash_type_undefined && h->type != xol_link_hash_type_undefweak))
        continue;
      auto *e = reinterpret_cast<elf_link_hash_entry *>(h);
      h->type = xol_link_hash_type_defined;
      if (o != nullptr && !o->inputs.empty()) {
        xol_section *s = end ? o->inputs.back() : o->inputs.front();
        h->section = s;
        h->value = end ? s->size : 0;
      } else {
        h->section = xol_abs_section_ptr;
        h->value = 0;
      }
      e->def_regular = 1;
      e->other = static_cast<uint8_t>((e->other & ~3u) | 2u);  // hidden, as ld.lld makes them
      e->forced_local = 1;
    }
  }
}

// The symbols a link defines for its program when the inputs reference
// them, as ld.lld defines them: the start of the image, the ends of the
// code, of the initialised data and of the whole image, the start of
// .bss, the bounds of the indirect-function relocations of a program at a
// fixed place (__rela_iplt_* for RELA targets, __rel_iplt_* for REL ones), and __start_NAME/__stop_NAME around each output section
// whose name is a C identifier.  Hidden ones stay out of a dynamic symbol
// table.
struct Reserved {
  const char *name;
  bool hidden;
};
// clang-format off
inline constexpr Reserved kReserved[] = {
    {"__executable_start", true}, {"__bss_start", false}, {"_end", false},
    {"end", false},               {"_edata", false},      {"edata", false},
    {"_etext", false},            {"etext", false},       {"__etext", false},
    {"__rela_iplt_start", true},  {"__rela_iplt_end", true},
    {"__rel_iplt_start", true},   {"__rel_iplt_end", true}};
// clang-format on

inline bool c_identifier(const char *name) {
  if (*name == 0) return false;
  for (const char *p = name; *p != 0; p++) {
    char c = *p;
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(p != name && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Whether NAME is referenced and not defined by an input (or already
// taken by the link as its own, which leaves it new and regular).
inline bool referenced(xol_link_info *info, const char *name) {
  xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name, false, false, false);
  if (h == nullptr) return false;
  if (h->type == xol_link_hash_type_new)
    return reinterpret_cast<elf_link_hash_entry *>(h)->def_regular;
  return h->type == xol_link_hash_type_undefined || h->type == xol_link_hash_type_undefweak;
}

// The names of the reserved symbols a link of INFO's inputs would define:
// the referenced ones of kReserved (the indirect-relocation bounds only
// in a program at a fixed place) and the referenced __start_/__stop_
// names of kept allocated input sections.
inline std::vector<std::pair<std::string, bool>> reserved_names(xol_link_info *info) {
  std::vector<std::pair<std::string, bool>> names;
  if (info->relocatable) return names;
  for (const Reserved &r : kReserved) {
    bool iplt_bound =
        std::strncmp(r.name, "__rela_iplt", 11) == 0 || std::strncmp(r.name, "__rel_iplt", 10) == 0;
    if ((info->shared || info->pie) && iplt_bound) continue;
    if (referenced(info, r.name)) names.emplace_back(r.name, r.hidden);
  }
  std::vector<std::string> seen;
  for (xol *in = info->inputs; in != nullptr; in = in->next_link_input) {
    if ((in->flags & FILEF_DYNAMIC) != 0) continue;
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      if ((s->flags & SECF_ALLOC) == 0 || !c_identifier(s->name) || dropped(s, false)) continue;
      if (std::find(seen.begin(), seen.end(), s->name) != seen.end()) continue;
      seen.emplace_back(s->name);
      for (const char *prefix : {"__start_", "__stop_"}) {
        std::string name = std::string(prefix) + s->name;
        if (referenced(info, name.c_str())) names.emplace_back(name, false);
      }
    }
  }
  return names;
}

// Before the dynamic sections are sized: the referenced reserved symbols
// become the link's own definitions (their places come with the layout).
inline bool provide_reserved_symbols(xol *output, xol_link_info *info) {
  for (const auto &[name, hidden] : reserved_names(info))
    if (!xol_elf_record_link_assignment(output, info, name.c_str(), true, hidden)) return false;
  return true;
}

// Once the output sections have addresses: each provided reserved symbol
// is placed relative to an output section, so that a program loaded
// anywhere relocates it with its section.
inline void place_reserved_symbols(xol_link_info *info, std::vector<OutSection> &outs,
                                   uint64_t base) {
  xol_section *first = nullptr, *last = nullptr, *last_data = nullptr, *last_code = nullptr;
  xol_section *bss = nullptr, *iplt = nullptr;
  for (OutSection &o : outs) {
    xol_section *s = o.section;
    if ((s->flags & SECF_ALLOC) == 0) continue;
    bool tbss = (s->flags & SECF_THREAD_LOCAL) != 0 && (s->flags & SECF_HAS_CONTENTS) == 0;
    if (tbss) continue;
    if (first == nullptr || s->vma < first->vma) first = s;
    if (last == nullptr || s->vma + s->size >= last->vma + last->size) last = s;
    if ((s->flags & SECF_HAS_CONTENTS) != 0 &&
        (last_data == nullptr || s->vma + s->size >= last_data->vma + last_data->size))
      last_data = s;
    if ((s->flags & SECF_CODE) != 0 &&
        (last_code == nullptr || s->vma + s->size >= last_code->vma + last_code->size))
      last_code = s;
    if (o.name == ".bss") bss = s;
    if (o.name == ".rela.iplt" || o.name == ".rel.iplt") iplt = s;
  }
  if (first == nullptr) return;
  struct Place {
    xol_section *section;
    uint64_t value;
  };
  auto end_of = [&](xol_section *s) { return s != nullptr ? Place{s, s->size} : Place{first, 0}; };
  for (const auto &[name, hidden] : reserved_names(info)) {
    (void)hidden;
    Place at{first, base - first->vma};
    if (name == "_end" || name == "end") {
      at = end_of(last);
    } else if (name == "_edata" || name == "edata") {
      at = end_of(last_data);
    } else if (name == "__bss_start") {
      at = bss != nullptr ? Place{bss, 0} : end_of(last_data);
    } else if (name == "_etext" || name == "etext" || name == "__etext") {
      at = end_of(last_code);
    } else if (name == "__rela_iplt_start" || name == "__rel_iplt_start") {
      at = iplt != nullptr ? Place{iplt, 0} : Place{first, 0};
    } else if (name == "__rela_iplt_end" || name == "__rel_iplt_end") {
      at = iplt != nullptr ? Place{iplt, iplt->size} : Place{first, 0};
    } else if (name.compare(0, 8, "__start_") == 0 || name.compare(0, 7, "__stop_") == 0) {
      bool stop = name.compare(0, 7, "__stop_") == 0;
      std::string section = name.substr(stop ? 7 : 8);
      for (OutSection &o : outs)
        if (o.name == section) at = Place{o.section, stop ? o.section->size : 0};
    }
    xol_link_hash_entry *h = xol_link_hash_lookup(info->hash, name.c_str(), false, false, false);
    if (h == nullptr) continue;
    h->type = xol_link_hash_type_defined;
    h->section = at.section;
    h->value = at.value;
  }
}

// The address of the file header: the usual image base of the class for
// a program at a fixed place.
inline uint64_t elf_image_base(const xol *output, const xol_link_info *info) {
  // A shared library or position-independent program is placed by its
  // loader: its file header is at address 0.
  if (info->shared || info->pie) return 0;
  if (nacl_layout(output)) return kNaclCodeStart;
  const auto *be = static_cast<const elf_backend_record *>(output->target->backend_record);
  return be->size_info == &_xol_elf32_size_info && be->elf_machine_code == ELF_EM_386 ? 0x08048000
                                                                                      : 0x400000;
}

// ".eh_frame_hdr", the frame search table, as a section of the first ELF
// input that the link makes itself; the frame editor sizes it, and the
// sizing of the dynamic sections drops it again when no kept frame
// section holds a record.
inline bool make_eh_frame_hdr(xol_link_info *info) {
  xol *owner = nullptr;
  for (xol *in = info->inputs; in != nullptr && owner == nullptr; in = in->next_link_input)
    if (in->target->flavour == xol_flavour_elf && (in->flags & FILEF_DYNAMIC) == 0) owner = in;
  if (owner == nullptr || info->hash == nullptr || info->hash->type != xol_link_hash_table_type_elf)
    return true;
  xol_section *sec = xol_make_section_anyway_with_flags(
      owner, ".eh_frame_hdr",
      SECF_ALLOC | SECF_LOAD | SECF_READONLY | SECF_HAS_CONTENTS | SECF_LINKER_CREATED);
  if (sec == nullptr) return false;
  sec->alignment_power = 2;
  if (auto *d = static_cast<elf_section_data *>(sec->format_data); d != nullptr)
    d->this_hdr.sh_type = ELF_SHT_PROGBITS;
  reinterpret_cast<elf_link_hash_table *>(info->hash)->eh_info.hdr_sec = sec;
  return true;
}

// The first step of the built-in layout of an ELF output: the output
// sections, and each input in its own, before the dynamic sections are
// sized (the sizing asks whether a relocation's section is read-only, and
// _TLS_MODULE_BASE_ is defined in the first thread-local output section).
inline bool elf_make_output_sections(xol *output, xol_link_info *info,
                                     std::vector<OutSection> *outs) {
  if (!info->relocatable && info->eh_frame_hdr && !make_eh_frame_hdr(info)) return false;
  if (!make_sections(output, info, outs)) return false;
  if (!info->relocatable) {
    for (OutSection &o : *outs)
      for (xol_section *s : o.inputs) s->output_section = o.section;
    _xol_elf_tls_setup(output, info);
  }
  return true;
}

// Inputs the sizing left out (empty dynamic sections) leave their output
// sections; an output section left with no input leaves the output.  The
// others take the alignment their inputs have now.
inline void drop_excluded_inputs(xol *output, std::vector<OutSection> *outs) {
  for (auto it = outs->begin(); it != outs->end();) {
    auto &in = it->inputs;
    in.erase(std::remove_if(in.begin(), in.end(),
                            [](xol_section *s) {
                              if ((s->flags & SECF_EXCLUDE) == 0) return false;
                              s->output_section = xol_abs_section_ptr;
                              s->output_offset = 0;
                              return true;
                            }),
             in.end());
    if (!in.empty()) {
      // The sizing may have raised an input's alignment (a copied
      // variable's in .dynbss).
      for (xol_section *s : in)
        it->section->alignment_power = std::max(it->section->alignment_power, s->alignment_power);
      ++it;
      continue;
    }
    xol_section *sec = it->section;
    if (sec->prev != nullptr)
      sec->prev->next = sec->next;
    else
      output->sections = sec->next;
    if (sec->next != nullptr)
      sec->next->prev = sec->prev;
    else
      output->last_section = sec->prev;
    output->section_count--;
    it = outs->erase(it);
  }
}

// The rest of the built-in layout (tools/xol-link-elf.h): the headers'
// size first, then the addresses, then the segment map; the addresses are
// assigned again when the map needs more headers than the first estimate
// gave room for.
inline bool elf_lay_out(xol *output, xol_link_info *info, std::vector<OutSection> &outs,
                        bool (*sections_made)(xol *, xol_link_info *) = nullptr) {
  drop_excluded_inputs(output, &outs);
  // With every input placed in its output section, the frame records of
  // discarded code go and the frame sections take their edited sizes.
  // Then the dynamic symbols are numbered (a shared library has a dynamic
  // symbol per output section it needs) and the sections they fill take
  // their sizes before the inputs are placed; the hashes list only the
  // symbols whose sections reach the output.
  if (info->relocatable && sections_made != nullptr) {
    for (OutSection &o : outs)
      for (xol_section *s : o.inputs) s->output_section = o.section;
  }
  if (!info->relocatable) xol_elf_discard_info(output, info);
  if (sections_made != nullptr && !sections_made(output, info)) return false;
  for (OutSection &o : outs)
    if (!place_inputs(output, o)) return false;
  if (!info->relocatable) {
    _xol_elf_tls_setup(output, info);
    info->relro = 0;
    for (OutSection &o : outs)
      if ((o.flags & SECF_ALLOC) != 0 && !o.readonly && is_relro(o.name.c_str())) info->relro = 1;
    uint64_t base = elf_image_base(output, info);
    int headers = xol_sizeof_headers(output, info);
    if (headers < 0) return false;
    assign_addresses(output, info, outs, base, static_cast<uint64_t>(headers));
    if (!_xol_elf_map_sections_to_segments(output, info)) return false;
    auto *t = static_cast<elf_file_data *>(output->format_data);
    const elf_size_info *si =
        static_cast<const elf_backend_record *>(output->target->backend_record)->size_info;
    int64_t need = 0;
    for (elf_segment_map *m = t->output->segment_map; m != nullptr; m = m->next)
      need += si->sizeof_phdr;
    if (need > t->output->program_header_size) {
      t->output->program_header_size = need;
      assign_addresses(output, info, outs, base, si->sizeof_ehdr + static_cast<uint64_t>(need));
    }
    define_array_bounds(info, outs);
    place_reserved_symbols(info, outs, base);
  }
  return true;
}

// Both steps, for a link whose dynamic sections are sized before it.
inline bool elf_lay_out(xol *output, xol_link_info *info,
                        bool (*sections_made)(xol *, xol_link_info *) = nullptr) {
  std::vector<OutSection> outs;
  return elf_make_output_sections(output, info, &outs) &&
         elf_lay_out(output, info, outs, sections_made);
}

}  // namespace xol_link_elf

#endif
