// The link hash table: the base constructor, lookups that create, copy and
// follow, traversal with warning entries, the undefined list, the wrap
// rules (checked against what ld.lld --wrap makes of the same names), and
// the link-order helpers.  Also pins the bit layout of xol_link_info.
#include <xol/descriptor.h>
#include <xol/error.h>
#include <xol/hash.h>
#include <xol/link.h>
#include <xol/section.h>
#include <xol/target.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace {

// Exercises a linker's symbol table and its helpers by building small tables in memory and
// comparing entries, mostly by pointer. Most tests own a table through the fixture here, which
// initialises it on construction and frees it on destruction, and reach entries by name through
// its lookup shorthand. They then write entry types and links by hand to stage states that a real
// link would produce, and call the function under test. The wrap tests build a larger fixture on
// top of this one, and one of them takes its expected names from a real linker run. The last tests
// cover link orders and the flag bits and need no table.
struct Table {
  xol_link_hash_table table{};
  Table() {
    EXPECT_TRUE(_xol_link_hash_table_init(&table, nullptr, _xol_link_hash_newfunc,
                                          sizeof(xol_link_hash_entry)));
  }
  ~Table() { xol_hash_table_free(&table.table); }
  // The defaults make a missing entry and copy its name, so a test that expects a miss has to pass
  // create as false. Links are not followed unless asked for, which lets a test get hold of the
  // indirect or warning entry itself.
  xol_link_hash_entry *get(const char *name, bool create = true, bool copy = true,
                           bool follow = false) {
    return xol_link_hash_lookup(&table, name, create, copy, follow);
  }
};

TEST(LinkHashTable, CreationAndTheBaseEntry) {
  Table t;
  EXPECT_EQ(t.table.undefs, nullptr);
  EXPECT_EQ(t.table.undefs_tail, nullptr);
  EXPECT_EQ(t.table.type, xol_link_hash_table_type_generic);

  EXPECT_EQ(t.get("foo", false), nullptr);
  // A named array rather than a literal, so that comparing addresses below tells a kept pointer
  // from a copy.
  char name[] = "foo";
  xol_link_hash_entry *h = t.get(name, true, false);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->root.string, name);  // not copied
  EXPECT_EQ(h->type, xol_link_hash_type_new);
  EXPECT_EQ(h->real_ref, 0u);
  EXPECT_EQ(h->secondary, 0u);
  EXPECT_EQ(h->next, nullptr);
  EXPECT_EQ(h->link, nullptr);
  EXPECT_EQ(h->warning, nullptr);
  // The literal here and the array above are different objects, so finding the same entry shows
  // that keys match by content, not by address.
  EXPECT_EQ(t.get("foo", false), h);

  char other[] = "bar";
  xol_link_hash_entry *copied = t.get(other, true, true);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->root.string, other);
  // Changing the caller's buffer after the lookup must leave the key alone; a shared pointer would
  // now read "Xar".
  other[0] = 'X';
  EXPECT_STREQ(copied->root.string, "bar");

  // A derived constructor hands its own memory down: it is initialised in
  // place.
  auto *mem = static_cast<xol_link_hash_entry *>(
      xol_hash_allocate(&t.table.table, sizeof(xol_link_hash_entry)));
  // Fills the memory with a nonzero pattern, so each zero or null checked below must have been
  // written by the constructor and cannot be left over from the allocation.
  std::memset(mem, 0xa5, sizeof *mem);
  EXPECT_EQ(_xol_link_hash_newfunc(&mem->root, &t.table.table, "baz"), &mem->root);
  EXPECT_EQ(mem->type, xol_link_hash_type_new);
  EXPECT_EQ(mem->real_ref, 0u);
  EXPECT_EQ(mem->secondary, 0u);
  EXPECT_EQ(mem->next, nullptr);
  EXPECT_EQ(mem->section, nullptr);
  EXPECT_EQ(mem->value, 0u);
}

