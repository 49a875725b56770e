// The PE header writers: headers of lld-link images read and written
// again, the required section flags, and the count rules of section
// headers.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include <xol/coff.h>
#include <xol/link.h>
#include <xol/xol.h>

#include "coff/coff-internal.h"
#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

using namespace pe_test;

struct Image {
  const char *machine;
  bool dll;
};

class PeWriteHeaders : public ::testing::TestWithParam<Image> {};

// The optional header, the section headers and the COFF header of an
// lld-link image come out as lld-link wrote them.  What the writer
// recomputes: the linker version (taken from the setting, here set to the
// image's), the data directories of named sections, the sizes summed over
// the sections, SizeOfImage and SizeOfHeaders (all agreeing with lld-link
// here), the TimeDateStamp (the time of writing) and the DOS header (the
// fixed one, with the signature at 0x80 where lld-link puts it at 0x78).
TEST_P(PeWriteHeaders, ReadAndWrittenAgainGiveTheSameBytes) {
  const Image &image = GetParam();
  std::string path = make_image(image.machine, image.dll, "", "wh", "-O0");
  std::string b = xol_test::read_file(path);
  Layout at = layout(b);
  xol *abfd = xol_test::open_object(path);
  ASSERT_NE(abfd, nullptr);
  bool plus = std::string(image.machine) == "x86_64";

  coff_internal_aouthdr a;
  (plus ? xol_coff::pe32plus_swap_aouthdr_in : xol_coff::pe32_swap_aouthdr_in)(
      abfd, b.data() + at.optional, &a);
  pe_file_data *pe = xol_coff::pe_data(abfd);
  pe->optional_header = a.pe;
  pe->reloc_section_present = xol_get_section_by_name(abfd, ".reloc") != nullptr;
  // The directories of ".edata", ".pdata" and ".reloc" are filled from
  // those sections where they exist (lld-link puts the export table in
  // ".rdata": that directory is written as the record holds it).
  int refilled = 0;
  for (auto [d, name] : {std::pair{0, ".edata"}, {3, ".pdata"}, {5, ".reloc"}})
    if (xol_get_section_by_name(abfd, name) != nullptr) {
      pe->optional_header.DataDirectory[d] = {};
      refilled++;
    }
  if (plus) EXPECT_GT(refilled, 0);
  uint16_t saved_version = xol_coff::pe_linker_version;
  xol_coff::pe_linker_version = get16(b, at.optional + 2);
  unsigned char out[240] = {};
  unsigned int n = (plus ? _xol_pex64i_swap_aouthdr_out : _xol_pei_swap_aouthdr_out)(abfd, &a, out);
  xol_coff::pe_linker_version = saved_version;
  ASSERT_EQ(n, plus ? 240u : 224u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), b.substr(at.optional, n));

  for (unsigned i = 0; i < at.section_count; i++) {
    size_t h = at.sections + 40 * i;
    coff_internal_scnhdr s;
    xol_coff::swap_scnhdr_in(abfd, b.data() + h, &s);
    // Reading keeps the smaller of the raw and virtual sizes; the writer
    // is given the raw size the layout pads to.
    s.size = get32(b, h + 16);
    unsigned char x[40];
    ASSERT_EQ((plus ? _xol_pex64i_swap_scnhdr_out : _xol_pei_swap_scnhdr_out)(abfd, &s, x), 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(x), 40), b.substr(h, 40)) << "section " << i;
  }

  unsigned char header[152];
  std::memcpy(header, b.data(), 64);
  std::memcpy(header + 128, b.data() + at.lfanew, 24);
  coff_internal_filehdr f;
  xol_coff::swap_filehdr_in(abfd, header, &f);
  pe->dll = (f.Characteristics & 0x2000) != 0;
  unsigned char file[152];
  std::time_t before = std::time(nullptr);
  ASSERT_EQ(
      (plus ? _xol_pex64i_only_swap_filehdr_out : _xol_pei_only_swap_filehdr_out)(abfd, &f, file),
      152u);
  std::string written(reinterpret_cast<char *>(file), 152);
  EXPECT_EQ(written.substr(0, 2), "MZ");
  EXPECT_EQ(get32(written, 60), 0x80u);
  EXPECT_EQ(written.substr(78, 39), "This program cannot be run in DOS mode.");
  EXPECT_EQ(written.substr(128, 4), std::string("PE\0\0", 4));
  std::string coff = b.substr(at.coff, 20);
  EXPECT_EQ(written.substr(132, 4), coff.substr(0, 4));
  EXPECT_EQ(written.substr(140, 12), coff.substr(8, 12));
  EXPECT_GE(get32(written, 136), static_cast<uint32_t>(before));

  unsigned char bare[20];
  ASSERT_EQ(
      (plus ? _xol_pex64_only_swap_filehdr_out : _xol_pe_only_swap_filehdr_out)(abfd, &f, bare),
      20u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bare), 20), coff);
  xol_close(abfd);
}

INSTANTIATE_TEST_SUITE_P(Images, PeWriteHeaders,
                         ::testing::Values(Image{"x86_64", false}, Image{"x86_64", true},
                                           Image{"i686", false}, Image{"i686", true}),
                         [](const auto &info) {
                           return std::string(info.param.machine == std::string("i686")
                                                  ? "i686"
                                                  : "x86_64") +
                                  (info.param.dll ? "_dll" : "_exe");
                         });

