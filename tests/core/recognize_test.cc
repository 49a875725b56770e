// Target selection and format recognition: name lookup (exact names,
// "default", QORTARGET, configuration triplets), and recognition over a
// search list of test targets whose recognisers accept files by their
// first bytes, so that priorities, the default target, weak matches,
// ambiguity and the saving and restoring of match state can be staged.
#include <xol/xol.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testutil.h"
#include "core/target-internal.h"

namespace {

// A test recogniser accepts a file whose first four bytes contain its
// letter (files such as "ABxx" are accepted by the targets 'A' and 'B'),
// and then makes a section named after its target.  Recognisers of the
// letters 'E' fail with a read error, and 'F' answers another target.
int reprobe_calls = 0;

const xol_target *accept_by_letter(xol *abfd);

constexpr xol_target test_target(const char *name, unsigned char priority) {
  xol_target t = xol_core::stub_target(name, xol_flavour_unknown);
  t.match_priority = priority;
  for (auto &check : t.check_format) check = accept_by_letter;
  t.new_section_hook = _xol_generic_new_section_hook;
  t.make_empty_symbol = _xol_generic_make_empty_symbol;
  t.close_and_cleanup = xol_true;
  return t;
}

const xol_target target_a = test_target("test-a", 1);
const xol_target target_b = test_target("test-b", 1);
const xol_target target_c = test_target("test-c", 2);
const xol_target target_d = test_target("test-d", 2);
const xol_target target_e = test_target("test-e", 1);
const xol_target target_f = test_target("test-f", 0);
const xol_target target_g = test_target("test-g", 1);  // accepts only once
const xol_target target_z = test_target("test-z", 5);  // what 'F' answers

const xol_target *accept_by_letter(xol *abfd) {
  char head[4];
  if (xol_bread(head, 4, abfd) != 4) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  char letter = static_cast<char>(std::toupper(abfd->target->name[5]));
  if (std::memchr(head, letter, 4) == nullptr) {
    // A failed attempt may leave sections behind; recognition drops them.
    xol_make_section(abfd, ".junk");
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (letter == 'E') {
    xol_set_error(xol_error_file_truncated);
    return nullptr;
  }
  if (letter == 'G' && reprobe_calls++ > 0) {
    xol_set_error(xol_error_wrong_format);
    return nullptr;
  }
  if (xol_make_section(abfd, abfd->target->name) == nullptr) return nullptr;
  if (letter == 'F') return &target_z;
  return abfd->target;
}

class Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_list_ = xol_target_vector;
    saved_default_ = xol_default_vector[0];
    saved_associated_ = xol_associated_vector;
    reprobe_calls = 0;
  }
  void TearDown() override {
    xol_target_vector = saved_list_;
    xol_default_vector[0] = saved_default_;
    xol_associated_vector = saved_associated_;
    for (xol *abfd : open_) xol_close(abfd);
  }

  // Installs a search list (null-terminated by this helper).
  void use_list(std::vector<const xol_target *> list) {
    list_ = std::move(list);
    list_.push_back(nullptr);
    xol_target_vector = list_.data();
    xol_default_vector[0] = list_[0];
  }

  xol *open_with(const std::string &contents, const char *target = nullptr) {
    std::string path = xol_test::temp_path("recognize-" + std::to_string(counter_++));
    paths_.push_back(path);
    xol_test::write_file(paths_.back(), contents);
    xol *abfd = xol_openr(paths_.back().c_str(), target);
    if (abfd != nullptr) open_.push_back(abfd);
    return abfd;
  }

  std::vector<std::string> section_names(xol *abfd) {
    std::vector<std::string> names;
    for (xol_section *s = abfd->sections; s != nullptr; s = s->next) names.push_back(s->name);
    return names;
  }

  std::vector<const xol_target *> list_;
  std::vector<xol *> open_;
  std::vector<std::string> paths_;
  int counter_ = 0;
  const xol_target *const *saved_list_;
  const xol_target *saved_default_;
  const xol_target *const *saved_associated_;
};

std::vector<std::string> names_of(char **matching) {
  std::vector<std::string> names;
  for (char **p = matching; p != nullptr && *p != nullptr; p++) names.push_back(*p);
  std::free(matching);
  return names;
}

