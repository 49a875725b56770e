// Adding COFF objects and import libraries to a link with a PE output:
// the state each global ends in against what llvm-nm says of the same
// objects, the PE rules (section symbols, pooled constants, common
// alignment, automatic imports), COMDAT duplicates and refused inputs.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <xol/xol.h>

#include "coff/pe_helpers.h"
#include "common/testutil.h"

namespace {

// Installed as the `einfo` callback, so what the link reports through it is dropped; the warnings
// the tests look for are captured from stderr instead.
void quiet(const char *, ...) {}

// One link in progress. The constructor opens the output and builds the hash table, add() feeds
// inputs in call order, and lookup() shows the state a name has reached. Input order matters: the
// tests compare owners with `inputs[0]` and `inputs[1]`.
struct Link {
  xol_link_callbacks callbacks{};
  xol_link_info info{};
  xol *output = nullptr;
  std::vector<xol *> inputs;
  // The callbacks are lambdas without captures and can't reach the object, so they record in
  // statics. The constructor resets both, so making a second Link wipes what the first one
  // recorded.
  static inline std::vector<std::string> pulled;
  static inline int multiple = 0;

  // The hash table is created from the output, so the output has to be opened first. The
  // already-linked table is shared state outside this object; it is set up here and freed in the
  // destructor.
  explicit Link(const char *target, const std::string &tag) {
    output = xol_openw(xol_test::temp_path("link-add-" + tag + ".exe").c_str(), target);
    // gtest's ASSERT_ macros return from the enclosing function and can't be used in a
    // constructor, so failures here are recorded and the test runs on.
    EXPECT_NE(output, nullptr);
    if (output != nullptr) xol_set_format(output, xol_format_object);
    pulled.clear();
    multiple = 0;
    // Records the symbol name for which an archive member is taken; returning true lets the link
    // take it.
    callbacks.add_archive_element = [](xol_link_info *, xol *, const char *name, xol **) {
      pulled.push_back(name);
      return true;
    };
    // Counts the report and returns true so that adding carries on; a test that expects no
    // duplicates checks the count.
    callbacks.multiple_definition = [](xol_link_info *, xol_link_hash_entry *, xol *, xol_section *,
                                       xol_vma) {
      ++multiple;
      return true;
    };
    // Repeated commons are expected, since `tentative` is common in both sources, so they are
    // accepted without being counted.
    callbacks.multiple_common = [](xol_link_info *, xol_link_hash_entry *, xol *,
                                   xol_link_hash_type, xol_vma) { return true; };
    callbacks.einfo = quiet;
    info.callbacks = &callbacks;
    info.output = output;
    info.hash = xol_link_hash_table_create(output);
    EXPECT_NE(info.hash, nullptr);
    xol_section_already_linked_table_init();
  }
  // The hash table goes first, while the output passed to the free call is still open. Its entries
  // also point into the inputs, through section owners and `aux_owner`, so the inputs are closed
  // after it.
  ~Link() {
    xol_section_already_linked_table_free();
    if (info.hash != nullptr) xol_link_hash_table_free(output, info.hash);
    for (xol *in : inputs) xol_close(in);
    if (output != nullptr) xol_close(output);
  }
  // Opens PATH with TARGET and adds it.
  bool add(const std::string &path, const char *target, xol_format format = xol_format_object) {
    xol *in = xol_openr(path.c_str(), target);
    if (in == nullptr || !xol_check_format(in, format)) {
      // A file that can't be opened or recognized is a broken test setup and is recorded as a
      // failure. A refusal by xol_link_add_symbols below just returns false, which
      // RefusesBadInputs expects.
      ADD_FAILURE() << path;
      if (in != nullptr) xol_close(in);
      return false;
    }
    // Stored before its symbols are added, so the destructor closes the input even when adding
    // fails.
    inputs.push_back(in);
    return xol_link_add_symbols(in, &info);
  }
  // The cast relies on the generic entry `root` being the first member of the COFF entry. The
  // result can be null, as ImportLibraryMembers allows for `__imp_data_only`.
  coff_link_hash_entry *lookup(const std::string &name) {
    return reinterpret_cast<coff_link_hash_entry *>(
        xol_link_hash_lookup(info.hash, name.c_str(), false, false, false));
  }
};

// A wrapped x86-64 COFF object of SOURCE.
std::string object(const std::string &source, const std::string &name,
                   const std::string &flags = "", const std::string &machine = "x86_64") {
  std::string obj = xol_test::compile(source, name + ".obj",
                                      "--target=" + machine + "-pc-windows-msvc -O1 " + flags);
  // A failed compile is passed on as an empty string, which the callers assert against before
  // going further.
  if (obj.empty()) return "";
  std::string wrapped = xol_test::temp_path(name + ".img");
  xol_test::write_file(wrapped, pe_test::wrap_object(xol_test::read_file(obj)));
  // Both paths travel in one string: llvm-nm reads the plain object, the library reads the wrapped
  // one. The first '|' is the separator, so the object's path must not contain one.
  return obj + "|" + wrapped;
}
std::string original(const std::string &pair) { return pair.substr(0, pair.find('|')); }
// Without a '|', find() gives npos and npos + 1 wraps to 0, so the whole string comes back; an
// empty pair therefore stays empty.
std::string wrapped(const std::string &pair) { return pair.substr(pair.find('|') + 1); }

// The global symbols llvm-nm lists, with their letters.
std::map<std::string, std::string> nm_globals(const std::string &file) {
  std::map<std::string, std::string> out;
  std::istringstream in(xol_test::run_output("llvm-nm '" + file + "'"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() < 2) continue;
    // The letter is taken from the end because undefined symbols have no address: "U missing" has
    // two words, a defined symbol's line has three.
    const std::string &letter = w[w.size() - 2];
    // nm gives local symbols a lower-case letter, so those are skipped, along with lines whose
    // second-last word isn't a single letter.
    if (letter.size() != 1 || (letter[0] >= 'a' && letter[0] <= 'z')) continue;
    // Appends instead of assigning, so a name listed twice keeps both letters.
    out[w.back()] += letter;
  }
  return out;
}

// The state a set of llvm-nm letters of one name ends in after
// resolution: a definition wins, then a common, then an undefined
// reference over a weak external.
int expected_state(const std::string &letters) {
  // A definition returns at once wherever it stands, while 'C' and 'U' are remembered until the
  // end: "UT" and "WT" give defined, "CC" common, "UW" undefined and "W" alone undefweak.
  bool common = false, undefined = false;
  for (char c : letters) {
    if (c == 'C')
      common = true;
    else if (c == 'U')
      undefined = true;
    else if (c != 'W')
      return xol_link_hash_type_defined;
  }
  if (common) return xol_link_hash_type_common;
  return undefined ? xol_link_hash_type_undefined : xol_link_hash_type_undefweak;
}

// Read together with kSecond: `missing` and `shared` are references here and definitions there,
// `wfn` is weak here and strong there, `tentative` is common in both with different sizes, and
// `only_weak` gets no strong definition. The tentative definitions become commons only under
// -fcommon.
const char kFirst[] =
    "int counter = 3; int tentative; int big[16];\n"
    "__attribute__((weak)) int wfn(void) { return 1; }\n"
    "__attribute__((weak)) int only_weak(void) { return 4; }\n"
    "extern int missing(void); extern int shared;\n"
    "__declspec(selectany) int pick = 9;\n"
    "int use(void) { return missing() + shared + wfn() + only_weak() + pick + big[1]; }\n";
// `never_defined` has no definition in either source, so it covers the name that ends undefined.
// `pick` repeats the selectany definition of kFirst, which gives the COMDAT duplicate.
const char kSecond[] =
    "int shared = 5; int tentative[4]; int missing(void) { return 2; }\n"
    "int wfn(void) { return 7; }\n"
    "extern int never_defined;\n"
    "__declspec(selectany) int pick = 9;\n"
    "int more(void) { return never_defined + pick; }\n";

TEST(CoffLinkAdd, ResolutionAgainstLlvmNm) {
  struct Case {
    const char *machine, *target, *prefix;
  };
  // 32-bit x86 puts an underscore before C names, so the lookups by name below need the prefix.
  const Case cases[] = {{"x86_64", "pei-x86-64", ""}, {"i686", "pei-i386", "_"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    std::string m = c.machine;
    std::string a = object(kFirst, "add-first-" + m, "-fcommon -std=c99", m);
    std::string b = object(kSecond, "add-second-" + m, "-fcommon -std=c99", m);
    ASSERT_FALSE(a.empty() || b.empty());
    Link link(c.target, "resolve-" + m);
    ASSERT_TRUE(link.add(wrapped(a), c.target));
    ASSERT_TRUE(link.add(wrapped(b), c.target));

    std::map<std::string, std::string> letters = nm_globals(original(a));
    // Joins the letters of both objects per name: `missing` is "U" in the first and "T" in the
    // second, so "UT", which expected_state() turns into defined.
    for (auto &[name, l] : nm_globals(original(b))) letters[name] += l;
    // Keeps the loop below from passing on nothing if llvm-nm gave no usable output.
    ASSERT_GT(letters.size(), 8u);
    for (auto &[name, l] : letters) {
      SCOPED_TRACE(name + " " + l);
      coff_link_hash_entry *h = link.lookup(name);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(h->root.type, expected_state(l));
    }
    const std::string p = c.prefix;
    // The larger common wins; its alignment stays at the default power.
    coff_link_hash_entry *t = link.lookup(p + "tentative");
    ASSERT_EQ(t->root.type, xol_link_hash_type_common);
    // `int tentative` is 4 bytes in kFirst and `int tentative[4]` is 4 * 4 = 16 in kSecond.
    EXPECT_EQ(t->root.size, 16u);
    coff_link_hash_entry *big = link.lookup(p + "big");
    ASSERT_EQ(big->root.type, xol_link_hash_type_common);
    EXPECT_EQ(big->root.size, 64u);
    // The field is a power of two: 2 means 4-byte alignment, although the symbol is 16 * 4 = 64
    // bytes long.
    EXPECT_EQ(big->root.common->alignment_power, 2u);
    // COFF details come from the definition: a function of class 2; the
    // weak external kept its class and its aux entry naming the default.
    coff_link_hash_entry *wfn = link.lookup(p + "wfn");
    EXPECT_EQ(wfn->symbol_class, 2);
    EXPECT_EQ(wfn->type, 0x20);
    EXPECT_EQ(wfn->indx, -1);
    coff_link_hash_entry *weak = link.lookup(p + "only_weak");
    EXPECT_EQ(weak->root.type, xol_link_hash_type_undefweak);
    // 105 is the PE storage class of a weak external.
    EXPECT_EQ(weak->symbol_class, 105);
    ASSERT_EQ(weak->numaux, 1);
    // The aux entry's tag index counts entries in one input's symbol table, so it means something
    // only together with the input it came from.
    EXPECT_EQ(weak->aux_owner, link.inputs[0]);
    EXPECT_NE(weak->aux[0].sym.tag_index, 0u);
  }
}

TEST(CoffLinkAdd, ComdatDuplicatesGoToTheHandler) {
  std::string a = object(kFirst, "comdat-first", "-std=c99");
  std::string b = object(kSecond, "comdat-second", "-std=c99");
  ASSERT_FALSE(a.empty() || b.empty());
  Link link("pei-x86-64", "comdat");
  ASSERT_TRUE(link.add(wrapped(a), "pei-x86-64"));
  ASSERT_TRUE(link.add(wrapped(b), "pei-x86-64"));
  // "pick" lives in a ".data" COMDAT section of each input.
  std::vector<xol_section *> found;
  // Walks the inputs in link order, so `found[0]` comes from the first and `found[1]` from the
  // second. The match is on the COMDAT symbol's name, because the section name `.data` is not
  // unique.
  for (xol *in : link.inputs) {
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      coff_comdat_info *c = xol_coff_get_comdat_section(in, s);
      if (c != nullptr && std::string(c->name) == "pick") found.push_back(s);
    }
  }
  ASSERT_EQ(found.size(), 2u);
  // The order of these two calls is the test: the first section finds no earlier one and is kept,
  // the second meets it and is dropped, with `kept_section` naming the survivor.
  EXPECT_FALSE(xol_section_already_linked(link.inputs[0], found[0], &link.info));
  EXPECT_TRUE(xol_section_already_linked(link.inputs[1], found[1], &link.info));
  EXPECT_EQ(found[1]->kept_section, found[0]);
  EXPECT_EQ(found[1]->output_section, xol_abs_section_ptr);
}

// Replaces the first occurrence of FROM in FILE's bytes (same length).
std::string edit(const std::string &file, const std::string &from, const std::string &to,
                 const std::string &out) {
  std::string bytes = xol_test::read_file(file);
  size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Equal lengths keep the file offsets after the edit valid. The search covers the whole file, so
  // FROM must not occur earlier in some other role.
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  std::string path = xol_test::temp_path(out);
  xol_test::write_file(path, bytes);
  return path;
}

// Makes the static section symbol ".data" of a wrapped object a PE
// section symbol (class 104).
std::string with_section_symbol(const std::string &file, const std::string &out) {
  std::string bytes = xol_test::read_file(file);
  // A section header holds the same eight name bytes, so the search starts in the second half of
  // the file, where the symbol table is expected. Byte 16 of an 18-byte symbol entry is its
  // storage class, and 3 means static.
  size_t at = bytes.find(std::string(".data\0\0\0", 8), bytes.size() / 2);
  while (at != std::string::npos && static_cast<unsigned char>(bytes[at + 16]) != 3)
    at = bytes.find(std::string(".data\0\0\0", 8), at + 1);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) bytes[at + 16] = 104;
  std::string path = xol_test::temp_path(out);
  xol_test::write_file(path, bytes);
  return path;
}

