// Linking a.out objects with xol-link.  Freestanding i386 C files are
// compiled by clang, converted to a.out objects and linked into a QMAGIC
// program; ld.lld links the ELF originals with a script that lays them out
// as the a.out link does (each object's text and read-only data, then its
// data, each padded to 16 bytes, text at 0x1020 and data at the a.out
// output's data address).  Text and data bytes and the addresses of the
// global symbols must agree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "common/testutil.h"
#include "convert.h"
#include "helpers.h"
#include "link_runner.h"

namespace {

using aout_test::Handle;

// Between them these two functions make the linker resolve a call, plain data, a pointer and a
// table of pointers across objects, plus a static and a weak definition at home. weak_missing has
// no definition anywhere, so the link must succeed with its address as zero, which the test of
// &weak_missing in _start then skips. _start is the entry itself, so no C start-up code is linked.
constexpr const char *kMain = R"(
extern int add(int, int);
extern int counter;
extern const char *greeting;
extern int *table[];
static int local_value = 5;
__attribute__((weak)) int weak_defined = 9;
extern __attribute__((weak)) int weak_missing;
int main_data = 3;
int bump(void) { return ++counter + local_value; }
int _start(void) {
  int r = add(main_data, bump()) + greeting[0] + *table[1] + weak_defined;
  if (&weak_missing) r += weak_missing;
  return r;
}
)";

// The initialisers of greeting, table and message_ptr store addresses in data, so the link has to
// patch data words as well as instructions. message_ptr points at a read-only string, which an
// a.out object holds with its text, so that word crosses from data to text.
constexpr const char *kLib = R"(
int counter = 1;
int other = 2;
const char *greeting = "hello";
int *table[] = {&counter, &other};
static int scale(int x) { return x * 2; }
int add(int a, int b) { return scale(a) + b; }
static const char message[] = "a string in read-only data";
const char *message_ptr = message;
)";

// Each switch keeps out something the byte comparison could not cope with: no GOT from PIC, no
// references to stack-protector helpers, no unwind tables and no address-significance section.
// Both linkers then see little beyond text, read-only data and data.
constexpr const char *kCompileFlags =
    "--target=i386-linux-gnu -ffreestanding -fno-pic -fno-stack-protector -fno-common "
    "-fno-asynchronous-unwind-tables -fno-addrsig -O1";

// Reads the first size bytes of a section. A zero size skips the library call, since data() of an
// empty vector may be null. A failed read is recorded as a test failure but still returns the
// buffer, because a fatal assertion can't be used in a function that returns a value.
std::vector<uint8_t> contents(xol *abfd, xol_section *s, uint64_t size) {
  std::vector<uint8_t> bytes(size);
  EXPECT_TRUE(size == 0 || xol_get_section_contents(abfd, s, bytes.data(), 0, size));
  return bytes;
}

// Maps each defined global or weak symbol to its absolute address, the same form nm_globals gives,
// so that the two maps can be compared. If a name occurs twice, the later symbol wins.
std::map<std::string, uint64_t> globals(xol *abfd) {
  std::map<std::string, uint64_t> out;
  for (xol_symbol *s : aout_test::symbols(abfd)) {
    if ((s->flags & (SYMF_GLOBAL | SYMF_WEAK)) == 0 || xol_is_und_section(s->section)) continue;
    // Symbol values are relative to their section: value 0x10 in a text section at 0x1020 becomes
    // 0x1030. Absolute symbols already hold the address, so nothing is added to them.
    out[s->name] = s->value + (xol_is_abs_section(s->section) ? 0 : s->section->vma);
  }
  return out;
}

