// Generic symbol resolution and the generic linker's pieces, driven
// through the library with recording callbacks: the kind x state table,
// alias loops, warnings, commons, fills, archives without a map, the
// already-linked table and version lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "common/testutil.h"

using namespace xol_test;

namespace {

// Holds one line for each recorded callback, in call order. Tests compare the whole list, so an
// unexpected call fails them just as a missing one does.
std::vector<std::string> g_calls;

std::string num(uint64_t v) { return std::to_string(v); }

// The value logged is that of the newcomer, not of the definition that stays. Returning true lets
// the link go on, so a clash shows up only in the log.
bool rec_multiple_definition(xol_link_info *, xol_link_hash_entry *h, xol *, xol_section *,
                             xol_vma value) {
  g_calls.push_back(std::string("multiple_definition ") + h->root.string + " " + num(value));
  return true;
}
// The type is logged as a number and describes the newcomer: "multiple_common s 5 16" is a second
// common of size 16, and "s 3 0" a definition that meets a common.
bool rec_multiple_common(xol_link_info *, xol_link_hash_entry *h, xol *, xol_link_hash_type type,
                         xol_vma size) {
  g_calls.push_back(std::string("multiple_common ") + h->root.string + " " + num(type) + " " +
                    num(size));
  return true;
}
// A null warning text is logged as empty, since a std::string cannot be built from null.
bool rec_warning(xol_link_info *, const char *warning, const char *symbol, xol *, xol_section *,
                 xol_vma) {
  g_calls.push_back(std::string("warning ") + symbol + " " + (warning ? warning : ""));
  return true;
}
bool rec_constructor(xol_link_info *, bool ctor, const char *name, xol *, xol_section *, xol_vma) {
  g_calls.push_back(std::string(ctor ? "constructor " : "destructor ") + name);
  return true;
}
bool rec_add_to_set(xol_link_info *, xol_link_hash_entry *h, xol_reloc_code, xol *, xol_section *,
                    xol_vma) {
  g_calls.push_back(std::string("add_to_set ") + h->root.string);
  return true;
}
std::string g_einfo;
// Keeps the bare format and drops the arguments, so tests can look only for the fixed words of a
// message, not for section or file names.
void rec_einfo(const char *format, ...) { g_einfo += format; }

// Sets up a link with two files that act as the sources of symbols; file 0 is also the link's
// output. Tests add symbols with add(), look at the table through entry() and read the callbacks
// from g_calls and g_einfo.
class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_einfo.clear();
    for (int i = 0; i < 2; ++i) {
      // The descriptor keeps the caller's name.
      path_[i] = temp_path("resolve" + std::to_string(i) + ".bin");
      file_[i] = xol_openw(path_[i].c_str(), "binary");
      ASSERT_NE(file_[i], nullptr);
      ASSERT_TRUE(xol_set_format(file_[i], xol_format_object));
      text_[i] = xol_make_section(file_[i], ".text");
      ASSERT_NE(text_[i], nullptr);
    }
    // Callbacks not set here stay null. A test that leads the library to another one must set it
    // first, as RelocationAgainstUnwrittenName does.
    cb_.multiple_definition = rec_multiple_definition;
    cb_.multiple_common = rec_multiple_common;
    cb_.warning = rec_warning;
    cb_.constructor = rec_constructor;
    cb_.add_to_set = rec_add_to_set;
    cb_.einfo = rec_einfo;
    info_.callbacks = &cb_;
    info_.output = file_[0];
    info_.hash = xol_link_hash_table_create(file_[0]);
    ASSERT_NE(info_.hash, nullptr);
  }
  void TearDown() override {
    // The table was made for file 0, so it is freed while that file is still open. The null checks
    // serve a SetUp that stopped early and tests that release these objects themselves.
    if (info_.hash != nullptr) xol_link_hash_table_free(file_[0], info_.hash);
    for (xol *f : file_)
      if (f != nullptr) xol_close(f);
  }

  // Adds NAME from file FILE: SECTION 'u' undefined, 'c' common, 'i'
  // indirect, 'd' the file's .text.
  bool add(int file, const char *name, uint32_t flags, char section, xol_vma value,
           const char *string = nullptr, bool collect = false,
           xol_link_hash_entry **out = nullptr) {
    // Any letter other than 'u', 'c' and 'i' means the file's .text, so a mistyped letter silently
    // gives a definition.
    xol_section *s = section == 'u'   ? xol_und_section_ptr
                     : section == 'c' ? xol_com_section_ptr
                     : section == 'i' ? xol_ind_section_ptr
                                      : text_[file];
    xol_link_hash_entry *h = nullptr;
    bool ok = _xol_generic_link_add_one_symbol(&info_, file_[file], name, flags, s, value, string,
                                               true, collect, &h);
    if (out != nullptr) *out = h;
    return ok;
  }
  // Neither creates the name nor follows links: an alias or a warning is returned as its own
  // entry, and an unknown name gives null. Tests that want the target of an alias call the lookup
  // with a last argument of true.
  xol_link_hash_entry *entry(const char *name) {
    return xol_link_hash_lookup(info_.hash, name, false, false, false);
  }

  std::string path_[2];
  xol *file_[2] = {nullptr, nullptr};
  xol_section *text_[2] = {nullptr, nullptr};
  xol_link_callbacks cb_{};
  xol_link_info info_{};
};

