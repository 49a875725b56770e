// The small hooks of the i386 family: the records of the five targets,
// the dynamic-relocation classes, synthetic PLT symbol addresses, the
// VxWorks PLT relocations, and the core-file notes of Linux and FreeBSD
// processes (written by the library and read back, and a real core of a
// 32-bit program against llvm-readelf).
#include <gtest/gtest.h>

#include <xol/arch.h>
#include <xol/elf-link.h>
#include <xol/elf.h>
#include <xol/section.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "x86/elf-i386-link.h"
#include "x86/elf-x86-relocs.h"
#include "x86/elf-x86.h"

namespace {

using namespace xol_x86;
using xol_test::read_file;
using xol_test::run;
using xol_test::run_output;
using xol_test::temp_path;

// The cast is unchecked because `backend_record` is an untyped pointer here; pass only targets
// whose record really is an `elf_backend_record`.
const elf_backend_record *record(const xol_target *t) {
  return static_cast<const elf_backend_record *>(t->backend_record);
}

// What each i386 variant's record holds beyond the family's common hooks.
TEST(I386Hooks, RecordsOfTheFiveTargets) {
  // The three hook flags are checked in both directions below, so a false flag asserts that the
  // hook is absent. The FreeBSD, Solaris and Native Client rows set neither symbol-hook flag:
  // their `add_symbol_hook` must be something other than those two functions.
  struct Row {
    const xol_target *vec;
    unsigned osabi, tls_align, pad, plt_entry;
    bool plain_symbol_hook, vxworks, nacl, want_plt_sym;
  } rows[] = {
      {&xol_elf32_i386_vec, 0, 1, 0x00, 16, true, false, false, false},
      {&xol_elf32_i386_freebsd_vec, 9, 1, 0x00, 16, false, false, false, false},
      {&xol_elf32_i386_sol2_vec, 0, 8, 0x00, 16, false, false, false, true},
      {&xol_elf32_i386_nacl_vec, 0, 1, 0x90, 64, false, false, true, false},
      {&xol_elf32_i386_vxworks_vec, 0, 1, 0x90, 16, false, true, false, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.vec->name);
    const elf_backend_record *be = record(r.vec);
    EXPECT_EQ(be->elf_osabi, r.osabi);
    EXPECT_EQ(be->static_tls_alignment, r.tls_align);
    EXPECT_EQ(be->want_plt_sym, r.want_plt_sym);
    // `arch_data` is untyped too. This cast fits the i386 records in the table, and the x86-64
    // records after the loop are not read through it.
    const auto *ad = static_cast<const elf_i386_arch_data *>(be->arch_data);
    EXPECT_EQ(ad->plt0_pad_byte, r.pad);
    EXPECT_EQ(ad->is_vxworks, r.vxworks);
    EXPECT_EQ(ad->plt->plt_entry_size, r.plt_entry);
    EXPECT_EQ(be->add_symbol_hook == elf_i386_add_symbol_hook, r.plain_symbol_hook);
    EXPECT_EQ(be->add_symbol_hook == elf_vxworks_add_symbol_hook, r.vxworks);
    EXPECT_EQ(be->post_process_headers == _xol_elf_set_osabi, !r.vxworks);
    EXPECT_EQ(be->modify_segment_map == nacl_modify_segment_map, r.nacl);
    EXPECT_EQ(be->modify_program_headers == nacl_modify_program_headers, r.nacl);
    EXPECT_EQ(be->reloc_type_class, elf_i386_reloc_type_class);
    EXPECT_EQ(be->plt_sym_val, elf_i386_plt_entry_address);
    EXPECT_EQ(be->parse_prstatus_note, elf_i386_read_prstatus_note);
    EXPECT_EQ(be->parse_psinfo_note, elf_i386_read_psinfo_note);
    EXPECT_EQ(be->merge_symbol, _xol_elf_sharable_merge_symbol);
    EXPECT_EQ(be->common_section, _xol_elf_sharable_common_section);
    EXPECT_EQ(be->write_core_note, nullptr);
    // This has to be an ASSERT, since the next line calls through the pointer.
    ASSERT_NE(be->omit_section_dynsym, nullptr);
    // Null for all three arguments shows that the hook answers true without looking at the file,
    // the link or the section.
    EXPECT_TRUE(be->omit_section_dynsym(nullptr, nullptr, nullptr));
  }
  // The x86-64 Native Client records take the same segment hooks.
  for (const xol_target *t : {&xol_elf64_x86_64_nacl_vec, &xol_elf32_x86_64_nacl_vec}) {
    EXPECT_EQ(record(t)->modify_segment_map, nacl_modify_segment_map) << t->name;
    EXPECT_EQ(record(t)->modify_program_headers, nacl_modify_program_headers) << t->name;
  }
  // The plain x86-64 record is the counterexample: the segment hook belongs to the Native Client
  // variants, not to the whole architecture.
  EXPECT_EQ(record(&xol_elf64_x86_64_vec)->modify_segment_map, nullptr);
}

// Copy, jump-slot and relative relocations each have a class of their own, and the other types
// tried fall into class 0. R_386_IRELATIVE is listed because it must not be classed with
// R_386_RELATIVE.
TEST(I386Hooks, RelocationClasses) {
  struct Row {
    unsigned type;
    int cls;
  } rows[] = {{R_386_COPY, 3},     {R_386_JUMP_SLOT, 2}, {R_386_RELATIVE, 1},  {R_386_IRELATIVE, 0},
              {R_386_GLOB_DAT, 0}, {R_386_32, 0},        {R_386_TLS_TPOFF, 0}, {R_386_NONE, 0}};
  for (const Row &r : rows) {
    // An ELF32 info word holds the symbol index above the low 8 bits and the type in them, so
    // symbol 5 with R_386_COPY (5) gives 0x505. The nonzero symbol shows that the class depends on
    // the type alone.
    elf_internal_rela rel{0x1000, uint64_t{5} << 8 | r.type, 0};
    EXPECT_EQ(elf_i386_reloc_type_class(&rel), r.cls) << r.type;
  }
}

// A synthetic "name@plt" symbol of relocation I lies at entry I + 1 of the
// owner's PLT layout.
TEST(I386Hooks, PltEntryAddressFollowsTheLayout) {
  struct Row {
    const xol_target *vec;
    uint64_t entry;
  } rows[] = {
      {&xol_elf32_i386_vec, 16}, {&xol_elf32_i386_nacl_vec, 64}, {&xol_elf32_i386_vxworks_vec, 16}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.vec->name);
    xol *f = xol_create("plt", nullptr);
    // The entry size is not passed to the function under test. It has to be found from the
    // section's owner and that file's target, so both links must be set before the call.
    f->target = r.vec;
    xol_section plt{};
    plt.vma = 0x8049000;
    plt.owner = f;
    // Entry 0 of the PLT is the reserved one, hence the `i + 1`. With 16-byte entries relocation 0
    // gives 0x8049010; with 64-byte entries relocation 5 gives 0x8049000 + 6 * 64 = 0x8049180.
    for (uint64_t i : {0, 1, 5})
      EXPECT_EQ(elf_i386_plt_entry_address(i, &plt, nullptr), 0x8049000 + (i + 1) * r.entry);
    _xol_delete_xol(f);
  }
}

