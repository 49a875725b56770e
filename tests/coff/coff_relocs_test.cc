// COFF relocations of the PE targets: clang objects of both machines,
// wrapped into the image form with their records kept, read against
// llvm-readobj on the originals; the lookups, the base-relocation
// predicate and the linker's addend corrections as tables; the special
// functions through the generic engine; bad records by editing.
#include <gtest/gtest.h>

#include <xol/coff.h>
#include <xol/reloc.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "coff/coff-internal.h"
#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using xol_coff::backend;
using xol_coff::pe_data;

// The alignment puts g at a non-zero offset: the code before it takes 5 + 5 + 10 + 7 + 1 = 28
// bytes, so g lands at 32. The addend checks need such a value, because a symbol at 0 would give
// an addend of 0 whatever the sign. The data lines add absolute, image-relative and
// section-relative references.
const char kAsm64[] =
    "  .text\n"
    "  .globl f\n"
    "f:\n"
    "  call ext_fn\n"
    "  call g\n"
    "  movl $1, ext_var(%rip)\n"
    "  leaq common_var(%rip), %rax\n"
    "  ret\n"
    "  .globl g\n"
    "  .p2align 3\n"
    "g:\n"
    "  ret\n"
    "  .data\n"
    "  .quad ext_var\n"
    "  .quad g\n"
    "  .long ext_var\n"
    "  .rva ext_fn\n"
    "  .secrel32 ext_var\n"
    "  .secidx ext_var\n"
    "  .comm common_var, 16\n";

// The i386 counterpart uses underscored names, absolute loads in place of the rip-relative
// operands, and no 64-bit data word. Here the code before _g takes 21 bytes, so _g lands at 24.
const char kAsm32[] =
    "  .text\n"
    "  .globl _f\n"
    "_f:\n"
    "  call _ext_fn\n"
    "  call _g\n"
    "  movl _ext_var, %eax\n"
    "  movl _common_var, %eax\n"
    "  ret\n"
    "  .globl _g\n"
    "  .p2align 3\n"
    "_g:\n"
    "  ret\n"
    "  .data\n"
    "  .long _ext_var\n"
    "  .long _g\n"
    "  .rva _ext_fn\n"
    "  .secrel32 _ext_var\n"
    "  .secidx _ext_var\n"
    "  .comm _common_var, 16\n";

// Both fields are paths, not file contents. When compilation fails both are empty.
struct Made {
  std::string object;   // clang's object
  std::string wrapped;  // the image form with relocations kept
};

// The tag goes into both file names, so tests that need their own files pass different tags: "64"
// gives rel-64.obj and rel-64.img. The final true passed to wrap_object keeps the relocation
// records.
Made make(const char *source, const std::string &machine, const std::string &tag) {
  Made m;
  m.object = xol_test::compile(source, "rel-" + tag + ".obj",
                               "--target=" + machine + "-pc-windows-msvc", "assembler");
  if (m.object.empty()) return m;
  m.wrapped = xol_test::temp_path("rel-" + tag + ".img");
  xol_test::write_file(m.wrapped, pe_test::wrap_object(xol_test::read_file(m.object), true));
  return m;
}

// The number in "NAME (N)" and the name before it.
std::pair<std::string, long> name_and_number(const std::string &v) {
  // The last " (" is taken, so a name that itself contains parentheses stays whole. "NAME (4)"
  // gives {"NAME", 4}; strtol stops at the closing parenthesis, and base 0 accepts hexadecimal
  // too.
  size_t open = v.rfind(" (");
  // Text without a number comes back unchanged, with -1 as its number.
  if (open == std::string::npos) return {v, -1};
  return {v.substr(0, open), std::strtol(v.c_str() + open + 2, nullptr, 0)};
}

struct Rel {
  uint64_t offset;
  unsigned type;
  std::string symbol;
  // Needed to compare whole vectors, which makes the order of the relocations part of the check.
  bool operator==(const Rel &o) const {
    return offset == o.offset && type == o.type && symbol == o.symbol;
  }
};

