// The error code and its texts, the default error handler with %A/%B, the
// assert handler, the internal-error exit and deprecation warnings.
#include <gtest/gtest.h>

#include <xol/xol.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/alloc-seam.h"
#include "tests/common/testutil.h"
#include "tests/core/test_target.h"

namespace {

using xol_test::run_in_child;
using xol_test::StderrCapture;

// A descriptor that only carries a file name (and maybe an archive).
struct named {
  // Owned by this struct and closed by its destructor, so a test must not close it as well.
  xol *abfd;
  explicit named(const char *name) : abfd(xol_create(name, nullptr)) {}
  ~named() { xol_close(abfd); }
};

TEST(ErrorCode, SetAndGetKeepTheLastFailure) {
  xol_set_error(xol_error_bad_value);
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  xol_set_error(xol_error_no_symbols);
  EXPECT_EQ(xol_get_error(), xol_error_no_symbols);
}

TEST(ErrorCode, MessagesOfEveryRow) {
  struct {
    // A plain int, because 25 and 31 are passed as bare numbers and cast at the call. They must
    // give the same text as the invalid code.
    int code;
    const char *text;
  } cases[] = {
      {xol_error_no_error, "No error"},
      {xol_error_invalid_target, "Invalid xol target"},
      {xol_error_wrong_format, "File in wrong format"},
      {xol_error_no_archive_index, "Archive has no index; run ranlib to add one"},
      {xol_error_file_too_big, "File too big"},
      {xol_error_invalid_code, "#<Invalid error code>"},
      {25, "#<Invalid error code>"},
      {31, "#<Invalid error code>"},
  };
  for (auto &c : cases) EXPECT_STREQ(xol_errmsg(static_cast<xol_error>(c.code)), c.text) << c.code;
  // The row is a template: the first %s takes the input's name and the second the text of the
  // inner error.
  EXPECT_STREQ(xol_errmsgs[xol_error_on_input], "Error reading %s: %s");
}

TEST(ErrorCode, SystemCallGivesTheHostText) {
  // The text is looked up from errno when xol_errmsg is called, so nothing that may change errno
  // can stand between the two lines.
  errno = ENOENT;
  EXPECT_STREQ(xol_errmsg(xol_error_system_call), strerror(ENOENT));
}

TEST(ErrorCode, InputErrorIsAHeapStringNamingTheInput) {
  named input("lib.a");
  // This form records the input and an inner code next to the main one. xol_errmsg later joins
  // them into "Error reading lib.a: File truncated".
  xol_set_error(xol_error_on_input, input.abfd, xol_error_file_truncated);
  EXPECT_EQ(xol_get_error(), xol_error_on_input);
  char *text = const_cast<char *>(xol_errmsg(xol_error_on_input));
  EXPECT_STREQ(text, "Error reading lib.a: File truncated");
  free(text);  // the caller owns it

  errno = EACCES;
  // With a system call as the inner error, the second half of the message is the host's text for
  // errno.
  xol_set_error(xol_error_on_input, input.abfd, xol_error_system_call);
  text = const_cast<char *>(xol_errmsg(xol_error_on_input));
  EXPECT_EQ(std::string(text), std::string("Error reading lib.a: ") + strerror(EACCES));
  free(text);
}

TEST(ErrorCode, InputErrorTextIsFreeableWhenFormattingRunsOutOfMemory) {
  named input("lib.a");
  xol_set_error(xol_error_on_input, input.abfd, xol_error_malformed_archive);
  // When the first allocation fails, the "Error reading lib.a: " part is given up and the inner
  // text stands alone. It is still a heap string, so the caller frees it without a special case.
  xol_support::arm_alloc_failure(1);
  char *text = const_cast<char *>(xol_errmsg(xol_error_on_input));
  xol_support::disarm_alloc_failure();
  EXPECT_STREQ(text, "Malformed archive");
  free(text);
}

TEST(ErrorCode, InputErrorWithAnInputCodeEndsTheProcess) {
  named input("x.o");
  // The inner code must be an ordinary one, since an input error inside an input error would need
  // an input of its own. The call ends the process and so runs in a child. The line number in
  // error.cc is left out of the comparison, so edits there do not break the test.
  auto r = run_in_child([&] { xol_set_error(xol_error_on_input, input.abfd, xol_error_on_input); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("internal error, aborting at error.cc line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Please report this bug."), std::string::npos);
}

TEST(ErrorCode, PerrorWithAndWithoutAMessage) {
  xol_set_error(xol_error_no_memory);
  StderrCapture cap;
  xol_perror("tool");
  // Null and an empty string both drop the prefix together with its colon.
  xol_perror(nullptr);
  xol_perror("");
  EXPECT_EQ(cap.finish(), "tool: Memory exhausted\nMemory exhausted\nMemory exhausted\n");
}

// Output of the default handler for one call.
template <typename... Args>
std::string handler_output(const char *format, Args... args) {
  // The capture covers just the one handler call. The arguments go on through a C variadic call,
  // so they have to be plain values such as pointers and integers.
  StderrCapture cap;
  _xol_default_error_handler(format, args...);
  return cap.finish();
}

TEST(ErrorHandler, PlainFormatsAndPrefix) {
  EXPECT_EQ(handler_output("plain %d%%", 5), "XOL: plain 5%\n");
  // A lone % at the end of the format has no conversion to name and is dropped from the output.
  EXPECT_EQ(handler_output("trailing %"), "XOL: trailing \n");
  xol_set_error_program_name("prog");
  EXPECT_EQ(handler_output("%s here", "name"), "prog: name here\n");
  // The program name is shared by the whole process. Null brings back the "XOL" prefix that the
  // other tests expect.
  xol_set_error_program_name(nullptr);
}

TEST(ErrorHandler, DescriptorsAndMembers) {
  named archive("libx.a");
  named member("m.o");
  member.abfd->archive = archive.abfd;
  named percent("%s%n");
  // The %B arguments come first, then the ordinary ones in order.
  EXPECT_EQ(handler_output("%B: bad %s at %d", archive.abfd, "size", 7),
            "XOL: libx.a: bad size at 7\n");
  // A descriptor inside an archive prints as archive(member), one outside prints its bare name.
  EXPECT_EQ(handler_output("%B and %B: %d", member.abfd, archive.abfd, 3),
            "XOL: libx.a(m.o) and libx.a: 3\n");
  // The name must come out verbatim. Taken as part of the format, its %s would use up "ok" and its
  // %n would write through an argument.
  EXPECT_EQ(handler_output("%B %s", percent.abfd, "ok"), "XOL: %s%n ok\n");
  // The link is cut before the destructors run, so that member is closed as a descriptor of its
  // own and not as part of the archive.
  member.abfd->archive = nullptr;
}

TEST(ErrorHandler, SectionsPrintTheirNames) {
  xol *d = core_test::with_test_target(xol_create("obj.o", nullptr));
  xol_section *text = xol_make_section(d, ".text");
  // The %d in this name must be printed and not interpreted. In the call below odd stands before
  // 12, although its %A comes after %d in the format.
  xol_section *odd = xol_make_section(d, ".data%d");
  ASSERT_NE(text, nullptr);
  ASSERT_NE(odd, nullptr);
  // Arguments in the order of the %A/%B directives, then the rest.
  EXPECT_EQ(handler_output("%B: %A: reloc %d against %A (%s)", d, text, odd, 12, "abs"),
            "XOL: obj.o: .text: reloc 12 against .data%d (abs)\n");
  EXPECT_TRUE(xol_close(d));
}

TEST(ErrorHandler, SectionsOfAnElfGroupNameTheirGroup) {
  // An inline C++ function lands in a COMDAT group named after it.
  std::string obj = xol_test::compile(
      "inline int twice(int x) { return 2 * x; }\n"
      "int use(int y) { return twice(y); }\n",
      "group.o", "-O0", "c++");
  ASSERT_FALSE(obj.empty());
  std::string groups = xol_test::run_output("llvm-readelf --section-groups " + obj);
  // Makes sure that the compiler really produced the group; without it the names checked below
  // would prove nothing.
  ASSERT_NE(groups.find("[_Z5twicei]"), std::string::npos) << groups;
  xol *d = xol_openr(obj.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(xol_check_format(d, xol_format_object)) << xol_errmsg(xol_get_error());
  // _Z5twicei is the mangled name of twice(int). It names both the group and, after ".text.", the
  // member section.
  xol_section *member = xol_get_section_by_name(d, ".text._Z5twicei");
  xol_section *group = nullptr;
  for (xol_section *s = d->sections; s != nullptr; s = s->next)
    if (s->flags & SECF_GROUP) group = s;
  ASSERT_NE(member, nullptr);
  ASSERT_NE(group, nullptr);
  xol_section *text = xol_get_section_by_name(d, ".text");
  // Only the member gets the group's name in brackets. The group section itself and .text, which
  // belongs to no group, print their plain names.
  EXPECT_EQ(handler_output("%A|%A|%A|%B", member, group, text, d),
            std::string("XOL: .text._Z5twicei[_Z5twicei]|") + group->name + "|.text|" + obj + "\n");
  xol_close(d);
}

TEST(ErrorHandler, LongNamesAreCutToTheBuffer) {
  // 999 - 8 characters are left for insertions: the first name takes all
  // but the two its directive frees, the second gets those two.
  std::string long_name(995, 'n');
  named big(long_name.c_str());
  named small("small.o");
  EXPECT_EQ(handler_output("%B|%B|%d", big.abfd, small.abfd, 42),
            "XOL: " + std::string(991, 'n') + "|sm|42\n");
}

TEST(ErrorHandler, ExhaustedBudgetPrintsStarsAndKeepsArgumentsInLine) {
  // Each '%' of the name needs a second one: 600 of them do not fit, the
  // name is cut to what does (393), and the budget is then used up, so the
  // next %B prints "**" while its argument is still consumed.
  std::string name(600, '%');
  named p(name.c_str());
  named small("small.o");
  // The 42 at the end is the proof: had the second descriptor not been consumed, %d would have
  // printed part of its pointer.
  EXPECT_EQ(handler_output("%B %B %d", p.abfd, small.abfd, 42),
            "XOL: " + std::string(393, '%') + " ** 42\n");
}

TEST(ErrorHandler, FormatOf1000CharactersEndsTheProcess) {
  std::string format(1000, 'x');
  // The prefix is already out when the length is found to be too great, so the child leaves "XOL:
  // " and nothing else. 999 characters is the longest format that passes.
  auto r = run_in_child([&] { _xol_default_error_handler(format.c_str()); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "XOL: ");
  std::string fits(999, 'y');
  r = run_in_child([&] { _xol_default_error_handler(fits.c_str()); });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "XOL: " + fits + "\n");
}

// A variadic handler is a plain function without captures, so it has to leave its result in a
// variable outside the test.
std::string seen_format;
void recording_handler(const char *format, ...) { seen_format = format; }

TEST(ErrorHandler, ReplaceableHandlers) {
  auto &seen = seen_format;
  xol_error_handler_type mine = recording_handler;
  xol_error_handler_type old = xol_set_error_handler(mine);
  EXPECT_EQ(old, _xol_default_error_handler);
  EXPECT_EQ(xol_get_error_handler(), mine);
  // With no assert handler installed yet, the default one passes the failure to the error handler.
  // The recording handler thus sees the raw format with its placeholders unfilled.
  xol_assert("unit.cc", 12);
  EXPECT_EQ(seen, "XOL %s assertion fail %s:%d");
  // Handlers are shared by the whole process, so later tests depend on the old one being put back.
  xol_set_error_handler(old);

  // Static, so that the lambda can use it without capturing; a lambda with captures would not
  // convert to the handler's function pointer type.
  static std::string assert_seen;
  xol_assert_handler_type a = [](const char *format, const char *version, const char *file,
                                 int line) {
    assert_seen = std::string(version) + " " + file + ":" + std::to_string(line);
  };
  xol_assert_handler_type old_assert = xol_set_assert_handler(a);
  EXPECT_EQ(old_assert, xol_default_assert_handler);
  EXPECT_EQ(xol_get_assert_handler(), a);
  xol_assert("f.cc", 3);
  EXPECT_EQ(assert_seen, std::string(XOL_VERSION_TEXT) + " f.cc:3");
  xol_set_assert_handler(old_assert);
}

TEST(ErrorHandler, DefaultAssertGoesToTheErrorHandlerAndContinues) {
  StderrCapture cap;
  // A failed XOL_ASSERT reports and goes on, and the true one after it adds nothing. The expected
  // line number is counted back from the final expectation with __LINE__ - 3, so no line may be
  // added or removed between here and there.
  XOL_ASSERT(1 + 1 == 3);
  XOL_ASSERT(true);
  EXPECT_EQ(cap.finish(), std::string("XOL: XOL ") + XOL_VERSION_TEXT + " assertion fail " +
                              __FILE__ + ":" + std::to_string(__LINE__ - 3) + "\n");
}

TEST(ErrorHandler, AbortReportsAndExitsWithStatusOne) {
  // _xol_abort does not return, so it runs in a child. The function name is optional: with null,
  // as below, the " in ..." part is left out.
  auto r = run_in_child([] { _xol_abort("unit.c", 77, "frob"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("XOL: XOL ") + XOL_VERSION_TEXT +
                       " internal error, aborting at unit.c line 77 in frob\n\n"
                       "XOL: Please report this bug.\n\n");
  r = run_in_child([] { _xol_abort("unit.c", 8, nullptr); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("aborting at unit.c line 8\n"), std::string::npos);
}

TEST(Deprecation, WarnsOncePerFunctionAndNullSilencesAll) {
  // Five calls give two lines. The second call repeats f and is silent, and the first null warns
  // without a place. After that even "third", which has not warned before, prints nothing. The
  // child keeps the silenced state out of the other tests.
  auto r = run_in_child([] {
    static const char f[] = "old_call";
    warn_deprecated("old_call()", "a.c", 1, f);
    warn_deprecated("old_call()", "a.c", 2, f);
    warn_deprecated("any()", "c.c", 4, nullptr);
    warn_deprecated("third()", "d.c", 6, "third");
    warn_deprecated("any()", "c.c", 7, nullptr);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Deprecated old_call() called at a.c line 1 in old_call\n"
            "Deprecated any() called\n");
}

TEST(EndianMatch, DataByteOrdersOfTwoTargets) {
  auto with = [](const xol_target *t) {
    xol *d = xol_create("in.o", nullptr);
    d->target = t;
    return d;
  };
  xol *little = with(&xol_elf64_little_generic_vec);
  xol *big = with(&xol_elf64_big_generic_vec);
  xol *hex = with(&srec_vec);
  EXPECT_TRUE(_xol_generic_verify_endian_match(little, little));
  // The S-record target has no data byte order to disagree with, so it matches on either side.
  EXPECT_TRUE(_xol_generic_verify_endian_match(little, hex));
  EXPECT_TRUE(_xol_generic_verify_endian_match(hex, big));
  StderrCapture cap;
  xol_set_error(xol_error_no_error);
  // The first argument is the input named in the message, the second the one whose byte order is
  // required. Swapping them swaps the two words in the text.
  EXPECT_FALSE(_xol_generic_verify_endian_match(big, little));
  EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  EXPECT_FALSE(_xol_generic_verify_endian_match(little, big));
  EXPECT_EQ(cap.finish(),
            "XOL: in.o: compiled for a big endian system and target is little endian\n"
            "XOL: in.o: compiled for a little endian system and target is big endian\n");
  for (xol *d : {little, big, hex}) {
    // The targets were assigned by hand, so they are taken away again before the close, which
    // works on a descriptor without a target.
    d->target = nullptr;
    xol_close(d);
  }
}

}  // namespace