TEST(LinkHashTable, FollowThroughIndirectAndWarningEntries) {
  Table t;
  xol_link_hash_entry *alias = t.get("alias"), *warned = t.get("warned"), *real = t.get("real");
  // Builds the chain alias -> warned -> real with one link of each kind. A followed lookup must go
  // on until it meets an entry that is neither, so stopping after one step would return warned for
  // "alias".
  alias->type = xol_link_hash_type_indirect;
  alias->link = warned;
  warned->type = xol_link_hash_type_warning;
  warned->link = real;
  warned->warning = "do not use";
  real->type = xol_link_hash_type_defined;
  EXPECT_EQ(t.get("alias", false, false, true), real);
  EXPECT_EQ(t.get("warned", false, false, true), real);
  EXPECT_EQ(t.get("alias", false, false, false), alias);
  EXPECT_EQ(t.get("real", false, false, true), real);
  EXPECT_EQ(t.get("none", false, false, true), nullptr);
}

TEST(LinkHashTable, TraversalReplacesWarningEntriesAndStops) {
  Table t;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("sym" + std::to_string(i));
  for (const std::string &n : names) t.get(n.c_str());
  // Both names already exist, so create is false. With sym7 warning about sym30, the traversal
  // shows sym30 twice, once for itself and once in place of sym7: 40 visits but 39 distinct
  // entries.
  xol_link_hash_entry *w = t.get("sym7", false), *target = t.get("sym30", false);
  w->type = xol_link_hash_type_warning;
  w->link = target;

  // The order is the string table's; the warning entry shows as its target.
  std::vector<const void *> raw;
  // The plain string-table walk knows nothing of warnings and yields sym7's own entry. It supplies
  // the expected order, once that one pointer has been swapped for its target.
  xol_hash_traverse(
      &t.table.table,
      [](xol_hash_entry *e, void *data) {
        static_cast<std::vector<const void *> *>(data)->push_back(e);
        return true;
      },
      &raw);
  for (const void *&e : raw)
    if (e == w) e = target;
  std::vector<const void *> seen;
  xol_link_hash_traverse(
      &t.table,
      [](xol_link_hash_entry *e, void *data) {
        EXPECT_NE(e->type, xol_link_hash_type_warning);
        static_cast<std::vector<const void *> *>(data)->push_back(e);
        return true;
      },
      &seen);
  EXPECT_EQ(seen, raw);
  EXPECT_EQ(seen.size(), names.size());

  int calls = 0;
  // The callback returns true for calls 1 to 4 and false on the fifth. The count of 5 therefore
  // includes the call that asked to stop, and no entry is visited after it.
  xol_link_hash_traverse(
      &t.table, [](xol_link_hash_entry *, void *data) { return ++*static_cast<int *>(data) < 5; },
      &calls);
  EXPECT_EQ(calls, 5);
}

// Reads the list from head to tail and stops at undefs_tail even if that entry has a next. A stale
// link behind the tail would not show up here, which is why the test checks the tail's next
// separately.
std::vector<std::string> undef_names(const xol_link_hash_table &table) {
  std::vector<std::string> out;
  for (xol_link_hash_entry *h = table.undefs; h != nullptr; h = h->next) {
    out.push_back(h->root.string);
    if (h == table.undefs_tail) break;
  }
  return out;
}

// Global because the handler is a plain function with no argument for caller data.
std::string last_assert;
void record_assert(const char *, const char *, const char *file, int line) {
  last_assert = std::string(file) + ":" + std::to_string(line);
}