TEST_F(Recognition, DefaultTargetWinsAtOnce) {
  use_list({&target_a, &target_b});
  xol *abfd = open_with("ABxx");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->target, &target_a);
  EXPECT_EQ(section_names(abfd), std::vector<std::string>{"test-a"});
}

TEST_F(Recognition, BetterPriorityWins) {
  use_list({&target_a, &target_c, &target_b});
  xol_default_vector[0] = &target_a;
  xol *abfd = open_with("CBxx");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->target, &target_b);
  // Only the answer's state remains: its section, none of the junk of
  // the attempts that failed or lost.
  EXPECT_EQ(section_names(abfd), std::vector<std::string>{"test-b"});
  EXPECT_EQ(abfd->format, xol_format_object);
}

TEST_F(Recognition, AmbiguityListsOnlyTheBestPriority) {
  // The two priority-2 matches come first; the priority-1 matches found
  // later replace them, so only those two are named.
  use_list({&target_z, &target_c, &target_d, &target_a, &target_b});
  xol *abfd = open_with("CDAB");
  ASSERT_NE(abfd, nullptr);
  char **matching = nullptr;
  EXPECT_FALSE(xol_check_format_matches(abfd, xol_format_object, &matching));
  EXPECT_EQ(xol_get_error(), xol_error_format_ambiguous);
  EXPECT_EQ(names_of(matching), (std::vector<std::string>{"test-a", "test-b"}));
  EXPECT_EQ(abfd->format, xol_format_unknown);
  EXPECT_EQ(abfd->target, &target_z);
  EXPECT_STREQ(xol_errmsg(xol_get_error()), "File format is ambiguous");
}

TEST_F(Recognition, AssociatedTargetResolvesAmbiguity) {
  use_list({&target_z, &target_a, &target_b});
  const xol_target *associated[] = {&target_b, nullptr};
  xol_associated_vector = associated;
  xol *abfd = open_with("ABxx");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->target, &target_b);
  // The state kept was b's own (the last match): it is put back as it was.
  EXPECT_EQ(section_names(abfd), std::vector<std::string>{"test-b"});
}

TEST_F(Recognition, NothingMatches) {
  use_list({&target_a, &target_b});
  xol *abfd = open_with("xxxx");
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(xol_get_error(), xol_error_format_not_recognized);
  EXPECT_STREQ(xol_errmsg(xol_get_error()), "File format not recognized");
  EXPECT_EQ(abfd->target, &target_a);
  EXPECT_EQ(abfd->format, xol_format_unknown);
}

TEST_F(Recognition, RecogniserErrorEndsProbing) {
  use_list({&target_z, &target_e, &target_a});
  xol *abfd = open_with("EAxx");
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_EQ(abfd->target, &target_z);
}

TEST_F(Recognition, FailedSecondProbeFails) {
  // 'G' matches, then 'F' answers another target of worse priority: the
  // state kept is F's, so G is asked again, and this time refuses.  The
  // call must fail rather than report a reset descriptor as recognised.
  use_list({&target_z, &target_g, &target_f});
  xol_default_vector[0] = &target_a;
  xol *abfd = open_with("GFxx");
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->format, xol_format_unknown);
  EXPECT_EQ(abfd->target, &target_a);  // the target it had before
  EXPECT_EQ(reprobe_calls, 2);
}

TEST_F(Recognition, NamedTargetIsTriedFirst) {
  use_list({&target_z, &target_a, &target_b});
  xol *abfd = open_with("ABxx", "test-b");
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(abfd->target_defaulted);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->target, &target_b);
  // Named but not matching: the others are asked.
  xol *other = open_with("Axxx", "test-b");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(xol_check_format(other, xol_format_object));
  EXPECT_EQ(other->target, &target_a);
}

TEST_F(Recognition, KnownFormatIsNotProbedAgain) {
  use_list({&target_a});
  xol *abfd = open_with("Axxx");
  ASSERT_NE(abfd, nullptr);
  ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_FALSE(xol_check_format(abfd, xol_format_archive));
  EXPECT_TRUE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->section_count, 1u);
}

