// xol-copy: copies an object file (or each member of an archive, or a core
// file) through the library's public interface.
//
//   xol-copy [-O TARGET] [-R SECTION]... IN OUT
//
// The output gets the input's target (or TARGET), format, architecture,
// file flags and start address, then every section that is not removed
// with -R (name, flags, size, addresses, alignment, private data), the
// symbols that still have a section, the relocations of every copied
// section, its contents, and the private header and file data (for a PE
// copy of a PE file the optional header too).  A failed
// copy removes OUT, so no half-written file is left behind.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <xol/archive.h>
#include <xol/coff.h>
#include <xol/elf.h>
#include <xol/target.h>
#include <xol/xol.h>

namespace {

// The bit of a segment record (elf_segment_map.bits) that makes the ELF
// layout keep the alignment given.
constexpr uint32_t kSegAlignValid = 4;

struct Options {
  const char *target = nullptr;
  std::vector<std::string> remove;
};

void fail_message(const char *what, const char *file) {
  std::fprintf(stderr, "xol-copy: %s: %s: %s\n", file, what, xol_errmsg(xol_get_error()));
}

bool removed(const Options &opt, const char *name) {
  for (const std::string &r : opt.remove)
    if (r == name) return true;
  return false;
}

bool copy_sections(xol *ibfd, xol *obfd, const Options &opt, xol_symbol **syms) {
  for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
    if (removed(opt, isec->name)) continue;
    xol_section *osec = xol_make_section_anyway_with_flags(obfd, isec->name, isec->flags);
    if (osec == nullptr || !xol_set_section_size(obfd, osec, isec->size)) return false;
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->vma_set = isec->vma != 0;
    osec->alignment_power = isec->alignment_power;
    osec->entsize = isec->entsize;
    isec->output_section = osec;
    isec->output_offset = 0;
    if ((isec->flags & SECF_GROUP) && ibfd->target->flavour == xol_flavour_elf) {
      xol_symbol *sig = xol_group_signature(isec, syms);
      if (sig != nullptr) static_cast<elf_section_data *>(isec->format_data)->group.id = sig;
    }
    if (!xol_copy_private_section_data(ibfd, isec, obfd, osec)) return false;
  }
  return true;
}

bool copy_relocs(xol *ibfd, xol *obfd, xol_symbol **syms) {
  for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
    xol_section *osec = isec->output_section;
    if (osec == nullptr) continue;
    int64_t bytes = (isec->flags & SECF_RELOCS) ? xol_get_reloc_upper_bound(ibfd, isec) : 0;
    if (bytes < 0) return false;
    long count = 0;
    xol_reloc **rel = nullptr;
    if (bytes > 0) {
      rel = static_cast<xol_reloc **>(xol_alloc(obfd, static_cast<uint64_t>(bytes)));
      if (rel == nullptr) return false;
      count = static_cast<long>(xol_canonicalize_reloc(ibfd, isec, rel, syms));
      if (count < 0) return false;
    }
    if (count == 0) {
      if (!xol_set_section_flags(obfd, osec, osec->flags & ~SECF_RELOCS)) return false;
      rel = nullptr;
    }
    xol_set_reloc(obfd, osec, rel, static_cast<unsigned>(count));
  }
  return true;
}

bool copy_contents(xol *ibfd, xol *obfd) {
  for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
    xol_section *osec = isec->output_section;
    // Group contents are rebuilt from the members that were copied.
    if (osec == nullptr || !(isec->flags & SECF_HAS_CONTENTS) || (isec->flags & SECF_GROUP) ||
        isec->size == 0)
      continue;
    // Contents larger than the input file cannot be read from it.
    if (isec->size > xol_get_size(ibfd)) {
      std::fprintf(stderr, "xol-copy: %s: section %s is larger than the file\n", ibfd->filename,
                   isec->name);
      return false;
    }
    std::vector<unsigned char> buf(isec->size);
    if (!xol_get_section_contents(ibfd, isec, buf.data(), 0, isec->size) ||
        !xol_set_section_contents(obfd, osec, buf.data(), 0, isec->size))
      return false;
  }
  return true;
}