TEST(LinkHashTable, TheUndefinedList) {
  using T = xol_link_hash_type;
  struct Case {
    std::vector<T> types;  // of a, b, c, d in list order
    std::vector<std::string> kept;
  };
  const T und = xol_link_hash_type_undefined, weak = xol_link_hash_type_undefweak,
          neu = xol_link_hash_type_new, def = xol_link_hash_type_defined,
          com = xol_link_hash_type_common;
  // Only new and undefweak entries are dropped; defined and common ones stay, as the first case
  // shows. The rows place the dropped entries at the head, in the middle, at the tail and
  // everywhere, since each position needs different pointers mended.
  const Case cases[] = {
      {{und, def, com, und}, {"a", "b", "c", "d"}},
      {{und, weak, und, weak}, {"a", "c"}},  // the tail goes: the last kept becomes it
      {{weak, neu, weak, neu}, {}},          // everything goes: no tail
      {{neu, und, neu, neu}, {"b"}},
      {{weak, weak, def, und}, {"c", "d"}},
  };
  for (const Case &c : cases) {
    Table t;
    const char *names[] = {"a", "b", "c", "d"};
    std::vector<xol_link_hash_entry *> entries;
    for (int i = 0; i < 4; ++i) {
      xol_link_hash_entry *h = t.get(names[i]);
      h->type = xol_link_hash_type_undefined;
      xol_link_add_undef(&t.table, h);
      entries.push_back(h);
    }
    EXPECT_EQ(undef_names(t.table), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(t.table.undefs_tail, entries[3]);
    // Changing a type does not touch the links, so until the repair call the list still holds all
    // four entries.
    for (int i = 0; i < 4; ++i) entries[i]->type = c.types[i];
    xol_link_repair_undef_list(&t.table);
    EXPECT_EQ(undef_names(t.table), c.kept);
    if (c.kept.empty()) {
      EXPECT_EQ(t.table.undefs, nullptr);
      EXPECT_EQ(t.table.undefs_tail, nullptr);
    } else {
      ASSERT_NE(t.table.undefs_tail, nullptr);
      EXPECT_EQ(t.table.undefs_tail->root.string, c.kept.back());
      EXPECT_EQ(t.table.undefs_tail->next, nullptr);
    }
    // A removed entry must also lose its own next pointer. The walk from the head cannot reveal a
    // leftover one, so the entries are checked directly.
    for (int i = 0; i < 4; ++i)
      if (c.types[i] == neu || c.types[i] == weak) EXPECT_EQ(entries[i]->next, nullptr);
  }

  // Adding an entry that is already linked is reported.
  Table t;
  // The entry added twice is a, which has b after it and so a non-null next.
  xol_link_hash_entry *a = t.get("a"), *b = t.get("b");
  xol_link_add_undef(&t.table, a);
  xol_link_add_undef(&t.table, b);
  // The handler is swapped only around the faulty call and the old one is put back afterwards, so
  // later tests do not report into this string. Clearing the string first keeps an earlier record
  // from passing the check.
  xol_assert_handler_type old = xol_set_assert_handler(record_assert);
  last_assert.clear();
  xol_link_add_undef(&t.table, a);
  EXPECT_FALSE(last_assert.empty());
  xol_set_assert_handler(old);
}

// ---------------------------------------------------------------------------
// Wrapping.

struct WrapSetup {
  // Two separate tables: links receives the entries that lookups make, while wrap holds only the
  // names to be wrapped. The info record points at both members, so a setup must stay where it was
  // built and not be copied.
  Table links;
  xol_hash_table wrap{};
  xol_target target{};
  xol file{};
  xol_link_info info{};

  explicit WrapSetup(char leading, std::vector<const char *> wrapped = {"malloc"}) {
    EXPECT_TRUE(xol_hash_table_init(&wrap, xol_hash_newfunc, sizeof(xol_hash_entry)));
    for (const char *n : wrapped) xol_hash_lookup(&wrap, n, true, true);
    target.name = "test";
    target.symbol_leading_char = static_cast<unsigned char>(leading);
    file.target = &target;
    info.hash = &links.table;
    info.wrap_hash = &wrap;
  }
  ~WrapSetup() { xol_hash_table_free(&wrap); }

  // Keys the table may keep pointers to, each in a heap block of exactly
  // its size, so that ASan sees any read past a name's NUL.
  std::list<std::unique_ptr<char, decltype(&std::free)>> names;

  // The entry a reference to NAME resolves to.  Names the lookup builds
  // itself live in a buffer it frees, so the table must copy them (ASan
  // sees any entry left pointing into it).
  std::string resolve(const char *name, bool create = true) {
    // Counts the NUL, so even the empty name gets a block of one byte.
    size_t n = std::strlen(name) + 1;
    names.emplace_back(static_cast<char *>(std::malloc(n)), &std::free);
    std::memcpy(names.back().get(), name, n);
    // The copy argument is false, so the table may keep the pointer passed in. That is why the
    // block goes into names and lives as long as the setup instead of being freed on return.
    xol_link_hash_entry *h =
        xol_wrapped_link_hash_lookup(&file, &info, names.back().get(), create, false, false);
    return h ? std::string(h->root.string) : std::string("(null)");
  }
};

TEST(WrappedLookup, TheWrapRules) {
  struct Case {
    char leading, wrap_char;
    const char *name, *want;
  };
  // A leading or wrap character is taken off before the name is looked up and put back in front of
  // the result. With '_', "_malloc" becomes "malloc", is found, and turns into '_' + "__wrap_" +
  // "malloc", hence three underscores. A name without the prefix is still wrapped, and
  // "__real_free" stays as it is because free is not wrapped. For the empty name the first byte is
  // NUL, which equals an unset prefix character of 0 and must not be skipped as one.
  const Case cases[] = {
      {0, 0, "malloc", "__wrap_malloc"},
      {0, 0, "__real_malloc", "malloc"},
      {0, 0, "free", "free"},
      {0, 0, "__real_free", "__real_free"},
      {0, 0, "__wrap_malloc", "__wrap_malloc"},
      {0, 0, "", ""},
      {'_', 0, "_malloc", "___wrap_malloc"},
      {'_', 0, "___real_malloc", "_malloc"},
      {'_', 0, "malloc", "__wrap_malloc"},
      {'_', 0, "_free", "_free"},
      {'_', 0, "", ""},
      {0, '.', ".malloc", ".__wrap_malloc"},
      {0, '.', ".__real_malloc", ".malloc"},
      {0, '.', "_malloc", "_malloc"},
  };
  for (const Case &c : cases) {
    // A fresh setup for each row, so no entry made by an earlier row can be found by a later one.
    WrapSetup s(c.leading);
    s.info.wrap_char = c.wrap_char;
    EXPECT_EQ(s.resolve(c.name), c.want) << "'" << c.leading << "' " << c.name;
  }

  // Without create nothing is made; without a wrap table the name is kept.
  WrapSetup s(0);
  // This has to run before the creating lookup below, while the link table is still empty.
  EXPECT_EQ(s.resolve("malloc", false), "(null)");
  // Only the pointer in info is cleared; the wrap table still belongs to the setup, whose
  // destructor frees it.
  s.info.wrap_hash = nullptr;
  EXPECT_EQ(s.resolve("malloc"), "malloc");
}

// What ld.lld --wrap=malloc does with references to malloc, __real_malloc
// and free: each call lands on the symbol our wrapped lookup names.
TEST(WrappedLookup, AgreesWithLld) {
  // The flag -fno-builtin stops the compiler from treating malloc and free as known functions and
  // removing the pairs, which would leave no calls to compare.
  std::string main_o = xol_test::compile(
      "void *malloc(unsigned long); void *__real_malloc(unsigned long); void free(void *);\n"
      "void _start(void) { free(malloc(1)); free(__real_malloc(2)); }\n",
      "wrap_main.o", "--target=x86_64-linux-gnu -O1 -fno-builtin -fno-pic");
  // Nothing here defines __real_malloc, so the link succeeds only if the linker redirects that
  // reference to malloc.
  std::string defs_o = xol_test::compile(
      "void *malloc(unsigned long n) { return (void *)n; }\n"
      "void *__wrap_malloc(unsigned long n) { return (void *)(n + 1); }\n"
      "void free(void *p) { (void)p; }\n",
      "wrap_defs.o", "--target=x86_64-linux-gnu -O1 -fno-builtin -fno-pic");
  ASSERT_FALSE(main_o.empty());
  ASSERT_FALSE(defs_o.empty());
  std::string out = xol_test::temp_path("wrap.out");
  ASSERT_EQ(xol_test::run("ld.lld --wrap=malloc -o " + out + " " + main_o + " " + defs_o), 0);
  std::string dis = xol_test::run_output("llvm-objdump -d --no-show-raw-insn " + out);
  // The calls of _start, in order: malloc, free, __real_malloc, free.
  std::vector<std::string> targets;
  // The colon selects the heading of the function rather than a reference to it. The first getline
  // drops the rest of that heading, and the loop ends at the blank line after the body.
  std::istringstream lines(dis.substr(dis.find("<_start>:")));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    size_t call = line.find("call");
    // At -O1 the last call of _start can become a tail jump, so a jmp counts as a call too.
    if (call == std::string::npos) call = line.find("jmp");
    if (call == std::string::npos) continue;
    // The disassembler prints the target's symbol in angle brackets after the address; the text
    // between them, such as __wrap_malloc, is what is kept.
    size_t lt = line.find('<', call), gt = line.find('>', lt);
    if (lt != std::string::npos && gt != std::string::npos)
      targets.push_back(line.substr(lt + 1, gt - lt - 1));
  }
  // Stops the test here on any other count, since the loop below indexes four targets.
  ASSERT_EQ(targets.size(), 4u) << dis;

  WrapSetup s(0);
  const char *refs[] = {"malloc", "free", "__real_malloc", "free"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.resolve(refs[i]), targets[i]) << refs[i];
}