TEST(CoffLinkAdd, PeSectionSymbols) {
  std::string a = object("int xdata = 1;\n", "sect-a");
  std::string b = object("int ydata = 2;\n", "sect-b");
  std::string g = object("int zdata = 3;\n", "sect-g");
  ASSERT_FALSE(a.empty() || b.empty() || g.empty());
  std::string sa = with_section_symbol(wrapped(a), "sect-a104.img");
  std::string sb = with_section_symbol(wrapped(b), "sect-b104.img");
  // A global named ".data" (an inline name of the same length).
  std::string named = edit(wrapped(g), std::string("zdata\0\0\0", 8), std::string(".data\0\0\0", 8),
                           "sect-global.img");
  struct Case {
    std::vector<std::string> files;
    bool warns;
    uint16_t flags;
  };
  const Case cases[] = {
      {{sa, sb}, false, COFF_LINK_HASH_PE_SECTION_SYMBOL},
      {{named, sa}, true, COFF_LINK_HASH_PE_SECTION_SYMBOL},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    Link link("pei-x86-64", "sect" + std::to_string(n++));
    // Capture starts after the link is set up and ends before the checks, so the text holds just
    // what adding the files printed.
    xol_test::StderrCapture err;
    for (const std::string &f : c.files) ASSERT_TRUE(link.add(f, "pei-x86-64"));
    std::string text = err.finish();
    EXPECT_EQ(
        text.find("Warning: symbol `.data' is both section and non-section") != std::string::npos,
        c.warns)
        << text;
    coff_link_hash_entry *h = link.lookup(".data");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, xol_link_hash_type_defined);
    // In the second case a plain global came first, yet the section symbol added after it still
    // leaves the flag set.
    EXPECT_EQ(h->flags, c.flags);
    // The first input's symbol stands.
    EXPECT_EQ(h->root.section->owner, link.inputs[0]);
  }
}

