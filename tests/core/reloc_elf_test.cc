// The generic relocated-contents filler on real objects, through the ELF
// reader and the x86 howto tables: an object's .text relocated with the
// addresses ld.lld chose must equal the .text of lld's output.
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/link.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// Takes the three words after the ']' as name, type and address. Cutting there matters because the
// index may hold a space, as in "[ 1]", which would shift the columns. If two sections share a
// name, the later row wins.
std::map<std::string, uint64_t> section_addresses(const std::string &file) {
  // "  [ 1] .text  PROGBITS  0000000000401000 ..." (8 digits for ELFCLASS32)
  std::map<std::string, uint64_t> out;
  std::istringstream in(run_output("llvm-readelf -S -W " + file));
  std::string line;
  while (std::getline(in, line)) {
    size_t close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string name, type, address;
    // The address width weeds out the other bracketed rows: the heading's "Address" has 7
    // characters, and section 0 has no name, so its words slide left and the 6-digit file offset
    // lands in address.
    if (fields >> name >> type >> address && (address.size() == 8 || address.size() == 16))
      out[name] = std::stoull(address, nullptr, 16);
  }
  return out;
}

// Shared by the callbacks and the tests: it is cleared right before the call being checked and
// must still be empty afterwards.
std::vector<std::string> events;
bool on_undefined(xol_link_info *, const char *name, xol *, xol_section *, xol_vma, bool) {
  events.push_back(std::string("undefined ") + name);
  return true;
}
bool on_overflow(xol_link_info *, xol_link_hash_entry *, const char *name, const char *, xol_vma,
                 xol *, xol_section *, xol_vma) {
  events.push_back(std::string("overflow ") + name);
  return true;
}
bool on_dangerous(xol_link_info *, const char *message, xol *, xol_section *, xol_vma) {
  events.push_back(std::string("dangerous ") + message);
  return true;
}
void on_einfo(const char *format, ...) { events.push_back(std::string("einfo ") + format); }

// data1 and data2 are global, so references to them stay in the object as relocations, absolute
// and pc-relative, with and without addends. The leading .quad puts data1 at offset 8 of .data:
// with -Tdata=0x403000, data1 is 0x403008, data2 is 0x403010 and $data2+8 must come out as
// 0x403018. Taking the section's start for the symbol would therefore show.
const char *const kCode =
    ".text\n.globl _start\n_start:\n"
    "  movl data1, %eax\n"
    "  movl $data2+8, %ecx\n"
    "  call func\n"
    "  .long data2 - .\n"
    "  .long data1 - . + 100\n"
    "  .byte small\n"
    "func: ret\n"
    ".data\n.globl data1, data2\n"
    "  .quad 0\ndata1: .quad 0\ndata2: .quad 0\n"
    ".set small, 0x7f\n";

xol_link_callbacks quiet_callbacks() {
  xol_link_callbacks callbacks{};
  callbacks.undefined_symbol = on_undefined;
  callbacks.reloc_overflow = on_overflow;
  callbacks.reloc_dangerous = on_dangerous;
  callbacks.einfo = on_einfo;
  return callbacks;
}

void relocate_like_lld(const std::string &flags, const std::string &target,
                       const std::string &tag) {
  std::string obj = compile(kCode, tag + ".o", flags, "assembler");
  ASSERT_FALSE(obj.empty());
  std::string exe = temp_path(tag + ".out");
  ASSERT_EQ(run("ld.lld -static -Ttext=0x401000 -Tdata=0x403000 -o " + exe + " " + obj), 0);
  std::map<std::string, uint64_t> addresses = section_addresses(exe);
  std::string want = section_bytes(exe, ".text", tag + ".text");
  ASSERT_FALSE(want.empty());

  xol *abfd = xol_openr(obj.c_str(), target.c_str());
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  ASSERT_GT(bound, 0);
  std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *));
  ASSERT_GE(xol_canonicalize_symtab(abfd, symbols.data()), 0);

  // Each input section goes to an output section at lld's address.
  std::vector<xol_section> outputs(abfd->section_count + 1);
  size_t n = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    // outputs got its full size before the loop and must not grow: the sections keep pointers to
    // its elements, which a reallocation would leave dangling.
    xol_section &out = outputs[n++];
    out.name = s->name;
    out.vma = addresses.count(s->name) ? addresses[s->name] : 0;
    s->output_section = &out;
    s->output_offset = 0;
  }
  xol_section *text = xol_get_section_by_name(abfd, ".text");
  ASSERT_NE(text, nullptr);

  xol_link_callbacks callbacks = quiet_callbacks();
  xol_link_info info{};
  info.callbacks = &callbacks;
  xol_link_order order{};
  order.type = xol_link_order_type_indirect;
  order.section = text;
  order.size = text->size;
  events.clear();
  // No buffer is passed in, so the returned one is released below with free().
  uint8_t *data = xol_generic_get_relocated_section_contents(abfd, &info, &order, nullptr, false,
                                                             symbols.data());
  ASSERT_NE(data, nullptr) << xol_errmsg(xol_get_error());
  // events.front() is evaluated just when the check fails, that is, when there is an element to
  // show.
  EXPECT_TRUE(events.empty()) << events.front();
  ASSERT_EQ(want.size(), text->size);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), text->size), want);
  std::free(data);
  EXPECT_TRUE(xol_close(abfd));
}

