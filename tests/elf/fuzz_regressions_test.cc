// Inputs that once cost far more than their size, or crashed: each is a good
// file made by clang and lld, edited inside the test to the shape that
// showed the fault.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/symbol.h>
#include <xol/target.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Little-endian ELFCLASS64 fields, for editing files.
uint64_t get(const std::string &b, size_t off, int n) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, n);
  return v;
}
void put(std::string &b, size_t off, int n, uint64_t v) { std::memcpy(&b[off], &v, n); }

// Offset of the header of the first section of type TYPE.
size_t header_of_type(const std::string &b, uint32_t type) {
  uint64_t shoff = get(b, 0x28, 8);
  unsigned n = get(b, 0x3c, 2);
  for (unsigned i = 0; i < n; i++)
    if (get(b, shoff + i * 64 + 4, 4) == type) return shoff + i * 64;
  ADD_FAILURE() << "no section of type " << type;
  return 0;
}

// A library with version definitions and a version needed from the C
// library.
const std::string &versioned_library() {
  static std::string b = [] {
    std::string src = xol_test::temp_path("fz-vlib.c");
    xol_test::write_file(src,
                         "int a1(void) { return 1; }\n"
                         "extern int puts(const char *); int c(void) { return puts(\"\"); }\n");
    std::string map = xol_test::temp_path("fz-vlib.map");
    xol_test::write_file(map, "V1 { global: a1; c; local: *; };\n");
    return xol_test::read_file(
        xol_test::link({src}, "libfz-v.so", "-shared -fPIC -Wl,--version-script=" + map));
  }();
  return b;
}

struct DynamicRead {
  int64_t count = -2;
  xol_error error = xol_error_no_error;
  uint32_t verref_count = 0, verdef_count = 0;
};

DynamicRead read_dynamic(const std::string &bytes, const std::string &name) {
  DynamicRead r;
  std::string path = xol_test::temp_path(name);
  xol_test::write_file(path, bytes);
  xol_test::StderrCapture err;
  xol *abfd = xol_openr(path.c_str(), nullptr);
  if (abfd == nullptr) return r;
  if (xol_check_format(abfd, xol_format_object)) {
    int64_t bytes_needed = xol_get_dynamic_symtab_upper_bound(abfd);
    if (bytes_needed > 0) {
      std::vector<xol_symbol *> syms(static_cast<size_t>(bytes_needed) / sizeof(xol_symbol *) + 1);
      r.count = xol_canonicalize_dynamic_symtab(abfd, syms.data());
      if (r.count < 0) r.error = xol_get_error();
    }
    auto *t = static_cast<elf_file_data *>(abfd->format_data);
    r.verref_count = t->verref_count;
    r.verdef_count = t->verdef_count;
  }
  xol_close(abfd);
  return r;
}

// Version records that all stand on one record: every need (or definition)
// links to itself with a zero next offset and claims as many auxiliary
// records as the section could hold, all of them that same record.  The
// number of records counted together is bounded by the section size, or a
// 16 KiB section would make a million in-memory records.
TEST(ElfFuzzRegressions, VersionRecordsMustFitTheirSection) {
  const std::string &good = versioned_library();
  DynamicRead base = read_dynamic(good, "fz-good.so");
  ASSERT_GT(base.count, 0);
  ASSERT_GT(base.verref_count, 0u);
  ASSERT_GT(base.verdef_count, 0u);

  const uint64_t region = 16 * 1024;
  struct Case {
    const char *what;
    uint32_t type;
    uint64_t info;                // sh_info: the record count
    std::vector<uint8_t> record;  // the one record, at the start of the section
  };
  // Verneed: vn_version 1, vn_cnt 1024, vn_file/vn_aux/vn_next 0.  Read
  // as a Vernaux its name is 0, the empty string.
  std::vector<uint8_t> need(16, 0);
  need[0] = 1;
  need[2] = 0x00, need[3] = 0x04;
  // Verdef: vd_version 1, vd_ndx 1, vd_cnt 2048, vd_aux 20, vd_next 0;
  // then one Verdaux: name 1 (a tail of the first string), next 0.
  std::vector<uint8_t> def(28, 0);
  def[0] = 1;
  def[4] = 1;
  def[6] = 0x00, def[7] = 0x08;
  def[12] = 20;
  def[20] = 1;
  const Case cases[] = {
      {"needs", 0x6ffffffe, region / 16, need},
      {"definitions", 0x6ffffffd, region / 20, def},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = good;
    size_t at = header_of_type(b, c.type);
    uint64_t offset = (b.size() + 7) & ~uint64_t{7};
    b.resize(offset + region, '\0');
    std::memcpy(&b[offset], c.record.data(), c.record.size());
    put(b, at + 0x18, 8, offset);
    put(b, at + 0x20, 8, region);
    put(b, at + 0x2c, 4, c.info);
    DynamicRead r = read_dynamic(b, "fz-versions.so");
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.error, xol_error_bad_value);
    // The damaged list is left empty.
    EXPECT_EQ(c.type == 0x6ffffffe ? r.verref_count : r.verdef_count, 0u);
  }
}