// Each row adds two symbols of one name (from file 0, then file 1) and
// checks the entry's final state and the callbacks made.
struct Pair {
  const char *what;
  uint32_t flags1;
  char sec1;
  // An offset in .text for 'd', but the size of the symbol for 'c'; the rows with 'u' pass 0.
  xol_vma value1;
  uint32_t flags2;
  char sec2;
  xol_vma value2;
  xol_link_hash_type type;
  xol_vma value_or_size;  // defined: value; common: size
  unsigned power;         // common: alignment power
  // The exact log expected; an empty list means that no callback may be made.
  std::vector<std::string> calls;
};

// Adds the parameter to the fixture without changing Resolve, which the plain TEST_F cases below
// also use.
class ResolvePairs : public Resolve, public ::testing::WithParamInterface<Pair> {};

TEST_P(ResolvePairs, FinalStateAndCallbacks) {
  const Pair &p = GetParam();
  // Both calls must succeed even where the two symbols clash, because a clash is reported through
  // a callback and not through the return value.
  ASSERT_TRUE(add(0, "s", p.flags1, p.sec1, p.value1));
  ASSERT_TRUE(add(1, "s", p.flags2, p.sec2, p.value2));
  xol_link_hash_entry *h = entry("s");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, p.type) << p.what;
  // Which members of the entry count depends on its type, so each is read only after the type is
  // known: value for definitions, size and common for commons.
  if (p.type == xol_link_hash_type_defined || p.type == xol_link_hash_type_defweak)
    EXPECT_EQ(h->value, p.value_or_size) << p.what;
  if (p.type == xol_link_hash_type_common) {
    EXPECT_EQ(h->size, p.value_or_size) << p.what;
    EXPECT_EQ(h->common->alignment_power, p.power) << p.what;
    EXPECT_STREQ(h->common->section->name, "COMMON");
  }
  EXPECT_EQ(g_calls, p.calls) << p.what;
}

// An ordinary undefined reference needs no flag, so those rows pass 0; W with 'u' is a weak
// reference.
constexpr uint32_t G = SYMF_GLOBAL, W = SYMF_WEAK, S = SYMF_GLOBAL | SYMF_SECONDARY;

