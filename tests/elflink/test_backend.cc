/*
 * Links object files inside the test process and reports success, the error code and the collected
 * messages. link_in_process() opens the output, loads the inputs, gives common symbols space, lays
 * out the sections, runs the final link and then cleans up whatever the outcome. Its default
 * target is the x86-64 one with relocate_section() swapped in, which applies a small set of static
 * relocations. Callbacks and the error handler add to g_messages, and several also set g_failed,
 * which is checked between the stages. This state is global, so two links must not overlap.
 */
#include "elflink/test_backend.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <xol/elf.h>

#include "tools/xol-link-elf.h"

namespace xol_elflink_test {
namespace {

// Relocation numbers of the x86-64 ABI. relocate_section() skips type 0 and refuses any other type
// not listed here.
constexpr unsigned kR64 = 1, kPC32 = 2, kPLT32 = 4, kR32 = 10, kR32S = 11;

// Points into the result of the running link and is null outside it, in which case note() drops
// the text.
std::string *g_messages = nullptr;
// The callbacks return true even for errors, so one stage can report several problems. This flag
// is what finally makes the link fail.
bool g_failed = false;

void note(const std::string &text) {
  if (g_messages != nullptr) *g_messages += text;
}

const elf_backend_record *backend_of(const xol *abfd) {
  return static_cast<const elf_backend_record *>(abfd->target->backend_record);
}

// Resolves aliases and warning wrappers to the entry that holds the real state. Null stays null.
elf_link_hash_entry *follow(elf_link_hash_entry *h) {
  while (h != nullptr && (h->root.type == xol_link_hash_type_indirect ||
                          h->root.type == xol_link_hash_type_warning))
    h = reinterpret_cast<elf_link_hash_entry *>(h->root.link);
  return h;
}

// Patches CONTENTS in place for one input section. It returns 0 with the link broken off on a bad
// relocation, while undefined symbols and overflows go to the callbacks and the loop continues.
int relocate_section(xol *, xol_link_info *info, xol *input, xol_section *sec,
                     unsigned char *contents, elf_internal_rela *relocs, elf_internal_sym *locals,
                     xol_section **local_sections) {
  if (info->relocatable) return 1;  // RELA: the addends are in the records
  auto *t = static_cast<elf_file_data *>(input->format_data);
  auto *d = static_cast<elf_section_data *>(sec->format_data);
  uint64_t n = 0;
  // A section may have REL and RELA headers, and the count covers both. A size of 72 with 24-byte
  // entries gives 3. The entry size is tested first to avoid dividing by zero.
  for (elf_internal_shdr *h : {d->rel.hdr, d->rela.hdr})
    if (h != nullptr && h->sh_entsize != 0) n += h->sh_size / h->sh_entsize;
  // The symbol table's sh_info is the index of its first global symbol. With 5 locals, symbol 7 is
  // therefore sym_hashes[2].
  uint64_t nlocals = t->symtab_hdr.sh_info;
  for (uint64_t i = 0; i < n; i++) {
    elf_internal_rela &r = relocs[i];
    // The low half of r_info is the type and the high half the symbol: 0x700000002 is type 2
    // against symbol 7.
    unsigned type = static_cast<unsigned>(r.r_info & 0xffffffffu);
    uint64_t symndx = r.r_info >> 32;
    if (type == 0) continue;
    if (type != kR64 && type != kPC32 && type != kPLT32 && type != kR32 && type != kR32S) {
      note("unsupported relocation type " + std::to_string(type) + " in " + sec->name + "\n");
      xol_set_error(xol_error_bad_value);
      return 0;
    }
    xol_reloc cooked{};
    if (!backend_of(input)->elf_info_to_howto(input, &cooked, &r) || cooked.howto == nullptr)
      return 0;
    xol_vma value = 0;
    elf_link_hash_entry *h = nullptr;
    if (symndx < nlocals) {
      xol_section *s = local_sections[symndx];
      value = locals[symndx].st_value;
      // A local without a section, or an absolute one, keeps its plain value. Others move with
      // their section to its place in the output.
      if (s != nullptr && !xol_is_abs_section(s) && s->output_section != nullptr)
        value += s->output_section->vma + s->output_offset;
    } else {
      h = follow(t->sym_hashes[symndx - nlocals]);
      if (h->root.type == xol_link_hash_type_defined ||
          h->root.type == xol_link_hash_type_defweak) {
        xol_section *s = h->root.section;
        value = h->root.value + s->output_offset +
                (s->output_section != nullptr ? s->output_section->vma : 0);
      } else if (h->root.type != xol_link_hash_type_undefweak || type == kPLT32) {
        info->callbacks->undefined_symbol(info, h->root.root.string, input, sec, r.r_offset, true);
        continue;
      }
    }
    xol_reloc_status st = _xol_final_link_relocate(cooked.howto, input, sec, contents, r.r_offset,
                                                   value, static_cast<xol_vma>(r.r_addend));
    // Overflow is reported through the callback, which sets g_failed, so later relocations are
    // still examined. Any other bad status ends the section.
    if (st == xol_reloc_status_overflow) {
      info->callbacks->reloc_overflow(
          info, h != nullptr ? &h->root : nullptr, h != nullptr ? h->root.root.string : "(local)",
          cooked.howto->name, static_cast<xol_vma>(r.r_addend), input, sec, r.r_offset);
    } else if (st != xol_reloc_status_ok) {
      xol_set_error(xol_error_bad_value);
      return 0;
    }
  }
  return 1;
}

// Writable copies of the stock back-end record and target. They are static because open files keep
// pointing at them.
elf_backend_record g_record;
xol_target g_vector;

// ------------------------------------------------------------ callbacks

bool cb_undefined(xol_link_info *, const char *name, xol *, xol_section *, xol_vma, bool) {
  note(std::string("undefined symbol: ") + name + "\n");
  g_failed = true;
  return true;
}
bool cb_overflow(xol_link_info *, xol_link_hash_entry *, const char *name, const char *reloc,
                 xol_vma, xol *, xol_section *, xol_vma) {
  note(std::string("relocation ") + reloc + " out of range: " + name + "\n");
  g_failed = true;
  return true;
}
bool cb_multiple(xol_link_info *, xol_link_hash_entry *h, xol *, xol_section *nsec, xol_vma) {
  // A section with a kept_section is a discarded duplicate, so its symbols repeat those of the
  // kept copy and are no clash.
  if (nsec != nullptr && nsec->kept_section != nullptr) return true;
  note(std::string("duplicate symbol: ") + h->root.string + "\n");
  g_failed = true;
  return true;
}
bool cb_true_common(xol_link_info *, xol_link_hash_entry *, xol *, xol_link_hash_type, xol_vma) {
  return true;
}
// An archive member pulled in during symbol loading gets the same treatment as an object named
// directly: its sections pass the duplicate check, then it joins the input list.
bool cb_archive(xol_link_info *info, xol *member, const char *, xol **) {
  for (xol_section *s = member->sections; s != nullptr; s = s->next)
    xol_section_already_linked(member, s, info);
  *info->inputs_tail = member;
  info->inputs_tail = &member->next_link_input;
  return true;
}
bool cb_unattached(xol_link_info *, const char *name, xol *, xol_section *, xol_vma) {
  note(std::string("unattached relocation: ") + name + "\n");
  g_failed = true;
  return true;
}
void cb_einfo(const char *format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  note(buf);
  if (std::strstr(format, "%X") != nullptr) g_failed = true;
}
// The library's messages are kept as their formats: their %B and %A
// arguments come first, as the library's handler takes them.
void error_handler(const char *format, ...) { note(std::string(format) + "\n"); }

// Traversal callback that passes over everything except common symbols.
bool define_common(xol_link_hash_entry *h, void *data) {
  if (h->type != xol_link_hash_type_common) return true;
  auto *info = static_cast<xol_link_info *>(data);
  return xol_define_common_symbol(info->output, info, h);
}

}  // namespace

const xol_target *test_x86_64_vector() {
  // The copies are made on the first call and shared afterwards, so each call returns the same
  // address.
  static bool made = false;
  if (!made) {
    g_record = *static_cast<const elf_backend_record *>(xol_elf64_x86_64_vec.backend_record);
    g_record.relocate_section = relocate_section;
    g_vector = xol_elf64_x86_64_vec;
    g_vector.backend_record = &g_record;
    made = true;
  }
  return &g_vector;
}

// A null TARGET selects test_x86_64_vector(). Each stage runs only if those before it succeeded,
// while the cleanup at the end runs in any case.
LinkResult link_in_process(const std::vector<std::string> &objects, const std::string &out,
                           bool relocatable, bool emit_relocs, const xol_target *target) {
  LinkResult result;
  g_messages = &result.messages;
  g_failed = false;
  xol_error_handler_type old = xol_set_error_handler(error_handler);
  xol_init();
  xol_set_error(xol_error_no_error);

  xol *output = xol_openw(out.c_str(), "elf64-x86-64");
  std::vector<xol *> inputs;
  xol_link_callbacks cb{};
  cb.add_archive_element = cb_archive;
  cb.multiple_definition = cb_multiple;
  cb.multiple_common = cb_true_common;
  cb.undefined_symbol = cb_undefined;
  cb.reloc_overflow = cb_overflow;
  cb.unattached_reloc = cb_unattached;
  cb.einfo = cb_einfo;
  xol_link_info info{};
  bool ok = output != nullptr;
  if (ok) {
    // Replaced before the format is set, so the setup of the output already works with the chosen
    // target.
    output->target = target != nullptr ? target : test_x86_64_vector();
    ok = xol_set_format(output, xol_format_object);
  }
  if (ok) {
    xol_set_arch_mach(output, xol_arch_i386, XOL_MACH_X86_64);
    if (!relocatable) output->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
    info.executable = !relocatable;
    info.relocatable = relocatable;
    info.emit_relocs = emit_relocs;
    info.callbacks = &cb;
    info.output = output;
    info.inputs_tail = &info.inputs;
    info.hash = xol_link_hash_table_create(output);
    ok = info.hash != nullptr && xol_section_already_linked_table_init();
  }
  for (size_t i = 0; ok && i < objects.size(); i++) {
    xol *in = xol_openr(objects[i].c_str(), nullptr);
    if (in == nullptr) {
      ok = false;
      break;
    }
    inputs.push_back(in);
    bool object = xol_check_format(in, xol_format_object);
    // Tried as an object first and then as an archive. An archive itself stays off the input list;
    // cb_archive() adds the members that are used.
    if (!object && !xol_check_format(in, xol_format_archive)) {
      ok = false;
      break;
    }
    if (object) {
      *info.inputs_tail = in;
      info.inputs_tail = &in->next_link_input;
      for (xol_section *s = in->sections; s != nullptr; s = s->next)
        xol_section_already_linked(in, s, &info);
    }
    ok = xol_link_add_symbols(in, &info);
  }
  // Commons need space before the layout fixes section sizes. A relocatable link leaves them
  // common for a later link to settle.
  if (ok && !g_failed && !relocatable) xol_link_hash_traverse(info.hash, define_common, &info);
  if (ok && !g_failed) ok = xol_link_elf::elf_lay_out(output, &info);
  if (ok && !g_failed) {
    xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, "_start", false, false, true);
    if (!relocatable && h != nullptr && h->type == xol_link_hash_type_defined)
      output->start_address =
          h->value + h->section->output_offset + h->section->output_section->vma;
    ok = xol_final_link(output, &info);
  }
  // Saved before the cleanup, whose calls could change the error code.
  result.error = xol_get_error();
  ok = ok && !g_failed;
  if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
  // A failed link's output is discarded unwritten.
  if (output != nullptr && !ok) {
    output->target->close_and_cleanup(output);
    xol_close_all_done(output);
  } else if (output != nullptr && !xol_close(output)) {
    ok = false;
  }
  xol_section_already_linked_table_free();
  for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) xol_close(*it);
  xol_set_error_handler(old);
  // The messages belong to the result that is about to be returned, so no later message may reach
  // them.
  g_messages = nullptr;
  result.ok = ok;
  // Removed so that a partial file, or one from an earlier link, is not mistaken for output.
  if (!ok) std::remove(out.c_str());
  return result;
}

}  // namespace xol_elflink_test