// ---------------------------------------------------------------------------

TEST(LinkHashEntryOwner, EveryState) {
  Table t;
  xol a{}, b{}, c{};
  xol_section in_b{};
  in_b.owner = &b;
  xol_section in_c{};
  in_c.owner = &c;
  xol_link_hash_common common{3, &in_c};

  // Each entry gets its owner from a different place: an undefined one from ref_file, a defined
  // one from its section, a common one from the section in its common record.
  xol_link_hash_entry *undef = t.get("u"), *def = t.get("d"), *com = t.get("c"), *warn = t.get("w"),
                      *warn2 = t.get("w2"), *ind = t.get("i"), *fresh = t.get("n");
  undef->type = xol_link_hash_type_undefweak;
  undef->ref_file = &a;
  def->type = xol_link_hash_type_defweak;
  def->section = &in_b;
  com->type = xol_link_hash_type_common;
  com->common = &common;
  // Two warnings in a row, w -> w2 -> d, so the owner b is reached only if warnings are followed
  // repeatedly. The indirect entry also links to d, yet its expected owner is null: indirect links
  // are not followed here.
  warn->type = xol_link_hash_type_warning;
  warn->link = warn2;
  warn2->type = xol_link_hash_type_warning;
  warn2->link = def;
  ind->type = xol_link_hash_type_indirect;
  ind->link = def;

  EXPECT_EQ(link_hash_entry_owner(undef), &a);
  EXPECT_EQ(link_hash_entry_owner(def), &b);
  EXPECT_EQ(link_hash_entry_owner(com), &c);
  EXPECT_EQ(link_hash_entry_owner(warn), &b);
  EXPECT_EQ(link_hash_entry_owner(ind), nullptr);
  EXPECT_EQ(link_hash_entry_owner(fresh), nullptr);
}

