// The TLS code sequences of the x86-64 family: each accepted sequence, the
// same sequence with each required byte changed once, too short or too
// early to hold it; each rewrite of a transition byte for byte; the
// transition decision.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "x86/elf-x86-64-link.h"
#include "x86/elf-x86-relocs.h"

namespace {

using namespace xol_x86;
using Bytes = std::vector<uint8_t>;

struct Sequence {
  const char *name;
  Bytes code;
  uint64_t r_offset;
  unsigned from;
  bool is64;
  unsigned call;           // type of the `__tls_get_addr' relocation after it
  std::vector<int> fixed;  // offsets (from r_offset) of the bytes the check requires
};

const std::vector<Sequence> &sequences() {
  // clang-format off
  static const std::vector<Sequence> s = {
      {"gd64", {0x66, 0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0x66, 0x66, 0x48, 0xe8, 0, 0, 0, 0}, 4,
       R_X86_64_TLSGD, true, R_X86_64_PLT32, {-4, -3, -2, -1, 4, 5, 6, 7}},
      {"gdx32", {0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0x66, 0x66, 0x48, 0xe8, 0, 0, 0, 0}, 3,
       R_X86_64_TLSGD, false, R_X86_64_PC32, {-3, -2, -1, 4, 5, 6, 7}},
      {"gdlarge",
       {0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x01, 0xd8, 0xff,
        0xd0},
       3, R_X86_64_TLSGD, true, R_X86_64_PLTOFF64, {-3, -2, -1, 4, 5, 14, 15, 16, 17, 18}},
      {"ld64", {0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 3, R_X86_64_TLSLD, true,
       R_X86_64_PLT32, {-3, -2, -1, 4}},
      {"ldx32", {0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0xe8, 0, 0, 0, 0}, 3, R_X86_64_TLSLD, false,
       R_X86_64_PC32, {-3, -2, -1, 4}},
      {"ldlarge",
       {0x48, 0x8d, 0x3d, 0, 0, 0, 0, 0x48, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x01, 0xd8, 0xff,
        0xd0},
       3, R_X86_64_TLSLD, true, R_X86_64_PLTOFF64, {-3, -2, -1, 4, 5, 14, 15, 16, 17, 18}},
      {"ie64mov", {0x48, 0x8b, 0x05, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, true, 0, {-3, -2, -1}},
      {"ie64add", {0x4c, 0x03, 0x2d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, true, 0, {-3, -2, -1}},
      {"iex32", {0x8b, 0x05, 0, 0, 0, 0}, 2, R_X86_64_GOTTPOFF, false, 0, {-2, -1}},
      {"desc", {0x48, 0x8d, 0x05, 0, 0, 0, 0}, 3, R_X86_64_GOTPC32_TLSDESC, true, 0, {-3, -2, -1}},
      {"desccall", {0xff, 0x10}, 0, R_X86_64_TLSDESC_CALL, true, 0, {0, 1}},
  };
  // clang-format on
  return s;
}

bool ok(const Bytes &code, uint64_t r_offset, const Sequence &s) {
  return tls_sequence_ok(std::span<const uint8_t>(code.data(), code.size()), r_offset, s.from,
                         s.is64, s.call);
}

TEST(TlsSequences, AcceptedAndEachRequiredByteChecked) {
  for (const Sequence &s : sequences()) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(ok(s.code, s.r_offset, s));
    for (int at : s.fixed) {
      Bytes bad = s.code;
      bad[s.r_offset + at] ^= 0xff;
      EXPECT_FALSE(ok(bad, s.r_offset, s)) << "byte " << at;
    }
    // One byte short of the sequence's end.
    Bytes shorter(s.code.begin(), s.code.end() - 1);
    EXPECT_FALSE(ok(shorter, s.r_offset, s));
    // The same bytes one place earlier: the look-behind leaves the buffer.
    if (s.r_offset > 0) {
      Bytes early(s.code.begin() + 1, s.code.end());
      EXPECT_FALSE(ok(early, s.r_offset - 1, s));
    }
  }
}

TEST(TlsSequences, CallRelocationRequired) {
  for (const Sequence &s : sequences()) {
    if (s.call == 0) continue;
    SCOPED_TRACE(s.name);
    Sequence no_call = s;
    no_call.call = 0;  // last relocation, or not against __tls_get_addr
    EXPECT_FALSE(ok(s.code, s.r_offset, no_call));
    Sequence wrong = s;
    wrong.call = s.call == R_X86_64_PLTOFF64 ? R_X86_64_PLT32 : R_X86_64_PLTOFF64;
    EXPECT_FALSE(ok(s.code, s.r_offset, wrong));
  }
}

// An x32 initial-exec load at offset 2 must have its whole field in the
// section; no prefix byte is looked at.
TEST(TlsSequences, X32InitialExecBounds) {
  Sequence s = sequences()[8];
  ASSERT_STREQ(s.name, "iex32");
  Bytes three = {0x8b, 0x05, 0, 0, 0};  // r_offset + 3 bytes only
  EXPECT_FALSE(ok(three, 2, s));
  Bytes prefixed = {0x44, 0x8b, 0x05, 0, 0, 0, 0};
  EXPECT_TRUE(ok(prefixed, 3, s));
}

struct Rewrite {
  const char *name;
  Bytes code;
  uint64_t r_offset;
  unsigned from, to;
  bool is64;
  unsigned call;
  Bytes expect;
  bool skip_next;
};

// T = 0x11223344; G = 0x5000 with the field's place 0x1000 (r_offset).
const std::vector<Rewrite> &rewrites() {
  // clang-format off
  static const std::vector<Rewrite> r = {
      {"gd64 le", sequences()[0].code, 4, R_X86_64_TLSGD, R_X86_64_TPOFF32, true, R_X86_64_PLT32,
       {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0x44, 0x33, 0x22, 0x11}, true},
      {"gd64 ie", sequences()[0].code, 4, R_X86_64_TLSGD, R_X86_64_GOTTPOFF, true, R_X86_64_PLT32,
       {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0xf4, 0x3f, 0, 0}, true},
      {"gdx32 le", sequences()[1].code, 3, R_X86_64_TLSGD, R_X86_64_TPOFF32, false, R_X86_64_PC32,
       {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0x44, 0x33, 0x22, 0x11}, true},
      {"gdx32 ie", sequences()[1].code, 3, R_X86_64_TLSGD, R_X86_64_GOTTPOFF, false, R_X86_64_PC32,
       {0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0xf4, 0x3f, 0, 0}, true},
      {"gdlarge le", sequences()[2].code, 3, R_X86_64_TLSGD, R_X86_64_TPOFF32, true,
       R_X86_64_PLTOFF64,
       {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x8d, 0x80, 0x44, 0x33, 0x22, 0x11, 0x66,
        0x0f, 0x1f, 0x44, 0, 0},
       true},
      {"gdlarge ie", sequences()[2].code, 3, R_X86_64_TLSGD, R_X86_64_GOTTPOFF, true,
       R_X86_64_PLTOFF64,
       {0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0, 0x48, 0x03, 0x05, 0xf3, 0x3f, 0, 0, 0x66, 0x0f,
        0x1f, 0x44, 0, 0},
       true},
      {"ld64", sequences()[3].code, 3, R_X86_64_TLSLD, R_X86_64_TPOFF32, true, R_X86_64_PLT32,
       {0x66, 0x66, 0x66, 0x64, 0x48, 0x8b, 0x04, 0x25, 0, 0, 0, 0}, true},
      {"ldx32", sequences()[4].code, 3, R_X86_64_TLSLD, R_X86_64_TPOFF32, false, R_X86_64_PC32,
       {0x0f, 0x1f, 0x40, 0x00, 0x64, 0x8b, 0x04, 0x25, 0, 0, 0, 0}, true},
      {"ldlarge", sequences()[5].code, 3, R_X86_64_TLSLD, R_X86_64_TPOFF32, true, R_X86_64_PLTOFF64,
       {0x66, 0x66, 0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0, 0x64, 0x48, 0x8b, 0x04, 0x25,
        0, 0, 0, 0},
       true},
      {"desc le rax", {0x48, 0x8d, 0x05, 0, 0, 0, 0}, 3, R_X86_64_GOTPC32_TLSDESC,
       R_X86_64_TPOFF32, true, 0, {0x48, 0xc7, 0xc0, 0x44, 0x33, 0x22, 0x11}, false},
      {"desc le r9", {0x4c, 0x8d, 0x0d, 0, 0, 0, 0}, 3, R_X86_64_GOTPC32_TLSDESC,
       R_X86_64_TPOFF32, true, 0, {0x49, 0xc7, 0xc1, 0x44, 0x33, 0x22, 0x11}, false},
      {"desc ie", {0x48, 0x8d, 0x05, 0, 0, 0, 0}, 3, R_X86_64_GOTPC32_TLSDESC, R_X86_64_GOTTPOFF,
       true, 0, {0x48, 0x8b, 0x05, 0xfc, 0x3f, 0, 0}, false},
      {"desccall", {0xff, 0x10}, 0, R_X86_64_TLSDESC_CALL, R_X86_64_TPOFF32, true, 0, {0x66, 0x90},
       false},
      {"ie mov rax", {0x48, 0x8b, 0x05, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true,
       0, {0x48, 0xc7, 0xc0, 0x44, 0x33, 0x22, 0x11}, false},
      {"ie mov r9", {0x4c, 0x8b, 0x0d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true, 0,
       {0x49, 0xc7, 0xc1, 0x44, 0x33, 0x22, 0x11}, false},
      {"ie add r13", {0x4c, 0x03, 0x2d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true,
       0, {0x4d, 0x8d, 0xad, 0x44, 0x33, 0x22, 0x11}, false},
      {"ie add r12", {0x4c, 0x03, 0x25, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true,
       0, {0x49, 0x81, 0xc4, 0x44, 0x33, 0x22, 0x11}, false},
      {"ie add rsp", {0x48, 0x03, 0x25, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true,
       0, {0x48, 0x81, 0xc4, 0x44, 0x33, 0x22, 0x11}, false},
      {"ie add rcx", {0x48, 0x03, 0x0d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, true,
       0, {0x48, 0x8d, 0x89, 0x44, 0x33, 0x22, 0x11}, false},
      {"iex32 mov r9d", {0x44, 0x8b, 0x0d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32,
       false, 0, {0x41, 0xc7, 0xc1, 0x44, 0x33, 0x22, 0x11}, false},
      {"iex32 add r9d", {0x44, 0x03, 0x0d, 0, 0, 0, 0}, 3, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32,
       false, 0, {0x45, 0x8d, 0x89, 0x44, 0x33, 0x22, 0x11}, false},
      // At offset 2 there is no prefix to change and nothing before it.
      {"iex32 at 2", {0x8b, 0x05, 0, 0, 0, 0}, 2, R_X86_64_GOTTPOFF, R_X86_64_TPOFF32, false, 0,
       {0xc7, 0xc0, 0x44, 0x33, 0x22, 0x11}, false},
  };
  // clang-format on
  return r;
}

TEST(TlsRewrites, BytesOfEachTransition) {
  const TlsValues v{0x11223344u, 0x5000, 0x1000};
  for (const Rewrite &r : rewrites()) {
    SCOPED_TRACE(r.name);
    Bytes code = r.code;
    bool skip = false;
    ASSERT_TRUE(tls_rewrite(std::span<uint8_t>(code.data(), code.size()), r.r_offset, r.from, r.to,
                            r.is64, r.call, v, &skip));
    EXPECT_EQ(code, r.expect);
    EXPECT_EQ(skip, r.skip_next);
  }
}

// A rewrite checks before it writes: wrong bytes or a short section leave
// the buffer as it was.
TEST(TlsRewrites, RefusedWithoutTouching) {
  const TlsValues v{1, 2, 3};
  for (const Rewrite &r : rewrites()) {
    SCOPED_TRACE(r.name);
    Bytes shorter(r.code.begin(), r.code.end() - 1);
    Bytes before = shorter;
    bool skip = true;
    EXPECT_FALSE(tls_rewrite(std::span<uint8_t>(shorter.data(), shorter.size()), r.r_offset, r.from,
                             r.to, r.is64, r.call, v, &skip));
    EXPECT_EQ(shorter, before);
    EXPECT_FALSE(skip);
    Bytes wrong = r.code;
    wrong[0] ^= 0xff;
    if (r.from == R_X86_64_GOTTPOFF && r.r_offset == 3 && r.is64 == false)
      continue;  // no prefix check
    before = wrong;
    EXPECT_FALSE(tls_rewrite(std::span<uint8_t>(wrong.data(), wrong.size()), r.r_offset, r.from,
                             r.to, r.is64, r.call, v, &skip));
    EXPECT_EQ(wrong, before);
  }
}

TEST(TlsDecision, Table) {
  elf_link_hash_entry dyn{}, local_def{}, func{};
  dyn.dynindx = 5;
  local_def.dynindx = -1;
  func.dynindx = 1;
  func.type = 2;  // STT_FUNC
  struct Row {
    unsigned from;
    bool executable;
    const elf_link_hash_entry *h;
    unsigned tls_type;
    bool contents;
    unsigned to;
    bool check;
  };
  const Row rows[] = {
      // Scans: an executable's global GD becomes IE, a local one LE; checked.
      {R_X86_64_TLSGD, true, &dyn, GOT_TLS_GD, false, R_X86_64_GOTTPOFF, true},
      {R_X86_64_TLSGD, true, nullptr, GOT_UNKNOWN, false, R_X86_64_TPOFF32, true},
      {R_X86_64_GOTPC32_TLSDESC, true, &dyn, GOT_UNKNOWN, false, R_X86_64_GOTTPOFF, true},
      {R_X86_64_TLSDESC_CALL, true, nullptr, GOT_UNKNOWN, false, R_X86_64_TPOFF32, true},
      {R_X86_64_GOTTPOFF, true, &dyn, GOT_TLS_IE, false, R_X86_64_GOTTPOFF, false},
      {R_X86_64_GOTTPOFF, true, nullptr, GOT_UNKNOWN, false, R_X86_64_TPOFF32, true},
      // Relocation pass: a global that ended up local with IE becomes LE;
      // only a transition the scan did not see is checked again.
      {R_X86_64_TLSGD, true, &local_def, GOT_TLS_IE, true, R_X86_64_TPOFF32, false},
      {R_X86_64_GOTTPOFF, true, &local_def, GOT_TLS_IE, true, R_X86_64_TPOFF32, true},
      {R_X86_64_GOTTPOFF, true, &dyn, GOT_TLS_IE, true, R_X86_64_GOTTPOFF, false},
      // A library: no transition, except GD of a symbol also used as IE.
      {R_X86_64_TLSGD, false, &dyn, GOT_TLS_GD, false, R_X86_64_TLSGD, false},
      {R_X86_64_TLSGD, false, &dyn, GOT_TLS_IE, true, R_X86_64_GOTTPOFF, true},
      {R_X86_64_GOTPC32_TLSDESC, false, nullptr, GOT_TLS_IE, true, R_X86_64_GOTTPOFF, true},
      {R_X86_64_TLSLD, false, nullptr, GOT_UNKNOWN, false, R_X86_64_TLSLD, false},
      {R_X86_64_GOTTPOFF, false, &dyn, GOT_TLS_IE, true, R_X86_64_GOTTPOFF, false},
      // Local dynamic in an executable is always checked.
      {R_X86_64_TLSLD, true, nullptr, GOT_UNKNOWN, false, R_X86_64_TPOFF32, true},
      {R_X86_64_TLSLD, true, nullptr, GOT_UNKNOWN, true, R_X86_64_TPOFF32, true},
      // A function symbol is left alone; other types have no transition.
      {R_X86_64_TLSGD, true, &func, GOT_TLS_GD, false, R_X86_64_TLSGD, false},
      {R_X86_64_PC32, true, nullptr, GOT_UNKNOWN, false, R_X86_64_PC32, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(&r - rows));
    TlsDecision d = tls_decide(r.from, r.executable, r.h, r.tls_type, r.contents);
    EXPECT_EQ(d.to, r.to);
    EXPECT_EQ(d.check, r.check);
  }
}

}  // namespace

namespace {

using namespace xol_test;

// Every transition ld.lld makes in an executable, done by the rewrites on
// the object's own bytes: the sequences of each model against symbols of
// the executable (to local exec) and of a shared library (to initial
// exec) come out as ld.lld writes them, the values of the fields aside.
TEST(TlsRewrites, AgreeWithLld) {
  const std::string src = read_file(std::string(XOL_TEST_INPUTS) + "/x86-64-tls-sequences.s");
  std::string obj = compile(src, "tls-seq.o", "", "assembler");
  std::string lib = compile(
      "  .globl xgd, xie, xds, __tls_get_addr\n  .text\n__tls_get_addr: ret\n"
      "  .section .tbss,\"awT\",@nobits\nxgd: .zero 8\nxie: .zero 8\nxds: .zero 8\n",
      "tls-lib.o", "", "assembler");
  ASSERT_FALSE(obj.empty() || lib.empty());
  std::string so = temp_path("tls-lib.so"), exe = temp_path("tls-seq");
  ASSERT_EQ(run("ld.lld -shared " + lib + " -o " + so), 0);
  ASSERT_EQ(run("ld.lld " + obj + " " + so + " -o " + exe), 0);
  std::string in = section_bytes(obj, ".text", "tls-in.bin");
  std::string out = section_bytes(exe, ".text", "tls-out.bin");
  ASSERT_FALSE(in.empty());
  ASSERT_EQ(in.size(), out.size());

  struct Rel {
    uint64_t offset;
    std::string type, sym;
  };
  std::vector<Rel> rels;
  std::istringstream lines(run_output("llvm-readelf -r " + obj));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string off, info, type, value, sym;
    if (!(f >> off >> info >> type >> value >> sym) || type.rfind("R_X86_64_", 0) != 0) continue;
    rels.push_back({std::stoull(off, nullptr, 16), type, sym});
  }
  const std::map<std::string, unsigned> types = {
      {"R_X86_64_TLSGD", R_X86_64_TLSGD},
      {"R_X86_64_TLSLD", R_X86_64_TLSLD},
      {"R_X86_64_GOTTPOFF", R_X86_64_GOTTPOFF},
      {"R_X86_64_GOTPC32_TLSDESC", R_X86_64_GOTPC32_TLSDESC},
      {"R_X86_64_TLSDESC_CALL", R_X86_64_TLSDESC_CALL}};
  Bytes code(in.begin(), in.end());
  int rewritten = 0;
  for (size_t i = 0; i < rels.size(); i++) {
    auto t = types.find(rels[i].type);
    if (t == types.end()) continue;
    SCOPED_TRACE(rels[i].type + " " + rels[i].sym);
    unsigned from = t->second;
    bool external = rels[i].sym[0] == 'x';
    unsigned to = external && from != R_X86_64_TLSLD ? R_X86_64_GOTTPOFF : R_X86_64_TPOFF32;
    if (external && from == R_X86_64_GOTTPOFF) continue;  // stays initial exec
    unsigned call = i + 1 < rels.size() && rels[i + 1].sym == "__tls_get_addr" ? R_X86_64_PLT32 : 0;
    uint64_t o = rels[i].offset;
    bool skip = false;
    ASSERT_TRUE(tls_rewrite(std::span<uint8_t>(code.data(), code.size()), o, from, to, true, call,
                            TlsValues{0, 0, 0}, &skip));
    // The bytes each rewrite owns, less its value field.
    uint64_t begin = from == R_X86_64_TLSGD ? o - 4 : from == R_X86_64_TLSDESC_CALL ? o : o - 3;
    uint64_t end = from == R_X86_64_TLSGD          ? o + 12
                   : from == R_X86_64_TLSLD        ? o + 9
                   : from == R_X86_64_TLSDESC_CALL ? o + 2
                                                   : o + 4;
    uint64_t field = from == R_X86_64_TLSGD          ? o + 8
                     : from == R_X86_64_TLSLD        ? end
                     : from == R_X86_64_TLSDESC_CALL ? end
                                                     : o;
    for (uint64_t k = begin; k < end; k++) {
      if (k >= field && k < field + 4) continue;
      EXPECT_EQ(code[k], static_cast<uint8_t>(out[k])) << "at 0x" << std::hex << k;
    }
    rewritten++;
    if (skip) i++;
  }
  EXPECT_EQ(rewritten, 13);
}

}  // namespace