// Copies the bytes, so `at` need not be aligned, but `at + 4` must not pass the end of the string.
// The value comes out in the host's byte order.
uint32_t le32(const std::string &s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The VxWorks PLT relocations: their size per PLT entry, each entry's
// pair, the first entry's pair with every later pair's symbols rewritten,
// and records that would lie outside the section refused.
TEST(I386Hooks, VxworksUnloadedPltRelocations) {
  // Each record takes 8 bytes and each entry has two, plus one more pair for the reserved first
  // entry: (1 + 1) * 16 = 32 and (3 + 1) * 16 = 64. An empty PLT gets nothing, not even that first
  // pair.
  EXPECT_EQ(i386_vxworks_unloaded_size(0), 0u);
  EXPECT_EQ(i386_vxworks_unloaded_size(1), 32u);
  EXPECT_EQ(i386_vxworks_unloaded_size(3), 64u);

  xol *f = xol_create("vx", nullptr);
  f->target = &xol_elf32_i386_vxworks_vec;
  // The size for two entries is 48 bytes. The 0xee filler makes any record that has not been
  // written yet easy to recognise.
  std::string bytes(i386_vxworks_unloaded_size(2), '\xee');
  xol_section unloaded{};
  unloaded.name = ".rel.plt.unloaded";
  unloaded.size = bytes.size();
  // The section borrows the string's buffer, so `bytes` must not be resized or reassigned while
  // `unloaded` is in use.
  unloaded.contents = reinterpret_cast<unsigned char *>(bytes.data());
  const uint64_t plt = 0x10000, gotplt = 0x20000;
  // Entry n's jump operand at plt + 16n + 2, its slot at .got.plt + 8 + 4n.
  for (uint64_t n : {1, 2})
    ASSERT_TRUE(i386_vxworks_unloaded_entry(f, &unloaded, n, plt + 16 * n + 2, gotplt + 8 + 4 * n,
                                            0x77, 0x78));
  // Entry n's pair starts at byte 16 * n, so entry 1 fills bytes 16 to 31: first the jump
  // operand's record, then the slot's.
  EXPECT_EQ(le32(bytes, 16), plt + 18);
  // 0x77 and 0x78 are placeholder symbol indexes, chosen to differ from the final 3 and 4 so that
  // the later rewrite can be seen.
  EXPECT_EQ(le32(bytes, 20), 0x77u << 8 | R_386_32);
  EXPECT_EQ(le32(bytes, 24), gotplt + 12);
  EXPECT_EQ(le32(bytes, 28), 0x78u << 8 | R_386_32);
  EXPECT_EQ(le32(bytes, 32), plt + 34);
  EXPECT_EQ(le32(bytes, 40), gotplt + 16);
  EXPECT_EQ(le32(bytes, 0), 0xeeeeeeeeu);  // the first pair is not written yet

  // This runs after the entries because it rewrites the symbols of pairs already in the section.
  // Both records of the first pair take symbol 3; in each later pair the first record takes 3 and
  // the second takes 4, while the offsets stay as they were.
  ASSERT_TRUE(i386_vxworks_unloaded_first(f, &unloaded, plt + 2, plt + 8, 3, 4));
  // `plt` and `gotplt` must remain constants: braces accept narrowing from 64 to 32 bits only for
  // constant expressions whose value fits.
  struct Rec {
    uint32_t offset, info;
  } want[] = {{plt + 2, 3 << 8 | R_386_32},  {plt + 8, 3 << 8 | R_386_32},
              {plt + 18, 3 << 8 | R_386_32}, {gotplt + 12, 4 << 8 | R_386_32},
              {plt + 34, 3 << 8 | R_386_32}, {gotplt + 16, 4 << 8 | R_386_32}};
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(le32(bytes, 8 * i), want[i].offset) << i;
    EXPECT_EQ(le32(bytes, 8 * i + 4), want[i].info) << i;
  }

  // An entry beyond the section, entry 0, and a section without contents.
  std::string before = bytes;
  {
    // The refused calls print diagnostics; capturing them keeps the test output quiet and lets the
    // text be checked below.
    xol_test::StderrCapture cap;
    // Clearing the error first proves that the bad-value code comes from the very next call.
    xol_set_error(xol_error_no_error);
    // Entry 3 would fill bytes 48 to 63 of a 48-byte section.
    EXPECT_FALSE(i386_vxworks_unloaded_entry(f, &unloaded, 3, 1, 2, 3, 4));
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_FALSE(i386_vxworks_unloaded_entry(f, &unloaded, 0, 1, 2, 3, 4));
    // 16 * 2^62 is 2^66, which wraps to 0 in 64 bits. A bounds check on the multiplied offset
    // alone would take this entry for one at the start of the section.
    EXPECT_FALSE(i386_vxworks_unloaded_entry(f, &unloaded, uint64_t{1} << 62, 1, 2, 3, 4));
    xol_section empty{};
    EXPECT_FALSE(i386_vxworks_unloaded_first(f, &empty, 1, 2, 3, 4));
    // `empty` has no name, so the name found here must come from one of the refused entry calls.
    EXPECT_NE(cap.finish().find(".rel.plt.unloaded"), std::string::npos);
  }
  // A refused call must leave the contents exactly as they were, with no half-written pair.
  EXPECT_EQ(bytes, before);

  // ".tls_vars" is known by the output section's name.
  xol_section out_vars{}, out_data{}, in{};
  out_vars.name = ".tls_vars";
  out_data.name = ".tls_data";
  in.output_section = &out_vars;
  EXPECT_TRUE(i386_vxworks_tls_vars(&in));
  in.output_section = &out_data;
  EXPECT_FALSE(i386_vxworks_tls_vars(&in));
  // An input section that was given no output section must answer false rather than be
  // dereferenced.
  in.output_section = nullptr;
  EXPECT_FALSE(i386_vxworks_tls_vars(&in));
  _xol_delete_xol(f);
}