TEST_F(Recognition, WeakArchiveMatches) {
  // Archive recognisers that accept without a symbol map give weak
  // matches: one is the answer, two are an ambiguity.
  use_list({&target_z, &target_a, &target_b});
  xol *one = open_with("Axxx");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(xol_check_format(one, xol_format_archive));
  EXPECT_EQ(one->target, &target_a);
  xol *two = open_with("ABxx");
  ASSERT_NE(two, nullptr);
  char **matching = nullptr;
  EXPECT_FALSE(xol_check_format_matches(two, xol_format_archive, &matching));
  EXPECT_EQ(xol_get_error(), xol_error_format_ambiguous);
  EXPECT_EQ(names_of(matching), (std::vector<std::string>{"test-a", "test-b"}));
}

TEST_F(Recognition, LtoClassification) {
  use_list({&target_a});
  struct Case {
    std::vector<const char *> sections;
    xol_lto_kind kind;
  } cases[] = {
      {{}, xol_lto_kind_plain},
      {{".text", ".gnu.lto_main"}, xol_lto_kind_lto},
      {{".gnu.lto_x", ".gnu_object_only"}, xol_lto_kind_object_only},
  };
  for (const Case &c : cases) {
    xol *abfd = open_with("Axxx");
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    for (const char *name : c.sections) ASSERT_NE(xol_make_section(abfd, name), nullptr);
    abfd->lto_kind = xol_lto_kind_unset;
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object));
    EXPECT_EQ(abfd->lto_kind, c.kind);
    if (c.kind == xol_lto_kind_object_only)
      EXPECT_STREQ(abfd->object_only_section->name, ".gnu_object_only");
  }
}

TEST_F(Recognition, RealSearchListRejectsUnknownBytes) {
  // No vector of the search list takes bytes that merely begin like an ELF
  // file, and a write-only descriptor cannot be probed.
  xol_target_vector = saved_list_;
  xol *abfd = open_with(std::string(64, '\x7f'));
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(xol_check_format(abfd, xol_format_object));
  EXPECT_EQ(xol_get_error(), xol_error_format_not_recognized);
  xol *out = xol_openw(xol_test::temp_path("written").c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(xol_check_format(out, xol_format_object));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_TRUE(xol_close_all_done(out));
}

// Name resolution over the real lists.

TEST(TargetSelection, DefaultAndEnvironment) {
  unsetenv("QORTARGET");
  for (const char *name : {static_cast<const char *>(nullptr), "default"}) {
    xol *abfd = _xol_new_xol();
    ASSERT_NE(abfd, nullptr);
    const xol_target *t = xol_find_target(name, abfd);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, "elf64-x86-64");
    EXPECT_TRUE(abfd->target_defaulted);
    EXPECT_EQ(abfd->target, t);
    _xol_delete_xol(abfd);
  }
  setenv("QORTARGET", "srec", 1);
  xol *abfd = _xol_new_xol();
  const xol_target *t = xol_find_target(nullptr, abfd);
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->name, "srec");
  EXPECT_FALSE(abfd->target_defaulted);
  _xol_delete_xol(abfd);
  setenv("QORTARGET", "no-such-target", 1);
  EXPECT_EQ(xol_find_target(nullptr, nullptr), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
  unsetenv("QORTARGET");
}

TEST(TargetSelection, NamesAndTriplets) {
  struct Case {
    const char *name;
    const char *target;  // null: invalid
  } cases[] = {
      {"elf32-i386", "elf32-i386"},
      {"ihex", "ihex"},
      {"binary", "binary"},
      {"i686-pc-linux-musl", "elf32-i386"},        // row 20
      {"i386-unknown-sysv4.2", "elf32-i386"},      // row 1, target of row 6
      {"x86_64-pc-elf", "elf64-x86-64"},           // row 22
      {"x86_64-unknown-netbsd9", "elf64-x86-64"},  // row 24, target of row 25
      {"i586-pc-interix3", "pei-i386"},            // row 33
      {"i386-pc-linux-aout", "a.out-i386-linux"},  // rows 19 and 20: the first
      {"i686-pc-linux-elf", "elf32-i386"},
      {"i486-sun-beoself", "elf32-i386"},  // row 31, target of row 32
      {"i386-pc-chaos", "elf32-i386"},
      {"i386-pc-chaosx", nullptr},  // row 35 has no trailing '*'
      {"x86_64-apple-darwin", nullptr},
      {"i886-pc-linux-gnu", nullptr},
      {"elf32-i386-freebsd", nullptr},  // exported but in no list
      {"", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    xol_set_error(xol_error_no_error);
    const xol_target *t = xol_find_target(c.name, nullptr);
    if (c.target == nullptr) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(xol_get_error(), xol_error_invalid_target);
      EXPECT_STREQ(xol_errmsg(xol_get_error()), "Invalid xol target");
    } else {
      ASSERT_NE(t, nullptr);
      EXPECT_STREQ(t->name, c.target);
    }
  }
}

