// Edge cases of the ELF final link: links that must fail cleanly (no
// relocating back end, a relocation naming a symbol past the table) and
// the complex-relocation evaluator and field patcher, as tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/final-link.h"
#include "elflink/test_backend.h"

using namespace xol_test;
using xol_elflink_test::link_in_process;

namespace {

// The smallest program with a relocation in its code: get() loads value, so at -fno-pic its object
// has a ".rela.text" for the tests to apply or damage. Linked and run, it would exit with status
// 7, since system call 60 is exit on x86-64 Linux.
const char kProgram[] =
    "int value = 7;\n"
    "int get(void) { return value; }\n"
    "void _start(void) { __asm__ volatile(\"syscall\" :: \"a\"(60), \"D\"(get())); }\n";

// Without a relocate_section the relocations could not be applied: the
// link fails with invalid operation and leaves no output; -r needs none.
TEST(FinalLinkEdges, NoRelocatingBackEnd) {
  // The record is copied so that clearing its hook leaves the shared xol_elf64_x86_64_vec whole
  // for other tests. Both copies are static, so the pointers handed to the link stay valid after
  // the test body returns.
  static elf_backend_record record =
      *static_cast<const elf_backend_record *>(xol_elf64_x86_64_vec.backend_record);
  record.relocate_section = nullptr;
  static xol_target vector = xol_elf64_x86_64_vec;
  // Until this line the copied vector still points at the original record, whose relocate_section
  // is untouched.
  vector.backend_record = &record;
  std::string obj = compile(kProgram, "norel.o", "-fno-pic -O1");
  std::string out = temp_path("norel.out");
  auto r = link_in_process({obj}, out, false, false, &vector);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, xol_error_invalid_operation);
  EXPECT_FALSE(file_exists(out));
  // The same vector and object with the relocatable flag set: relocations are passed on rather
  // than applied, so the null hook must not matter.
  auto rel = link_in_process({obj}, temp_path("norel.r.o"), true, false, &vector);
  EXPECT_TRUE(rel.ok) << rel.messages;
}