bool copy_object(xol *ibfd, xol *obfd, const Options &opt) {
  if (!xol_set_format(obfd, xol_format_object)) return false;
  // A machine the library has no record of stays unknown in the output.
  if (ibfd->arch->arch != xol_arch_unknown &&
      !xol_set_arch_mach(obfd, ibfd->arch->arch, ibfd->arch->mach))
    return false;
  // An archive member's copy lives in memory: that bit is the
  // descriptor's own state, not a file flag of the target, so the setter
  // refuses it while keeping the word.
  const bool in_memory = (obfd->flags & FILEF_IN_MEMORY) != 0;
  const uint32_t flags = ibfd->flags & obfd->target->object_flags;
  const uint32_t wanted = flags | (in_memory ? FILEF_IN_MEMORY : 0);
  if (!xol_set_file_flags(obfd, wanted) && !(in_memory && obfd->flags == wanted)) return false;
  xol_set_start_address(obfd, ibfd->start_address);
  // The optional header of a PE image (image base, alignments, versions,
  // subsystem, stack and heap sizes, the data directories) is the
  // client's to copy; the writer recomputes the sizes and directories
  // that follow from the sections.
  if (ibfd->target->flavour == xol_flavour_coff && obfd->target->flavour == xol_flavour_coff &&
      ibfd->format_data != nullptr && obfd->format_data != nullptr)
    static_cast<pe_file_data *>(obfd->format_data)->optional_header =
        static_cast<pe_file_data *>(ibfd->format_data)->optional_header;

  int64_t bound = xol_get_symtab_upper_bound(ibfd);
  if (bound < 0) return false;
  auto **syms = static_cast<xol_symbol **>(xol_alloc(obfd, static_cast<uint64_t>(bound) + 8));
  if (syms == nullptr) return false;
  long nsyms = static_cast<long>(xol_canonicalize_symtab(ibfd, syms));
  if (nsyms < 0) return false;

  if (!copy_sections(ibfd, obfd, opt, syms)) return false;
  if (!xol_copy_private_header_data(ibfd, obfd)) return false;
  if (!xol_copy_private_xol_data(ibfd, obfd)) return false;

  // Symbols of removed sections go with them.
  auto **out = static_cast<xol_symbol **>(xol_alloc(obfd, (nsyms + 1) * sizeof(xol_symbol *)));
  if (out == nullptr) return false;
  unsigned n = 0;
  for (long i = 0; i < nsyms; i++) {
    xol_symbol *s = syms[i];
    xol_section *sec = s->section;
    bool standard = sec == xol_abs_section_ptr || sec == xol_und_section_ptr ||
                    sec == xol_com_section_ptr || sec == xol_ind_section_ptr ||
                    (sec->owner == nullptr);
    if (!standard && sec->output_section == nullptr) continue;
    if (!xol_copy_private_symbol_data(ibfd, s, obfd, s)) return false;
    out[n++] = s;
  }
  out[n] = nullptr;
  if (!xol_set_symtab(obfd, out, n)) return false;
  if (!copy_relocs(ibfd, obfd, syms)) return false;
  return copy_contents(ibfd, obfd);
}

// A core keeps its segments: the sections read from its program headers
// (loads and notes, named without a leading '.') with their contents, and
// the program headers themselves.  The sections the library derives from
// the notes (".reg/PID", ".auxv", ...) are views of the note bytes; they
// are not copied a second time.
bool copy_core(xol *ibfd, xol *obfd, const Options &opt) {
  if (!xol_set_format(obfd, xol_format_core)) return false;
  if (ibfd->arch->arch != xol_arch_unknown &&
      !xol_set_arch_mach(obfd, ibfd->arch->arch, ibfd->arch->mach))
    return false;
  auto *it = static_cast<elf_file_data *>(ibfd->format_data);
  for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
    if (isec->name[0] == '.' || removed(opt, isec->name)) continue;
    xol_section *osec = xol_make_section_anyway_with_flags(obfd, isec->name, isec->flags);
    // The memory past a load's file bytes is read as an empty section; the
    // copy gives it the size the segment has in memory.
    uint64_t size = isec->size;
    if ((isec->flags & SECF_ALLOC) && !(isec->flags & SECF_HAS_CONTENTS) && size == 0)
      for (unsigned i = 0; i < it->elf_header.e_phnum; i++) {
        const elf_internal_phdr &p = it->program_headers[i];
        if (p.p_type == ELF_PT_LOAD && isec->vma >= p.p_vaddr &&
            isec->vma - p.p_vaddr < p.p_memsz) {
          size = p.p_vaddr + p.p_memsz - isec->vma;
          break;
        }
      }
    if (osec == nullptr || !xol_set_section_size(obfd, osec, size)) return false;
    osec->vma = isec->vma;
    osec->lma = isec->lma;
    osec->alignment_power = isec->alignment_power;
    isec->output_section = osec;
    isec->output_offset = 0;
    if (!xol_copy_private_section_data(ibfd, isec, obfd, osec)) return false;
  }
  // One segment per input program header, of its type, flags, address
  // and alignment, holding the copied sections it held: a load's by
  // address, a note's by file position.
  for (unsigned i = 0; i < it->elf_header.e_phnum; i++) {
    const elf_internal_phdr &p = it->program_headers[i];
    std::vector<xol_section *> in;
    for (xol_section *isec = ibfd->sections; isec != nullptr; isec = isec->next) {
      if (isec->output_section == nullptr) continue;
      bool held;
      if (p.p_type == ELF_PT_LOAD)
        held = (isec->flags & SECF_ALLOC) != 0 && isec->vma >= p.p_vaddr &&
               isec->vma - p.p_vaddr < std::max<uint64_t>(p.p_memsz, 1);
      else
        held = (isec->flags & SECF_ALLOC) == 0 && isec->file_offset >= 0 &&
               static_cast<uint64_t>(isec->file_offset) >= p.p_offset &&
               static_cast<uint64_t>(isec->file_offset) - p.p_offset < p.p_filesz;
      if (held) in.push_back(isec->output_section);
    }
    if (!xol_record_phdr(obfd, p.p_type, true, p.p_flags, true, p.p_paddr, false, false,
                         static_cast<unsigned>(in.size()), in.data()))
      return false;
    elf_segment_map *m = static_cast<elf_file_data *>(obfd->format_data)->output->segment_map;
    while (m->next != nullptr) m = m->next;
    m->p_align = p.p_align;
    m->bits |= kSegAlignValid;
  }
  if (!xol_copy_private_xol_data(ibfd, obfd)) return false;
  return copy_contents(ibfd, obfd);
}