// For commons the larger size stays, whichever comes first, and each clash is still reported. The
// alignment power follows the size, rounded up and held at 4: size 4 gives 2, 3 also gives 2, 16
// gives 4, and 1000 gives 4 where its size alone would ask for 10. A strong definition replaces a
// weak one, a secondary one or a common; a weak definition never displaces a strong one.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePairs,
    ::testing::Values(
        Pair{"undefined then defined", 0, 'u', 0, G, 'd', 8, xol_link_hash_type_defined, 8, 0, {}},
        Pair{"two strong definitions",
             G,
             'd',
             1,
             G,
             'd',
             2,
             xol_link_hash_type_defined,
             1,
             0,
             {"multiple_definition s 2"}},
        Pair{"strong then weak", G, 'd', 1, W, 'd', 2, xol_link_hash_type_defined, 1, 0, {}},
        Pair{"weak then strong", W, 'd', 1, G, 'd', 2, xol_link_hash_type_defined, 2, 0, {}},
        Pair{"commons 4 then 16",
             G,
             'c',
             4,
             G,
             'c',
             16,
             xol_link_hash_type_common,
             16,
             4,
             {"multiple_common s 5 16"}},
        Pair{"commons 4 then 2",
             G,
             'c',
             4,
             G,
             'c',
             2,
             xol_link_hash_type_common,
             4,
             2,
             {"multiple_common s 5 2"}},
        Pair{"common of 3", 0, 'u', 0, G, 'c', 3, xol_link_hash_type_common, 3, 2, {}},
        Pair{"common of 1000", 0, 'u', 0, G, 'c', 1000, xol_link_hash_type_common, 1000, 4, {}},
        Pair{"definition meets common",
             G,
             'c',
             4,
             G,
             'd',
             6,
             xol_link_hash_type_defined,
             6,
             0,
             {"multiple_common s 3 0"}},
        Pair{"common meets definition",
             G,
             'd',
             6,
             G,
             'c',
             4,
             xol_link_hash_type_defined,
             6,
             0,
             {"multiple_common s 5 4"}},
        Pair{"secondary then strong", S, 'd', 1, G, 'd', 2, xol_link_hash_type_defined, 2, 0, {}},
        Pair{"weak undefined then undefined",
             W,
             'u',
             0,
             0,
             'u',
             0,
             xol_link_hash_type_undefined,
             0,
             0,
             {}}));

TEST_F(Resolve, UndefinedThenDefinedStaysListed) {
  ASSERT_TRUE(add(0, "s", 0, 'u', 0));
  ASSERT_TRUE(add(1, "s", G, 'd', 4));
  // Defining a symbol does not take it off the list of undefined ones, so code that walks undefs
  // has to check the type of each entry.
  EXPECT_EQ(info_.hash->undefs, entry("s"));
  EXPECT_EQ(entry("s")->type, xol_link_hash_type_defined);
}

// Alias chains that lead back to their start are refused with the loop
// message, however long the chain; the table stays usable.
TEST_F(Resolve, IndirectLoopsOfAnyLength) {
  struct Chain {
    std::vector<std::pair<const char *, const char *>> aliases;  // name -> target
  };
  const Chain chains[] = {
      {{{"a", "a"}}},
      {{{"b", "a"}, {"a", "b"}}},
      {{{"a", "b"}, {"b", "c"}, {"c", "a"}}},
  };
  for (const Chain &c : chains) {
    // Every chain reuses the names a, b and c, so it needs a fresh table. The framework's own
    // TearDown then matches the last SetUp made here.
    TearDown();
    SetUp();
    for (size_t i = 0; i < c.aliases.size(); ++i) {
      bool ok = add(0, c.aliases[i].first, SYMF_INDIRECT | G, 'i', 0, c.aliases[i].second);
      // Only the alias that closes the loop is refused. In the chain of three, a to b and b to c
      // are accepted, and c to a fails.
      if (i + 1 < c.aliases.size()) {
        EXPECT_TRUE(ok) << c.aliases[i].first;
      } else {
        EXPECT_FALSE(ok) << c.aliases[i].first;
        EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
      }
    }
    // A reference still ends; the lookup that follows links ends too.
    EXPECT_TRUE(add(1, "a", 0, 'u', 0));
    EXPECT_NE(xol_link_hash_lookup(info_.hash, "a", false, false, true), nullptr);
  }
}

TEST_F(Resolve, IndirectCarriesReferences) {
  // The alias is referenced first, while it is still an unknown name, and only then becomes a link
  // to "real". The reference must not keep it from following that link to the definition at 12.
  ASSERT_TRUE(add(0, "alias", 0, 'u', 0));
  ASSERT_TRUE(add(1, "alias", SYMF_INDIRECT | G, 'i', 0, "real"));
  ASSERT_TRUE(add(1, "real", G, 'd', 12));
  xol_link_hash_entry *h = xol_link_hash_lookup(info_.hash, "alias", false, false, true);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->root.string, "real");
  EXPECT_EQ(h->type, xol_link_hash_type_defined);
  // Without following links, the alias still shows itself as indirect: the definition of "real"
  // did not overwrite it.
  EXPECT_EQ(entry("alias")->type, xol_link_hash_type_indirect);
}

