// The generic stubs and the dispatchers that check the descriptor first.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/testutil.h"
#include "tests/core/test_vector.h"

namespace {

// Checks the fallback functions a target can hold and the dispatchers that look at a descriptor's
// format before calling its target. The stubs are called directly with null descriptors, so they
// must answer without reading them, and result and error code are compared together. Next, the
// vectors of the search list are run over a junk file, which none of those tried may recognise.
// The dispatch tests then change the format or hooks of bare descriptors to show when a call is
// refused and when it reaches the target.
TEST(Stubs, ResultsAndErrors) {
  // The error is cleared first so that one left by an earlier stub cannot be taken for this one's,
  // and it is read only after the call has finished. Results are widened to long so that one pair
  // type fits them all.
  auto run = [](auto call) {
    xol_set_error(xol_error_no_error);
    long r = call();
    return std::make_pair(r, xol_get_error());
  };
  EXPECT_EQ(run([] { return (long)xol_false(nullptr); }).second, xol_error_invalid_operation);
  EXPECT_EQ(run([] { return (long)xol_true(nullptr); }).second, xol_error_no_error);
  // Pointer results are reduced to 0 or 1 by comparing them with null, so 0 here means that null
  // was returned.
  EXPECT_EQ(run([] { return (long)(xol_nullvoidptr(nullptr) != nullptr); }),
            std::make_pair(0L, xol_error_invalid_operation));
  EXPECT_EQ(run([] { return _xol_n1(nullptr); }), std::make_pair(-1L, xol_error_invalid_operation));
  EXPECT_EQ(run([] { return (long)xol_0u(nullptr) + xol_0l(nullptr) + xol_0(nullptr); }),
            std::make_pair(0L, xol_error_no_error));
  // This stub reports a wrong format, the answer of a recogniser that does not match, and not an
  // invalid operation.
  EXPECT_EQ(run([] { return (long)(_xol_dummy_target(nullptr) != nullptr); }),
            std::make_pair(0L, xol_error_wrong_format));
  EXPECT_EQ(run([] { return (long)(_xol_nocore_core_file_failing_command(nullptr) != nullptr); }),
            std::make_pair(0L, xol_error_invalid_operation));
  EXPECT_EQ(run([] { return (long)_xol_nocore_core_file_failing_signal(nullptr); }),
            std::make_pair(0L, xol_error_invalid_operation));
  EXPECT_EQ(run([] { return (long)_xol_nocore_core_file_pid(nullptr); }),
            std::make_pair(0L, xol_error_invalid_operation));
  EXPECT_EQ(run([] { return (long)_xol_nocore_core_file_matches_executable_p(nullptr, nullptr); }),
            std::make_pair(0L, xol_error_invalid_operation));
  EXPECT_EQ(
      run([] { return (long)_xol_generic_find_line(nullptr, nullptr, nullptr, nullptr, nullptr); }),
      std::make_pair(0L, xol_error_no_error));
  EXPECT_EQ(run([] {
              return (long)_xol_generic_init_private_section_data(nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr);
            }),
            std::make_pair(1L, xol_error_no_error));
  // The slot starts with a non-null dummy, which is never followed, so that the null found
  // afterwards must have been written by the call.
  xol_reloc *relocs[1] = {reinterpret_cast<xol_reloc *>(1)};
  // Eight bytes hold one pointer: even an empty relocation list needs room for its closing null.
  EXPECT_EQ(_xol_norelocs_get_reloc_upper_bound(nullptr, nullptr), 8);
  EXPECT_EQ(_xol_norelocs_canonicalize_reloc(nullptr, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

TEST(Stubs, PlaceholderVectors) {
  // Every vector of the search list answers "File in wrong format" and
  // fails its other operations with "Invalid operation"; the reserved
  // hooks hold what every target stores there.
  std::string junk = xol_test::temp_path("junk.bin");
  xol_test::write_file(junk, std::string(100, '\x55'));
  xol *abfd = xol_openr(junk.c_str(), nullptr);
  ASSERT_NE(abfd, nullptr);
  // The list is ended by a null pointer, not by a count.
  for (const xol_target *const *t = xol_target_vector; *t != nullptr; t++) {
    SCOPED_TRACE((*t)->name);
    // The hex, binary, a.out and plug-in vectors are real (tested in
    // tests/simple, tests/aout and tests/plugin).
    if ((*t)->flavour == xol_flavour_aout || (*t)->flavour == xol_flavour_srec ||
        (*t)->flavour == xol_flavour_ihex || (*t)->flavour == xol_flavour_tekhex ||
        (*t)->flavour == xol_flavour_verilog || *t == &binary_vec || *t == &plugin_vec)
      continue;
    for (int f = 0; f < xol_format_end; f++) {
      // As recognition does: the error is set before a recogniser runs.
      ASSERT_EQ(xol_seek(abfd, 0, SEEK_SET), 0);
      xol_set_error(xol_error_wrong_format);
      EXPECT_EQ((*t)->check_format[f](abfd), nullptr);
      EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
    }
    EXPECT_EQ((*t)->reserved_private_hook_a, xol_true);
    EXPECT_EQ((*t)->reserved_private_hook_b, xol_true);
    EXPECT_EQ((*t)->reserved_symbol_test, xol_false);
    // The ELF and PE vectors read symbols of their own.
    if ((*t)->flavour != xol_flavour_elf && (*t)->flavour != xol_flavour_coff) {
      // The error is reset because the recognisers above left xol_error_wrong_format behind.
      xol_set_error(xol_error_no_error);
      EXPECT_EQ((*t)->get_symtab_upper_bound(nullptr), -1);
      EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
      // No relocations still means space for the terminator, as with the stub tested above.
      EXPECT_EQ((*t)->get_reloc_upper_bound(nullptr, nullptr), 8);
    }
    bool big = (*t)->byte_order == xol_endian_big;
    // The bytes 1, 2 read as 0x0102 in big-endian order and 0x0201 in little-endian order; a
    // vector of unknown order must read them as big-endian.
    unsigned char bytes[2] = {1, 2};
    if ((*t)->byte_order != xol_endian_unknown)
      EXPECT_EQ((*t)->get16(bytes), big ? 0x0102u : 0x0201u);
    else
      EXPECT_EQ((*t)->get16(bytes), 0x0102u);
  }
  EXPECT_TRUE(xol_close(abfd));
  EXPECT_EQ(binary_vec.match_priority, 255);
  EXPECT_EQ(xol_elf64_little_generic_vec.match_priority, 2);
  EXPECT_EQ(xol_elf64_big_generic_vec.header_byte_order, xol_endian_big);
  EXPECT_EQ(i386linux_vec.symbol_leading_char, '_');
}

TEST(Dispatch, FormatChecks) {
  xol *abfd = _xol_new_xol();
  ASSERT_NE(abfd, nullptr);
  abfd->target = &xol_test::test_vector;
  // An archive has no relocations of its own, so both calls must fail before the target's hook is
  // reached. With the format changed to object, the same arguments get through and give 8 and 0.
  abfd->format = xol_format_archive;
  xol_reloc *relocs[1];
  EXPECT_EQ(xol_canonicalize_reloc(abfd, nullptr, relocs, nullptr), -1);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_EQ(xol_get_reloc_upper_bound(abfd, nullptr), -1);
  abfd->format = xol_format_object;
  EXPECT_EQ(xol_get_reloc_upper_bound(abfd, nullptr), 8);
  EXPECT_EQ(xol_canonicalize_reloc(abfd, nullptr, relocs, nullptr), 0);

  // The refused calls above left this same error code, so it is cleared to show that the core
  // query sets it anew.
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_core_file_failing_command(abfd), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // On a descriptor that is not a core file, signal and process id both come back as 0.
  EXPECT_EQ(xol_core_file_failing_signal(abfd), 0);
  EXPECT_EQ(xol_core_file_pid(abfd), 0);
  EXPECT_FALSE(core_file_matches_executable_p(abfd, abfd));
  // Matching reports a wrong format where the other core queries report an invalid operation, so
  // the two cases can be told apart.
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  _xol_delete_xol(abfd);
}

const char *failing_command;
// The hook is a plain function pointer and cannot capture, so the test hands it each command
// through the variable above.
const char *command_of(xol *) { return failing_command; }

TEST(Dispatch, CoreMatchesExecutable) {
  static const xol_target core_target = [] {
    xol_target t = xol_test::make_test_vector("elf64-core");
    t.core_file_failing_command = command_of;
    t.core_file_matches_executable_p = generic_core_file_matches_executable_p;
    return t;
  }();
  xol *core = _xol_new_xol();
  xol *exe = _xol_new_xol();
  ASSERT_TRUE(core && exe);
  core->target = exe->target = &core_target;
  // Both formats are set by hand because the dispatcher checks them before it calls the hook.
  core->format = xol_format_core;
  exe->format = xol_format_object;
  // Only the part after the last slash counts: "/usr/local/bin/prog" and "build/prog" both come
  // down to "prog". If either name is null there is nothing to compare, and that counts as a
  // match.
  struct Case {
    const char *command;
    const char *filename;
    bool matches;
  } cases[] = {
      {"/usr/local/bin/prog", "build/prog", true},
      {"/usr/local/bin/prog", "build/other", false},
      {"prog", "prog", true},
      {nullptr, "anything", true},
      {"/bin/prog", nullptr, true},
  };
  for (const Case &c : cases) {
    failing_command = c.command;
    exe->filename = c.filename;
    EXPECT_EQ(core_file_matches_executable_p(core, exe), c.matches)
        << (c.command ? c.command : "(null)") << " / " << (c.filename ? c.filename : "(null)");
  }
  // This compares pointers, not text: the dispatcher passes on what the hook returned, here the
  // command of the last row.
  EXPECT_EQ(xol_core_file_failing_command(core), failing_command);
  // Called directly, past the dispatcher's format check, the generic function also takes a null
  // core as a match.
  EXPECT_TRUE(generic_core_file_matches_executable_p(nullptr, exe));
  _xol_delete_xol(core);
  _xol_delete_xol(exe);
}

}  // namespace
