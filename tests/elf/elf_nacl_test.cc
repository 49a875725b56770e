// The Native Client segment hooks on segment maps built by hand: which
// load segment takes the headers, how the map is reordered, and how the
// program header table is put back into address order after layout.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/link.h>
#include <xol/target.h>
#include <xol/xol.h>

#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

constexpr uint32_t kFiledr = 16, kPhdrs = 32, kFlagsValid = 1;
constexpr uint32_t kLoaded = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
constexpr uint32_t kCode = kLoaded | SECF_CODE | SECF_READONLY;
constexpr uint32_t kRodata = kLoaded | SECF_READONLY;
constexpr uint32_t kData = kLoaded | SECF_DATA;
constexpr uint32_t kReadonlyZeros = SECF_ALLOC | SECF_READONLY;

elf_file_data *tdata(xol *f) { return static_cast<elf_file_data *>(f->format_data); }

struct Seg {
  const char *name;  // of its one section
  uint32_t flags;
  uint64_t vma;
};

struct Output {
  std::string path;
  xol *f = nullptr;
  explicit Output(const std::string &name) : path(xol_test::temp_path(name)) {
    f = xol_openw(path.c_str(), "default");
    EXPECT_NE(f, nullptr);
    f->target = &xol_elf64_x86_64_nacl_vec;
    EXPECT_TRUE(xol_set_format(f, xol_format_object));
    f->flags |= FILEF_EXECUTABLE | FILEF_DEMAND_PAGED;
  }
  ~Output() {
    if (f != nullptr) {
      f->target->close_and_cleanup(f);
      xol_close_all_done(f);
    }
  }
  xol_section *section(const Seg &s) {
    xol_section *sec = xol_make_section_anyway_with_flags(f, s.name, s.flags);
    EXPECT_NE(sec, nullptr);
    EXPECT_TRUE(xol_set_section_size(f, sec, 0x40));
    sec->vma = sec->lma = s.vma;
    return sec;
  }
  // A map of one PT_LOAD per row, in row order, headers in the first.
  void map(const std::vector<Seg> &rows) {
    elf_segment_map **tail = &tdata(f)->output->segment_map;
    for (const Seg &r : rows) {
      xol_section *s = section(r);
      elf_segment_map *m =
          elf_make_load_mapping(f, &s, 0, 1, tail == &tdata(f)->output->segment_map);
      ASSERT_NE(m, nullptr);
      *tail = m;
      tail = &m->next;
    }
  }
  elf_segment_map *head() { return tdata(f)->output->segment_map; }
  // The map as "name:bits" records.
  std::string order() {
    std::string out;
    for (elf_segment_map *m = head(); m != nullptr; m = m->next) {
      if (!out.empty()) out += " ";
      out += m->count > 0 ? m->sections[0]->name : "-";
      if (m->bits & kFiledr) out += "+F";
      if (m->bits & kPhdrs) out += "+P";
    }
    return out;
  }
};

const Seg kTextSeg{".text", kCode, 0x20000};
const Seg kRodataSeg{".rodata", kRodata, 0x40100};
const Seg kDataSeg{".data", kData, 0x60000};