// A relocation whose symbol index is past the symbol table.
TEST(FinalLinkEdges, BadRelocationSymbolIndex) {
  std::string obj = compile(kProgram, "badsym.o", "-fno-pic -O1");
  std::string text = run_output("llvm-readelf -S -W '" + obj + "'");
  size_t at = text.find(".rela.text");
  ASSERT_NE(at, std::string::npos);
  // "[Nr] Name Type Address Off ..." : the offset is the fourth field after the name.
  std::vector<std::string> fields;
  // Walks four blank-separated fields from the name on. For ".rela.text RELA 0000000000000000
  // 000150 ..." fields[3] is "000150", read below as hexadecimal file offset 0x150.
  size_t p = at;
  while (fields.size() < 4) {
    while (text[p] == ' ') p++;
    size_t e = text.find(' ', p);
    fields.push_back(text.substr(p, e - p));
    p = e;
  }
  uint64_t off = std::stoull(fields[3], nullptr, 16);
  std::string bytes = read_file(obj);
  // An Elf64_Rela is r_offset, r_info and r_addend, eight bytes each. The file is little-endian,
  // so the symbol index is the upper half of r_info, bytes 12 to 15 of the record. The bound
  // covers both bytes changed below.
  ASSERT_GT(bytes.size(), off + 16);
  // With the index's upper two bytes zero, as in an object this small, the new index is 0x7fff, or
  // 32767, far past the few symbols here. The relocation type in bytes 8 to 11 stays valid, so
  // only the index can be at fault.
  bytes[off + 12] = '\xff';  // r_info's symbol half of the first record
  bytes[off + 13] = '\x7f';
  write_file(obj, bytes);
  auto r = link_in_process({obj}, temp_path("badsym.out"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, xol_error_bad_value);
  EXPECT_NE(r.messages.find("bad reloc symbol index"), std::string::npos) << r.messages;
}

// A ".ctors" table placed in ".init_array" is written reversed, one
// pointer per relocation; a table with a word no relocation covers is
// refused for that input.
TEST(FinalLinkEdges, CtorsJoinInitArrayReversed) {
  // Builds the program with extra appended to the table's initializer. An empty string gives two
  // pointers, each with its own relocation; ", 0" adds a null word that needs none.
  auto source = [](const char *extra) {
    return std::string(
               "static int order[4]; static int n;\n"
               "static void a(void) { order[n++] = 1; }\n"
               "static void b(void) { order[n++] = 2; }\n"
               "__attribute__((section(\".ctors\"), used)) static void (*const t[])(void) = {a, b") +
           extra +
           "};\n"
           "extern void (*__init_array_start[])(void) __attribute__((visibility(\"hidden\")));\n"
           "extern void (*__init_array_end[])(void) __attribute__((visibility(\"hidden\")));\n"
           "void _start(void) {\n"
           "  for (void (**f)(void) = __init_array_start; f < __init_array_end; f++) (*f)();\n"
           "  __asm__ volatile(\"syscall\" :: \"a\"(60), \"D\"(order[0] * 10 + order[1]));\n"
           "}\n";
  };
  std::string good = compile(source(""), "ctors.o", "-fno-pic -O0");
  std::string out = temp_path("ctors.out");
  auto r = link_in_process({good}, out);
  ASSERT_TRUE(r.ok) << r.messages;
  // Reversal runs b before a, so order is {2, 1} and the exit status is 2 * 10 + 1 = 21. A table
  // copied in its own order would give 12.
  int status = 0;
  run_output("'" + out + "'", &status);
  EXPECT_EQ(status, 21);
  // Three words but two relocations: there is no longer one relocation per pointer, which the
  // reversed copy depends on.
  std::string bad = compile(source(", 0"), "ctors-bad.o", "-fno-pic -O0");
  auto rb = link_in_process({bad}, temp_path("ctors-bad.out"));
  EXPECT_FALSE(rb.ok);
  EXPECT_NE(rb.messages.find("is not multiple of address size"), std::string::npos) << rb.messages;
  EXPECT_EQ(rb.error, xol_error_on_input);
}

// Sections with SHF_LINK_ORDER are laid out in the order of the sections
// they link to, as ld.lld lays them out; one without the flag in the
// same output section is refused.
TEST(FinalLinkEdges, LinkOrderFollowsLinkedSections) {
  // The ".meta" pieces come in the opposite order to their code: 0xbb, linked to .text.b, precedes
  // 0xaa, linked to .text.a. Plain input order would give bb aa, and following the links gives aa
  // bb. The "o" flag sets SHF_LINK_ORDER, and unique,N keeps the pieces apart as separate sections
  // of one name.
  const char *source =
      ".section .text.a,\"ax\",@progbits\n.globl fa\nfa: ret\n"
      ".section .text.b,\"ax\",@progbits\n.globl fb\nfb: ret\n"
      ".section .meta,\"ao\",@progbits,.text.b,unique,1\n.byte 0xbb\n"
      ".section .meta,\"ao\",@progbits,.text.a,unique,2\n.byte 0xaa\n"
      ".text\n.globl _start\n_start: mov $60, %eax\nxor %edi, %edi\nsyscall\n";
  std::string obj = compile(source, "linkorder.o", "", "assembler");
  std::string ours = temp_path("linkorder.xol"), lld = temp_path("linkorder.lld");
  auto r = link_in_process({obj}, ours);
  ASSERT_TRUE(r.ok) << r.messages;
  ASSERT_EQ(run("ld.lld '" + obj + "' -o '" + lld + "'"), 0);
  EXPECT_EQ(section_bytes(ours, ".meta", "lo1.bin"), "\xaa\xbb");
  EXPECT_NE(run_output("llvm-objdump -s -j .meta '" + lld + "'").find(" aabb "), std::string::npos);

  // The third ".meta" lacks the "o" flag, so it has no linked section to be ordered by.
  std::string mixed =
      compile(std::string(source) + ".section .meta,\"a\",@progbits,unique,3\n.byte 0\n",
              "linkorder-mixed.o", "", "assembler");
  auto m = link_in_process({mixed}, temp_path("linkorder-mixed.xol"));
  EXPECT_FALSE(m.ok);
  EXPECT_EQ(m.error, xol_error_bad_value);
  EXPECT_NE(m.messages.find("has both ordered"), std::string::npos) << m.messages;
}

// The field patcher: start, length, word and chunk sizes, numbering and
// overflow checks come from the addend.
uint64_t addend(unsigned start, unsigned len, unsigned word, unsigned chunk, bool lsb,
                bool is_signed, bool no_check) {
  // The fields are packed without masking, so a value too wide would spill into its neighbour. The
  // first row below, start 11, length 12, word 4, chunk 4 and lsb, packs to 0x0910030b.
  return start | len << 6 | word << 18 | chunk << 22 | uint64_t{lsb} << 27 |
         uint64_t{is_signed} << 28 | uint64_t{no_check} << 29;
}

TEST(FinalLinkEdges, ComplexRelocationFields) {
  // Serves to give a real ".data" of exactly 16 bytes, the limit that offsets are checked against.
  // The patches go to separate buffers of the same size.
  std::string obj = compile("char d[16] = {1};", "complex.o");
  xol *input = open_object(obj);
  ASSERT_NE(input, nullptr);
  xol_section *data = xol_get_section_by_name(input, ".data");
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->size, 16u);
  xol_section &sec = *data;
  struct Row {
    const char *what;
    uint64_t addend;
    uint64_t offset;
    uint64_t value;
    std::vector<unsigned char> before, after;
    xol_reloc_status status;
  } rows[] = {
      {"lsb start 11 len 12: the low 12 bits",
       addend(11, 12, 4, 4, true, false, false),
       0,
       0xabc,
       {0xff, 0xff, 0xff, 0xff},
       {0xbc, 0xfa, 0xff, 0xff},
       xol_reloc_status_ok},
      {"two 1-byte chunks, most significant first",
       addend(0, 16, 2, 1, false, false, false),
       0,
       0x1234,
       {0, 0},
       {0x12, 0x34},
       xol_reloc_status_ok},
      {"unsigned overflow still patches",
       addend(7, 8, 4, 4, true, false, false),
       4,
       0x1ff,
       {0, 0, 0, 0},
       {0xff, 0, 0, 0},
       xol_reloc_status_overflow},
      {"no_check",
       addend(7, 8, 1, 1, true, false, true),
       0,
       0x1ff,
       {0},
       {0xff},
       xol_reloc_status_ok},
      {"signed -1 fits",
       addend(3, 4, 1, 1, true, true, false),
       0,
       ~uint64_t{0},
       {0xf0},
       {0xff},
       xol_reloc_status_ok},
  };
  // With lsb, start names the field's top bit and length counts down from it: start 11 and length
  // 12 cover bits 11 to 0, so 0xffffffff patched with 0xabc becomes 0xfffffabc, stored as bc fa ff
  // ff. In the overflow row 0x1ff needs nine bits for a field of eight; its low bits ff are still
  // stored, and the status alone tells of the loss.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<unsigned char> buf(16, 0);
    std::memcpy(buf.data() + row.offset, row.before.data(), row.before.size());
    // The field's description travels in the addend and the value is passed separately, so r_info
    // can be zero.
    elf_internal_rela rel{row.offset, 0, static_cast<int64_t>(row.addend)};
    EXPECT_EQ(xol_elf_perform_complex_relocation(input, nullptr, &sec, buf.data(), &rel, row.value),
              row.status);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin() + row.offset,
                                         buf.begin() + row.offset + row.after.size()),
              row.after);
  }
  // Fields that do not fit their word or section are refused untouched.
  struct Bad {
    const char *what;
    uint64_t addend, offset;
  } bad[] = {
      {"word past the section", addend(0, 8, 4, 4, false, false, false), 14},
      {"word wider than 8", addend(0, 8, 9, 1, false, false, false), 0},
      {"chunk of 3", addend(0, 8, 3, 3, false, false, false), 0},
      {"chunk wider than the word", addend(0, 8, 2, 4, false, false, false), 0},
      {"negative shift", addend(2, 8, 4, 4, true, false, false), 0},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.what);
    // A non-zero fill makes a stray write visible, even one that only clears bytes. In the first
    // row a 4-byte word at offset 14 would end at 18, past the 16 bytes; in the last, start 2
    // cannot hold 8 bits counting down to bit 0.
    std::vector<unsigned char> buf(16, 0x5a);
    elf_internal_rela rel{b.offset, 0, static_cast<int64_t>(b.addend)};
    StderrCapture capture;
    EXPECT_EQ(xol_elf_perform_complex_relocation(input, nullptr, &sec, buf.data(), &rel, 1),
              xol_reloc_status_other);
    capture.finish();
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_EQ(buf, std::vector<unsigned char>(16, 0x5a));
  }
  // Closed only now, since sec refers to a section of input and both loops pass input to the
  // patcher.
  xol_close(input);
}