// Groups the relocations by section name in the order llvm-readobj lists them. A section without
// relocations has no key, so the size of the map is the number of sections that have some.
std::map<std::string, std::vector<Rel>> readobj_relocs(const std::string &object) {
  pe_test::Block b = pe_test::readobj(object, "--relocations --expand-relocs");
  std::map<std::string, std::vector<Rel>> out;
  const pe_test::Block *all = b.child("Relocations");
  if (all == nullptr) return out;
  for (size_t i = 0; i < all->children.size(); i++) {
    const std::string &head = all->child_names[i];  // "Section (1) .text"
    // In "Section (1) .text" the ") " is found at index 10, so the name starts at index 12.
    std::string name = head.substr(head.find(") ") + 2);
    for (const pe_test::Block *r : all->children[i].all("Relocation"))
      out[name].push_back({r->number("Offset"),
                           static_cast<unsigned>(name_and_number(r->get("Type")).second),
                           name_and_number(r->get("Symbol")).first});
  }
  return out;
}

// Owns the descriptor and the symbol array passed when relocations are read. A relocation reaches
// its symbol through a pointer to a pointer, so the object has to outlive the use of any
// relocation taken from it.
struct Opened {
  xol *abfd = nullptr;
  std::vector<xol_symbol *> syms;
  ~Opened() {
    if (abfd != nullptr) xol_close(abfd);
  }
  bool open(const std::string &path) {
    abfd = xol_openr(path.c_str(), nullptr);
    // On a failed format check abfd stays set, so the destructor still closes it.
    if (abfd == nullptr || !xol_check_format(abfd, xol_format_object)) return false;
    syms.resize(xol_get_symtab_upper_bound(abfd) / sizeof(xol_symbol *));
    return xol_canonicalize_symtab(abfd, syms.data()) >= 0;
  }
  // Needs a successful open first, as it passes syms on. Returns the number of relocations, or -1
  // when the size query fails; a negative result from the read itself is passed through.
  int64_t relocs(xol_section *s, std::vector<xol_reloc *> &out) {
    int64_t bytes = xol_get_reloc_upper_bound(abfd, s);
    if (bytes < 0) return -1;
    out.assign(bytes / sizeof(xol_reloc *), nullptr);
    return xol_canonicalize_reloc(abfd, s, out.data(), syms.data());
  }
};