// ---------------------------------------------------------------------
// Core notes.

std::string note(const char *owner, uint32_t type, const std::string &desc) {
  // The note header is three 32-bit words: name size, descriptor size and type.
  std::string n(12, '\0');
  // The name size counts the terminating NUL, so "CORE" is 5 and "FreeBSD" is 8.
  uint32_t namesz = static_cast<uint32_t>(std::strlen(owner) + 1);
  uint32_t descsz = static_cast<uint32_t>(desc.size());
  std::memcpy(&n[0], &namesz, 4);
  std::memcpy(&n[4], &descsz, 4);
  std::memcpy(&n[8], &type, 4);
  n += std::string(owner, namesz);
  // Name and descriptor are each padded to 4 bytes, and the padding is not counted in the sizes.
  // With "CORE" the descriptor starts at 20, as 12 + 5 = 17 is rounded up; a 105-byte descriptor
  // still declares 105 though it takes 108.
  n.resize((n.size() + 3) & ~size_t{3}, '\0');
  n += desc;
  n.resize((n.size() + 3) & ~size_t{3}, '\0');
  return n;
}

// Overwrites in place and never grows the string, so `at + 4` must lie within it.
void put32(std::string *s, size_t at, uint32_t v) { std::memcpy(&(*s)[at], &v, 4); }

