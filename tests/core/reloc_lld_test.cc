// The relocation engine against lld on real objects: the relocations that
// clang writes into an x86-64 (RELA) and an i386 (REL, addends in place)
// object are applied with _xol_final_link_relocate, using the addresses
// ld.lld gave the symbols, and the result must be the bytes of ld.lld's
// output.  Overflow judgements are compared with lld's range errors.
//
// The howtos here are the test's own description of the x86 relocation
// types (field width, pc-relative, overflow rule) from the psABI.
#include <xol/bytes.h>
#include <xol/descriptor.h>
#include <xol/reloc.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/arch.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

using namespace xol_test;

// size is a code, not a byte count: the table below pairs 0, 1, 2 and 4 with 8, 16, 32 and 64
// bits. Fields not set here stay zero.
xol_reloc_howto howto(const char *name, int size, unsigned bits, bool pcrel,
                      xol_overflow_check check, bool in_place) {
  xol_reloc_howto h{};
  h.size = size;
  h.bitsize = bits;
  h.pc_relative = pcrel;
  h.overflow_check = check;
  h.name = name;
  h.partial_inplace = in_place;
  // A 16-bit field gets 0xffff. 64 bits are handled apart because shifting a 64-bit value by 64 is
  // undefined.
  h.dst_mask = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  // With addends in place the old field contents are part of the sum; otherwise the zero mask
  // keeps them out and the addend comes from the relocation.
  h.src_mask = in_place ? h.dst_mask : 0;
  // ELF computes S + A - P with P the address of the field itself, so the field's offset has to be
  // subtracted too, not just the section's address.
  h.pcrel_offset = pcrel;
  return h;
}

// PLT32 has the same settings as PC32 because in these static links a call goes straight to the
// function. R_X86_64_32 and 32S differ in the overflow rule alone: 0x80000000 fits the unsigned
// one but not the signed one.
const std::map<std::string, xol_reloc_howto> &howtos() {
  static const std::map<std::string, xol_reloc_howto> table = {
      {"R_X86_64_64", howto("R_X86_64_64", 4, 64, false, xol_overflow_check_bitfield, false)},
      {"R_X86_64_PC32", howto("R_X86_64_PC32", 2, 32, true, xol_overflow_check_signed, false)},
      {"R_X86_64_PLT32", howto("R_X86_64_PLT32", 2, 32, true, xol_overflow_check_signed, false)},
      {"R_X86_64_32", howto("R_X86_64_32", 2, 32, false, xol_overflow_check_unsigned, false)},
      {"R_X86_64_32S", howto("R_X86_64_32S", 2, 32, false, xol_overflow_check_signed, false)},
      {"R_X86_64_16", howto("R_X86_64_16", 1, 16, false, xol_overflow_check_bitfield, false)},
      {"R_X86_64_8", howto("R_X86_64_8", 0, 8, false, xol_overflow_check_bitfield, false)},
      {"R_X86_64_PC64", howto("R_X86_64_PC64", 4, 64, true, xol_overflow_check_bitfield, false)},
      {"R_386_32", howto("R_386_32", 2, 32, false, xol_overflow_check_bitfield, true)},
      {"R_386_PC32", howto("R_386_PC32", 2, 32, true, xol_overflow_check_bitfield, true)},
      {"R_386_PLT32", howto("R_386_PLT32", 2, 32, true, xol_overflow_check_bitfield, true)},
      {"R_386_16", howto("R_386_16", 1, 16, false, xol_overflow_check_bitfield, true)},
      {"R_386_8", howto("R_386_8", 0, 8, false, xol_overflow_check_bitfield, true)},
  };
  return table;
}

struct Rel {
  uint64_t offset;
  std::string type, symbol;
  uint64_t addend;
};

// The relocations of the object's .text, from llvm-readobj.
std::vector<Rel> read_relocs(const std::string &object) {
  std::vector<Rel> out;
  std::istringstream in(run_output("llvm-readobj -r " + object));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string offset, type, symbol, addend;
    // Headings and braces are skipped because an entry starts with a 0x offset. Sections are not
    // told apart, so the object must have relocations for .text alone.
    if (!(fields >> offset >> type >> symbol) || offset.rfind("0x", 0) != 0) continue;
    // REL entries have no addend column: the word stays empty and 0 is passed on, the real addend
    // being in the section's bytes.
    fields >> addend;
    out.push_back({std::stoull(offset, nullptr, 16), type, symbol,
                   addend.empty() ? 0 : std::stoull(addend, nullptr, 16)});
  }
  return out;
}