TEST(RelocatedContents, X86_64ObjectMatchesLld) {
  relocate_like_lld("--target=x86_64-linux-gnu", "elf64-x86-64", "elf64");
}

// Here the addends lie in the section's own bytes, not in the relocations: the field of $data2+8
// holds 8 beforehand, and the symbol's address has to be added to it.
TEST(RelocatedContents, I386ObjectMatchesLld) {
  relocate_like_lld("--target=i386-linux-gnu", "elf32-i386", "elf32");
}

// Relocatable output: the relocations are carried over as ld.lld -r
// carries them (against global symbols nothing changes but the offset,
// which stays since the section starts its output section), and the
// contents stay as they were.
TEST(RelocatedContents, RelocatableOutputKeepsWhatLldRKeeps) {
  std::string obj = compile(kCode, "elf64r.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string partial = temp_path("elf64r.out");
  ASSERT_EQ(run("ld.lld -r -o " + partial + " " + obj), 0);
  std::string lld_relocs;
  {
    std::istringstream in(run_output("llvm-readobj -r " + partial));
    std::string line;
    bool in_text = false;
    while (std::getline(in, line)) {
      // The heading line with .rela.text turns in_text on and the next '}' turns it off, so
      // entries of other sections are left out.
      if (line.find(".rela.text") != std::string::npos)
        in_text = true;
      else if (line.find('}') != std::string::npos)
        in_text = false;
      else if (in_text) {
        std::istringstream fields(line);
        std::string offset, type, symbol, addend;
        fields >> offset >> type >> symbol >> addend;
        // Hex becomes decimal to match the lines built from the collected relocations below: the
        // addend of data1 - . + 100 is read as 0x64 and written as 100.
        lld_relocs += std::to_string(std::stoull(offset, nullptr, 16)) + " " + type + " " + symbol +
                      " " + std::to_string(std::stoull(addend, nullptr, 16)) + "\n";
      }
    }
  }
  // Guards against a parse that found nothing, which would let two empty lists compare equal. The
  // line .long data2 - . gives this type.
  ASSERT_NE(lld_relocs.find("R_X86_64_PC32"), std::string::npos) << lld_relocs;
  std::string lld_text = section_bytes(partial, ".text", "elf64r.text");
  ASSERT_FALSE(lld_text.empty());

  xol *abfd = xol_openr(obj.c_str(), "elf64-x86-64");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  int64_t bound = xol_get_symtab_upper_bound(abfd);
  ASSERT_GT(bound, 0);
  std::vector<xol_symbol *> symbols(static_cast<size_t>(bound) / sizeof(xol_symbol *));
  ASSERT_GE(xol_canonicalize_symtab(abfd, symbols.data()), 0);
  xol_section *text = xol_get_section_by_name(abfd, ".text");
  ASSERT_NE(text, nullptr);
  std::vector<xol_section> outputs(abfd->section_count + 1);
  size_t n = 0;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    outputs[n].name = s->name;
    s->output_section = &outputs[n++];
    s->output_offset = 0;
  }
  // The call delivers its relocations through output_relocs and their number in reloc_count, so
  // the array must be in place beforehand with room for the entries of .text; 8 slots are spare.
  std::vector<xol_reloc *> collected(text->reloc_count + 8);
  text->output_section->output_relocs = collected.data();

  xol_link_callbacks callbacks = quiet_callbacks();
  xol_link_info info{};
  info.callbacks = &callbacks;
  info.relocatable = 1;
  xol_link_order order{};
  order.type = xol_link_order_type_indirect;
  order.section = text;
  order.size = text->size;
  events.clear();
  uint8_t *data = xol_generic_get_relocated_section_contents(abfd, &info, &order, nullptr, true,
                                                             symbols.data());
  ASSERT_NE(data, nullptr) << xol_errmsg(xol_get_error());
  EXPECT_TRUE(events.empty());
  std::string ours;
  for (unsigned i = 0; i < text->output_section->reloc_count; ++i) {
    xol_reloc *r = collected[i];
    ours += std::to_string(r->offset) + " " + r->howto->name + " " + (*r->symbol)->name + " " +
            std::to_string(r->addend) + "\n";
  }
  // One string holds the whole list, so the order of the entries has to match lld's too.
  EXPECT_EQ(ours, lld_relocs);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), text->size), lld_text);
  std::free(data);
  EXPECT_TRUE(xol_close(abfd));
}

}  // namespace