TEST(LinkOrder, NewOrdersAreAppendedAndCounted) {
  xol *out = _xol_new_xol();
  ASSERT_NE(out, nullptr);
  // Zeroed, so head and tail start null and the first order has to set both.
  xol_section sec{};
  xol_link_order *first = xol_new_link_order(out, &sec);
  xol_link_order *second = xol_new_link_order(out, &sec);
  xol_link_order *third = xol_new_link_order(out, &sec);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(sec.link_order_head, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->next, third);
  EXPECT_EQ(sec.link_order_tail, third);
  EXPECT_EQ(third->next, nullptr);
  EXPECT_EQ(first->type, xol_link_order_type_undefined);
  EXPECT_EQ(first->offset, 0u);
  EXPECT_EQ(first->size, 0u);
  EXPECT_EQ(first->section, nullptr);

  EXPECT_EQ(_xol_count_link_order_relocs(first), 0u);
  // The count runs from the order given to the end of the list and takes section and symbol relocs
  // but not data: 1 + 0 + 1 = 2 from first, 0 + 1 = 1 from second.
  first->type = xol_link_order_type_section_reloc;
  second->type = xol_link_order_type_data;
  third->type = xol_link_order_type_symbol_reloc;
  EXPECT_EQ(_xol_count_link_order_relocs(first), 2u);
  EXPECT_EQ(_xol_count_link_order_relocs(second), 1u);
  EXPECT_EQ(_xol_count_link_order_relocs(nullptr), 0u);
  _xol_delete_xol(out);
}