TEST(CoffLinkAdd, SectionSymbolOfNoSection) {
  // A section symbol whose section number names no section resolves as
  // undefined; its aux length sizes nothing (the undefined section is
  // shared by every descriptor).
  std::string a = object("int xdata = 1;\n", "nosect");
  ASSERT_FALSE(a.empty());
  std::string bytes = xol_test::read_file(with_section_symbol(wrapped(a), "nosect104.img"));
  // Starting at the symbol table skips the section header of the same name; the loop then looks
  // for the entry that was changed to class 104.
  size_t at = bytes.find(std::string(".data\0\0\0", 8), pe_test::layout(bytes).symtab);
  while (at != std::string::npos && static_cast<unsigned char>(bytes[at + 16]) != 104)
    at = bytes.find(std::string(".data\0\0\0", 8), at + 1);
  ASSERT_NE(at, std::string::npos);
  // Bytes 12 and 13 of a symbol entry hold its section number, and 99 is far more than this small
  // object has.
  pe_test::put16(bytes, at + 12, 99);
  pe_test::put32(bytes, at + 18, 0x1000);  // the aux entry's length
  std::string path = xol_test::temp_path("nosect-edited.img");
  xol_test::write_file(path, bytes);
  Link link("pei-x86-64", "nosect");
  ASSERT_TRUE(link.add(path, "pei-x86-64"));
  EXPECT_EQ(link.lookup(".data")->root.type, xol_link_hash_type_undefined);
  EXPECT_EQ(xol_und_section_ptr->size, 0u);
}