// A version-needs header whose size runs far past the end of the file, with
// a record count to match: the count is checked against a size the file
// does not hold, so the section must be read (and refused as truncated)
// before the count sizes an allocation of tens of GiB.
TEST(ElfFuzzRegressions, VersionNeedsLargerThanTheFile) {
  std::string b = versioned_library();
  size_t at = header_of_type(b, 0x6ffffffe);
  const uint64_t huge = uint64_t{1} << 40;
  put(b, at + 0x20, 8, huge);
  put(b, at + 0x2c, 4, 0x7fffffff);
  DynamicRead r = read_dynamic(b, "fz-bigneeds.so");
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.error, xol_error_file_truncated);
  EXPECT_EQ(r.verref_count, 0u);
}

}  // namespace

// Group sections whose headers all point at one large region of the file:
// each is read and widened to pointers, so without a budget a file of
// a few hundred KiB made hundreds of MiB of group tables.  The group
// sections together may hold no more bytes than the file; the ones past
// that are refused as corrupt, and the file's own group still works.
TEST(ElfFuzzRegressions, GroupSectionsTogetherFitTheFile) {
  std::string good = xol_test::read_file(xol_test::compile(
      "inline int inl(int x) { return x * 3; }\nint use(int y) { return inl(y); }\n", "fz-group.o",
      "-O0", "c++"));
  uint64_t shoff = get(good, 0x28, 8);
  unsigned n = get(good, 0x3c, 2);
  size_t group = header_of_type(good, 17);
  std::string b = good;
  // A region of 64 KiB, a valid group list of one member (the member of
  // the original group), then a new header table: the old headers plus
  // 512 copies of the group header covering the region.
  const uint64_t region = 64 * 1024, copies = 512;
  uint64_t group_off = get(good, group + 0x18, 8);
  uint64_t offset = (b.size() + 7) & ~uint64_t{7};
  b.resize(offset + region, '\0');
  std::memcpy(&b[offset], &good[group_off], 8);
  uint64_t table = b.size();
  b.append(good, shoff, n * 64);
  for (uint64_t i = 0; i < copies; i++) {
    std::string h = good.substr(group, 64);
    put(h, 0x18, 8, offset);
    put(h, 0x20, 8, region);
    b += h;
  }
  put(b, 0x28, 8, table);
  put(b, 0x3c, 2, n + copies);

  std::string path = xol_test::temp_path("fz-groups.o");
  xol_test::write_file(path, b);
  xol_test::StderrCapture err;
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  bool ok = xol_check_format(abfd, xol_format_object);
  std::string messages = err.finish();
  ASSERT_TRUE(ok) << messages;
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  // The original group and at most as many copies as the file can hold.
  EXPECT_LE(uint64_t{t->group_count} * region, b.size() + region);
  EXPECT_NE(messages.find("Corrupt size field in group section header"), std::string::npos)
      << messages;
  xol_section *text = xol_get_section_by_name(abfd, ".text._Z3inli");
  ASSERT_NE(text, nullptr);
  auto *d = static_cast<elf_section_data *>(text->format_data);
  ASSERT_NE(d->group.name, nullptr);
  EXPECT_STREQ(d->group.name, "_Z3inli");
  xol_close(abfd);
}