// The segment-map hook on maps of load segments: the case table of which
// segment takes the headers, with and without link information.
TEST(NaclSegments, HeadersMoveToTheFirstReadOnlyDataSegment) {
  struct Row {
    const char *name;
    std::vector<Seg> segs;
    bool with_info;
    bool explicit_map;
    std::string after;
  } rows[] = {
      {"text-rodata-data",
       {kTextSeg, kRodataSeg, kDataSeg},
       true,
       false,
       ".rodata+F+P .data .text"},
      {"two", {kTextSeg, kRodataSeg}, true, false, ".rodata+F+P .text"},
      {"explicit", {kTextSeg, kRodataSeg, kDataSeg}, true, true, ".text+F+P .rodata .data"},
      {"not-code",
       {{".init", kRodata, 0x20000}, kRodataSeg, kDataSeg},
       true,
       false,
       ".init+F+P .rodata .data"},
      {"zeros-only",
       {kTextSeg, {".rozero", kReadonlyZeros, 0x40100}, kDataSeg},
       true,
       false,
       ".text+F+P .rozero .data"},
      {"code-candidate",
       {kTextSeg, {".text2", kCode, 0x40100}, kDataSeg},
       true,
       false,
       ".text+F+P .text2 .data"},
      // The headers (64 + 3 * 56 bytes) do not fit before 0x40040.
      {"no-room",
       {kTextSeg, {".rodata", kRodata, 0x40040}, kDataSeg},
       true,
       false,
       ".text+F+P .rodata .data"},
      // Without link information the headers count as no bytes at all.
      {"no-info",
       {kTextSeg, {".rodata", kRodata, 0x40000}, kDataSeg},
       false,
       false,
       ".rodata+F+P .data .text"},
      // A later candidate after a writable segment: the headers leave
      // every segment before it.
      {"after-data",
       {kTextSeg, kDataSeg, {".rodata", kRodata, 0x80100}},
       true,
       false,
       ".data .rodata+F+P .text"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Output o(std::string("nacl-") + r.name);
    o.map(r.segs);
    xol_link_info info{};
    info.explicit_segment_map = r.explicit_map;
    EXPECT_TRUE(nacl_modify_segment_map(o.f, r.with_info ? &info : nullptr));
    EXPECT_EQ(o.order(), r.after);
  }
}

// A first load segment whose flags were given decides by PF_X alone.
TEST(NaclSegments, ValidFlagsDecideTheCodeSegment) {
  for (bool exec : {false, true}) {
    SCOPED_TRACE(exec);
    Output o(exec ? "nacl-flags-x" : "nacl-flags-r");
    o.map({{".init", kRodata, 0x20000}, kRodataSeg});
    o.head()->bits |= kFlagsValid;
    o.head()->p_flags = exec ? ELF_PF_R | ELF_PF_X : ELF_PF_R;
    EXPECT_TRUE(nacl_modify_segment_map(o.f, nullptr));
    EXPECT_EQ(o.order(), exec ? ".rodata+F+P .init" : ".init+F+P .rodata");
  }
}

// Records of other types behind the last load segment stay behind the
// code segment that moves there.
TEST(NaclSegments, OtherRecordsFollowTheMovedCodeSegment) {
  Output o("nacl-tail");
  o.map({kTextSeg, kRodataSeg});
  xol_section *dyn = o.section({".dynamic", kData, 0x60000});
  elf_segment_map *d = _xol_elf_make_dynamic_segment(o.f, dyn);
  ASSERT_NE(d, nullptr);
  o.head()->next->next = d;
  EXPECT_TRUE(nacl_modify_segment_map(o.f, nullptr));
  EXPECT_EQ(o.order(), ".rodata+F+P .text .dynamic");
}

// The program-header hook on a laid-out table: the code segment's entry
// moves in front of the headers' segment with its whole contents, the
// entries between shift up, and the map follows entry by entry.
TEST(NaclSegments, ProgramHeadersBackInAddressOrder) {
  struct Row {
    const char *name;
    std::vector<uint64_t> vaddrs;  // per map record; the headers' one first is marked below
    unsigned headers;              // the map record holding the file header
    std::vector<uint64_t> after;
  } rows[] = {
      {"three", {0x40000, 0x60000, 0x20000}, 0, {0x20000, 0x40000, 0x60000}},
      {"two", {0x40000, 0x20000}, 0, {0x20000, 0x40000}},
      {"headers-last", {0x20000, 0x40000}, 1, {0x20000, 0x40000}},
      {"none-below", {0x20000, 0x40000, 0x60000}, 0, {0x20000, 0x40000, 0x60000}},
      {"later-headers",
       {0x80000, 0x40000, 0x60000, 0x20000},
       1,
       {0x80000, 0x20000, 0x40000, 0x60000}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Output o(std::string("nacl-ph-") + r.name);
    std::vector<Seg> segs;
    static const char *const kNames[] = {"s0", "s1", "s2", "s3"};
    for (size_t i = 0; i < r.vaddrs.size(); i++) segs.push_back({kNames[i], kRodata, r.vaddrs[i]});
    o.map(segs);
    std::vector<elf_internal_phdr> table(r.vaddrs.size());
    unsigned i = 0;
    for (elf_segment_map *m = o.head(); m != nullptr; m = m->next, i++) {
      m->bits &= ~(kFiledr | kPhdrs);
      if (i == r.headers) m->bits |= kFiledr | kPhdrs;
      table[i] = {ELF_PT_LOAD,     ELF_PF_R | (i + 1), 0x1000 * i, r.vaddrs[i],
                  r.vaddrs[i] + 1, 0x40 + i,           0x80 + i,   0x10000};
    }
    tdata(o.f)->program_headers = table.data();
    EXPECT_TRUE(nacl_modify_program_headers(o.f, nullptr));
    i = 0;
    for (elf_segment_map *m = o.head(); m != nullptr; m = m->next, i++) {
      ASSERT_LT(i, r.after.size());
      EXPECT_EQ(table[i].p_vaddr, r.after[i]);
      // The map matches the table, and each entry moved whole.
      EXPECT_EQ(m->sections[0]->vma, table[i].p_vaddr);
      size_t k = 0;
      while (r.vaddrs[k] != table[i].p_vaddr) k++;
      EXPECT_EQ(table[i].p_offset, 0x1000 * k);
      EXPECT_EQ(table[i].p_paddr, table[i].p_vaddr + 1);
      EXPECT_EQ(table[i].p_filesz, 0x40 + k);
      EXPECT_EQ(table[i].p_memsz, 0x80 + k);
      EXPECT_EQ(table[i].p_flags, ELF_PF_R | (k + 1));
    }
    EXPECT_EQ(i, r.after.size());
    // A client's own map is left as it is.
    xol_link_info info{};
    info.explicit_segment_map = 1;
    std::vector<elf_internal_phdr> before = table;
    std::string order = o.order();
    EXPECT_TRUE(nacl_modify_program_headers(o.f, &info));
    EXPECT_EQ(o.order(), order);
    for (size_t j = 0; j < table.size(); j++) EXPECT_EQ(table[j].p_vaddr, before[j].p_vaddr);
    tdata(o.f)->program_headers = nullptr;
  }
}

// The whole layout of a Native Client executable: the headers at file
// offset 0 in the read-only data segment, the code segment first in the
// program header table and last in the file.
TEST(NaclSegments, LayoutOfANaclExecutable) {
  Output o("nacl-layout");
  xol_section *text = o.section(kTextSeg);
  o.section(kRodataSeg);
  o.section(kDataSeg);
  o.f->start_address = kTextSeg.vma;
  xol_link_info info{};
  ASSERT_TRUE(_xol_elf_map_sections_to_segments(o.f, &info));
  EXPECT_EQ(o.order(), ".rodata+F+P .data .text");
  ASSERT_TRUE(_xol_elf_compute_section_file_positions(o.f, &info));
  EXPECT_EQ(o.order(), ".text .rodata+F+P .data");
  static const unsigned char code[0x40] = {0xf4};
  ASSERT_TRUE(xol_set_section_contents(o.f, text, code, 0, sizeof code));
  ASSERT_TRUE(xol_close(o.f));
  o.f = nullptr;
  std::string l = xol_test::run_output("llvm-readelf -lW '" + o.path + "'");
  // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align, in address order.
  std::vector<std::string> loads;
  for (size_t at = l.find("LOAD"); at != std::string::npos; at = l.find("LOAD", at + 1))
    loads.push_back(l.substr(at, l.find('\n', at) - at));
  ASSERT_EQ(loads.size(), 3u) << l;
  EXPECT_NE(loads[0].find("0x0000000000020000"), std::string::npos) << l;
  EXPECT_NE(loads[0].find("R E"), std::string::npos) << l;
  EXPECT_NE(loads[1].find("0x000000 0x0000000000040000"), std::string::npos) << l;
  EXPECT_NE(loads[2].find("0x0000000000060000"), std::string::npos) << l;
}

}  // namespace