TEST(CoffLinkAdd, TypeMerging) {
  std::string def = object("int thing(void) { return 1; }\n", "type-def");
  std::string ref =
      object("extern int thing(void); int call(void) { return thing(); }\n", "type-ref");
  ASSERT_FALSE(def.empty() || ref.empty());
  std::string bytes = xol_test::read_file(wrapped(ref));
  // Finds the symbol table entry of the reference, whose type field, 14 bytes in, is rewritten for
  // each case.
  size_t entry = bytes.find(std::string("thing\0\0\0", 8), pe_test::layout(bytes).symtab);
  ASSERT_NE(entry, std::string::npos);
  struct Case {
    uint16_t reference_type;  // the type the reference is edited to
    bool warns;
    uint16_t result;
  };
  // The low four bits are the base type and the bits above them the derived type. 0x24 and the
  // definition's 0x20 share the derived part, so there is no warning; 0x30 differs there.
  const Case cases[] = {
      {0x20, false, 0x20},  // the same type
      {0x24, false, 0x24},  // a known base type is not traded for none
      // Another derived type is warned about; the definition's type has
      // no base type, so the known one stays.
      {0x30, true, 0x30},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reference_type);
    std::string edited = bytes;
    pe_test::put16(edited, entry + 14, c.reference_type);
    std::string path = xol_test::temp_path("type-ref-" + std::to_string(c.reference_type));
    xol_test::write_file(path, edited);
    Link link("pei-x86-64", "type" + std::to_string(c.reference_type));
    xol_test::StderrCapture err;
    // The reference must go in first, so that its edited type is already recorded when the
    // definition arrives with 0x20.
    ASSERT_TRUE(link.add(path, "pei-x86-64"));
    ASSERT_TRUE(link.add(wrapped(def), "pei-x86-64"));
    std::string text = err.finish();
    // The message prints types in decimal: 0x30 shows as 48 and the definition's 0x20 as 32.
    std::string warning = "Warning: type of symbol `thing' changed from " +
                          std::to_string(c.reference_type) + " to 32 in ";
    EXPECT_EQ(text.find(warning) != std::string::npos, c.warns) << text;
    coff_link_hash_entry *h = link.lookup("thing");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->root.type, xol_link_hash_type_defined);
    EXPECT_EQ(h->type, c.result);
    // The definition's input becomes the owner even where the reference's type is the one kept.
    EXPECT_EQ(h->aux_owner, link.inputs[1]);
  }
}