// A core file whose program headers are all PT_NOTE segments over one
// region of notes: each note becomes a pseudo-section, so without a budget
// a 20 KiB file made tens of thousands of sections.  The note segments
// together may hold no more bytes than the file; one segment still reads.
std::string core_with_notes(unsigned segments, unsigned notes) {
  std::string note(20, '\0');
  put(note, 0, 4, 5);  // namesz: "CORE" and its NUL
  put(note, 8, 4, 6);  // NT_AUXV, with no descriptor
  std::memcpy(&note[12], "CORE", 4);
  std::string region;
  for (unsigned i = 0; i < notes; i++) region += note;
  std::string b(64 + 56 * segments, '\0');
  std::memcpy(&b[0],
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  put(b, 0x10, 2, 4);   // ET_CORE
  put(b, 0x12, 2, 62);  // EM_X86_64
  put(b, 0x14, 4, 1);
  put(b, 0x20, 8, 64);  // e_phoff
  put(b, 0x34, 2, 64);
  put(b, 0x36, 2, 56);
  put(b, 0x38, 2, segments);
  put(b, 0x3a, 2, 64);
  for (unsigned i = 0; i < segments; i++) {
    size_t ph = 64 + 56 * i;
    put(b, ph, 4, 4);  // PT_NOTE
    put(b, ph + 8, 8, b.size());
    put(b, ph + 0x20, 8, region.size());
    put(b, ph + 0x30, 8, 4);
  }
  return b + region;
}

TEST(ElfFuzzRegressions, NoteSegmentsTogetherFitTheFile) {
  struct Case {
    unsigned segments;
    bool recognised;
  } cases[] = {{1, true}, {64, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.segments);
    std::string path = xol_test::temp_path("fz-notes.core");
    xol_test::write_file(path, core_with_notes(c.segments, 200));
    xol_test::StderrCapture err;
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    bool ok = xol_check_format(abfd, xol_format_core);
    EXPECT_EQ(ok, c.recognised) << err.finish();
    if (ok) {
      unsigned auxv = 0;
      for (xol_section *s = abfd->sections; s != nullptr; s = s->next)
        if (std::strcmp(s->name, ".auxv") == 0) auxv++;
      EXPECT_EQ(auxv, 200u);
    } else {
      EXPECT_EQ(xol_get_error(), xol_error_format_not_recognized);
    }
    xol_close(abfd);
  }
}

// A single note segment that runs far past the end of the file is refused
// by the note reader as before, not by the budget of note bytes.
TEST(ElfFuzzRegressions, TruncatedNoteSegmentIsATruncatedFile) {
  std::string b = core_with_notes(1, 200);
  put(b, 64 + 0x20, 8, uint64_t{1} << 20);  // p_filesz
  std::string path = xol_test::temp_path("fz-short-notes.core");
  xol_test::write_file(path, b);
  xol_test::StderrCapture err;
  xol *abfd = xol_openr(path.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(xol_check_format(abfd, xol_format_core));
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated) << err.finish();
  xol_close(abfd);
}

namespace {

// A file that asks for compressed debugging sections gets them compressed
// into heap blocks as its sections are made; when a later section header
// makes a reader refuse the file, the blocks of the sections it made are
// freed with them before the next reader tries (the sanitizer build
// reports a leak otherwise).
TEST(ElfFuzzRegressions, RefusedFileFreesDebugSectionsCompressedOnReading) {
  std::string good = xol_test::read_file(
      xol_test::compile("int v = 1; int f(int x) { return x + v; }\n", "debug-compress.o", "-g"));
  ASSERT_FALSE(good.empty());
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse);
    std::string bad = good;
    // The last section header other than the symbol and string tables
    // (after the debugging sections): an OS specific type that needs
    // processing no reader knows (SHF_OS_NONCONFORMING).
    uint64_t shoff = get(bad, 0x28, 8);
    unsigned shnum = get(bad, 0x3c, 2);
    for (unsigned i = shnum; refuse && i-- > 1;) {
      uint64_t type = get(bad, shoff + i * 64 + 4, 4);
      if (type == 2 || type == 3) continue;
      put(bad, shoff + i * 64 + 4, 4, 0x60000001);
      put(bad, shoff + i * 64 + 8, 8, 0x100);
      break;
    }
    std::string path = xol_test::temp_path("debug-compress.o");
    xol_test::write_file(path, bad);
    xol *abfd = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    abfd->flags |= FILEF_COMPRESS_DEBUG;
    xol_test::StderrCapture quiet;
    // The x86-64 reader refuses it; the generic one, which knows no
    // machine, takes the section as it is.
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    EXPECT_STREQ(abfd->target->name, refuse ? "elf64-little" : "elf64-x86-64");
    EXPECT_NE(xol_get_section_by_name(abfd, ".zdebug_info"), nullptr);
    xol_close(abfd);
  }
}

}  // namespace