// The expression evaluator against an output with ".text" at 0x1000
// (size 0x40) and a global "a" at 0x20.
TEST(FinalLinkEdges, ComplexExpressions) {
  std::string obj = compile("int x;", "expr.o");
  xol *input = open_object(obj);
  ASSERT_NE(input, nullptr);
  std::string out_path = temp_path("expr.out");
  xol *output = xol_openw(out_path.c_str(), "elf64-x86-64");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(xol_set_format(output, xol_format_object));
  xol_section *text = xol_make_section_with_flags(output, ".text", SECF_ALLOC | SECF_CODE);
  ASSERT_NE(text, nullptr);
  text->vma = 0x1000;
  text->size = 0x40;
  xol_link_info info{};
  info.hash = xol_link_hash_table_create(output);
  ASSERT_NE(info.hash, nullptr);
  // The table is new, so the lookup has to create the entry. Placing it in the absolute section
  // makes its value its address: "s1:a" is 0x20 with no section base added.
  xol_link_hash_entry *a = xol_link_hash_lookup(info.hash, "a", true, true, false);
  a->type = xol_link_hash_type_defined;
  a->section = xol_abs_section_ptr;
  a->value = 0x20;
  elf_final_link_state st;
  st.info = &info;
  st.output = output;
  // Expressions are in prefix form with parts split by colons. The number after s or S is the
  // length of the name that follows, "#" starts a hexadecimal constant and "0-" negates. So
  // "+:s1:a:#10" is 0x20 + 0x10 = 0x30, and "." is the 0x1234 passed in as the current place.
  struct Row {
    const char *expr;
    bool is_signed;
    bool ok;
    uint64_t value;
  } rows[] = {
      {"s1:a", false, true, 0x20},
      {"S5:.text", false, true, 0x1000},
      {"S9:.text.end", false, true, 0x1040},
      {"+:s1:a:#10", false, true, 0x30},
      {">>:#80:#4", false, true, 8},
      {">>:0-:#10:#2", true, true, ~uint64_t{0} - 3},
      {">>:0-:#10:#2", false, true, (~uint64_t{0} - 15) >> 2},
      {"<:0-:#1:#1", true, true, 1},
      {"<:0-:#1:#1", false, true, 0},
      {".", false, true, 0x1234},
      {"/:#1:#0", false, false, 0},
      {"s7:missing", false, false, 0},
      {"s99:a", false, false, 0},
      {"?:#1", false, false, 0},
  };
  // Signedness changes the result of the same text: -0x10 >> 2 is -4 when signed, but a large
  // positive number when unsigned. Likewise -1 < 1 holds only when signed. The value is compared
  // only where evaluation succeeds.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.expr);
    const char *p = row.expr;
    uint64_t v = 0;
    StderrCapture capture;
    bool ok =
        xol_elflink::elf_eval_complex_symbol(&v, &p, input, &st, 0x1234, nullptr, 0, row.is_signed);
    capture.finish();
    EXPECT_EQ(ok, row.ok);
    if (row.ok) EXPECT_EQ(v, row.value);
  }
  // The table is freed through output, so this has to come before output is closed.
  xol_link_hash_table_free(output, info.hash);
  xol_close(output);
  xol_close(input);
}

}  // namespace