// Wants three words per line. An undefined symbol has no value and would shift the columns, so
// this is used on linked output.
std::map<std::string, uint64_t> read_symbols(const std::string &file) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(run_output("llvm-nm " + file));
  std::string value, kind, name;
  while (in >> value >> kind >> name) out[name] = std::stoull(value, nullptr, 16);
  return out;
}

// file points at the sibling members target and arch, so a copy would still refer to the original;
// build it in place and leave it there.
struct Target {
  xol_target target{};
  xol_arch_info arch{};
  xol file{};
  explicit Target(int address_bits) {
    target.name = "test-x86";
    target.flavour = xol_flavour_elf;
    target.byte_order = xol_endian_little;
    target.get16 = xol_getl16, target.put16 = xol_putl16;
    target.get32 = xol_getl32, target.put32 = xol_putl32;
    target.get64 = xol_getl64, target.put64 = xol_putl64;
    arch.bits_per_address = address_bits;
    arch.bits_per_byte = 8;
    file.target = &target;
    file.arch = &arch;
    file.direction = xol_direction_read;
  }
};

// Linked as a second object, so that the code under test sees these names as undefined and the
// assembler must leave relocations. data2 lies 8 bytes after data1, and small is an absolute
// value.
const char kData[] =
    ".data\n.globl data1, data2, func, small\ndata1: .quad 0\ndata2: .quad 0\n"
    ".text\nfunc: ret\n.set small, 0x7f\n";

// Patches a copy of the first object's .text one relocation at a time. The text address is fixed,
// but lld chooses where .data goes, so symbol values are read back from its output.
void check_against_lld(const std::string &flags, const std::string &code, int address_bits,
                       const std::string &tag) {
  std::string a = compile(code, tag + "_a.o", flags, "assembler");
  std::string b = compile(kData, tag + "_b.o", flags, "assembler");
  ASSERT_FALSE(a.empty() || b.empty());
  std::string out = temp_path(tag + ".out");
  ASSERT_EQ(run("ld.lld -static -Ttext=0x401000 -o " + out + " " + a + " " + b), 0);

  std::string input = section_bytes(a, ".text", tag + "_a.text");
  std::string linked = section_bytes(out, ".text", tag + ".text");
  ASSERT_FALSE(input.empty());
  // The linked .text also holds func from the second object, so it may be longer; the final
  // comparison takes just the first object's part.
  ASSERT_GE(linked.size(), input.size());
  std::vector<Rel> relocs = read_relocs(a);
  ASSERT_GE(relocs.size(), 5u);
  std::map<std::string, uint64_t> symbols = read_symbols(out);

  Target t(address_bits);
  xol_section out_text{}, in_text{};
  // Has to equal the -Ttext address. The output offset stays 0 because this object comes first on
  // lld's command line.
  out_text.vma = 0x401000;
  in_text.name = ".text";
  in_text.size = input.size();
  in_text.output_section = &out_text;
  std::vector<uint8_t> contents(input.begin(), input.end());
  for (const Rel &r : relocs) {
    SCOPED_TRACE(r.type + " " + r.symbol);
    auto h = howtos().find(r.type);
    ASSERT_NE(h, howtos().end()) << "no howto for " << r.type;
    ASSERT_EQ(symbols.count(r.symbol), 1u);
    EXPECT_EQ(_xol_final_link_relocate(&h->second, &t.file, &in_text, contents.data(), r.offset,
                                       symbols[r.symbol], r.addend),
              xol_reloc_status_ok);
  }
  EXPECT_EQ(std::string(contents.begin(), contents.end()), linked.substr(0, input.size()));
}