TEST_F(Resolve, WarningGivenOnceAtFirstReference) {
  xol_link_hash_entry *w = nullptr;
  // Adding the warning is not a reference, so the log must still be empty afterwards. The first
  // reference sets it off and the second adds nothing.
  ASSERT_TRUE(add(0, "old_api", SYMF_WARNING, 'd', 0, "old_api is obsolete", false, &w));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->type, xol_link_hash_type_warning);
  EXPECT_TRUE(g_calls.empty());
  ASSERT_TRUE(add(1, "old_api", 0, 'u', 0));
  ASSERT_TRUE(add(1, "old_api", 0, 'u', 0));
  EXPECT_EQ(g_calls, std::vector<std::string>{"warning old_api old_api is obsolete"});
}

TEST_F(Resolve, WarningForReferencedNameIsGivenAtOnce) {
  ASSERT_TRUE(add(0, "f", G, 'd', 0));
  ASSERT_TRUE(add(1, "f", 0, 'u', 0));  // marks the definition referenced
  // The name has already been referenced when the warning arrives, so it is given during this
  // call. Waiting for the next reference could lose it, as none may follow.
  ASSERT_TRUE(add(1, "f", SYMF_WARNING, 'd', 0, "careful"));
  EXPECT_EQ(g_calls, std::vector<std::string>{"warning f careful"});
}

TEST_F(Resolve, ConstructorsAndSets) {
  // With collecting on, the character after GLOBAL_ must appear again after the letter: "$I$"
  // gives a constructor and ".D." a destructor, while "$I." gives no call.
  ASSERT_TRUE(add(0, "_GLOBAL_$I$init", G, 'd', 0, nullptr, true));
  ASSERT_TRUE(add(0, "__GLOBAL_.D.fini", G, 'd', 0, nullptr, true));
  ASSERT_TRUE(add(0, "_GLOBAL_$I$x", G, 'd', 0, nullptr, false));  // not collecting
  ASSERT_TRUE(add(0, "_GLOBAL_$I.y", G, 'd', 0, nullptr, true));   // characters differ
  // SYMF_CONSTRUCTOR reaches the set callback even with collecting off, and whatever the name
  // looks like.
  ASSERT_TRUE(add(0, "set", SYMF_CONSTRUCTOR, 'd', 0));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"constructor _GLOBAL_$I$init",
                                               "destructor __GLOBAL_.D.fini", "add_to_set set"}));
}

// Defining the commons puts them in their section at their alignment;
// a size that cannot be placed in an address fails.
TEST_F(Resolve, DefineCommonAlignsAndRefusesOverflow) {
  ASSERT_TRUE(add(0, "c4", G, 'c', 4));
  ASSERT_TRUE(add(0, "c1", G, 'c', 1));
  ASSERT_TRUE(add(0, "c16", G, 'c', 16));
  // The order of these calls decides the layout. c4 takes 0 to 3 and c1 takes byte 4; c16 needs a
  // multiple of 16, so 5 is rounded up to 16 and the section ends at 32. The section takes the
  // strictest alignment of the three, power 4.
  for (const char *n : {"c4", "c1", "c16"})
    ASSERT_TRUE(xol_define_common_symbol(file_[0], &info_, entry(n)));
  EXPECT_EQ(entry("c4")->value, 0u);
  EXPECT_EQ(entry("c1")->value, 4u);
  EXPECT_EQ(entry("c16")->value, 16u);
  xol_section *common = entry("c16")->section;
  EXPECT_EQ(common->size, 32u);
  EXPECT_EQ(common->alignment_power, 4u);
  // Once commons have been given room, their section no longer counts as one of unplaced commons.
  EXPECT_EQ(common->flags & SECF_IS_COMMON, 0u);

  // The section already holds 32 bytes, and 32 + (2^64 - 5) does not fit in 64 bits, so the end of
  // this symbol has no address.
  ASSERT_TRUE(add(0, "huge", G, 'c', UINT64_MAX - 4));
  StderrCapture capture;
  EXPECT_FALSE(xol_define_common_symbol(file_[0], &info_, entry("huge")));
  capture.finish();
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
}