TEST(CoffLinkAdd, PooledStringsComeFromTheFirstInput) {
  const char source[] = "const char *say(void) { return \"pooled text\"; }\n";
  std::string a = object(source, "pool-a");
  std::string b = object("const char *tell(void) { return \"pooled text\"; }\n", "pool-b");
  ASSERT_FALSE(a.empty() || b.empty());
  std::string name;
  for (auto &[sym, l] : nm_globals(original(a)))
    if (sym.rfind("??_C@", 0) == 0) name = sym;
  ASSERT_FALSE(name.empty());
  Link link("pei-x86-64", "pool");
  ASSERT_TRUE(link.add(wrapped(a), "pei-x86-64"));
  ASSERT_TRUE(link.add(wrapped(b), "pei-x86-64"));
  coff_link_hash_entry *h = link.lookup(name);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.type, xol_link_hash_type_defined);
  EXPECT_EQ(h->root.section->owner, link.inputs[0]);
  // Both inputs define the name, but a repeated pooled constant must not reach the
  // multiple_definition callback.
  EXPECT_EQ(Link::multiple, 0);
}

TEST(CoffLinkAdd, ImportLibraryMembers) {
  std::string def = xol_test::temp_path("add-imports.def");
  // A DATA export provides just the `__imp_` name, with no plain symbol or stub, so nothing in the
  // library defines `data_only` itself.
  xol_test::write_file(def, "LIBRARY peer.dll\nEXPORTS\n  code_fn\n  data_only DATA\n");
  std::string lib = xol_test::temp_path("add-imports.lib");
  ASSERT_EQ(xol_test::run("llvm-dlltool -m i386:x86-64 -d '" + def + "' -l '" + lib + "'"), 0);
  std::string user = object(
      "extern int code_fn(void); extern int data_only;\n"
      "int go(void) { return code_fn() + data_only; }\n",
      "imports-user");
  ASSERT_FALSE(user.empty());
  struct Case {
    int auto_import;
    std::set<std::string> pulled;
    int data_state;
  };
  const Case cases[] = {
      {0, {"code_fn"}, xol_link_hash_type_undefined},
      // The stub's member answers "code_fn" through its "__imp_code_fn",
      // the first of its globals.
      {1, {"__imp_code_fn", "__imp_data_only"}, xol_link_hash_type_undefined},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.auto_import);
    Link link("pei-x86-64", "imports" + std::to_string(c.auto_import));
    link.info.pe_auto_import = c.auto_import;
    // The user goes in before the library, because archive members are chosen to answer references
    // that are already undefined.
    ASSERT_TRUE(link.add(wrapped(user), "pei-x86-64"));
    ASSERT_TRUE(link.add(lib, "pei-x86-64", xol_format_archive));
    // Compared as a set, so neither the order in which members are pulled nor a repeated name
    // matters.
    std::set<std::string> got(Link::pulled.begin(), Link::pulled.end());
    EXPECT_EQ(got, c.pulled);
    EXPECT_EQ(link.lookup("code_fn")->root.type, xol_link_hash_type_defined);
    EXPECT_EQ(link.lookup("data_only")->root.type, c.data_state);
    coff_link_hash_entry *imp = link.lookup("__imp_data_only");
    // Automatic import brings in the member that defines `__imp_data_only`, while `data_only` is
    // still undefined after this step.
    EXPECT_EQ(imp != nullptr && imp->root.type == xol_link_hash_type_defined, c.auto_import != 0);
  }
}

