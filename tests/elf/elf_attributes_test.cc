// Object attributes: parsing ".gnu.attributes" sections of real objects
// made with clang, writing them back, and staying inside the section on
// corrupt input.
#include <gtest/gtest.h>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <string>

#include "common/testutil.h"

namespace {

// An x86-64 object whose attribute section holds BODY (assembler data
// directives after the version byte).
std::string attr_object(const std::string &name, const std::string &body) {
  std::string src = ".section .gnu.attributes,\"\",@0x6ffffff5\n.byte 'A'\n" + body;
  return xol_test::compile(src, name + ".o", "--target=x86_64-linux-gnu", "assembler");
}

using xol_test::open_object;

TEST(ElfAttributes, GnuIntegerRoundTrip) {
  // vendor length 15, "gnu", file tag, file length 7, tag 4 = 1.
  std::string obj =
      attr_object("attr-gnu", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 4, 1\n");
  xol *abfd = open_object(obj);
  ASSERT_NE(abfd, nullptr);
  EXPECT_EQ(xol_elf_get_obj_attr_int(abfd, ELF_OBJ_ATTR_GNU, 4), 1);
  EXPECT_EQ(xol_elf_get_obj_attr_int(abfd, ELF_OBJ_ATTR_GNU, 90), 0);
  ASSERT_EQ(xol_elf_obj_attr_size(abfd), 16u);
  unsigned char buf[16];
  xol_elf_set_obj_attr_contents(abfd, buf, sizeof buf);
  const unsigned char expect[16] = {'A', 15, 0, 0, 0, 'g', 'n', 'u', 0, 1, 7, 0, 0, 0, 4, 1};
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 16),
            std::string(reinterpret_cast<const char *>(expect), 16));
  xol_close(abfd);
}

TEST(ElfAttributes, ArgumentTypesAndLargeTags) {
  // Tag 5 (odd: string), 32 (integer and string), 6 (even: integer), 90
  // and 80 (list, kept sorted), after a vendor subsection of an unknown
  // vendor that is skipped.
  std::string body =
      ".long 9\n.asciz \"acme\"\n"  // unknown vendor, skipped
      "0: .long 2f-0b\n.asciz \"gnu\"\n4: .byte 1\n.long 2f-4b\n"
      ".byte 5\n.asciz \"str\"\n.byte 32, 1\n.asciz \"gnu\"\n.byte 6, 0x81, 0x01\n"
      ".byte 90, 7\n.uleb128 80\n.byte 9\n2:\n";
  std::string obj = attr_object("attr-types", body);
  xol *abfd = open_object(obj);
  ASSERT_NE(abfd, nullptr);
  auto *t = static_cast<elf_file_data *>(abfd->format_data);
  const elf_obj_attribute *gnu = t->known_attributes[ELF_OBJ_ATTR_GNU];
  ASSERT_NE(gnu[5].s, nullptr);
  EXPECT_STREQ(gnu[5].s, "str");
  EXPECT_EQ(gnu[32].i, 1u);
  ASSERT_NE(gnu[32].s, nullptr);
  EXPECT_STREQ(gnu[32].s, "gnu");
  EXPECT_EQ(gnu[6].i, 129u);
  ASSERT_NE(t->other_attributes[ELF_OBJ_ATTR_GNU], nullptr);
  EXPECT_EQ(t->other_attributes[ELF_OBJ_ATTR_GNU]->tag, 80);
  EXPECT_EQ(xol_elf_get_obj_attr_int(abfd, ELF_OBJ_ATTR_GNU, 80), 9);
  EXPECT_EQ(xol_elf_get_obj_attr_int(abfd, ELF_OBJ_ATTR_GNU, 90), 7);
  xol_close(abfd);
}

// Corrupt sections are read as far as they can be trusted: the object is
// still recognised, and parsing ends without looping or reading outside
// the section.
TEST(ElfAttributes, CorruptSectionsEndParsing) {
  struct Case {
    const char *name;
    const char *body;
  } cases[] = {
      {"zero-vendor-length", ".long 0\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 4, 1\n"},
      {"tiny-vendor-length", ".long 3\n.asciz \"gnu\"\n"},
      {"zero-sub-length", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 0\n.byte 4, 1\n"},
      {"huge-lengths", ".long 0xffffffff\n.asciz \"gnu\"\n.byte 1\n.long 0xffffffff\n.byte 4, 1\n"},
      {"huge-tag",
       ".long 20\n.asciz \"gnu\"\n.byte 1\n.long 12\n.byte 0xff,0xff,0xff,0xff,0xff,0x7f,1\n"},
      {"unterminated-string", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 5, 'x'\n"},
      {"unterminated-vendor", ".long 7\n.ascii \"gnu\"\n"},
      {"cut-leb", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 4, 0x80\n"},
      {"only-version", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string obj = attr_object(std::string("attr-") + c.name, c.body);
    xol_test::StderrCapture err;
    xol *abfd = open_object(obj);
    err.finish();
    ASSERT_NE(abfd, nullptr);
    EXPECT_EQ(xol_elf_get_obj_attr_int(abfd, ELF_OBJ_ATTR_GNU, 0xffffffffu), 0);
    xol_close(abfd);
  }
}

TEST(ElfAttributes, MergeCompatibilityTag) {
  std::string a = attr_object(
      "attr-compat1", ".long 19\n.asciz \"gnu\"\n.byte 1\n.long 11\n.byte 32, 1\n.asciz \"gnu\"\n");
  std::string b =
      attr_object("attr-compat0", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 4, 1\n");
  xol *in = open_object(a);
  xol *out = open_object(b);
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);
  xol_test::StderrCapture err;
  EXPECT_FALSE(_xol_elf_merge_object_attributes(in, out));
  std::string text = err.finish();
  EXPECT_NE(text.find("Object tag '1, gnu' is incompatible with tag '0, '"), std::string::npos)
      << text;
  EXPECT_TRUE(_xol_elf_merge_object_attributes(out, out));
  xol_close(in);
  xol_close(out);
}

TEST(ElfAttributes, CopyBetweenDescriptors) {
  std::string a =
      attr_object("attr-copy", ".long 15\n.asciz \"gnu\"\n.byte 1\n.long 7\n.byte 4, 1\n");
  xol *in = open_object(a);
  ASSERT_NE(in, nullptr);
  std::string outpath = xol_test::temp_path("attr-copy-out.o");
  xol *out = xol_openw(outpath.c_str(), "elf64-x86-64");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(xol_set_format(out, xol_format_object));
  // A descriptor opened for writing gets the output data.
  auto *ot = static_cast<elf_file_data *>(out->format_data);
  ASSERT_NE(ot->output, nullptr);
  EXPECT_EQ(ot->output->program_header_size, -1);
  xol_elf_add_obj_attr_int(in, ELF_OBJ_ATTR_GNU, 100, 3);
  _xol_elf_copy_obj_attributes(in, out);
  EXPECT_EQ(xol_elf_get_obj_attr_int(out, ELF_OBJ_ATTR_GNU, 4), 1);
  EXPECT_EQ(xol_elf_get_obj_attr_int(out, ELF_OBJ_ATTR_GNU, 100), 3);
  EXPECT_EQ(xol_elf_obj_attr_size(out), 18u);
  xol_close(in);
  xol_close(out);
}

}  // namespace