// Global symbol addresses from llvm-nm of an ELF file.
std::map<std::string, uint64_t> nm_globals(const std::string &path) {
  std::map<std::string, uint64_t> out;
  // With --defined-only the unresolved weak_missing is not listed, so the comparison does not
  // demand it of the a.out link.
  std::istringstream in(xol_test::run_output("llvm-nm --defined-only --extern-only " + path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string value, letter, name;
    // A row counts only if it has all three fields, so blank lines are passed over. The value is
    // hexadecimal without a prefix, hence the explicit base of 16.
    if (row >> value >> letter >> name) out[name] = std::stoull(value, nullptr, 16);
  }
  return out;
}

// Parallel lists: the same index in both gives the ELF object and the a.out object made from one
// source.
struct Program {
  std::vector<std::string> elf, aout;
};

// Compiles every source once and converts that ELF object, so both linkers work from identical
// code. The order of files is kept, and it matters, since it sets the order of the objects in the
// link. The names become file names, so each test passes its own.
Program build(const std::vector<std::pair<std::string, const char *>> &files) {
  Program p;
  for (const auto &[name, source] : files) {
    std::string elf = xol_test::compile(source, name + ".o", kCompileFlags);
    std::string aout = xol_test::temp_path(name + ".aout.o");
    aout_convert::convert(elf, aout);
    p.elf.push_back(elf);
    p.aout.push_back(aout);
  }
  return p;
}

// Puts a space before every path, the first included, so the result can be appended straight to a
// command line.
std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (const std::string &x : v) s += " " + x;
  return s;
}

// The a.out link has to come first: its data address is read back from the output and written into
// the linker script, and only then can ld.lld run.
TEST(AoutLink, ProgramAgreesWithLldAtTheAoutAddresses) {
  Program p = build({{"link_main", kMain}, {"link_lib", kLib}});
  std::string out = xol_test::temp_path("linked.aout");
  ASSERT_EQ(xol_test::run(xol_test::build_program("xol-link") + " -o " + out + join(p.aout)), 0);

  Handle linked(xol_openr(out.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(linked != nullptr && xol_check_format(linked.get(), xol_format_object));
  aout_file_data *ad = aout_data(linked.get());
  // The low 16 bits of info hold the magic number; the machine type and flags lie above them and
  // are masked off.
  EXPECT_EQ(ad->exec_header->info & 0xffff, unsigned{QMAGIC});
  // 0x1020 is the page at 0x1000 plus the 32-byte header, which QMAGIC maps as the start of the
  // text.
  EXPECT_EQ(ad->text_section->vma, 0x1020u);
  // Both sizes are unsigned, so a zero sum means that neither text nor data has relocations left
  // in the finished program.
  EXPECT_EQ(ad->exec_header->trsize + ad->exec_header->drsize, 0u);

  // The same layout for ld.lld.
  std::string text, data;
  // Naming each object in its own pattern keeps its read-only data directly behind its text. A
  // single wildcard over all inputs would instead be free to mix sections of different objects,
  // and the addresses would no longer match.
  for (const std::string &o : p.elf) {
    text += o + "(.text .text.* .rodata .rodata.*) . = ALIGN(16); ";
    data += o + "(.data .data.*) . = ALIGN(16); ";
  }
  std::string script = xol_test::temp_path("aout-layout.ld");
  {
    // The stream lives in this inner block so that it is flushed and closed before ld.lld reads
    // the script.
    std::ofstream f(script);
    char addr[32];
    std::snprintf(addr, sizeof addr, "0x%llx",
                  static_cast<unsigned long long>(ad->data_section->vma));
    // The fill value 0xcc goes into the alignment gaps of the text. Those gaps lie inside the
    // compared range, so the a.out output must have the same bytes there. Comments and notes are
    // discarded because the a.out side has no place for them.
    f << "ENTRY(_start)\nSECTIONS {\n  .text 0x1020 : { " << text << "} =0xcccccccc\n"
      << "  .data " << addr << " : { " << data << "}\n  .bss : { *(.bss .bss.*) }\n"
      << "  /DISCARD/ : { *(.comment .note.*) }\n}\n";
  }
  std::string lld = xol_test::temp_path("linked.elf");
  ASSERT_EQ(xol_test::run("ld.lld -m elf_i386 -static -T " + script + " -o " + lld + join(p.elf)),
            0);
  Handle ref(xol_openr(lld.c_str(), nullptr));
  ASSERT_TRUE(ref != nullptr && xol_check_format(ref.get(), xol_format_object));
  for (const char *name : {".text", ".data"}) {
    xol_section *rs = xol_get_section_by_name(ref.get(), name);
    xol_section *as = xol_get_section_by_name(linked.get(), name);
    ASSERT_TRUE(rs != nullptr && as != nullptr) << name;
    // The a.out section may be longer than the ELF one, for instance through padding at its end,
    // so only the ELF length is compared. This check also keeps that read within the a.out
    // section.
    ASSERT_LE(rs->size, as->size) << name;
    EXPECT_EQ(contents(ref.get(), rs, rs->size), contents(linked.get(), as, rs->size)) << name;
  }
  std::map<std::string, uint64_t> want = nm_globals(lld), got = globals(linked.get());
  // The comparison runs one way: every global ld.lld defines must be in the a.out output at the
  // same address, while extra a.out names are tolerated.
  for (const auto &[name, value] : want) {
    // Presence is asserted first because got[name] would insert a zero address for an absent name.
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name], value) << name;
  }
}

