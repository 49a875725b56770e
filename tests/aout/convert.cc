// The ELF-to-a.out converter of the a.out tests.
#include "convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <xol/aout.h>
#include <xol/xol.h>

namespace aout_convert {

namespace {

Segment segment_of(const xol_section *s) {
  std::string name = s->name;
  if ((s->flags & SECF_CODE) || name.rfind(".rodata", 0) == 0) return kText;
  return (s->flags & SECF_HAS_CONTENTS) ? kData : kBss;
}

bool handled(const xol_section *s) { return (s->flags & SECF_ALLOC) != 0; }

// A must be a power of two, since the mask relies on it: align_up(5, 4) is (5 + 3) & ~3, which is
// 8. An aligned V comes back unchanged.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

struct Closer {
  void operator()(xol *abfd) const { xol_close(abfd); }
};

// Converts the ELF object IN_PATH into the a.out object OUT_PATH.
}  // namespace

// Walks the input sections twice: the first walk places and copies them, the second patches
// relocation fields in the copies, which needs the final places of the sections they refer to. A
// failed EXPECT marks the test as failed but does not stop the function.
Converted convert(const std::string &in_path, const std::string &out_path) {
  Converted result{};
  std::unique_ptr<xol, Closer> in(xol_openr(in_path.c_str(), nullptr));
  EXPECT_TRUE(in != nullptr && xol_check_format(in.get(), xol_format_object));
  xol *ibfd = in.get();
  std::vector<xol_symbol *> isyms(static_cast<size_t>(xol_get_symtab_upper_bound(ibfd)) /
                                  sizeof(xol_symbol *));
  int64_t nsyms = xol_canonicalize_symtab(ibfd, isyms.data());
  EXPECT_GE(nsyms, 0);
  // The extra entry is the null end mark, which the symbol loop skips.
  isyms.resize(static_cast<size_t>(nsyms) + 1);

  // Placement and contents.
  std::vector<uint8_t> contents[2];
  uint64_t size[3] = {0, 0, 0};
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!handled(s)) continue;
    Segment seg = segment_of(s);
    // Sections of one segment follow each other at their own alignment: after 5 bytes of text, a
    // section with alignment_power 4 is placed at 16, and bytes 5 to 15 are filled with 0xcc. Once
    // a text or data section is copied, contents[seg] is exactly size[seg] bytes long.
    uint64_t at = align_up(size[seg], uint64_t{1} << s->alignment_power);
    result.sections[s->name] = {seg, at};
    size[seg] = at + s->size;
    if (seg == kBss) continue;
    contents[seg].resize(at, seg == kText ? 0xcc : 0);
    std::vector<uint8_t> bytes(s->size);
    EXPECT_TRUE(xol_get_section_contents(ibfd, s, bytes.data(), 0, s->size));
    contents[seg].insert(contents[seg].end(), bytes.begin(), bytes.end());
  }
  // Rounding lets the segments join at 16-byte boundaries: text and data sizes of 0x25 and 0x11
  // become 0x30 and 0x20, which puts data at 0x30 and bss at 0x50. The contents are padded to
  // match, because they are written out with these sizes.
  for (int i = 0; i < 3; i++) size[i] = align_up(size[i], 16);
  contents[kText].resize(size[kText], 0xcc);
  contents[kData].resize(size[kData], 0);
  result.segment_vma[kText] = 0;
  result.segment_vma[kData] = size[kText];
  result.segment_vma[kBss] = size[kText] + size[kData];

  std::unique_ptr<xol, Closer> out(xol_openw(out_path.c_str(), "a.out-i386-linux"));
  EXPECT_NE(out, nullptr);
  xol *obfd = out.get();
  EXPECT_TRUE(xol_set_format(obfd, xol_format_object));
  EXPECT_TRUE(xol_set_arch_mach(obfd, xol_arch_i386, 0));
  xol_section *osec[3];
  const char *names[3] = {".text", ".data", ".bss"};
  const uint32_t flags[3] = {SECF_ALLOC | SECF_LOAD | SECF_CODE | SECF_HAS_CONTENTS,
                             SECF_ALLOC | SECF_LOAD | SECF_DATA | SECF_HAS_CONTENTS, SECF_ALLOC};
  for (int i = 0; i < 3; i++) {
    osec[i] = xol_make_section_with_flags(obfd, names[i], flags[i]);
    EXPECT_TRUE(xol_set_section_size(obfd, osec[i], size[i]));
  }

  // Symbols.
  std::map<const xol_symbol *, xol_symbol *> mapped;
  std::vector<xol_symbol *> osyms;
  for (xol_symbol *s : isyms) {
    if (s == nullptr || (s->flags & (SYMF_SECTION_SYM | SYMF_FILE)) || s->name[0] == '\0') continue;
    xol_symbol *o = xol_make_empty_symbol(obfd);
    o->name = s->name;
    o->flags = s->flags & (SYMF_GLOBAL | SYMF_LOCAL | SYMF_WEAK);
    o->value = s->value;
    if (xol_is_und_section(s->section) || xol_is_com_section(s->section) ||
        xol_is_abs_section(s->section)) {
      o->section = s->section;
    } else {
      // Values are relative to their section, so a symbol at 4 in a section placed at 16 becomes
      // 20 in the merged one. at() throws if the symbol's section was not placed, as for one
      // without SECF_ALLOC.
      const Placement &p = result.sections.at(s->section->name);
      o->section = osec[p.segment];
      o->value += p.base;
    }
    mapped[s] = o;
    osyms.push_back(o);
  }

  // Relocations.
  std::vector<xol_reloc> orelocs[2];
  std::vector<xol_symbol *> slots;
  // Relocation records keep pointers to elements of slots, so it must not reallocate: text and
  // data together have to stay within the 4096 reserved entries.
  slots.reserve(4096);
  for (auto &v : orelocs) v.reserve(4096);
  for (xol_section *s = ibfd->sections; s != nullptr; s = s->next) {
    if (!handled(s) || segment_of(s) == kBss) continue;
    int64_t bound = xol_get_reloc_upper_bound(ibfd, s);
    if (bound <= 0) continue;
    std::vector<xol_reloc *> relocs(static_cast<size_t>(bound) / sizeof(xol_reloc *));
    int64_t n = xol_canonicalize_reloc(ibfd, s, relocs.data(), isyms.data());
    const Placement &place = result.sections.at(s->name);
    for (int64_t i = 0; i < n; i++) {
      const xol_reloc *r = relocs[i];
      std::string type = r->howto != nullptr ? r->howto->name : "?";
      bool pcrel = type == "R_386_PC32";
      EXPECT_TRUE(pcrel || type == "R_386_32") << type;
      xol_symbol *target = *r->symbol;
      uint64_t at = place.base + r->offset;
      int64_t adjust = 0;
      xol_symbol *osym;
      // a.out writes a record against a defined, non-weak symbol as one
      // against its section, so such a field gets the address too.
      bool external = (target->flags & SYMF_WEAK) || xol_is_und_section(target->section) ||
                      xol_is_com_section(target->section);
      // An external target keeps its own symbol, and its value stays out of the field. mapped.at
      // throws for a symbol that the symbol loop skipped.
      if (external) {
        osym = mapped.at(target);
      } else if (xol_is_abs_section(target->section)) {
        osym = xol_abs_section_ptr->symbol;
        adjust = static_cast<int64_t>(target->value);
      } else {
        const Placement &tp = result.sections.at(target->section->name);
        osym = osec[tp.segment]->symbol;
        adjust = static_cast<int64_t>(result.segment_vma[tp.segment] + tp.base + target->value);
      }
      // For a field at 0x10 that holds -4 and a defined target at 0x40, adjust is 0x40 - 0x10 =
      // 0x30 and the field becomes 0x2c. An external target starts from 0, so the same field would
      // become -0x14.
      if (pcrel) adjust -= static_cast<int64_t>(at);
      uint8_t *field = contents[place.segment].data() + at;
      uint32_t v;
      // memcpy copes with a field that is not aligned, and unsigned wrap-around lets a negative
      // adjust subtract.
      std::memcpy(&v, field, 4);
      v += static_cast<uint32_t>(adjust);
      std::memcpy(field, &v, 4);
      slots.push_back(osym);
      orelocs[place.segment].push_back(
          {&slots.back(), at, 0, &aout_32_std_howto_table[pcrel ? 6 : 2]});
    }
  }
  std::vector<xol_reloc *> optrs[2];
  for (int i = 0; i < 2; i++) {
    // Pointers into orelocs are taken here, once those vectors have stopped growing. The output
    // sections hold just pointers, so optrs, orelocs and slots must live until the output is
    // closed below.
    for (xol_reloc &r : orelocs[i]) optrs[i].push_back(&r);
    osec[i]->output_relocs = optrs[i].data();
    osec[i]->reloc_count = static_cast<unsigned>(optrs[i].size());
  }
  if (!orelocs[0].empty() || !orelocs[1].empty()) obfd->flags |= FILEF_HAS_RELOCS;
  EXPECT_TRUE(xol_set_symtab(obfd, osyms.data(), static_cast<unsigned>(osyms.size())));
  for (int i = 0; i < 2; i++)
    if (size[i] != 0)
      EXPECT_TRUE(xol_set_section_contents(obfd, osec[i], contents[i].data(), 0, size[i]));
  // release() gives up ownership so that Closer does not close the handle a second time, and the
  // result of closing can be checked.
  EXPECT_TRUE(xol_close(out.release()));
  return result;
}

}  // namespace aout_convert