// Writes an i386 core with NOTES in one PT_NOTE segment and opens it.
xol *core_with(const std::string &name, const std::string &notes) {
  // The path is built from `name`, so each caller needs a name of its own. The checks are EXPECTs
  // because ASSERT cannot be used in a function that returns a value. The caller closes the
  // returned file.
  std::string path = temp_path(name);
  xol *out = xol_openw(path.c_str(), "elf32-i386");
  EXPECT_NE(out, nullptr);
  EXPECT_TRUE(xol_set_format(out, xol_format_core));
  EXPECT_TRUE(xol_set_arch_mach(out, xol_arch_i386, XOL_MACH_I386));
  xol_section *sec =
      xol_make_section_anyway_with_flags(out, "note0", SECF_HAS_CONTENTS | SECF_READONLY);
  EXPECT_TRUE(xol_set_section_size(out, sec, notes.size()));
  sec->alignment_power = 2;
  EXPECT_TRUE(xol_record_phdr(out, ELF_PT_NOTE, false, 0, false, 0, false, false, 1, &sec));
  EXPECT_TRUE(xol_set_section_contents(out, sec, notes.data(), 0, notes.size()));
  // The output must be closed before the path is reopened, so that the reader sees a finished
  // file.
  EXPECT_TRUE(xol_close(out)) << xol_errmsg(xol_get_error());
  // No target is named, so the library has to recognise the file itself; the test then checks
  // which target it chose.
  xol *in = xol_openr(path.c_str(), nullptr);
  EXPECT_NE(in, nullptr);
  EXPECT_TRUE(xol_check_format(in, xol_format_core)) << xol_errmsg(xol_get_error());
  return in;
}

// The two bracketed strings keep a missing section and a failed read apart from a section that is
// merely empty.
std::string contents(xol *f, const char *name) {
  xol_section *s = xol_get_section_by_name(f, name);
  if (s == nullptr) return "<none>";
  std::string out(s->size, '\0');
  if (!xol_get_section_contents(f, s, out.data(), 0, s->size)) return "<unreadable>";
  return out;
}