// Fill pieces: a pattern shorter than the piece repeats (a 3-byte
// pattern over 7 bytes gives it twice and its first byte once).
TEST_F(Resolve, FillPatterns) {
  struct Case {
    std::string pattern;
    uint64_t size;
    std::string expect;
  } cases[] = {
      {"abc", 7, "abcabca"},
      {"z", 4, "zzzz"},
      {"longer", 3, "lon"},
  };
  xol *out = file_[0];
  xol_section *o =
      xol_make_section_with_flags(out, ".fill", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  ASSERT_NE(o, nullptr);
  // The three pieces fill 7 + 4 + 3 = 14 of these 64 bytes.
  ASSERT_TRUE(xol_set_section_size(out, o, 64));
  uint64_t at = 0;
  std::string want;
  // Not const, because the link order takes a pointer to writable bytes. It points straight into
  // the case's string, which outlives the call.
  for (Case &c : cases) {
    xol_link_order *p = xol_new_link_order(out, o);
    p->type = xol_link_order_type_data;
    p->offset = at;
    p->size = c.size;
    p->pattern_size = static_cast<uint32_t>(c.pattern.size());
    p->pattern = reinterpret_cast<uint8_t *>(c.pattern.data());
    ASSERT_TRUE(_xol_default_link_order(out, &info_, o, p));
    // The pieces lie end to end, at offsets 0, 7 and 11, so a piece that wrote too much or too
    // little would spoil the joined text compared below.
    at += c.size;
    want += c.expect;
  }
  // The table goes first, as it belongs to this output. Both pointers are then cleared so that
  // TearDown does not release them again.
  xol_link_hash_table_free(out, info_.hash);
  info_.hash = nullptr;
  ASSERT_TRUE(xol_close(out));
  file_[0] = nullptr;
  // Read only after xol_close has finished the file. The comparison covers the 14 filled bytes and
  // leaves the rest of the section alone.
  EXPECT_EQ(read_file(temp_path("resolve0.bin")).substr(0, want.size()), want);
}

// The section that takes the symbols of a removed output section S: by
// placement flags, then read-only and code likeness, then the address.
TEST_F(Resolve, NearbySectionRules) {
  constexpr uint32_t A = SECF_ALLOC, L = SECF_LOAD, R = SECF_READONLY, C = SECF_CODE,
                     T = SECF_THREAD_LOCAL;
  // The flags describe three neighbours in address order. In the rows where both candidates suit
  // equally well the address decides: 0x1fff stays with the section before, and 0x2000, the start
  // of the section after, goes to that one.
  struct Case {
    const char *what;
    uint32_t before, removed, after;
    xol_vma address;  // after's vma is 0x2000
    int expect;       // 0 before, 1 after
  } cases[] = {
      {"read-only like the removed one", A | L | R, A | L | R, A | L, 0x1800, 0},
      {"writable like the removed one", A | L | R, A | L, A | L, 0x1000, 1},
      {"code like the removed one", A | L | R | C, A | L | R, A | L | R, 0x1000, 1},
      {"same kind, below the after section", A | L, A | L, A | L, 0x1fff, 0},
      {"same kind, at the after section", A | L, A | L, A | L, 0x2000, 1},
      {"after is thread-local", A | L, A | L, A | L | T, 0x1000, 0},
      {"before is not loaded", A, A | L, A | L, 0x1000, 1},
  };
  for (const Case &c : cases) {
    std::string path = temp_path("nearby.bin");
    xol *out = xol_openw(path.c_str(), "binary");
    ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
    xol_section *b = xol_make_section_with_flags(out, ".b", c.before);
    // Created between .b and .a, so that its neighbours in the list are the two candidates.
    xol_section *r = xol_make_section_with_flags(out, ".r", c.removed | SECF_EXCLUDE);
    xol_section *a = xol_make_section_with_flags(out, ".a", c.after);
    b->vma = 0x1000;
    r->vma = 0x1800;
    a->vma = 0x2000;
    // Take .r out of the list; it keeps its link to the section before.
    b->next = a;
    a->prev = b;
    out->section_count--;
    xol_section *got = _xol_nearby_section(out, r, c.address);
    EXPECT_EQ(got, c.expect == 0 ? b : a) << c.what;
    xol_close(out);
  }
}

// Symbols defined in a removed output section move to the nearby section
// at the same address.
TEST_F(Resolve, SymbolsOfRemovedSectionsMove) {
  // file_[1] plays the output here, while the input section and the symbol belong to file_[0].
  xol *out = file_[1];
  xol_section *b = xol_make_section_with_flags(out, ".b", SECF_ALLOC | SECF_LOAD);
  xol_section *r = xol_make_section_with_flags(out, ".r", SECF_ALLOC | SECF_LOAD | SECF_EXCLUDE);
  b->vma = 0x1000;
  r->vma = 0x1800;
  xol_section *in = xol_make_section(file_[0], ".in");
  // The symbol's address is built up in steps: .r at 0x1800, the input section 0x10 into it and
  // the symbol 4 into that, which makes 0x1814.
  in->output_section = r;
  in->output_offset = 0x10;
  // Here .r is the last section, so removing it ends the list at .b and moves last_section back as
  // well.
  b->next = nullptr;
  out->last_section = b;
  ASSERT_TRUE(add(0, "moved", G, 'd', 4));
  xol_link_hash_entry *h = entry("moved");
  // add() can only define in .text, so the entry is moved to the input section by hand.
  h->section = in;
  _xol_fix_excluded_sec_syms(out, &info_);
  EXPECT_EQ(h->section, b);
  // The address 0x1814 must not change, so relative to .b at 0x1000 the value becomes 0x814.
  EXPECT_EQ(h->value, 0x1800u + 0x10 + 4 - 0x1000);
}

// A relocation the client asks for against a name that was never written
// reports the name and fails.
TEST_F(Resolve, RelocationAgainstUnwrittenName) {
  std::string path = temp_path("reloc-order.o");
  xol *out = xol_openw(path.c_str(), "elf64-x86-64");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
  xol_section *o =
      xol_make_section_with_flags(out, ".data", SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS);
  ASSERT_TRUE(xol_set_section_size(out, o, 16));
  // Room for the one relocation that the order could write; the count starts at 0.
  xol_reloc *slots[1];
  o->output_relocs = slots;
  o->reloc_count = 0;
  // Static because a lambda that captures nothing is needed for a plain function pointer. It is
  // cleared since it would keep its contents if the test ran again in the same process.
  static std::vector<std::string> unattached;
  unattached.clear();
  cb_.unattached_reloc = [](xol_link_info *, const char *name, xol *, xol_section *, xol_vma) {
    unattached.push_back(name);
    return true;
  };
  info_.relocatable = 1;
  // The target is given by name only, and nothing in this test adds that name to the table.
  xol_link_order_reloc lr{XOL_RELOC_32, nullptr, "never_written", 0};
  xol_link_order *p = xol_new_link_order(out, o);
  p->type = xol_link_order_type_symbol_reloc;
  p->offset = 0;
  p->size = 4;
  p->reloc = &lr;
  // The callback returns true, yet the order fails all the same: reporting the name does not make
  // up for the missing symbol.
  EXPECT_FALSE(_xol_generic_reloc_link_order(out, &info_, o, p));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  EXPECT_EQ(unattached, std::vector<std::string>{"never_written"});
  // The array lives on this test's stack, so the section lets go of it before the file is closed.
  o->output_relocs = nullptr;
  xol_close(out);
}

// --------------------------------------------------------- already linked

TEST_F(Resolve, DuplicateRules) {
  // The second copy is dropped under every rule; the rule decides only whether a message is given.
  // "wxyz" passes the size rule because it also has 4 bytes, while "abc" has 3. "abcx" has the
  // right size and is caught only by the contents rule.
  struct Case {
    uint32_t rule;
    const char *second;   // contents of the second copy
    const char *message;  // expected in einfo, or ""
  } cases[] = {
      {SECF_LINK_DUPLICATES_DISCARD, "abcd", ""},
      {SECF_LINK_DUPLICATES_ONE_ONLY, "abcd", "ignoring duplicate section"},
      {SECF_LINK_DUPLICATES_SAME_SIZE, "abc", "has different size"},
      {SECF_LINK_DUPLICATES_SAME_SIZE, "wxyz", ""},
      {SECF_LINK_DUPLICATES_SAME_CONTENTS, "abcx", "has different contents"},
      {SECF_LINK_DUPLICATES_SAME_CONTENTS, "abcd", ""},
  };
  for (const Case &c : cases) {
    g_einfo.clear();
    // Each row needs an empty table. Otherwise the copy kept in the row before, which has the same
    // name, would make this row's first section a duplicate.
    ASSERT_TRUE(xol_section_already_linked_table_init());
    xol_section *kept = xol_make_section_anyway_with_flags(
        file_[0], ".gnu.linkonce.t.f",
        SECF_LINK_ONCE | SECF_HAS_CONTENTS | SECF_IN_MEMORY | c.rule);
    xol_section *twin = xol_make_section_anyway_with_flags(
        file_[1], ".gnu.linkonce.t.f",
        SECF_LINK_ONCE | SECF_HAS_CONTENTS | SECF_IN_MEMORY | c.rule);
    ASSERT_TRUE(kept && twin);
    kept->size = 4;
    // String literals, whose bytes may be read but not written; the cast only satisfies the
    // member's type.
    kept->contents = reinterpret_cast<unsigned char *>(const_cast<char *>("abcd"));
    twin->size = std::strlen(c.second);
    twin->contents = reinterpret_cast<unsigned char *>(const_cast<char *>(c.second));
    // False means that the section is the first of its name and stays; true means that it was seen
    // before and is dropped. The calls must come in this order, because the first one fills the
    // table for the second.
    EXPECT_FALSE(_xol_generic_section_already_linked(file_[0], kept, &info_));
    EXPECT_TRUE(_xol_generic_section_already_linked(file_[1], twin, &info_));
    EXPECT_EQ(twin->kept_section, kept);
    // A dropped section is sent to the absolute section and remembers the copy that was kept in
    // its place.
    EXPECT_EQ(twin->output_section, xol_abs_section_ptr);
    if (*c.message == 0)
      EXPECT_EQ(g_einfo, "") << c.rule;
    else
      EXPECT_NE(g_einfo.find(c.message), std::string::npos) << c.rule << ": " << g_einfo;
    // The literals do not belong to the files, so both sections let go of them before the files
    // are closed in TearDown.
    kept->contents = twin->contents = nullptr;
    xol_section_already_linked_table_free();
  }
}

// A version script as nodes with a glob matcher.
xol_version_expr *match_glob(xol_version_expr_head *head, xol_version_expr *prev, const char *sym) {
  for (xol_version_expr *e = prev != nullptr ? prev->next : head->list; e != nullptr; e = e->next) {
    std::string p = e->pattern;
    // Only a star at the end is a wildcard: "foo*" compares 3 characters, so it matches both "foo"
    // and "foobar". An empty pattern is kept away from back() and equals only an empty name.
    bool hit =
        p == "*" || (!p.empty() && p.back() == '*' ? std::strncmp(sym, p.c_str(), p.size() - 1) == 0
                                                   : p == sym);
    if (hit) return e;
  }
  return nullptr;
}

TEST(VersionLookup, ScriptRules) {
  xol_version_expr foo_glob{nullptr, "foo*", 0, 0, 0};
  xol_version_expr foo_plain{nullptr, "foo", 1, 0, 0};
  xol_version_expr local_star{nullptr, "*", 0, 0, 0};
  xol_version_expr global_star{nullptr, "*", 0, 0, 0};
  xol_version_expr symver{nullptr, "old", 0, 1, 0};
  // Declared before v1, which links to it; lookups start at v1 and go on to v2.
  xol_version_tree v2{nullptr, "V2", 2, {&foo_plain}, {nullptr}, nullptr, 0, false, match_glob};
  xol_version_tree v1{&v2, "V1", 1, {&foo_glob}, {&local_star}, nullptr, 0, false, match_glob};
  bool hide = true;
  // The name matches "foo*" in V1 and "foo" in V2. The exact name wins although its node comes
  // later, and as a global it clears hide.
  EXPECT_EQ(xol_find_version_for_sym(&v1, "foo", &hide), &v2);
  EXPECT_FALSE(hide);
  EXPECT_EQ(xol_find_version_for_sym(&v1, "foobar", &hide), &v1);
  // It was 0 in the initialiser, so the lookups write to the expressions they match.
  EXPECT_TRUE(foo_glob.script);
  // Only the local "*" matches: hidden in V1; a global "*" later wins.
  EXPECT_EQ(xol_find_version_for_sym(&v1, "other", &hide), &v1);
  EXPECT_TRUE(hide);
  v2.globals.list = &global_star;
  EXPECT_EQ(xol_find_version_for_sym(&v1, "other", &hide), &v2);
  EXPECT_FALSE(hide);
  // A symver match in the chosen node hides.
  symver.next = nullptr;
  xol_version_tree v3{nullptr, "V3", 3, {&symver}, {nullptr}, nullptr, 0, false, match_glob};
  EXPECT_EQ(xol_find_version_for_sym(&v3, "old", &hide), &v3);
  EXPECT_TRUE(hide);
  // Gives the same answer as the hide flag above, for a caller that needs only that.
  EXPECT_TRUE(xol_hide_sym_by_version(&v3, "old"));
  // Nothing matches: null, hide unchanged.
  hide = false;
  // This node has no "*" to fall back on, so the name matches nothing.
  EXPECT_EQ(xol_find_version_for_sym(&v3, "none", &hide), nullptr);
  EXPECT_FALSE(hide);
}

// An archive without a symbol map is refused when it has members and
// accepted when empty.
TEST(ArchiveSearch, NoMap) {
  std::string obj = compile("int f(void) { return 1; }\n", "nomap.o", "--target=x86_64-linux-gnu");
  ASSERT_FALSE(obj.empty());
  std::string full = temp_path("nomap.a"), empty = temp_path("empty.a");
  // The old archive is removed first because r would add to it. S leaves out the symbol index,
  // which is the case under test.
  ASSERT_EQ(run("rm -f '" + full + "' && llvm-ar rcS '" + full + "' '" + obj + "'"), 0);
  // The 8-byte magic alone is a complete archive without members.
  write_file(empty, "!<arch>\n");
  std::string out = temp_path("nomap.bin");
  xol *output = xol_openw(out.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(xol_set_format(output, xol_format_object));
  // No callback is set, so this test depends on the archive search making none.
  xol_link_callbacks cb{};
  xol_link_info info{};
  info.callbacks = &cb;
  info.output = output;
  info.hash = xol_link_hash_table_create(output);
  // Creates "f" as an undefined symbol and puts it on the undefs list by hand, as if an object had
  // referenced it. This gives the search a name to look for, one that the archive's member
  // defines.
  xol_link_hash_entry *h = xol_link_hash_lookup(info.hash, "f", true, true, false);
  h->type = xol_link_hash_type_undefined;
  xol_link_add_undef(info.hash, h);
  for (const std::string &path : {full, empty}) {
    xol *ar = xol_openr(path.c_str(), nullptr);
    ASSERT_NE(ar, nullptr);
    ASSERT_TRUE(xol_check_format(ar, xol_format_archive)) << path;
    bool ok = _xol_generic_link_add_symbols(ar, &info);
    if (path == full) {
      EXPECT_FALSE(ok);
      // The error is read before xol_close, which could set another one.
      EXPECT_EQ(xol_get_error(), xol_error_no_archive_index);
    } else {
      EXPECT_TRUE(ok);
    }
    xol_close(ar);
  }
  // The table was made for this output, so it is freed before the output closes.
  xol_link_hash_table_free(output, info.hash);
  xol_close(output);
}

}  // namespace