// Each flag of the information record sits at its bit number counted from
// bit 0 of the first byte.
TEST(LinkInfo, FlagBitLayout) {
  using Get = std::function<unsigned(const xol_link_info &)>;
  // A field of two bits is listed at its lower bit, so strip stands at 13 and bit 14 has no row.
  // Setting that lower bit alone makes the field read 1, which lets the loop treat it like a
  // single flag.
  const std::pair<int, Get> bits[] = {
      {0, [](auto &i) { return i.shared; }},
      {1, [](auto &i) { return i.executable; }},
      {2, [](auto &i) { return i.pie; }},
      {3, [](auto &i) { return i.relocatable; }},
      {4, [](auto &i) { return i.symbolic; }},
      {5, [](auto &i) { return i.no_copy_relocs; }},
      {6, [](auto &i) { return i.export_dynamic; }},
      {7, [](auto &i) { return i.create_default_version; }},
      {8, [](auto &i) { return i.gc_sections; }},
      {9, [](auto &i) { return i.notice_all; }},
      {10, [](auto &i) { return i.loading_plugin_outputs; }},
      {11, [](auto &i) { return i.strip_discarded; }},
      {12, [](auto &i) { return i.dynamic_data; }},
      {13, [](auto &i) { return i.strip; }},
      {15, [](auto &i) { return i.discard; }},
      {17, [](auto &i) { return i.archive_common_skip; }},
      {19, [](auto &i) { return i.unresolved_in_objects; }},
      {21, [](auto &i) { return i.unresolved_in_shared; }},
      {24, [](auto &i) { return i.keep_memory; }},
      {25, [](auto &i) { return i.emit_relocs; }},
      {26, [](auto &i) { return i.relro; }},
      {27, [](auto &i) { return i.eh_frame_hdr; }},
      {28, [](auto &i) { return i.warn_shared_textrel; }},
      {29, [](auto &i) { return i.error_textrel; }},
      {30, [](auto &i) { return i.emit_hash; }},
      {31, [](auto &i) { return i.emit_qor_hash; }},
      {32, [](auto &i) { return i.secondary_in_shared; }},
      {33, [](auto &i) { return i.reduce_memory; }},
      {34, [](auto &i) { return i.traditional_format; }},
      {35, [](auto &i) { return i.combine_relocs; }},
      {36, [](auto &i) { return i.default_imported_version; }},
      {37, [](auto &i) { return i.new_dtags; }},
      {38, [](auto &i) { return i.no_linker_unwind_info; }},
      {39, [](auto &i) { return i.task_link; }},
      {43, [](auto &i) { return i.allow_undefined_version; }},
      {44, [](auto &i) { return i.dynamic_list_in_use; }},
      {45, [](auto &i) { return i.sharable_sections; }},
      {46, [](auto &i) { return i.exec_stack; }},
      {47, [](auto &i) { return i.no_exec_stack; }},
      {48, [](auto &i) { return i.optimize; }},
      {49, [](auto &i) { return i.print_gc_sections; }},
      {50, [](auto &i) { return i.warn_alternate_machine; }},
      {51, [](auto &i) { return i.explicit_segment_map; }},
  };
  for (const auto &[bit, get] : bits) {
    xol_link_info info;
    std::memset(&info, 0, sizeof info);
    // Writes the raw byte so that the position is fixed independently of the field names: bit 43
    // is byte 5, mask 0x08.
    reinterpret_cast<unsigned char *>(&info)[bit / 8] |= 1u << (bit % 8);
    EXPECT_EQ(get(info), 1u) << "bit " << bit;
    // No other flag sees it.
    for (const auto &[other, get_other] : bits)
      if (other != bit) EXPECT_EQ(get_other(info), 0u) << "bit " << bit << " seen at " << other;
  }
  // The two-bit fields take their whole value.
  xol_link_info info;
  std::memset(&info, 0, sizeof info);
  // The other direction: fields are written and bytes read. Bit 13 is bit 5 of byte 1, so 2 << 5
  // gives 0x40; bit 21 is bit 5 of byte 2, so 3 << 5 gives 0x60. Comparing whole bytes also shows
  // that the neighbouring fields stay zero.
  info.strip = xol_strip_mode_some;
  info.unresolved_in_shared = xol_report_mode_error;
  auto *bytes = reinterpret_cast<unsigned char *>(&info);
  EXPECT_EQ(bytes[1], 0x40);  // bits 13-14 hold 2
  EXPECT_EQ(bytes[2], 0x60);  // bits 21-22 hold 3
}

}  // namespace