// One descriptor for the section-header cases.
class PeSectionHeaderOut : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = make_image("x86_64", false, "", "wh-scn");
    abfd_ = xol_test::open_object(path_);
    ASSERT_NE(abfd_, nullptr);
  }
  void TearDown() override {
    if (abfd_ != nullptr) xol_close(abfd_);
  }
  coff_internal_scnhdr header(const char *name) {
    coff_internal_scnhdr h{};
    std::strncpy(h.name, name, sizeof h.name);
    h.virtual_address = xol_coff::pe_data(abfd_)->optional_header.ImageBase + 0x1000;
    h.size = 0x200;
    h.physical_address = 0x123;
    return h;
  }
  std::string path_;
  xol *abfd_ = nullptr;
};

TEST_F(PeSectionHeaderOut, RequiredFlagsAreAddedAndWriteRemovedFromTheStandardNames) {
  struct Case {
    const char *name;
    uint32_t in;
    bool text_readonly;
    uint32_t out;
  } cases[] = {
      {".arch", 0x80000000, false, 0x42400040},  {".bss", 0, false, 0xc0000080},
      {".data", 0x80000000, false, 0xc0000040},  {".edata", 0x80000000, false, 0x40000040},
      {".idata", 0, false, 0xc0000040},          {".pdata", 0x80000000, false, 0x40000040},
      {".rdata", 0x80000040, false, 0x40000040}, {".reloc", 0x80000000, false, 0x42000040},
      {".rsrc", 0, false, 0xc0000040},           {".tls", 0, false, 0xc0000040},
      {".xdata", 0x80000000, false, 0x40000040}, {".text", 0x80000000, false, 0xe0000020},
      {".text", 0x80000000, true, 0x60000020},   {".mine", 0x80000040, false, 0x80000040},
      {".textx", 0x80000000, true, 0x80000000},
  };
  uint32_t saved = abfd_->flags;
  for (const Case &c : cases) {
    abfd_->flags = c.text_readonly ? (saved | FILEF_TEXT_READONLY) : (saved & ~FILEF_TEXT_READONLY);
    coff_internal_scnhdr h = header(c.name);
    h.characteristics = c.in;
    unsigned char x[40];
    ASSERT_EQ(_xol_pei_swap_scnhdr_out(abfd_, &h, x), 40u);
    std::string s(reinterpret_cast<char *>(x), 40);
    EXPECT_EQ(get32(s, 36), c.out) << c.name;
  }
  abfd_->flags = saved;
}

TEST_F(PeSectionHeaderOut, SizesAndCounts) {
  unsigned char x[40];
  // Uninitialised data: the size is virtual only.
  coff_internal_scnhdr h = header(".bss");
  h.characteristics = 0x80;
  ASSERT_EQ(_xol_pei_swap_scnhdr_out(abfd_, &h, x), 40u);
  std::string s(reinterpret_cast<char *>(x), 40);
  EXPECT_EQ(get32(s, 8), 0x200u);
  EXPECT_EQ(get32(s, 12), 0x1000u);
  EXPECT_EQ(get32(s, 16), 0u);

  // Relocation counts from 0xffff on overflow into the flag.
  for (uint64_t count : {0xfffeull, 0xffffull, 0x12345ull}) {
    h = header(".data");
    h.reloc_count = count;
    ASSERT_EQ(_xol_pei_swap_scnhdr_out(abfd_, &h, x), 40u);
    s.assign(reinterpret_cast<char *>(x), 40);
    EXPECT_EQ(get16(s, 32), count < 0xffff ? count : 0xffff);
    EXPECT_EQ((get32(s, 36) & 0x1000000) != 0, count >= 0xffff) << count;
  }

  // 70000 lines: outside a link an overflow that fails the write.
  h = header(".text");
  h.lineno_count = 70000;
  xol_set_error(xol_error_no_error);
  {
    xol_test::StderrCapture capture;
    EXPECT_EQ(_xol_pei_swap_scnhdr_out(abfd_, &h, x), 0u);
    EXPECT_NE(capture.finish().find("line number overflow: 0x11170 > 0xffff"), std::string::npos);
  }
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  s.assign(reinterpret_cast<char *>(x), 40);
  EXPECT_EQ(get16(s, 34), 0xffff);

  // In the final link of a program, the count is split over the two fields.
  xol_link_info info{};
  xol_coff::coff_data(abfd_)->link_info = &info;
  EXPECT_EQ(_xol_pex64i_swap_scnhdr_out(abfd_, &h, x), 40u);
  s.assign(reinterpret_cast<char *>(x), 40);
  EXPECT_EQ(get16(s, 34), 70000 & 0xffff);
  EXPECT_EQ(get16(s, 32), 70000 >> 16);
  // A shared link has no such split.
  info.shared = 1;
  {
    xol_test::StderrCapture capture;
    EXPECT_EQ(_xol_pex64i_swap_scnhdr_out(abfd_, &h, x), 0u);
    capture.finish();
  }
  xol_coff::coff_data(abfd_)->link_info = nullptr;
}

}  // namespace