// FreeBSD process notes: version 1 read, another version or a note too
// short for what it names refused; Linux notes beside them.
TEST(I386CoreNotes, FreebsdAndLinuxNotes) {
  // Builds a FreeBSD status descriptor: version at 0, register size at 8, signal at 20, process id
  // at 24, registers from 28. Fields that do not fit in `descsz` are left out, so short notes can
  // be made too. The changing letters after byte 28 make a shifted register block visible.
  auto freebsd_status = [](uint32_t version, uint32_t descsz, uint32_t regsize) {
    std::string d(descsz, '\0');
    if (descsz >= 4) put32(&d, 0, version);
    if (descsz >= 12) put32(&d, 8, regsize);
    if (descsz >= 24) put32(&d, 20, 11);  // SIGSEGV
    if (descsz >= 28) put32(&d, 24, 4242);
    for (uint32_t i = 28; i < descsz; i++) d[i] = static_cast<char>('A' + i % 26);
    return d;
  };
  // Builds the process information: program name at 8, command line at 25. The 81-byte command
  // field ends at 106, so 108 bytes hold it with padding and 105 are one too few. The trailing
  // blank is deliberate, as the reader is expected to drop it.
  auto freebsd_info = [](uint32_t version, uint32_t descsz) {
    std::string d(descsz, '\0');
    put32(&d, 0, version);
    if (descsz >= 25) std::memcpy(&d[8], "bsdprog", 7);
    if (descsz >= 106) std::memcpy(&d[25], "bsdprog -x ", 11);
    return d;
  };
  struct Row {
    const char *name;
    std::string notes;
    int pid, signal;
    const char *command;  // null: none
    std::string reg;      // ".reg" contents, "<none>" when none
  };
  // The Linux i386 status descriptor is 144 bytes, with 17 four-byte registers, 68 bytes in all,
  // starting at 72. Filling them with 1 to 68 shows up any wrong offset.
  std::string linux_status(144, '\0');
  put32(&linux_status, 12, 6);  // the signal, 16 bits
  put32(&linux_status, 24, 777);
  for (int i = 0; i < 68; i++) linux_status[72 + i] = static_cast<char>(i + 1);
  // The 124-byte information descriptor has the process id at 12, the program name at 28 and 80
  // bytes of arguments from 44 to its end.
  std::string linux_info(124, '\0');
  put32(&linux_info, 12, 777);
  std::memcpy(&linux_info[28], "prog", 4);
  std::memcpy(&linux_info[44], "prog --flag ", 12);
  std::string v1 = freebsd_status(1, 28 + 68, 68);
  // The refused sizes sit on the edges. A register size of 69 is one more than the 68 bytes left
  // after offset 28, and 28 + 0xfffffff0 wraps to 12 in 32 bits, so a check by 32-bit addition
  // would accept it. A 20-byte status ends just where the signal would begin.
  std::vector<Row> rows = {
      {"freebsd-v1", note("FreeBSD", 1, v1) + note("FreeBSD", 3, freebsd_info(1, 108)), 4242, 11,
       "bsdprog -x", v1.substr(28, 68)},
      // A register block shorter than the rest of the note.
      {"freebsd-v1-short-regs", note("FreeBSD", 1, freebsd_status(1, 28 + 68, 40)), 4242, 11,
       nullptr, freebsd_status(1, 28 + 68, 40).substr(28, 40)},
      {"freebsd-v2",
       note("FreeBSD", 1, freebsd_status(2, 28 + 68, 68)) +
           note("FreeBSD", 3, freebsd_info(2, 108)),
       0, 0, nullptr, "<none>"},
      // Register sizes beyond the note, descriptors too short to hold
      // the fields at fixed offsets.
      {"freebsd-regs-beyond", note("FreeBSD", 1, freebsd_status(1, 28 + 68, 69)), 0, 0, nullptr,
       "<none>"},
      {"freebsd-regs-huge", note("FreeBSD", 1, freebsd_status(1, 28 + 68, 0xfffffff0u)), 0, 0,
       nullptr, "<none>"},
      {"freebsd-short",
       note("FreeBSD", 1, freebsd_status(1, 20, 0)) + note("FreeBSD", 3, freebsd_info(1, 105)), 0,
       0, nullptr, "<none>"},
      {"linux", note("CORE", 1, linux_status) + note("CORE", 3, linux_info), 777, 6, "prog --flag",
       linux_status.substr(72, 68)},
      {"linux-wrong-size",
       note("CORE", 1, linux_status.substr(0, 140)) + note("CORE", 3, linux_info.substr(0, 120)), 0,
       0, nullptr, "<none>"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    xol *in = core_with(std::string("i386-") + r.name + ".core", r.notes);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->target->name, "elf32-i386");
    EXPECT_EQ(xol_core_file_pid(in), r.pid);
    EXPECT_EQ(xol_core_file_failing_signal(in), r.signal);
    const char *cmd = xol_core_file_failing_command(in);
    // A missing command may be reported as null or as an empty string; both are accepted.
    if (r.command == nullptr)
      EXPECT_TRUE(cmd == nullptr || *cmd == '\0') << cmd;
    else
      EXPECT_STREQ(cmd, r.command);
    EXPECT_EQ(contents(in, ".reg"), r.reg);
    xol_close(in);
  }
}