// leaq data1-4(%rip) counts from the end of the instruction, 4 bytes after the field, so its
// addend is -4 - 4 = -8. Subtracting 0x400000 lets an address fit the 16-bit .word.
TEST(RelocAgainstLld, X86_64Rela) {
  check_against_lld("--target=x86_64-linux-gnu",
                    ".text\n.globl _start\n_start:\n"
                    "  movl data1, %eax\n"
                    "  movl $data2+8, %ecx\n"
                    "  call func\n"
                    "  leaq data1-4(%rip), %rax\n"
                    "  .long data2 - .\n"
                    "  .quad data1 + 16\n"
                    "  .word data1 - 0x400000\n"
                    "  .byte small\n"
                    "  .long data1 - . + 100\n"
                    "  .quad data2 - .\n",
                    64, "x64");
}

// $data2-8 starts as 0xfffffff8 in the field; adding data2 wraps at 32 bits to the address of
// data1. small + 0x100 is 0x17f, which needs the 16-bit field.
TEST(RelocAgainstLld, I386RelWithAddendsInPlace) {
  check_against_lld("--target=i386-linux-gnu",
                    ".text\n.globl _start\n_start:\n"
                    "  movl data1+4, %eax\n"
                    "  movl $data2-8, %ecx\n"
                    "  call func\n"
                    "  .long data2 - .\n"
                    "  .long data1 - . + 100\n"
                    "  .word small + 0x100\n"
                    "  .byte small\n",
                    32, "i386");
}

// For each field and value: lld links the object, or rejects the value as
// out of range, exactly when the engine says ok or overflow.
TEST(RelocAgainstLld, OverflowAgreesWithLldRangeErrors) {
  struct Case {
    const char *directive;  // how the field refers to "big"
    const char *type;
    uint64_t value;
  };
  // The values sit on either side of the fields' limits. For 32S, 0x80000000 fails because its low
  // 32 bits sign-extend to 0xffffffff80000000, which is itself the lowest value that fits; one
  // less fails again. No verdict is listed, since lld supplies it.
  const Case cases[] = {
      {".long big", "R_X86_64_32", 0xffffffff},
      {".long big", "R_X86_64_32", 0x100000000},
      {"movl big, %eax", "R_X86_64_32S", 0x7fffffff},
      {"movl big, %eax", "R_X86_64_32S", 0x80000000},
      {"movl big, %eax", "R_X86_64_32S", 0xffffffff80000000},
      {"movl big, %eax", "R_X86_64_32S", 0xffffffff7fffffff},
      {".word big", "R_X86_64_16", 0xffff},
      {".word big", "R_X86_64_16", 0x10000},
      {".byte big", "R_X86_64_8", 0xff},
      {".byte big", "R_X86_64_8", 0x100},
  };
  Target t(64);
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.directive) + " = " + std::to_string(c.value));
    std::string tag = "ovf" + std::to_string(n++);
    std::string obj = compile(std::string(".text\n.globl _start\n_start:\n") + c.directive + "\n",
                              tag + ".o", "--target=x86_64-linux-gnu", "assembler");
    ASSERT_FALSE(obj.empty());
    std::vector<Rel> relocs = read_relocs(obj);
    ASSERT_EQ(relocs.size(), 1u);
    ASSERT_EQ(relocs[0].type, c.type);
    char defsym[64];
    // big is undefined in the object and gets its value here. The longest text is 15 characters,
    // 16 digits and the terminator, 32 in all.
    std::snprintf(defsym, sizeof defsym, "--defsym=big=0x%llx",
                  static_cast<unsigned long long>(c.value));
    // A nonzero exit is taken as a range error; its messages are expected and dropped.
    bool lld_ok = run("ld.lld -static -Ttext=0x401000 " + std::string(defsym) + " -o " +
                      temp_path(tag + ".out") + " " + obj + " 2>/dev/null") == 0;

    std::string text = section_bytes(obj, ".text", tag + ".text");
    ASSERT_FALSE(text.empty());
    std::vector<uint8_t> contents(text.begin(), text.end());
    xol_section out_text{}, in_text{};
    out_text.vma = 0x401000;
    in_text.size = contents.size();
    in_text.output_section = &out_text;
    xol_reloc_status status =
        _xol_final_link_relocate(&howtos().at(c.type), &t.file, &in_text, contents.data(),
                                 relocs[0].offset, c.value, relocs[0].addend);
    EXPECT_EQ(status == xol_reloc_status_ok, lld_ok) << "engine says " << status;
  }
}

}  // namespace
