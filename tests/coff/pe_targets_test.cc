// The two PE vectors and their back-end records: the constants each
// carries, recognition refusing the other machine's image, the slots that
// answer without a format of their own (dynamic symbols, the link hooks),
// and the long-section-names switch.
#include <gtest/gtest.h>

#include <string>

#include <xol/coff.h>
#include <xol/xol.h>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Checks the two PE targets through their public vectors and through the COFF back-end record each
// vector points to. The first test compares constants and hook pointers without opening a file;
// the second builds a linked image per machine and calls slots directly on open descriptors; the
// third changes a record through an output descriptor. The cast here is unchecked, so it may be
// given only a vector whose back-end data is a COFF record. Those records are shared by all
// descriptors of a target, so a change made in one test lasts until it is undone.
const coff_backend_record *record(const xol_target &t) {
  return static_cast<const coff_backend_record *>(t.backend_record);
}

TEST(PeTargets, ConstantsOfBothVectors) {
  struct Case {
    const xol_target *target;
    const char *name;
    unsigned char leading;
    unsigned int aouthdr_size;
    bool pdata_printer;
  } cases[] = {
      {&i386pei_vec, "pei-i386", '_', 224, false},
      {&x86_64pei_vec, "pei-x86-64", 0, 240, true},
  };
  for (const Case &c : cases) {
    const xol_target &t = *c.target;
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(t.name, c.name);
    EXPECT_EQ(t.flavour, xol_flavour_coff);
    EXPECT_EQ(t.byte_order, xol_endian_little);
    EXPECT_EQ(t.header_byte_order, xol_endian_little);
    EXPECT_EQ(t.object_flags, FILEF_HAS_RELOCS | FILEF_EXECUTABLE | FILEF_HAS_LINENOS |
                                  FILEF_HAS_DEBUG | FILEF_HAS_SYMBOLS | FILEF_HAS_LOCALS |
                                  FILEF_TEXT_READONLY | FILEF_DEMAND_PAGED | FILEF_COMPRESS_DEBUG |
                                  FILEF_DECOMPRESS_DEBUG);
    EXPECT_EQ(t.section_flags, SECF_ALLOC | SECF_LOAD | SECF_RELOCS | SECF_READONLY | SECF_CODE |
                                   SECF_DATA | SECF_HAS_CONTENTS | SECF_DEBUGGING | SECF_EXCLUDE |
                                   SECF_LINK_ONCE | SECF_DUPLICATES);
    EXPECT_EQ(t.ar_pad_char, '/');
    EXPECT_EQ(t.ar_max_namelen, 15);
    EXPECT_EQ(t.match_priority, 0);
    EXPECT_EQ(t.symbol_leading_char, c.leading);
    EXPECT_EQ(t.opposite_endian_target, nullptr);

    const coff_backend_record &r = *record(t);
    // Listed in the same order as the expected values below; the two arrays are compared by
    // position, and a failure prints only the index.
    const unsigned int sizes[] = {r.filehdr_size, r.aouthdr_size,    r.scnhdr_size,
                                  r.syment_size,  r.auxent_size,     r.reloc_size,
                                  r.lineno_size,  r.file_name_length};
    // The file header size of 152 covers the DOS part as well: the signature sits at 128, followed
    // by its 4 bytes and the 20-byte COFF header.
    const unsigned int expected[] = {152, c.aouthdr_size, 40, 18, 18, 10, 6, 18};
    for (int i = 0; i < 8; i++) EXPECT_EQ(sizes[i], expected[i]) << i;
    EXPECT_TRUE(r.long_file_names);
    EXPECT_EQ(r.default_section_alignment_power, 2u);
    EXPECT_FALSE(r.names_always_in_strings);
    EXPECT_EQ(r.debug_name_prefix_size, 2u);
    EXPECT_EQ(r.resolve_aux_hook, nullptr);
    EXPECT_EQ(r.start_final_link, nullptr);
    EXPECT_EQ(r.adjust_symndx, nullptr);
    EXPECT_EQ(r.link_add_one_symbol, _xol_generic_link_add_one_symbol);
    EXPECT_NE(r.final_link_postscript, nullptr);
    EXPECT_EQ(r.print_pdata != nullptr, c.pdata_printer);
    // Null is passed for every pointer, so both hooks have to answer false without reading their
    // arguments.
    EXPECT_FALSE(r.name_in_debug_section(nullptr, nullptr));
    EXPECT_FALSE(r.print_aux(nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  }
}

TEST(PeTargets, EachVectorRefusesTheOtherMachinesImage) {
  struct Case {
    const char *machine, *own, *other;
  } cases[] = {{"x86_64", "pei-x86-64", "pei-i386"}, {"i686", "pei-i386", "pei-x86-64"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    const std::string image = pe_test::make_image(c.machine, false, "", "-targets");
    // Naming the target explicitly binds the descriptor to the wrong vector, so the slot called
    // below belongs to the machine that must refuse.
    xol *wrong = xol_openr(image.c_str(), c.other);
    ASSERT_NE(wrong, nullptr);
    // The other vector's recogniser refuses the machine (the front end
    // would go on to probe every target).
    wrong->format = xol_format_object;
    EXPECT_EQ(wrong->target->check_format[xol_format_object](wrong), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    // Takes back the format set by hand, since the refusal recognised no object that closing could
    // rely on.
    wrong->format = xol_format_unknown;
    xol_close(wrong);

    // With no target named, recognition has to pick the vector itself, which the name check below
    // confirms.
    xol *right = xol_openr(image.c_str(), nullptr);
    ASSERT_NE(right, nullptr);
    ASSERT_TRUE(xol_check_format(right, xol_format_object));
    EXPECT_STREQ(right->target->name, c.own);
    // No dynamic symbols or relocations in a PE image.
    const xol_target &t = *right->target;
    EXPECT_EQ(t.get_dynamic_symtab_upper_bound(right), -1);
    EXPECT_EQ(t.canonicalize_dynamic_symtab(right, nullptr), -1);
    EXPECT_EQ(t.get_synthetic_symtab(right, 0, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(t.get_dynamic_reloc_upper_bound(right), -1);
    EXPECT_EQ(t.canonicalize_dynamic_reloc(right, nullptr, nullptr), -1);
    // Read once, after the last of the five calls.
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
    // An input has begun its output exactly when its bit says so.
    const coff_backend_record &r = *record(t);
    right->output_started = 0;
    EXPECT_FALSE(r.link_output_has_begun(right, nullptr));
    right->output_started = 1;
    EXPECT_TRUE(r.link_output_has_begun(right, nullptr));
    right->output_started = 0;
    xol_close(right);
  }
}

// The setter takes a descriptor but changes the target's shared record, which is why the change is
// visible through a reference obtained from the vector alone.
TEST(PeTargets, LongSectionNamesSwitchStaysWithTheTarget) {
  for (const xol_target *t : {&i386pei_vec, &x86_64pei_vec}) {
    const std::string path = xol_test::temp_path("long-names.obj");
    xol *abfd = xol_openw(path.c_str(), t->name);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_set_format(abfd, xol_format_object));
    const coff_backend_record &r = *record(*t);
    // Copied by value before the first change, because the reference would follow the switch and
    // lose the setting to restore.
    const bool before = r.long_section_names;
    EXPECT_TRUE(r.set_long_section_names(abfd, 1));
    EXPECT_TRUE(r.long_section_names);
    EXPECT_TRUE(r.set_long_section_names(abfd, 0));
    EXPECT_FALSE(r.long_section_names);
    // Without this, later tests in the same process would inherit the switch as off, whatever it
    // was before.
    r.set_long_section_names(abfd, before);
    // The descriptor has no sections or contents, so it is dropped this way instead of through the
    // ordinary close, which would lay out and write the object.
    xol_close_all_done(abfd);
  }
}

}  // namespace
