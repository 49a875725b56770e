// The fifteen x86 ELF vectors: the constants of their records, and
// recognition of the machines and OS/ABI variants on objects made by clang
// and edited in their header (e_machine, EI_OSABI).
#include <gtest/gtest.h>

#include <xol/arch.h>
#include <xol/elf.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "common/testutil.h"
#include "tests/elf/elf_compare.h"

namespace {

// The cast from the untyped `backend_record` checks nothing, so it holds only for vectors of ELF
// flavour. The tests below pass x86 ELF vectors to it.
const elf_backend_record *record(const xol_target &t) {
  return static_cast<const elf_backend_record *>(t.backend_record);
}

TEST(X86Targets, RecordsHoldTheirMachineAndVariant) {
  // One row per vector holds the values that differ between them. `machine` is the decimal
  // e_machine: 3 for i386, 62 for x86-64, 180 for L1OM and 181 for K1OM. Properties that follow
  // from the machine family are not in the table; the loop derives them.
  struct Row {
    const xol_target *vec;
    const char *name;
    unsigned elf_class;
    unsigned machine;
    // Only the FreeBSD rows carry a nonzero OS/ABI, 9, and just those have priority 0 where the
    // others have 1. The Solaris, NaCl and VxWorks rows keep 0, so that byte cannot tell them from
    // the plain vector.
    unsigned osabi;
    unsigned priority;
    uint64_t maxpage, minpage;
    // `static_tls` leaves 1 only for the two Solaris vectors, 16 on x86-64 and 8 on i386.
    // `plt_alignment` is 5 for the NaCl vectors and 4 elsewhere.
    unsigned static_tls, plt_alignment;
    bool plt_sym;
  } rows[] = {
      {&xol_elf64_x86_64_vec, "elf64-x86-64", 64, 62, 0, 1, 0x200000, 0x1000, 1, 4, false},
      {&xol_elf64_x86_64_freebsd_vec, "elf64-x86-64-freebsd", 64, 62, 9, 0, 0x200000, 0x1000, 1, 4,
       false},
      {&xol_elf64_x86_64_sol2_vec, "elf64-x86-64-sol2", 64, 62, 0, 1, 0x200000, 0x1000, 16, 4,
       true},
      {&xol_elf64_x86_64_nacl_vec, "elf64-x86-64-nacl", 64, 62, 0, 1, 0x10000, 0x10000, 1, 5,
       false},
      {&xol_elf32_x86_64_nacl_vec, "elf32-x86-64-nacl", 32, 62, 0, 1, 0x10000, 0x10000, 1, 5,
       false},
      {&xol_elf32_x86_64_vec, "elf32-x86-64", 32, 62, 0, 1, 0x200000, 0x1000, 1, 4, false},
      {&xol_elf64_l1om_vec, "elf64-l1om", 64, 180, 0, 1, 0x200000, 0x1000, 1, 4, false},
      {&xol_elf64_l1om_freebsd_vec, "elf64-l1om-freebsd", 64, 180, 9, 0, 0x200000, 0x1000, 1, 4,
       false},
      {&xol_elf64_k1om_vec, "elf64-k1om", 64, 181, 0, 1, 0x200000, 0x1000, 1, 4, false},
      {&xol_elf64_k1om_freebsd_vec, "elf64-k1om-freebsd", 64, 181, 9, 0, 0x200000, 0x1000, 1, 4,
       false},
      {&xol_elf32_i386_vec, "elf32-i386", 32, 3, 0, 1, 0x1000, 0x1000, 1, 4, false},
      {&xol_elf32_i386_freebsd_vec, "elf32-i386-freebsd", 32, 3, 9, 0, 0x1000, 0x1000, 1, 4, false},
      {&xol_elf32_i386_sol2_vec, "elf32-i386-sol2", 32, 3, 0, 1, 0x1000, 0x1000, 8, 4, true},
      {&xol_elf32_i386_nacl_vec, "elf32-i386-nacl", 32, 3, 0, 1, 0x10000, 0x10000, 1, 5, false},
      {&xol_elf32_i386_vxworks_vec, "elf32-i386-vxworks", 32, 3, 0, 1, 0x10000, 0x10000, 1, 4,
       true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    const xol_target &t = *r.vec;
    const elf_backend_record *be = record(t);
    // A fatal check, because the lines below read through `be`.
    ASSERT_NE(be, nullptr);
    // The family comes from the machine, not the class: elf32-x86-64 has class 32 but machine 62,
    // so it is held to the x86-64 expectations. L1OM and K1OM fall on the same side.
    bool x86_64 = r.machine != 3;
    EXPECT_STREQ(t.name, r.name);
    EXPECT_EQ(t.flavour, xol_flavour_elf);
    EXPECT_EQ(t.byte_order, xol_endian_little);
    // The two flag masks are the same for every row, so a flag added to or taken from a single
    // vector fails here under that vector's name.
    EXPECT_EQ(t.object_flags, 0x181ffu);
    EXPECT_EQ(t.section_flags, 0x3c1a13fu);
    EXPECT_EQ(t.match_priority, r.priority);
    EXPECT_EQ(be->size_info->elf_class, r.elf_class == 64 ? ELF_CLASS64 : ELF_CLASS32);
    // The recogniser follows the class alone. elf32-x86-64 therefore expects the 32-bit function,
    // although its machine is that of the 64-bit vector.
    EXPECT_EQ(t.check_format[xol_format_object],
              r.elf_class == 64 ? xol_elf64_object_p : xol_elf32_object_p);
    EXPECT_EQ(be->elf_machine_code, r.machine);
    EXPECT_EQ(be->elf_osabi, r.osabi);
    EXPECT_EQ(be->maxpagesize, r.maxpage);
    EXPECT_EQ(be->minpagesize, r.minpage);
    // The common page size has no column of its own: it has to equal the minimum, as 0x1000 for
    // elf64-x86-64 beside a maximum of 0x200000.
    EXPECT_EQ(be->commonpagesize, r.minpage);
    EXPECT_EQ(be->static_tls_alignment, r.static_tls);
    EXPECT_EQ(be->plt_alignment, r.plt_alignment);
    EXPECT_EQ(be->want_plt_sym, r.plt_sym);
    EXPECT_EQ(be->target_id, x86_64 ? elf_target_id_x86_64 : elf_target_id_i386);
    // The header is three GOT entries: 3 * 8 = 24 bytes in the x86-64 family, 3 * 4 = 12 on i386.
    // The 32-bit vectors of machine 62 also expect 24.
    EXPECT_EQ(be->got_header_size, x86_64 ? 24u : 12u);
    // The two relocation flags must be opposites: a vector of the x86-64 family takes RELA and not
    // REL, an i386 one REL and not RELA.
    EXPECT_EQ(be->may_use_rela, x86_64);
    EXPECT_EQ(be->may_use_rel, !x86_64);
    EXPECT_EQ(be->dynamic_sec_flags, 0x104103u);
    EXPECT_EQ(be->stack_align, 16u);
    // Only the presence of the table and of the hook below is compared; their contents are not
    // looked at here.
    EXPECT_EQ(be->special_sections != nullptr, x86_64);
    EXPECT_EQ(be->object_p != nullptr, x86_64);
  }
}

// i386 vectors also take ".X" names as local labels; the x86-64 family
// keeps the generic ELF rule.
TEST(X86Targets, LocalLabelNames) {
  // The cases probe the edges of the prefixes: ".X" alone is enough on i386, "X.tmp" fails for
  // want of the leading dot, and ".x" shows that case matters.
  struct Case {
    const char *name;
    bool i386, x86_64;
  } cases[] = {{".Xtmp", true, false}, {".Ltmp", true, true},  {"..x", true, true},
               {"_.L_x", true, true},  {".X", true, false},    {"X.tmp", false, false},
               {".x", false, false},   {".text", false, false}};
  // The names tested need not occur in these objects. The two files only provide an open handle of
  // each target for the query.
  std::string i386 = xol_test::compile("int v;\n", "labels-i386.o", "--target=i386-linux-gnu");
  std::string x64 = xol_test::compile("int v;\n", "labels-x64.o", "--target=x86_64-linux-gnu");
  xol *a = xol_openr(i386.c_str(), nullptr), *b = xol_openr(x64.c_str(), nullptr);
  ASSERT_TRUE(a && b);
  // Both files are opened without a target name, so the format check has to come first: it settles
  // which vector, and so which label rule, answers the queries below.
  ASSERT_TRUE(xol_check_format(a, xol_format_object) && xol_check_format(b, xol_format_object));
  for (const Case &c : cases) {
    EXPECT_EQ(xol_is_local_label_name(a, c.name), c.i386) << c.name;
    EXPECT_EQ(xol_is_local_label_name(b, c.name), c.x86_64) << c.name;
  }
  xol_close(a);
  xol_close(b);
}

// The x86-64 large-model sections loaded by an output ask for a program
// header each; a .lrodata that is not loaded asks for none.
TEST(X86Targets, LargeModelSegments) {
  // `want` counts program headers. Loaded .lrodata and .ldata give 1 + 1 = 2, and .ldata alone
  // gives 1. Without the "a" flag .lrodata gives 0, and .lrodata2 gives 0 because the name must
  // match in full.
  struct Case {
    const char *sections;
    int want;
  } cases[] = {
      {".section .lrodata,\"a\"\n.byte 1\n.section .ldata,\"aw\"\n.byte 2\n", 2},
      {".section .ldata,\"aw\"\n.byte 2\n", 1},
      {".section .lrodata,\"\"\n.byte 1\n", 0},
      {".section .lrodata2,\"a\"\n.byte 1\n", 0},
  };
  // Numbers the object files, large0.o to large3.o, so that the cases do not share a file name.
  int n = 0;
  for (const Case &c : cases) {
    std::string obj = xol_test::compile(c.sections, "large" + std::to_string(n++) + ".o",
                                        "--target=x86_64-linux-gnu", "assembler");
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_TRUE(abfd && xol_check_format(abfd, xol_format_object));
    auto be = static_cast<const elf_backend_record *>(abfd->target->backend_record);
    ASSERT_NE(be->additional_program_headers, nullptr);
    // The second argument is null, so the count has to come from the sections of `abfd` alone.
    EXPECT_EQ(be->additional_program_headers(abfd, nullptr), c.want) << c.sections;
    xol_close(abfd);
  }
  EXPECT_EQ(record(xol_elf32_i386_vec)->additional_program_headers, nullptr);
}

// i386 outputs write a section named exactly ".reloc" as SHT_PROGBITS.
TEST(X86Targets, RelocSectionIsPlainData) {
  auto fake = record(xol_elf32_i386_vxworks_vec)->fake_sections;
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(record(xol_elf64_x86_64_vec)->fake_sections, nullptr);
  // ".reloc2" would catch a match by prefix, and ".rel.text" a match on the shorter ".rel".
  for (const char *name : {".reloc", ".reloc2", ".rel.text"}) {
    xol_section sec{};
    sec.name = name;
    elf_internal_shdr hdr{};
    // The type starts as SHT_REL so that both outcomes show: ".reloc" must change it to
    // SHT_PROGBITS, the other names must leave it. The hook succeeds either way.
    hdr.sh_type = ELF_SHT_REL;
    EXPECT_TRUE(fake(nullptr, &hdr, &sec));
    EXPECT_EQ(hdr.sh_type, std::string(name) == ".reloc" ? ELF_SHT_PROGBITS : ELF_SHT_REL) << name;
  }
}

// An x86-64 object made by clang, with its header edited.
std::string edited_object(const std::string &name, unsigned machine, unsigned osabi) {
  // The compiler's output gets the suffix ".orig.o", which keeps it apart from the edited copy
  // written to `name` + ".o".
  std::string obj = xol_test::compile("int v = 1;\nint f(int x) { return x + v; }\n",
                                      name + ".orig.o", "--target=x86_64-linux-gnu");
  // A failed compile is passed on as an empty path, which callers must test before opening it.
  // Returning here also keeps the edits below from indexing an empty string.
  if (obj.empty()) return "";
  std::string bytes = xol_test::read_file(obj);
  // Byte 7 of e_ident is EI_OSABI.
  bytes[7] = static_cast<char>(osabi);
  // e_machine is the two bytes at offset 18, low byte first in a little-endian file: 180 is stored
  // as 0xb4, 0x00. Code and relocations stay those of x86-64.
  bytes[18] = static_cast<char>(machine & 0xff);
  bytes[19] = static_cast<char>(machine >> 8);
  std::string path = xol_test::temp_path(name + ".o");
  xol_test::write_file(path, bytes);
  return path;
}

// L1OM and K1OM objects are their own machines: recognised by their
// vectors of the search list, with their architecture, and otherwise read
// as llvm-readobj reads them (llvm-objdump has no name for these machines).
TEST(X86Targets, CoprocessorObjectsAreRecognised) {
  struct Case {
    unsigned machine;
    const char *format;
    xol_architecture arch;
    uint64_t mach;
    const char *printable;
  } cases[] = {
      {180, "elf64-l1om", xol_arch_l1om, XOL_MACH_L1OM, "l1om"},
      {181, "elf64-k1om", xol_arch_k1om, XOL_MACH_K1OM, "k1om"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    // OS/ABI 0 keeps the object with the plain vector rather than the FreeBSD variant of the same
    // machine.
    std::string path = edited_object(c.format, c.machine, 0);
    ASSERT_FALSE(path.empty());
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
    EXPECT_STREQ(abfd->target->name, c.format);
    EXPECT_EQ(abfd->arch->arch, c.arch);
    EXPECT_EQ(abfd->arch->mach, c.mach);
    EXPECT_STREQ(xol_printable_arch_mach(abfd->arch->arch, abfd->arch->mach), c.printable);
    // The x86-64 relocation table serves these machines too.
    xol_section *text = xol_get_section_by_name(abfd, ".text");
    ASSERT_NE(text, nullptr);
    // The access to `v` in `f` leaves a relocation against .text, so the flag must be set once the
    // file is read.
    EXPECT_NE(text->flags & SECF_RELOCS, 0u);
    xol_close(abfd);

    int status = 0;
    elf_compare::json ref = elf_compare::readobj(path, &status);
    std::string format;
    elf_compare::json mine = elf_compare::xol_view(path, &format);
    EXPECT_EQ(format, c.format);
    for (const std::string &d : elf_compare::compare(ref, mine)) ADD_FAILURE() << d;
    std::string objdump = xol_test::run_output("llvm-objdump -f '" + path + "'");
    EXPECT_NE(objdump.find("start address: 0x0000000000000000"), std::string::npos) << objdump;
  }
}

// A FreeBSD variant claims only files of its OS/ABI; its better priority
// makes it win over the plain vector when a client names it.
TEST(X86Targets, FreebsdVariantsClaimTheirOsabi) {
  struct Case {
    const xol_target *variant;
    const xol_target *plain;
    unsigned machine;
  } cases[] = {
      {&xol_elf64_x86_64_freebsd_vec, &xol_elf64_x86_64_vec, 62},
      {&xol_elf64_l1om_freebsd_vec, &xol_elf64_l1om_vec, 180},
      {&xol_elf64_k1om_freebsd_vec, &xol_elf64_k1om_vec, 181},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant->name);
    // Each variant meets both kinds of file: with 9 it must keep the object, with 0 the check must
    // still succeed but move on to the plain vector.
    for (unsigned osabi : {9u, 0u}) {
      std::string path = edited_object(std::string(c.variant->name) + "-" + std::to_string(osabi),
                                       c.machine, osabi);
      ASSERT_FALSE(path.empty());
      xol *abfd = xol_openr(path.c_str(), nullptr);
      ASSERT_NE(abfd, nullptr);
      // Setting the target and clearing `target_defaulted` stands for a client that names the
      // vector. Both must be done before the format check, which reads the choice and may replace
      // it.
      abfd->target = c.variant;
      abfd->target_defaulted = 0;
      ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
      EXPECT_EQ(abfd->target, osabi == 9 ? c.variant : c.plain) << osabi;
      xol_close(abfd);
    }
  }
  // An i386 object is never claimed by an x86-64-family vector.
  std::string obj = xol_test::compile("int v;\n", "i386-plain.o", "--target=i386-linux-gnu");
  xol *abfd = xol_openr(obj.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  // This vector has the same 32-bit class as the i386 object, so the class alone cannot turn it
  // down; the machine has to.
  abfd->target = &xol_elf32_x86_64_nacl_vec;
  abfd->target_defaulted = 0;
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_STREQ(abfd->target->name, "elf32-i386");
  xol_close(abfd);
}

// Every target xol-dump --help lists opens by name, and every x86 vector
// is among them: each reads, under its own name, a relocatable object
// xol-link made with the emulation of that vector.
TEST(X86Targets, DumpNamesEveryVector) {
  using namespace xol_test;
  std::string line = run_output(build_program("xol-dump") + " --help");
  const std::string tag = "supported targets:";
  size_t at = line.find(tag);
  ASSERT_NE(at, std::string::npos) << line;
  // Every word after the tag is taken as a target name, so the list must end the help text. Words
  // following it would be tried as targets by the last loop.
  std::istringstream words(line.substr(at + tag.size()));
  std::set<std::string> listed;
  for (std::string w; words >> w;) listed.insert(w);
  // The search list is part of it.
  const char **names = xol_target_list();
  ASSERT_NE(names, nullptr);
  // The array ends with a null pointer. The caller frees the array itself, not the strings in it.
  for (const char **n = names; *n != nullptr; n++) EXPECT_TRUE(listed.count(*n)) << *n;
  std::free(names);

  const char kSource[] = "int v = 1;\nint f(void) { return v; }\n";
  std::string o64 = compile(kSource, "dump-names-64.o");
  std::string o32 = compile(kSource, "dump-names-32.o", "--target=i386-linux-gnu");
  std::string ox32 = compile(kSource, "dump-names-x32.o", "--target=x86_64-linux-gnux32");
  ASSERT_FALSE(o64.empty() || o32.empty() || ox32.empty());
  // The coprocessor links take objects of their own machine.
  auto with_machine = [&](unsigned machine, const char *name) {
    std::string image = read_file(o64);
    // One byte is enough here because both machine numbers, 180 and 181, are below 256; the high
    // byte is cleared.
    image[18] = static_cast<char>(machine);
    image[19] = 0;
    std::string path = temp_path(name);
    write_file(path, image);
    return path;
  };
  std::string l1om = with_machine(180, "dump-names-l1om.o");
  std::string k1om = with_machine(181, "dump-names-k1om.o");
  // `input` points to the strings above, so one compiled object serves several emulations. The
  // input must match the emulation's machine and class, hence the separate x32, L1OM and K1OM
  // objects.
  struct Row {
    const char *emulation;
    const std::string *input;
    const char *vector;
  } const rows[] = {
      {"elf_x86_64", &o64, "elf64-x86-64"},
      {"elf32_x86_64", &ox32, "elf32-x86-64"},
      {"elf_i386", &o32, "elf32-i386"},
      {"elf_l1om", &l1om, "elf64-l1om"},
      {"elf_k1om", &k1om, "elf64-k1om"},
      {"elf_x86_64_fbsd", &o64, "elf64-x86-64-freebsd"},
      {"elf_x86_64_sol2", &o64, "elf64-x86-64-sol2"},
      {"elf_x86_64_nacl", &o64, "elf64-x86-64-nacl"},
      {"elf32_x86_64_nacl", &ox32, "elf32-x86-64-nacl"},
      {"elf_l1om_fbsd", &l1om, "elf64-l1om-freebsd"},
      {"elf_k1om_fbsd", &k1om, "elf64-k1om-freebsd"},
      {"elf_i386_fbsd", &o32, "elf32-i386-freebsd"},
      {"elf_i386_sol2", &o32, "elf32-i386-sol2"},
      {"elf_i386_nacl", &o32, "elf32-i386-nacl"},
      {"elf_i386_vxworks", &o32, "elf32-i386-vxworks"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.emulation);
    EXPECT_TRUE(listed.count(r.vector)) << r.vector;
    std::string out = temp_path(std::string("dump-names-") + r.emulation + ".o");
    // A relocatable link (-r) makes the output an object file, as the "(object)" searched for
    // below requires.
    ASSERT_EQ(run(build_program("xol-link") + " -m " + r.emulation + " -r '" + *r.input + "' -o '" +
                  out + "'"),
              0);
    // The vector has to be named: elf64-x86-64 and elf64-x86-64-sol2 agree in class, machine and
    // OS/ABI, so the file alone does not say which is meant.
    std::string text =
        run_output(build_program("xol-dump") + " --target " + r.vector + " '" + out + "'");
    // The " (object)" after the name makes the match exact. Without it, "elf64-x86-64" would also
    // be found in "elf64-x86-64-freebsd".
    EXPECT_NE(text.find(std::string("file format ") + r.vector + " (object)"), std::string::npos)
        << text;
  }
  // Every listed name is taken by --target (the file may still be of
  // another format).
  for (const std::string &name : listed) {
    // Standard error is captured as well, because the check is for the absence of a message and
    // would pass unnoticed if the message went elsewhere.
    std::string text =
        run_output(build_program("xol-dump") + " --target " + name + " '" + o64 + "' 2>&1");
    EXPECT_EQ(text.find("Invalid xol target"), std::string::npos) << name << ": " << text;
  }
}

}  // namespace