// A 32-bit program of the C library that aborts with cores enabled: what
// the library reads from the kernel's core against llvm-readelf's notes.
TEST(I386CoreNotes, RealCoreOfA32BitProgram) {
  std::string pattern = read_file("/proc/sys/kernel/core_pattern");
  while (!pattern.empty() && (pattern.back() == '\n' || pattern.back() == ' ')) pattern.pop_back();
  // A pattern with a pipe, a directory or a % specifier sends the core somewhere this test cannot
  // predict. Only a plain file name puts it in the program's working directory.
  if (pattern.empty() || pattern.find_first_of("|/%") != std::string::npos)
    GTEST_SKIP() << "cores do not go to a plain file here: " << pattern;
  std::string src = temp_path("abort32.c");
  xol_test::write_file(
      src,
      "#include <stdio.h>\n#include <stdlib.h>\n#include <unistd.h>\n"
      "int main(void) { printf(\"%d\\n\", getpid()); fflush(stdout); abort(); }\n");
  std::string exe = xol_test::link({src}, "abort32", "-m32");
  if (exe.empty()) GTEST_SKIP() << "no 32-bit C library to link a program with";
  std::string dir = temp_path("abort32-core");
  // The directory is emptied first so that a core from an earlier run cannot be picked up.
  run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  // The subshell confines the raised core limit and the change of directory. The arguments "one
  // two" are there to be found again in the core, and `out.txt` receives the process id, which the
  // program flushes because abort need not write out buffered output.
  run("( (ulimit -c unlimited; cd '" + dir + "' && exec '" + exe + "' one two > out.txt) ) " +
      "2>/dev/null");
  // Matching only the start of the name also finds a core to which the kernel has added a suffix,
  // such as the process id.
  std::string core = run_output("ls '" + dir + "' | grep '^" + pattern + "' | head -1");
  while (!core.empty() && core.back() == '\n') core.pop_back();
  if (core.empty()) GTEST_SKIP() << "the kernel wrote no core";
  core = dir + "/" + core;
  long pid = std::strtol(read_file(dir + "/out.txt").c_str(), nullptr, 10);
  ASSERT_GT(pid, 0);

  // llvm-readelf's view: the status and information notes of the i386
  // layouts, with their bytes.
  std::string notes = run_output("llvm-readelf -n '" + core + "'");
  // Returns the bytes of the first note of the given type by parsing the hex dump that follows its
  // "description data:" label, which is 17 characters long. An absent type gives an empty string,
  // which the size checks below turn into a failure showing the whole dump.
  auto desc_of = [&](const std::string &type) {
    size_t at = notes.find("\t" + type + " ");
    if (at == std::string::npos) return std::string();
    at = notes.find("description data:", at);
    size_t end = notes.find('\n', at);
    std::istringstream hex(notes.substr(at + 17, end - at - 17));
    std::string out;
    for (std::string b; hex >> b;) out += static_cast<char>(std::stoul(b, nullptr, 16));
    return out;
  };
  std::string status = desc_of("NT_PRSTATUS"), info = desc_of("NT_PRPSINFO");
  // 0x90 and 0x7c are the 144 and 124 bytes used for the synthetic Linux notes, so the same field
  // offsets apply below.
  ASSERT_EQ(status.size(), 0x90u) << notes;
  ASSERT_EQ(info.size(), 0x7cu) << notes;

  xol *in = xol_openr(core.c_str(), nullptr);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(xol_check_format(in, xol_format_core)) << xol_errmsg(xol_get_error());
  EXPECT_STREQ(in->target->name, "elf32-i386");
  EXPECT_EQ(xol_core_file_pid(in), pid);
  EXPECT_EQ(static_cast<uint32_t>(xol_core_file_pid(in)), le32(info, 12));
  EXPECT_EQ(xol_core_file_failing_signal(in), 6);
  // The signal is a 16-bit field, so the upper half of the word read at 12 has to be masked off.
  EXPECT_EQ(static_cast<uint32_t>(xol_core_file_failing_signal(in)), le32(status, 12) & 0xffff);
  // Repeats by hand what the library should do with the 80-byte argument field: stop at the first
  // NUL and drop one trailing blank.
  std::string args = info.substr(44, 80);
  args = args.substr(0, args.find('\0'));
  if (!args.empty() && args.back() == ' ') args.pop_back();
  EXPECT_EQ(std::string(xol_core_file_failing_command(in)), args);
  // Makes sure the comparison above was not between two empty or truncated strings.
  EXPECT_NE(args.find(" one two"), std::string::npos) << args;
  // The general registers: 68 bytes, 72 into the status descriptor.
  EXPECT_EQ(contents(in, ".reg"), status.substr(72, 68));
  // The same registers must also appear in a section whose name carries the process id.
  EXPECT_EQ(contents(in, (".reg/" + std::to_string(pid)).c_str()), status.substr(72, 68));
  xol_close(in);
}

}  // namespace