TEST(CoffLinkAdd, RefusesBadInputs) {
  std::string a = object("int value = 1; int get(void) { return value; }\n", "bad-base");
  ASSERT_FALSE(a.empty());
  std::string bytes = xol_test::read_file(wrapped(a));
  pe_test::Layout l = pe_test::layout(bytes);
  // The first symbol claims aux entries beyond the table; the name of
  // the global "get" is moved outside the string table.
  std::string aux = bytes;
  // Byte 17 of a symbol entry is its aux count.
  aux[l.symtab + 17] = static_cast<char>(250);
  std::string name = bytes;
  size_t entry = name.find(std::string("get\0\0\0\0\0", 8), l.symtab);
  ASSERT_NE(entry, std::string::npos);
  // Four zero bytes at the start of a name field mean that the next four are an offset into the
  // string table, here one far past its end.
  pe_test::put32(name, entry, 0);
  pe_test::put32(name, entry + 4, 0x7fffff00);
  struct Case {
    std::string bytes;
    const char *message;
  };
  const Case cases[] = {
      {aux, "auxiliary entries pass the end of the symbol table"},
      {name, "outside the string table"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    std::string path = xol_test::temp_path("bad-add" + std::to_string(n) + ".img");
    xol_test::write_file(path, c.bytes);
    Link link("pei-x86-64", "bad" + std::to_string(n++));
    xol_test::StderrCapture err;
    EXPECT_FALSE(link.add(path, "pei-x86-64"));
    EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    EXPECT_NE(err.finish().find(c.message), std::string::npos);
  }
  // A file of another format is refused.
  Link link("pei-x86-64", "wrongformat");
  // This part runs only if the shared library is present and recognized as an object; otherwise it
  // is skipped without failing.
  xol *elf = xol_openr(XOL_BINARY_DIR "/libxol.so", nullptr);
  if (elf != nullptr && xol_check_format(elf, xol_format_object)) {
    // Calls the COFF function directly on a file that isn't COFF, to check that it tests the
    // format itself before reading any symbols.
    EXPECT_FALSE(_xol_coff_link_add_symbols(elf, &link.info));
    EXPECT_EQ(xol_get_error(), xol_error_wrong_format);
  }
  // The file never entered `link.inputs`, so it has to be closed here.
  if (elf != nullptr) xol_close(elf);
}

}  // namespace