TEST(CoffRelocs, ClangObjectsAgreeWithReadobj) {
  struct Case {
    const char *source, *machine, *tag;
  };
  const Case cases[] = {{kAsm64, "x86_64", "64"}, {kAsm32, "i686", "32"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    Made m = make(c.source, c.machine, c.tag);
    ASSERT_FALSE(m.object.empty());
    auto want = readobj_relocs(m.object);
    // The source places references in .text and .data, and nowhere else.
    ASSERT_EQ(want.size(), 2u);
    // The addend of a relocation against a symbol is minus its native value
    // (a common symbol's is its size): the field holds the rest in place.
    std::map<std::string, int64_t> values;
    pe_test::Block symbols = pe_test::readobj(m.object, "--symbols");
    for (const pe_test::Block *sym : symbols.child("Symbols")->all("Symbol"))
      values[sym->get("Name")] = static_cast<int64_t>(sym->number("Value"));
    // Makes sure that at least one symbol has a non-zero value, without which the addend
    // comparison could pass on zeros alone.
    ASSERT_GT(values.at(c.tag[0] == '6' ? "g" : "_g"), 0);
    Opened o;
    ASSERT_TRUE(o.open(m.wrapped));
    std::set<unsigned> types;
    // Sections without relocations are walked too. For them n is 0, the first slot is already the
    // null terminator, and want[] creates an empty vector to compare with.
    for (xol_section *s = o.abfd->sections; s != nullptr; s = s->next) {
      std::vector<xol_reloc *> rel;
      int64_t n = o.relocs(s, rel);
      ASSERT_GE(n, 0) << s->name;
      std::vector<Rel> got;
      for (int64_t i = 0; i < n; i++) {
        const xol_reloc *r = rel[i];
        std::string name = (*r->symbol)->name;
        got.push_back({r->offset, r->howto->type, name});
        types.insert(r->howto->type);
        // With g at 32 its relocations carry -32. The 16-byte common symbol has its size as value,
        // so it gives -16.
        EXPECT_EQ(static_cast<int64_t>(r->addend), -values.at(name)) << name;
      }
      EXPECT_EQ(rel[n], nullptr);
      EXPECT_EQ(got, want[s->name]) << s->name;
      EXPECT_EQ(((s->flags & SECF_RELOCS) != 0), n != 0) << s->name;
    }
    // Every type clang gave: calls, data words, RVAs, section offsets and
    // indexes.
    std::set<unsigned> expect = std::string(c.machine) == "x86_64"
                                    ? std::set<unsigned>{1, 2, 3, 4, 10, 11}
                                    : std::set<unsigned>{6, 7, 10, 11, 20};
    // On x86_64 .quad gives 1, .long 2, .rva 3, the pc-relative code references 4, .secidx 10 and
    // .secrel32 11. On i386 the absolute references give 6, .rva 7 and the calls 20, with 10 and
    // 11 unchanged.
    EXPECT_EQ(types, expect);
  }
}

TEST(CoffRelocs, LookupsAndBaseRelocations) {
  struct Code {
    xol_reloc_code code;
    int i386, amd64;  // -1: none
  };
  // The 64-bit and sign-extended codes have no i386 row, so a null result is the expected answer
  // there.
  const Code codes[] = {
      {XOL_RELOC_64, -1, 1},        {XOL_RELOC_32, 6, 2},           {XOL_RELOC_16, 16, 16},
      {XOL_RELOC_8, 15, 15},        {XOL_RELOC_64_PCREL, -1, 14},   {XOL_RELOC_32_PCREL, 20, 4},
      {XOL_RELOC_16_PCREL, 19, 19}, {XOL_RELOC_8_PCREL, 18, 18},    {XOL_RELOC_32_SECREL, 11, 11},
      {XOL_RELOC_RVA, 7, 3},        {XOL_RELOC_X86_64_32S, -1, 17},
  };
  // The table asks for codes that a target lacks, so assertion reports are silenced during the
  // loop. The previous handler is put back afterwards because the setting outlives this test.
  xol_assert_handler_type saved =
      xol_set_assert_handler([](const char *, const char *, const char *, int) {});
  for (const Code &c : codes) {
    const xol_reloc_howto *a = i386pei_vec.reloc_type_lookup(nullptr, c.code);
    const xol_reloc_howto *b = x86_64pei_vec.reloc_type_lookup(nullptr, c.code);
    EXPECT_EQ(a ? static_cast<int>(a->type) : -1, c.i386) << c.code;
    EXPECT_EQ(b ? static_cast<int>(b->type) : -1, c.amd64) << c.code;
  }
  xol_set_assert_handler(saved);

  struct Name {
    const xol_target *target;
    const char *name;
    int type;
  };
  // Names match without regard to case: "disp32" finds the row that the table further down asks
  // for as "DISP32". A name from the other machine's table finds nothing.
  const Name names[] = {{&i386pei_vec, "disp32", 20},      {&i386pei_vec, "rva32", 7},
                        {&x86_64pei_vec, "rva32", 3},      {&x86_64pei_vec, "r_x86_64_pc64", 14},
                        {&i386pei_vec, "R_X86_64_64", -1}, {&x86_64pei_vec, "", -1}};
  for (const Name &n : names) {
    const xol_reloc_howto *h = n.target->reloc_name_lookup(nullptr, n.name);
    EXPECT_EQ(h ? static_cast<int>(h->type) : -1, n.type) << n.name;
  }

  // A base relocation is needed for absolute addresses only.
  struct Base {
    const xol_target *target;
    const char *name;
    bool needed;
  };
  // A base relocation lets the loader patch a field when the image is not at its preferred
  // address. RVAs, section offsets and pc-relative distances stay the same when the whole image
  // moves, so they need none.
  const Base bases[] = {
      {&i386pei_vec, "dir32", true},       {&i386pei_vec, "32", true},
      {&i386pei_vec, "rva32", false},      {&i386pei_vec, "secrel32", false},
      {&i386pei_vec, "DISP32", false},     {&x86_64pei_vec, "R_X86_64_64", true},
      {&x86_64pei_vec, "rva32", false},    {&x86_64pei_vec, "secrel32", false},
      {&x86_64pei_vec, "DISP32+3", false}, {&x86_64pei_vec, "R_X86_64_PC64", false},
  };
  for (const Base &b : bases) {
    const xol_reloc_howto *h = b.target->reloc_name_lookup(nullptr, b.name);
    ASSERT_NE(h, nullptr) << b.name;
    auto pred = b.target == &i386pei_vec ? coff_i386_in_reloc_p : coff_amd64_in_reloc_p;
    EXPECT_EQ(pred(nullptr, h), b.needed) << b.name;
  }

  // The predicate comes with the file.
  Made m = make(kAsm64, "x86_64", "pred");
  Opened o;
  ASSERT_TRUE(o.open(m.wrapped));
  // Code holding just the descriptor can reach the machine's predicate through this pointer, which
  // is in place once the file has been opened.
  EXPECT_EQ(pe_data(o.abfd)->in_reloc_p, coff_amd64_in_reloc_p);
}

TEST(CoffRelocs, LinkerAddends) {
  Made m64 = make(kAsm64, "x86_64", "rt64");
  Made m32 = make(kAsm32, "i686", "rt32");
  Opened o64, o32, image;
  ASSERT_TRUE(o64.open(m64.wrapped));
  ASSERT_TRUE(o32.open(m32.wrapped));
  ASSERT_TRUE(image.open(pe_test::make_image("x86_64", false, "", "-rt")));
  xol_section *text64 = xol_get_section_by_name(o64.abfd, ".text");
  xol_section *text32 = xol_get_section_by_name(o32.abfd, ".text");
  ASSERT_TRUE(text64 && text32);
  // A non-zero address makes the section's term visible in the pc-relative rows. text32 keeps the
  // address it was read with, and its pc-relative row expects no such term.
  text64->vma = 0x100;
  // A stand-alone output section. Its address 0x3000 is what section-relative addends subtract,
  // and its owner supplies the image base that RVA addends subtract.
  xol_section out{};
  out.vma = 0x3000;
  out.owner = image.abfd;
  text64->output_section = &out;
  text32->output_section = &out;
  const int64_t base = static_cast<int64_t>(pe_data(image.abfd)->optional_header.ImageBase);

  struct Case {
    xol *abfd;
    xol_section *section;
    unsigned type;
    int16_t section_number;
    uint64_t value;
    int64_t addend;
    unsigned type_after;
  };
  // In the first row the addend is -3 + 256 - 4 - 16 = 233; the plain type 4 row gives 236, three
  // more. The absolute rows, types 1 and 6, expect 0 although the symbol has a value.
  const Case cases[] = {
      // DISP32+3: 4 - 7, the section's address, minus the field, minus the value.
      {o64.abfd, text64, 7, 1, 0x10, -3 + 0x100 - 4 - 0x10, 4},
      {o64.abfd, text64, 4, 1, 0x10, 0x100 - 4 - 0x10, 4},
      // The 8-, 16- and 64-bit pc-relative fields end 1, 2 and 8 bytes on.
      {o64.abfd, text64, 14, 0, 0, 0x100 - 8, 14},
      {o64.abfd, text64, 18, 0, 0, 0x100 - 1, 18},
      {o64.abfd, text64, 19, 0, 0, 0x100 - 2, 19},
      {o64.abfd, text64, 1, 1, 0x10, 0, 1},
      {o64.abfd, text64, 3, 1, 0x10, -base, 3},
      {o64.abfd, text64, 11, 1, 0x10, -0x3000, 11},
      {o32.abfd, text32, 20, 1, 0x10, -4 - 0x10, 20},
      {o32.abfd, text32, 7, 1, 0, -base, 7},
      {o32.abfd, text32, 6, 1, 0x10, 0, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    // The record is built anew for each case, since the call may rewrite its type.
    coff_internal_reloc rel{0, 0, static_cast<uint16_t>(c.type)};
    coff_internal_syment se{};
    se.section_number = c.section_number;
    se.value = c.value;
    // The odd start value shows that the call replaces the addend instead of adding to it: the
    // absolute rows still expect exactly 0.
    xol_vma addend = 12345;
    const xol_reloc_howto *h =
        backend(c.abfd)->rtype_to_howto(c.abfd, c.section, &rel, nullptr, &se, &addend);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(static_cast<int64_t>(addend), c.addend);
    // For type 7 the returned howto still says 7 while the record now says 4, because the extra 3
    // has moved into the addend.
    EXPECT_EQ(rel.type, c.type_after);
  }

  // No row above 20; no section to measure a "secrel32" from.
  xol_vma addend;
  coff_internal_syment undefined{};
  coff_internal_reloc bad{0, 0, 21}, secrel{0, 0, 11};
  EXPECT_EQ(backend(o64.abfd)->rtype_to_howto(o64.abfd, text64, &bad, nullptr, &undefined, &addend),
            nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(
      backend(o64.abfd)->rtype_to_howto(o64.abfd, text64, &secrel, nullptr, &undefined, &addend),
      nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  // Locals are destroyed in reverse order, so out is gone before the Opened objects close their
  // files. Clearing the pointers keeps the sections from referring to a dead object at that point.
  text64->output_section = nullptr;
  text32->output_section = nullptr;

  // The relocatable case leaves contents alone; a final link is the COFF
  // linker's.
  xol_link_info info{};
  info.relocatable = 1;
  // Contents, relocations and symbols are all passed as null, so the relocatable path must return
  // before using any of them.
  EXPECT_TRUE(backend(o64.abfd)->relocate_section(nullptr, &info, o64.abfd, text64, nullptr,
                                                  nullptr, nullptr, nullptr));
}

TEST(CoffRelocs, SpecialFunctions) {
  Made m = make(kAsm64, "x86_64", "sf");
  Opened o;
  ASSERT_TRUE(o.open(m.wrapped));
  xol_section *text = xol_get_section_by_name(o.abfd, ".text");
  ASSERT_NE(text, nullptr);
  xol_symbol *abs = xol_abs_section_ptr->symbol;
  // A final-link pc-relative field counts from its end: the special
  // function puts minus the field's width into it, and the engine the rest.
  auto apply = [&](const char *row, xol_vma offset, xol_vma addend, std::vector<uint8_t> &data) {
    // The relocation holds the address of abs, which therefore has to outlive the call. The null
    // output argument selects a final link rather than a relocatable one.
    xol_reloc r{&abs, offset, addend, x86_64pei_vec.reloc_name_lookup(nullptr, row)};
    char *msg = nullptr;
    return xol_perform_relocation(o.abfd, &r, data.data(), text, nullptr, &msg);
  };
  // The buffers start at zero, so nothing already in the field adds to the result, and each row
  // has its own so that neither sees the other's bytes.
  std::vector<uint8_t> d32(text->size, 0), d64(text->size, 0);
  EXPECT_EQ(apply("R_X86_64_PC32", 0, 0, d32), xol_reloc_status_ok);
  EXPECT_EQ(apply("R_X86_64_PC64", 0, 0, d64), xol_reloc_status_ok);
  int32_t v32;
  int64_t v64;
  std::memcpy(&v32, d32.data(), 4);
  std::memcpy(&v64, d64.data(), 8);
  // One result contains -8 and the other -4, and everything else in them is equal. Subtracting
  // cancels the section's address, so the test need not know it.
  EXPECT_EQ(v64 - v32, -4);

  // A field that does not lie in the section is refused before it is read.
  std::vector<uint8_t> buffer(text->size + 16, 0xcc);
  // The 4-byte field at size - 2 overhangs the end by two bytes; the 8-byte field at size lies
  // wholly outside.
  EXPECT_EQ(apply("R_X86_64_PC32", text->size - 2, 0, buffer), xol_reloc_status_out_of_range);
  EXPECT_EQ(apply("R_X86_64_64", text->size, 5, buffer), xol_reloc_status_out_of_range);
  EXPECT_EQ(buffer, std::vector<uint8_t>(text->size + 16, 0xcc));
}

TEST(CoffRelocs, BadRecords) {
  Made m = make(kAsm64, "x86_64", "bad");
  std::string bytes = xol_test::read_file(m.wrapped);
  size_t h = pe_test::section_header(bytes, ".text");
  ASSERT_NE(h, std::string::npos);
  // Offset 24 in the section header holds the file position of the relocations, and each record
  // takes 10 bytes. One record is stepped over, so the edit lands on the one read back as rel[0].
  // Its field is at 0x1, after the opcode byte of the first call.
  size_t first = pe_test::get32(bytes, h + 24) + 10;

  struct Case {
    const char *what;
    uint32_t index;
    uint16_t type;
    int64_t result;
    const char *message;
  };
  // The index is reported as a signed number, so 0xfffffffe prints as -2. A bad index is reported
  // but reading goes on, while an unknown type makes the whole read fail.
  const Case cases[] = {
      {"index", 0x7fffffff, 4, 0, "illegal symbol index 2147483647 in relocs"},
      {"negative", 0xfffffffe, 4, 0, "illegal symbol index -2 in relocs"},
      {"type", 0, 21, -1, "illegal relocation type 21 at address 0x1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string edited = bytes;
    // Within a record the address takes bytes 0 to 3, the symbol index bytes 4 to 7 and the type
    // bytes 8 and 9.
    pe_test::put32(edited, first + 4, c.index);
    pe_test::put16(edited, first + 8, c.type);
    std::string path = xol_test::temp_path(std::string("rel-bad-") + c.what + ".img");
    xol_test::write_file(path, edited);
    Opened o;
    ASSERT_TRUE(o.open(path));
    std::vector<xol_reloc *> rel;
    // Capturing starts after the file is open, so the text comes from reading the relocations.
    xol_test::StderrCapture capture;
    int64_t n = o.relocs(xol_get_section_by_name(o.abfd, ".text"), rel);
    std::string err = capture.finish();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    if (c.result < 0) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    } else {
      ASSERT_GT(n, 0);
      // With a bad index the relocation falls back to the absolute section's symbol. There is no
      // native value to subtract, so the addend is 0.
      EXPECT_EQ(*rel[0]->symbol, xol_abs_section_ptr->symbol);
      EXPECT_EQ(rel[0]->addend, 0u);
    }
  }

  // An i386 record of an empty row reads without complaint.
  Made m32 = make(kAsm32, "i686", "empty");
  std::string b32 = xol_test::read_file(m32.wrapped);
  size_t h32 = pe_test::section_header(b32, ".text");
  // The same record as above is edited, this time in its type field.
  pe_test::put16(b32, pe_test::get32(b32, h32 + 24) + 10 + 8, 3);
  std::string p32 = xol_test::temp_path("rel-empty.img");
  xol_test::write_file(p32, b32);
  Opened o32;
  ASSERT_TRUE(o32.open(p32));
  std::vector<xol_reloc *> rel;
  ASSERT_GT(o32.relocs(xol_get_section_by_name(o32.abfd, ".text"), rel), 0);
  EXPECT_EQ(rel[0]->howto->type, 3u);
  // A howto can therefore exist without a name, and code that prints relocations has to allow for
  // null here.
  EXPECT_EQ(rel[0]->howto->name, nullptr);
}

}  // namespace