// Linking in two steps must lose nothing: the -r output has to carry enough symbols and
// relocations for the second link to produce the same sections and addresses as linking the
// objects at once.
TEST(AoutLink, RelocatableThenFinalGivesTheDirectImage) {
  Program p = build({{"rel_main", kMain}, {"rel_lib", kLib}});
  std::string link = xol_test::build_program("xol-link");
  std::string direct = xol_test::temp_path("direct.aout"),
              partial = xol_test::temp_path("partial.o"),
              two_step = xol_test::temp_path("two-step.aout");
  ASSERT_EQ(xol_test::run(link + " -o " + direct + join(p.aout)), 0);
  ASSERT_EQ(xol_test::run(link + " -r -o " + partial + join(p.aout)), 0);
  // The partial object is the sole input here, so each reference between the two sources must be
  // resolved from what it holds.
  ASSERT_EQ(xol_test::run(link + " -o " + two_step + " " + partial), 0);
  Handle a(xol_openr(direct.c_str(), "a.out-i386-linux")),
      b(xol_openr(two_step.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(a && b && xol_check_format(a.get(), xol_format_object) &&
              xol_check_format(b.get(), xol_format_object));
  for (const char *name : {".text", ".data"}) {
    xol_section *sa = xol_get_section_by_name(a.get(), name);
    xol_section *sb = xol_get_section_by_name(b.get(), name);
    // The sizes must agree before the contents are read, since each side is read at its own
    // length.
    ASSERT_EQ(sa->size, sb->size) << name;
    EXPECT_EQ(contents(a.get(), sa, sa->size), contents(b.get(), sb, sb->size)) << name;
  }
  EXPECT_EQ(globals(a.get()), globals(b.get()));
}

// An archive of a.out members written by the library: the member that
// defines what the program lacks is pulled, the other is not, and the
// image equals the link of the objects themselves.
TEST(AoutLink, ArchiveMembersArePulledForUndefinedSymbols) {
  Program p = build(
      {{"ar_main", kMain}, {"ar_lib", kLib}, {"ar_unused", "int unused_fn(void) { return 4; }"}});
  std::vector<xol *> members;
  // Starts at 1 because p.aout[0] is the program, which is named on the command line and stays out
  // of the archive.
  for (size_t i = 1; i < 3; i++) {
    members.push_back(xol_openr(p.aout[i].c_str(), "a.out-i386-linux"));
    ASSERT_NE(members.back(), nullptr);
  }
  // The archive takes only its head member; the second one is reached through this link.
  members[0]->next_member = members[1];
  std::string archive = xol_test::temp_path("liblink.a");
  // Removes an archive left by an earlier run, so that the test begins with a new file.
  unlink(archive.c_str());
  xol *arch = xol_openw(archive.c_str(), "a.out-i386-linux");
  ASSERT_NE(arch, nullptr);
  ASSERT_TRUE(xol_set_format(arch, xol_format_archive));
  // Asks for a symbol map, the index from symbol names to members by which a linker chooses what
  // to pull. It must be set before the close that completes the archive.
  arch->has_symbol_map = 1;
  ASSERT_TRUE(xol_set_archive_head(arch, members[0]));
  ASSERT_TRUE(xol_close(arch)) << xol_errmsg(xol_get_error());
  // The members stay open until the archive itself has been closed, as its contents come from
  // them.
  for (xol *m : members) xol_close(m);

  std::string link = xol_test::build_program("xol-link");
  std::string direct = xol_test::temp_path("ar-direct.aout"),
              pulled = xol_test::temp_path("ar-pulled.aout");
  ASSERT_EQ(xol_test::run(link + " -o " + direct + " " + p.aout[0] + " " + p.aout[1]), 0);
  // The archive stands after the program, so add, counter, greeting and table are already
  // undefined when the linker gets to it. All four are defined in ar_lib.
  ASSERT_EQ(xol_test::run(link + " -o " + pulled + " " + p.aout[0] + " " + archive), 0);
  Handle a(xol_openr(direct.c_str(), "a.out-i386-linux")),
      b(xol_openr(pulled.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(a && b && xol_check_format(a.get(), xol_format_object) &&
              xol_check_format(b.get(), xol_format_object));
  for (const char *name : {".text", ".data"}) {
    xol_section *sa = xol_get_section_by_name(a.get(), name);
    xol_section *sb = xol_get_section_by_name(b.get(), name);
    ASSERT_EQ(sa->size, sb->size) << name;
    EXPECT_EQ(contents(a.get(), sa, sa->size), contents(b.get(), sb, sb->size)) << name;
  }
  std::map<std::string, uint64_t> got = globals(b.get());
  EXPECT_EQ(got, globals(a.get()));
  // The equal maps above would not show a member pulled into both images, so the absence of
  // unused_fn is checked by itself.
  EXPECT_EQ(got.count("unused_fn"), 0u);
}

TEST(AoutLink, MagicFollowsTheOptions) {
  Program p = build({{"magic_main", kMain}, {"magic_lib", kLib}});
  // One row per option: the flag passed, the magic number expected in the header and the address
  // at which the text must start.
  struct Case {
    const char *flags;
    unsigned magic;
    uint64_t text_vma;
  };
  // Without an option the text starts at 0x1020, behind the header in its page; with -N or -n the
  // header is not part of the text and the text starts at 0.
  const Case cases[] = {{"", QMAGIC, 0x1020}, {"-N", OMAGIC, 0}, {"-n", NMAGIC, 0}};
  for (const Case &c : cases) {
    std::string out = xol_test::temp_path(std::string("magic") + c.flags + ".aout");
    ASSERT_EQ(xol_test::run(xol_test::build_program("xol-link") + " " + c.flags + " -o " + out +
                            join(p.aout)),
              0)
        << c.flags;
    Handle h(xol_openr(out.c_str(), "a.out-i386-linux"));
    ASSERT_TRUE(h != nullptr && xol_check_format(h.get(), xol_format_object)) << c.flags;
    aout_file_data *ad = aout_data(h.get());
    EXPECT_EQ(ad->exec_header->info & 0xffff, c.magic) << c.flags;
    EXPECT_EQ(ad->text_section->vma, c.text_vma) << c.flags;
    // The entry is _start's address.
    std::map<std::string, uint64_t> g = globals(h.get());
    EXPECT_EQ(ad->exec_header->entry, g["_start"]) << c.flags;
  }
}

// kMain alone leaves add and the library's data undefined. The link must name the symbol in its
// message and leave no file behind; the weak reference is no error.
TEST(AoutLink, UndefinedSymbolFailsWithoutOutput) {
  Program p = build({{"undef_main", kMain}});
  std::string out = xol_test::temp_path("undef.aout");
  // The redirection joins the error stream to the captured output, where the message is looked
  // for.
  std::string err = xol_test::run_output(xol_test::build_program("xol-link") + " -o " + out +
                                         join(p.aout) + " 2>&1");
  EXPECT_NE(err.find("undefined symbol: add"), std::string::npos) << err;
  std::ifstream f(out);
  EXPECT_FALSE(f.good());
}

// Set elements of two inputs: xol-link gathers each set into a vector
// after the data (count, addresses, zero), named by the set's symbol; a
// reference to the set from the text reaches the vector.
TEST(AoutLink, SetElementsBecomeVectorsAfterTheData) {
  aout_fixture::File a;
  // Sixteen zero bytes leave the word at offset 8 empty, so whatever is found there later was put
  // in by the relocation.
  a.text.assign(16, 0);
  // The set's name appears twice, as an element and as an undefined reference. The relocation
  // below uses index 2, the reference, so it must resolve to the vector and not to the element at
  // text offset 4.
  a.symbols = {{"_start", N_TEXT | N_EXT, 0, 0, 0},
               {"___CTOR_LIST__", N_SETT | N_EXT, 0, 0, 4},
               {"___CTOR_LIST__", N_UNDF | N_EXT, 0, 0, 0}};
  a.text_relocs = {{8, 2, false, 2, true}};  // the set's address at 8
  aout_fixture::File b;
  b.data.assign(8, 0x11);
  // This object has no text, so its data starts at 0 and value 4 means the fifth data byte, which
  // becomes d + 4. The absolute element 0x77 must come through unmoved.
  b.symbols = {{"___CTOR_LIST__", N_SETD | N_EXT, 0, 0, 4},
               {"___DTOR_LIST__", N_SETA | N_EXT, 0, 0, 0x77}};
  std::string pa = xol_test::temp_path("sets-a.o"), pb = xol_test::temp_path("sets-b.o");
  xol_test::write_file(pa, aout_fixture::to_string(aout_fixture::build(a)));
  xol_test::write_file(pb, aout_fixture::to_string(aout_fixture::build(b)));
  // Directly, and through a relocatable link, which keeps the elements
  // as symbols.
  std::string link = xol_test::build_program("xol-link");
  std::string direct = xol_test::temp_path("sets.aout"), partial = xol_test::temp_path("sets.o"),
              two_step = xol_test::temp_path("sets-2.aout");
  ASSERT_EQ(xol_test::run(link + " -o " + direct + " " + pa + " " + pb), 0);
  ASSERT_EQ(xol_test::run(link + " -r -o " + partial + " " + pa + " " + pb), 0);
  ASSERT_EQ(xol_test::run(link + " -o " + two_step + " " + partial), 0);
  for (const std::string &out : {direct, two_step}) {
    SCOPED_TRACE(out);
    Handle h(xol_openr(out.c_str(), "a.out-i386-linux"));
    ASSERT_TRUE(h != nullptr && xol_check_format(h.get(), xol_format_object));
    aout_file_data *ad = aout_data(h.get());
    uint32_t d = static_cast<uint32_t>(ad->data_section->vma);
    std::map<std::string, uint64_t> g = globals(h.get());
    // The inputs bring 8 bytes of data, so the first vector starts at d + 8. It takes four words
    // (count, two elements, zero), 16 bytes, which puts the second vector at d + 24.
    EXPECT_EQ(g["___CTOR_LIST__"], d + 8);
    EXPECT_EQ(g["___DTOR_LIST__"], d + 24);
    std::vector<uint8_t> data = contents(h.get(), ad->data_section, ad->data_section->size);
    ASSERT_GE(data.size(), 36u);
    std::vector<uint32_t> words;
    // Bytes 8 to 35 are seven words: four of the first vector and three of the second (count 1,
    // 0x77, zero).
    for (size_t i = 8; i < 36; i += 4) words.push_back(aout_test::get32(&data[i]));
    EXPECT_EQ(words, (std::vector<uint32_t>{2, 0x1020 + 4, d + 4, 0, 1, 0x77, 0}));
    std::vector<uint8_t> text = contents(h.get(), ad->text_section, 12);
    EXPECT_EQ(aout_test::get32(&text[8]), d + 8);
  }
}

// A program beside a shared library's stub: xol-link sizes the fix-ups,
// places ".linux-dynamic" with the data and builds the
// __SHARABLE_CONFLICTS__ set, which reaches the fix-up section.
TEST(AoutLink, LinuxFixupsThroughTheLinker) {
  aout_fixture::File program;
  // The linked text starts at 0x1020, so printf at offset 0x214 ends up at 0x1234, the jump's
  // destination in the words checked below.
  program.text.assign(0x220, 0x90);
  program.data.assign(8, 0);
  program.symbols = {{"_start", N_TEXT | N_EXT, 0, 0, 0}, {"printf", N_TEXT | N_EXT, 0, 0, 0x214}};
  aout_fixture::File stub;
  stub.data.assign(4, 0);
  // The absolute element makes the stub a contributor to the conflict set, and __PLT_printf gives
  // the address of the jump slot that is to be redirected to the program's own printf.
  stub.symbols = {{"__SHARABLE_CONFLICTS__", N_SETA | N_EXT, 0, 0, 0},
                  {"__PLT_printf", N_ABS | N_EXT, 0, 0, 0x60001000}};
  std::string pp = xol_test::temp_path("fixup-prog.o"), ps = xol_test::temp_path("fixup-stub.o");
  xol_test::write_file(pp, aout_fixture::to_string(aout_fixture::build(program)));
  xol_test::write_file(ps, aout_fixture::to_string(aout_fixture::build(stub)));
  std::string out = xol_test::temp_path("fixup.aout");
  ASSERT_EQ(xol_test::run(xol_test::build_program("xol-link") + " -o " + out + " " + pp + " " + ps),
            0);
  Handle h(xol_openr(out.c_str(), "a.out-i386-linux"));
  ASSERT_TRUE(h != nullptr && xol_check_format(h.get(), xol_format_object));
  aout_file_data *ad = aout_data(h.get());
  std::map<std::string, uint64_t> g = globals(h.get());
  // The __PLT_ symbol only steers the fix-up and must not reach the output's symbol table.
  EXPECT_EQ(g.count("__PLT_printf"), 0u);
  ASSERT_EQ(g.count("__SHARABLE_CONFLICTS__"), 1u);
  uint64_t d = ad->data_section->vma;
  std::vector<uint8_t> data = contents(h.get(), ad->data_section, ad->data_section->size);
  // Reads a word by its linked address, using d as the address of data[0]. An address past the end
  // is recorded as a failure and gives 0, so a bad pointer in the set does not read outside the
  // buffer.
  auto word = [&](uint64_t address) {
    EXPECT_LE(address + 4, d + data.size());
    return address + 4 <= d + data.size() ? aout_test::get32(&data[address - d]) : 0;
  };
  // The set: the stub's own (absolute) element, then the fix-up section.
  uint64_t set = g["__SHARABLE_CONFLICTS__"];
  // The layout is count at +0, elements at +4 and +8, and the closing zero at +12. The count is
  // asserted because the offsets used next rest on it.
  ASSERT_EQ(word(set), 2u);
  EXPECT_EQ(word(set + 4), 0u);
  uint32_t fixups = word(set + 8);
  EXPECT_EQ(word(set + 12), 0u);
  // One jump pair: the displacement of a 5-byte jump at 0x60001000 to
  // printf (0x1234), and the operand's address; no built-in fix-ups.
  std::vector<uint32_t> words;
  for (uint64_t a = fixups; a < fixups + 16; a += 4) words.push_back(word(a));
  // The displacement counts from the end of the jump: 0x1234 - 0x60001005 wraps in 32 bits to
  // 0xa000022f. The operand follows the one-byte opcode, hence 0x60001001.
  EXPECT_EQ(words, (std::vector<uint32_t>{1, 0xa000022f, 0x60001001, 0}));
}

}  // namespace