// ---------------------------------------------------------------------
// The i386 variants linked by xol-link from one object.

const char kVariantProgram[] = R"(
static long sys(long n, long a, long b, long c) {
  long r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(n), "b"(a), "c"(b), "d"(c) : "memory");
  return r;
}
__thread int tv = 5;
__attribute__((noinline)) int get_tv(void) { return tv; }
static const char msg[] = "variant\n";
int counter = 3;
void _start(void) {
  sys(4, 1, (long)msg, sizeof msg - 1);
  sys(1, 40 + counter, 0, 0);
  for (;;) {}
}
)";

// FreeBSD differs from the plain link only in the OS/ABI byte; Solaris
// rounds the TLS block to 8 bytes below the thread pointer; VxWorks lays
// out 64 KiB pages.  The programs run alike (none touches its TLS).
TEST(I386Variants, LinkedFromOneObject) {
  // Local-exec TLS makes `get_tv` read its variable at a constant displacement from %gs, which the
  // linker fills in and the test can read back. The program has no C library, hence the
  // freestanding build without a stack protector.
  std::string obj =
      xol_test::compile(kVariantProgram, "i386-variants.o",
                        "--target=i386-linux-gnu -fno-pic -O1 -ffreestanding -fno-stack-protector "
                        "-ftls-model=local-exec");
  ASSERT_FALSE(obj.empty());
  // Links the one object under the given emulation and returns the output path. Standard error is
  // folded into the captured text so that a failure shows the linker's message.
  auto link = [&](const std::string &emulation) {
    std::string out = temp_path("i386-variant-" + emulation);
    int status = 0;
    std::string err = run_output(xol_test::build_program("xol-link") + " -m " + emulation +
                                     " -static -e _start '" + obj + "' -o '" + out + "' 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << emulation << ": " << err;
    return out;
  };
  std::string plain = link("elf_i386"), fbsd = link("elf_i386_fbsd"), sol2 = link("elf_i386_sol2"),
              vx = link("elf_i386_vxworks");
  std::string a = read_file(plain), b = read_file(fbsd);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_GT(a.size(), 8u);
  // Byte 7 of an ELF file is the OS/ABI byte of its identification.
  EXPECT_EQ(a[7], 0);
  EXPECT_EQ(b[7], 9);
  // With that byte cleared in the copy, the two files must match in full.
  b[7] = 0;
  EXPECT_TRUE(a == b);

  // The thread-pointer offset of `tv' (4 bytes): -4, and -8 rounded to 8
  // (llvm-objdump shows the 32-bit displacement unsigned).
  auto load_of_tv = [](const std::string &file) {
    std::string d = run_output("llvm-objdump -d --no-show-raw-insn '" + file + "'");
    size_t at = d.find("<get_tv>:");
    size_t gs = d.find("%gs:", at);
    return gs == std::string::npos ? std::string() : d.substr(gs, d.find(',', gs) - gs);
  };
  // -4 as an unsigned 32-bit number is 4294967292, and -8 is 4294967288.
  EXPECT_EQ(load_of_tv(plain), "%gs:4294967292");
  EXPECT_EQ(load_of_tv(sol2), "%gs:4294967288");
  EXPECT_EQ(load_of_tv(vx), "%gs:4294967292");
  std::string l = run_output("llvm-readelf -lW '" + vx + "'");
  EXPECT_NE(l.find("RW  0x10000"), std::string::npos) << l;

  int status = 0;
  // The shell's echo puts the exit status into the captured text, so output and status are
  // compared together. The status 43 is 40 plus `counter`, which also shows that the initialised
  // data was loaded.
  std::string want = run_output("'" + plain + "'; echo \"status=$?\"", &status);
  EXPECT_NE(want.find("variant\nstatus=43"), std::string::npos) << want;
  for (const std::string &p : {fbsd, sol2, vx})
    EXPECT_EQ(run_output("'" + p + "'; echo \"status=$?\"", &status), want) << p;
}