// Copies the object or core IBFD to OUTNAME; false after reporting.
bool copy_to(xol *ibfd, const char *in, const char *outname, const Options &opt) {
  const char *target = opt.target != nullptr ? opt.target : ibfd->target->name;
  xol *obfd = xol_openw(outname, target);
  if (obfd == nullptr) {
    fail_message("cannot create", outname);
    return false;
  }
  bool ok =
      ibfd->format == xol_format_core ? copy_core(ibfd, obfd, opt) : copy_object(ibfd, obfd, opt);
  if (!ok) fail_message("copy failed", in);
  if (ok && !xol_close(obfd)) {
    fail_message("cannot write", outname);
    ok = false;
  } else if (!ok) {
    xol_close_all_done(obfd);
  }
  if (!ok) unlink(outname);
  return ok;
}

// Copies each member of the archive IBFD into memory, then writes the
// copies as the archive OUTNAME under the members' names.
bool copy_archive(xol *ibfd, const char *in, const char *outname, const Options &opt) {
  std::vector<xol *> members;
  std::vector<std::string *> names;
  bool ok = true;
  xol *prev = nullptr;
  // Each input member is closed once the next one is open (the next is
  // found from its position), so only one is held at a time.
  for (xol *m = xol_openr_next_archived_file(ibfd, nullptr); ok && m != nullptr;
       prev = m, m = xol_openr_next_archived_file(ibfd, prev)) {
    if (prev != nullptr) xol_close(prev);
    prev = nullptr;
    if (!xol_check_format(m, xol_format_object)) {
      fail_message("not an object file", m->filename != nullptr ? m->filename : in);
      ok = false;
      break;
    }
    names.push_back(new std::string(m->filename != nullptr ? m->filename : ""));
    // Made without a template, so that the format is set for the target
    // of the copy (the member's or -O's).
    xol *copy = xol_create(names.back()->c_str(), nullptr);
    if (copy != nullptr)
      copy->target = opt.target != nullptr ? xol_find_target(opt.target, copy) : m->target;
    if (copy != nullptr && copy->target == nullptr) ok = false;
    ok = ok && copy != nullptr && xol_make_writable(copy) && copy_object(m, copy, opt) &&
         xol_make_readable(copy);
    if (!ok) {
      fail_message("copy failed", m->filename != nullptr ? m->filename : in);
      if (copy != nullptr) xol_close_all_done(copy);
      break;
    }
    members.push_back(copy);
  }
  if (ok) {
    const char *target = opt.target != nullptr ? opt.target : ibfd->target->name;
    xol *arch = xol_openw(outname, target);
    ok = arch != nullptr && xol_set_format(arch, xol_format_archive);
    if (ok) {
      arch->has_symbol_map = ibfd->has_symbol_map;
      for (size_t i = 0; i + 1 < members.size(); i++) members[i]->next_member = members[i + 1];
      xol_set_archive_head(arch, members.empty() ? nullptr : members[0]);
      if (!xol_close(arch)) {
        fail_message("cannot write", outname);
        arch->first_member = nullptr;
        xol_close_all_done(arch);
        ok = false;
      }
    } else if (arch != nullptr) {
      xol_close_all_done(arch);
    }
    if (!ok) unlink(outname);
  }
  for (xol *m : members) xol_close(m);
  for (std::string *n : names) delete n;
  return ok;
}

int copy_file(const char *in, const char *outname, const Options &opt) {
  xol *ibfd = xol_openr(in, nullptr);
  if (ibfd == nullptr) {
    fail_message("cannot open", in);
    return 1;
  }
  bool ok;
  if (xol_check_format(ibfd, xol_format_archive)) {
    ok = copy_archive(ibfd, in, outname, opt);
  } else if (xol_check_format(ibfd, xol_format_object) || xol_check_format(ibfd, xol_format_core)) {
    ok = copy_to(ibfd, in, outname, opt);
  } else {
    fail_message("not an object file", in);
    ok = false;
  }
  xol_close(ibfd);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options opt;
  std::vector<const char *> files;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-O") == 0 && i + 1 < argc)
      opt.target = argv[++i];
    else if (std::strcmp(argv[i], "-R") == 0 && i + 1 < argc)
      opt.remove.emplace_back(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (files.size() != 2) {
    std::fprintf(stderr, "usage: xol-copy [-O TARGET] [-R SECTION]... IN OUT\n");
    return 2;
  }
  xol_init();
  return copy_file(files[0], files[1], opt);
}
