// The TLS code sequences of the i386 family: each accepted sequence, the
// same with each required byte changed once, too short or too early to
// hold it; each rewrite byte for byte; the merge of a symbol's GOT kinds
// and the transition decision.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <xol/section.h>

#include "x86/elf-i386-link.h"
#include "x86/elf-x86-relocs.h"

namespace {

using namespace xol_x86;
using Bytes = std::vector<uint8_t>;

struct Sequence {
  const char *name;
  Bytes code;
  uint64_t r_offset;
  unsigned from;
  unsigned call;           // type of the `___tls_get_addr' relocation after it
  std::vector<int> fixed;  // offsets (from r_offset) of the bytes the check requires
};

const std::vector<Sequence> &sequences() {
  // clang-format off
  static const std::vector<Sequence> s = {
      // leal x@tlsgd(,%ebx,1), %eax; call ___tls_get_addr@PLT
      {"gd sib", {0x8d, 0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0xcc}, 3, R_386_TLS_GD,
       R_386_PLT32, {-3, -2, -1, 4}},
      // leal x@tlsgd(%ebx), %eax; call ___tls_get_addr@PLT; nop
      {"gd lea", {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0x90}, 2, R_386_TLS_GD, R_386_PC32,
       {-2, -1, 4, 9}},
      // leal x@tlsldm(%ebx), %eax; call ___tls_get_addr@PLT
      {"ldm", {0x8d, 0x83, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 2, R_386_TLS_LDM, R_386_PLT32,
       {-2, -1, 4}},
      // movl x@indntpoff, %eax
      {"ie a1", {0xa1, 0, 0, 0, 0}, 1, R_386_TLS_IE, 0, {-1}},
      // movl x@indntpoff, %ecx
      {"ie mov", {0x8b, 0x0d, 0, 0, 0, 0}, 2, R_386_TLS_IE, 0, {-2, -1}},
      // addl x@indntpoff, %edx
      {"ie add", {0x03, 0x15, 0, 0, 0, 0}, 2, R_386_TLS_IE, 0, {-2, -1}},
      // movl x@gotntpoff(%ebx), %ecx
      {"gotie", {0x8b, 0x8b, 0, 0, 0, 0}, 2, R_386_TLS_GOTIE, 0, {-2, -1}},
      // subl x@gottpoff(%ebx), %edx
      {"ie_32", {0x2b, 0x93, 0, 0, 0, 0}, 2, R_386_TLS_IE_32, 0, {-2, -1}},
      // leal x@tlsdesc(%ebx), %eax
      {"gotdesc", {0x8d, 0x83, 0, 0, 0, 0}, 2, R_386_TLS_GOTDESC, 0, {-2, -1}},
      // call *x@tlscall(%eax)
      {"desc call", {0xff, 0x10}, 0, R_386_TLS_DESC_CALL, 0, {0, 1}},
  };
  // clang-format on
  return s;
}

bool ok(const Bytes &code, uint64_t r_offset, unsigned from, unsigned call) {
  return i386_tls_sequence_ok(std::span<const uint8_t>(code.data(), code.size()), r_offset, from,
                              call);
}

TEST(I386TlsSequence, EachSequenceAndEachRequiredByte) {
  for (const Sequence &s : sequences()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(ok(s.code, s.r_offset, s.from, s.call));
    for (int at : s.fixed) {
      SCOPED_TRACE(at);
      Bytes changed = s.code;
      changed[s.r_offset + at] ^= 0xff;
      EXPECT_FALSE(ok(changed, s.r_offset, s.from, s.call));
    }
    // The field cut short by the end of the section, and a field beyond
    // it: refused, with no read past the bytes.
    size_t field = s.from == R_386_TLS_DESC_CALL ? 2 : 4;
    EXPECT_FALSE(ok(Bytes(s.code.begin(), s.code.begin() + s.r_offset + field - 1), s.r_offset,
                    s.from, s.call));
    EXPECT_FALSE(ok(s.code, s.code.size() + 1, s.from, s.call));
    EXPECT_FALSE(ok(s.code, ~uint64_t{0} - 2, s.from, s.call));
    if (s.call != 0) {
      EXPECT_FALSE(ok(s.code, s.r_offset, s.from, 0));
      EXPECT_FALSE(ok(s.code, s.r_offset, s.from, R_386_32));
    }
  }
}

TEST(I386TlsSequence, FieldAtTheStartOfTheSection) {
  // The look-behind forms need bytes before the field.
  for (unsigned from : {R_386_TLS_IE, R_386_TLS_GOTIE, R_386_TLS_IE_32, R_386_TLS_GOTDESC,
                        R_386_TLS_GD, R_386_TLS_LDM}) {
    SCOPED_TRACE(from);
    EXPECT_FALSE(ok(Bytes(16, 0), 0, from, R_386_PLT32));
  }
  // The SIB general-dynamic form needs its lea opcode three bytes back.
  EXPECT_FALSE(ok({0x04, 0x1d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0, 0, 0}, 2, R_386_TLS_GD, R_386_PLT32));
}

struct Rewrite {
  const char *name;
  size_t sequence;  // index into sequences()
  unsigned to;
  unsigned tls_type;
  Bytes expect;
  bool skip_next;
};

TEST(I386TlsRewrite, EachTransition) {
  // T = 0x10 below the thread pointer; the GOT word 0x24 past .got.plt.
  // clang-format off
  const std::vector<Rewrite> cases = {
      {"gd sib to le", 0, R_386_TLS_LE_32, 0,
       {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0x10, 0, 0, 0, 0xcc}, true},
      {"gd lea to le", 1, R_386_TLS_LE_32, 0, {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0x10, 0, 0, 0}, true},
      {"ldm to le", 2, R_386_TLS_LE_32, 0, {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0}, true},
      {"ie a1 to le", 3, R_386_TLS_LE_32, 0, {0xb8, 0xf0, 0xff, 0xff, 0xff}, false},
      {"ie mov to le", 4, R_386_TLS_LE_32, 0, {0xc7, 0xc1, 0xf0, 0xff, 0xff, 0xff}, false},
      {"ie add to le", 5, R_386_TLS_LE_32, 0, {0x81, 0xc2, 0xf0, 0xff, 0xff, 0xff}, false},
      {"gotie to le", 6, R_386_TLS_LE_32, 0, {0xc7, 0xc1, 0xf0, 0xff, 0xff, 0xff}, false},
      {"ie_32 sub to le", 7, R_386_TLS_LE_32, 0, {0x81, 0xea, 0x10, 0, 0, 0}, false},
      {"gotdesc to le", 8, R_386_TLS_LE_32, 0, {0x8d, 0x05, 0xf0, 0xff, 0xff, 0xff}, false},
      {"desc call to le", 9, R_386_TLS_LE_32, 0, {0x66, 0x90}, false},
      // To initial exec: sub of the negative word, add of the positive one.
      {"gd sib to ie", 0, R_386_TLS_IE_32, I386_TLS_IE_NEG,
       {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x83, 0x24, 0, 0, 0, 0xcc}, true},
      {"gd lea to gotie", 1, R_386_TLS_GOTIE, I386_TLS_IE_POS,
       {0x65, 0xa1, 0, 0, 0, 0, 0x03, 0x83, 0x24, 0, 0, 0}, true},
      {"gotdesc to ie", 8, R_386_TLS_IE_32, I386_TLS_IE_NEG, {0x8b, 0x83, 0x24, 0, 0, 0}, false},
      {"desc call to ie neg", 9, R_386_TLS_IE_32, I386_TLS_IE_NEG, {0xf7, 0xd8}, false},
      {"desc call to ie by transition", 9, R_386_TLS_IE_32, I386_TLS_IE, {0xf7, 0xd8}, false},
      {"desc call to ie pos", 9, R_386_TLS_GOTIE, I386_TLS_IE_POS, {0x66, 0x90}, false},
  };
  // clang-format on
  for (const Rewrite &c : cases) {
    SCOPED_TRACE(c.name);
    const Sequence &s = sequences()[c.sequence];
    Bytes code = s.code;
    bool skip = false;
    ASSERT_TRUE(
        i386_tls_rewrite(code, s.r_offset, s.from, c.to, c.tls_type, s.call, 0x10, 0x24, &skip));
    EXPECT_EQ(code, c.expect);
    EXPECT_EQ(skip, c.skip_next);
    // A broken sequence is left as it stands.
    Bytes broken = s.code;
    broken[s.r_offset + s.fixed[0]] ^= 0xff;
    Bytes before = broken;
    EXPECT_FALSE(
        i386_tls_rewrite(broken, s.r_offset, s.from, c.to, c.tls_type, s.call, 0x10, 0x24, &skip));
    EXPECT_EQ(broken, before);
  }
}

TEST(I386TlsKinds, Merge) {
  struct Case {
    unsigned old_type, new_type;
    int out;  // -1: refused
  } cases[] = {
      {0, 1, 1},   {1, 1, 1},  {0, 5, 5},  {5, 6, 7},  {6, 5, 7},  {4, 5, 5},   {7, 4, 7},
      {2, 5, 5},   {8, 6, 6},  {10, 4, 4}, {5, 2, 5},  {6, 8, 6},  {2, 8, 10},  {8, 2, 10},
      {10, 2, 10}, {1, 2, -1}, {2, 1, -1}, {5, 1, -1}, {1, 5, -1}, {7, 10, -1}, {8, 1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.old_type << " then " << c.new_type);
    unsigned out = 99;
    bool merged = i386_tls_merge(c.old_type, c.new_type, &out);
    EXPECT_EQ(merged, c.out >= 0);
    if (c.out >= 0) EXPECT_EQ(out, static_cast<unsigned>(c.out));
  }
}

TEST(I386TlsDecision, Table) {
  elf_link_hash_entry global{};
  global.dynindx = 3;
  global.type = xol_elf::ELF_STT_TLS;
  elf_link_hash_entry nondyn = global;
  nondyn.dynindx = -1;
  elf_link_hash_entry func = global;
  func.type = xol_elf::ELF_STT_FUNC;
  struct Case {
    const char *name;
    unsigned from;
    bool executable;
    const elf_link_hash_entry *h;
    unsigned tls_type;
    bool contents;
    unsigned to;
    bool check;
  } cases[] = {
      {"local gd in exe", R_386_TLS_GD, true, nullptr, 2, false, R_386_TLS_LE_32, true},
      {"global gd in exe", R_386_TLS_GD, true, &global, 2, false, R_386_TLS_IE_32, true},
      {"global ie stays", R_386_TLS_IE, true, &global, 5, false, R_386_TLS_IE, false},
      {"global gotie stays", R_386_TLS_GOTIE, true, &global, 5, false, R_386_TLS_GOTIE, false},
      {"global desc in exe", R_386_TLS_GOTDESC, true, &global, 8, false, R_386_TLS_IE_32, true},
      {"gd in library", R_386_TLS_GD, false, &global, 2, false, R_386_TLS_GD, false},
      {"ldm in exe", R_386_TLS_LDM, true, nullptr, 0, false, R_386_TLS_LE_32, true},
      {"ldm in library", R_386_TLS_LDM, false, nullptr, 0, false, R_386_TLS_LDM, false},
      {"function entry", R_386_TLS_GD, true, &func, 2, false, R_386_TLS_GD, false},
      {"outside the tls types", R_386_GOT32, true, nullptr, 1, false, R_386_GOT32, false},
      {"le stays", R_386_TLS_LE, true, nullptr, 0, true, R_386_TLS_LE, false},
      // Refined in the relocation pass.
      {"non-dynamic ie to le", R_386_TLS_IE, true, &nondyn, 5, true, R_386_TLS_LE_32, true},
      {"non-dynamic gd to le", R_386_TLS_GD, true, &nondyn, 6, true, R_386_TLS_LE_32, false},
      {"library gd with ie pos", R_386_TLS_GD, false, &global, 5, true, R_386_TLS_GOTIE, true},
      {"library gd with ie neg", R_386_TLS_GD, false, &global, 6, true, R_386_TLS_IE_32, true},
      {"library desc with ie", R_386_TLS_DESC_CALL, false, &global, 7, true, R_386_TLS_IE_32, true},
      {"dynamic gd in exe", R_386_TLS_GD, true, &global, 2, true, R_386_TLS_IE_32, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    I386TlsDecision d = i386_tls_decide(c.from, c.executable, c.h, c.tls_type, c.contents);
    EXPECT_EQ(d.to, c.to);
    EXPECT_EQ(d.check, c.check);
  }
}

}  // namespace

namespace {

TEST(I386InplaceAddend, RelocatableLinkMovesByTheOutputOffset) {
  struct Case {
    const char *name;
    unsigned type;
    Bytes field;
    Bytes expect;
  } cases[] = {
      {"32", R_386_32, {0x04, 0, 0, 0}, {0x14, 0, 0, 0}},
      {"32 negative", R_386_32, {0xfc, 0xff, 0xff, 0xff}, {0x0c, 0, 0, 0}},
      {"pc32", R_386_PC32, {0xfc, 0xff, 0xff, 0xff}, {0x0c, 0, 0, 0}},
      {"16 sign-extended", R_386_16, {0xff, 0xff}, {0x0f, 0}},
      {"pc16", R_386_PC16, {0xfe, 0xff}, {0x0e, 0}},
      {"8 sign-extended", R_386_8, {0xf0}, {0x00}},
      {"pc8", R_386_PC8, {0x7f}, {0x8f}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xol_section sec{};
    sec.output_offset = 0x10;
    elf_internal_sym sym{};
    const xol_reloc_howto *howto = howto_of_type(i386_relocs, c.type);
    ASSERT_NE(howto, nullptr);
    Bytes code = {0xaa};
    code.insert(code.end(), c.field.begin(), c.field.end());
    ASSERT_TRUE(
        i386_adjust_inplace_addend(nullptr, howto, code.data(), code.size(), 1, &sym, &sec, true));
    EXPECT_EQ(Bytes(code.begin() + 1, code.end()), c.expect);
    EXPECT_EQ(code[0], 0xaa);
    // The field must lie in the section, whatever the offset.
    Bytes before = code;
    EXPECT_FALSE(
        i386_adjust_inplace_addend(nullptr, howto, code.data(), code.size(), 2, &sym, &sec, true));
    EXPECT_FALSE(i386_adjust_inplace_addend(nullptr, howto, code.data(), code.size(), ~uint64_t{0},
                                            &sym, &sec, true));
    EXPECT_EQ(code, before);
  }
}

}  // namespace