TEST(TargetSelection, Lists) {
  EXPECT_EQ(_xol_target_vector_entries, 20u);
  const char **names = xol_target_list();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (const char **p = names; *p != nullptr; p++) got.push_back(*p);
  std::free(names);
  EXPECT_EQ(got, (std::vector<std::string>{"elf64-x86-64", "elf32-i386", "elf32-x86-64",
                                           "a.out-i386-linux", "pei-i386", "pei-x86-64",
                                           "elf64-l1om", "elf64-k1om", "elf64-little", "elf64-big",
                                           "elf32-little", "elf32-big", "plugin", "srec",
                                           "symbolsrec", "verilog", "tekhex", "binary", "ihex"}));
  EXPECT_EQ(xol_associated_vector[0], nullptr);
  EXPECT_EQ(xol_search_for_target(
                [](const xol_target *t, void *) { return t->flavour == xol_flavour_ihex ? 1 : 0; },
                nullptr),
            &ihex_vec);
}

TEST(TargetSelection, SetDefaultTarget) {
  const xol_target *saved = xol_default_vector[0];
  EXPECT_TRUE(xol_set_default_target("elf64-x86-64"));
  EXPECT_TRUE(xol_set_default_target("i686-pc-linux-gnu"));
  EXPECT_EQ(xol_default_vector[0], &xol_elf32_i386_vec);
  EXPECT_EQ(xol_find_target("default", nullptr), &xol_elf32_i386_vec);
  EXPECT_FALSE(xol_set_default_target("nonsense"));
  EXPECT_EQ(xol_default_vector[0], &xol_elf32_i386_vec);
  xol_default_vector[0] = saved;
}

TEST(TargetSelection, TargetInfo) {
  struct Case {
    const char *name;
    const char *arch;
    int underscoring;
  } cases[] = {
      {"elf64-x86-64", "i386:x86-64", 0},
      {"elf32-i386", "i386", 0},
      {"a.out-i386-linux", "i386", '_'},
      {"pei-i386", "i386", '_'},
      {"elf64-l1om", "l1om", 0},
      {"elf64-little", nullptr, 0},
      {"plugin", "plugin", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool big = true;
    int underscoring = 7;
    const char *arch = "x";
    ASSERT_NE(xol_get_target_info(c.name, nullptr, &big, &underscoring, &arch), nullptr);
    EXPECT_FALSE(big);
    EXPECT_EQ(underscoring, c.underscoring);
    if (c.arch == nullptr)
      EXPECT_EQ(arch, nullptr);
    else
      EXPECT_STREQ(arch, c.arch);
  }
  bool big = false;
  ASSERT_NE(xol_get_target_info("elf32-big", nullptr, &big, nullptr, nullptr), nullptr);
  EXPECT_TRUE(big);
  EXPECT_EQ(xol_get_target_info("nonsense", nullptr, &big, nullptr, nullptr), nullptr);
  EXPECT_FALSE(big);
}

TEST(TargetSelection, FormatStrings) {
  EXPECT_STREQ(xol_format_string(xol_format_unknown), "unknown");
  EXPECT_STREQ(xol_format_string(xol_format_object), "object");
  EXPECT_STREQ(xol_format_string(xol_format_archive), "archive");
  EXPECT_STREQ(xol_format_string(xol_format_core), "core");
  EXPECT_STREQ(xol_format_string(static_cast<xol_format>(7)), "invalid");
}

TEST(TargetSelection, SetFormat) {
  xol *abfd = xol_create("made", nullptr);
  ASSERT_NE(abfd, nullptr);
  abfd->target = &target_a;  // whose set_format slots fail
  EXPECT_FALSE(xol_set_format(abfd, xol_format_object));
  EXPECT_EQ(abfd->format, xol_format_unknown);
  EXPECT_FALSE(xol_set_format(abfd, static_cast<xol_format>(5)));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  abfd->format = xol_format_archive;
  EXPECT_TRUE(xol_set_format(abfd, xol_format_archive));
  EXPECT_FALSE(xol_set_format(abfd, xol_format_object));
  abfd->format = xol_format_unknown;
  _xol_delete_xol(abfd);
}

}  // namespace

namespace {

// Objects made by clang for several machines: the x86 ones go to their
// own targets (the default at once, the others by priority over the
// generic ELF targets, which accept them too), with the names
// llvm-objdump -f gives; the others to the generic ELF targets.
TEST(RealFiles, ObjectsOfSeveralMachines) {
  struct Case {
    const char *triple;
    const char *target;
    bool same_as_objdump;
  } cases[] = {
      {"x86_64-linux-gnu", "elf64-x86-64", true},    {"i386-linux-gnu", "elf32-i386", true},
      {"x86_64-linux-gnux32", "elf32-x86-64", true}, {"aarch64-linux-gnu", "elf64-little", false},
      {"arm-linux-gnueabi", "elf32-little", false},  {"powerpc64-linux-gnu", "elf64-big", false},
      {"mips-linux-gnu", "elf32-big", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.triple);
    std::string obj =
        xol_test::compile("int f(int x) { return x * 7; }", std::string("real-") + c.triple + ".o",
                          std::string("--target=") + c.triple);
    ASSERT_FALSE(obj.empty());
    xol *abfd = xol_openr(obj.c_str(), nullptr);
    ASSERT_NE(abfd, nullptr);
    ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
    EXPECT_STREQ(abfd->target->name, c.target);
    if (c.same_as_objdump) {
      std::string out = xol_test::run_output("llvm-objdump -f " + obj);
      EXPECT_NE(out.find(std::string("file format ") + c.target + "\n"), std::string::npos) << out;
    }
    EXPECT_TRUE(xol_close(abfd));
  }
}

// Executables and shared objects linked by lld for the three x86 ELF
// targets: the format name and the start address that llvm-objdump -f
// gives, and the kind of file in the flags.
TEST(RealFiles, LinkedFilesOfTheX86Targets) {
  const char *triples[] = {"x86_64-linux-gnu", "i386-linux-gnu", "x86_64-linux-gnux32"};
  for (const char *triple : triples) {
    std::string obj = xol_test::compile("int g = 5; int f(void) { return g; }",
                                        std::string("linked-") + triple + ".o",
                                        std::string("--target=") + triple + " -fPIC");
    ASSERT_FALSE(obj.empty());
    struct Output {
      const char *suffix;
      const char *flags;
      uint32_t kind;
    } outputs[] = {{".so", "-shared", FILEF_DYNAMIC},
                   {".exe", "-static -Wl,-e,f", FILEF_EXECUTABLE}};
    for (const Output &o : outputs) {
      std::string file =
          xol_test::link({obj}, std::string("linked-") + triple + o.suffix,
                         std::string("--target=") + triple + " -nostdlib " + o.flags);
      ASSERT_FALSE(file.empty());
      SCOPED_TRACE(file);
      xol *abfd = xol_openr(file.c_str(), nullptr);
      ASSERT_NE(abfd, nullptr);
      ASSERT_TRUE(xol_check_format(abfd, xol_format_object)) << xol_errmsg(xol_get_error());
      std::string out = xol_test::run_output("llvm-objdump -f " + file);
      EXPECT_NE(out.find(std::string("file format ") + abfd->target->name + "\n"),
                std::string::npos)
          << out;
      size_t at = out.find("start address: 0x");
      ASSERT_NE(at, std::string::npos) << out;
      EXPECT_EQ(abfd->start_address, std::strtoull(out.c_str() + at + 17, nullptr, 16)) << out;
      EXPECT_EQ(abfd->flags & (FILEF_DYNAMIC | FILEF_EXECUTABLE), o.kind);
      EXPECT_TRUE(xol_close(abfd));
    }
  }
}

}  // namespace
