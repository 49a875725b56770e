// Section garbage collection against ld.lld: clang objects made at test
// time are added to a link, collected, and the sections removed (and the
// "Removing unused section" lines) are compared with what
// `ld.lld --gc-sections --print-gc-sections` removes from the same inputs.
//
// The client's part is played here as a linker script would: the entry and
// -u symbols are the gc symbols, and the sections a default script keeps
// (.init_array, .fini_array, .preinit_array, .ctors, .dtors, .init, .fini,
// .eh_frame) get SECF_KEEP.  ld.lld runs with -z nostart-stop-gc, under
// which a __start_/__stop_ reference keeps the sections of that name, as
// here.  Listed differences: only allocated sections with contents are
// compared (ld.lld never collects non-allocated sections and also lists
// empty ones).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::vector<std::string> *g_messages = nullptr;

std::string base_name(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Records the removal lines as "FILE:(SECTION)" and every other format.
void record_message(const char *format, ...) {
  if (g_messages == nullptr) return;
  va_list ap;
  va_start(ap, format);
  if (std::strcmp(format, "Removing unused section '%s' in file '%B'") == 0) {
    xol *file = va_arg(ap, xol *);
    const char *name = va_arg(ap, const char *);
    g_messages->push_back(base_name(file->filename) + ":(" + name + ")");
  } else {
    g_messages->push_back(format);
  }
  va_end(ap);
}

struct Source {
  const char *file;
  const char *language;
  std::string text;
};

struct Case {
  const char *name;
  std::vector<Source> sources;
  const char *cflags;
  std::string entry;  // empty: _start
  std::vector<std::string> undefined;
  bool shared = false;
  bool export_dynamic = false;
  bool i386 = false;  // else x86-64
};

const char *clang_target(const Case &c) {
  return c.i386 ? " --target=i386-linux-gnu" : " --target=x86_64-linux-gnu";
}
const char *xol_target(const Case &c) { return c.i386 ? "elf32-i386" : "elf64-x86-64"; }

bool kept_by_script(const xol_section *s) {
  static const char *const kPrefixes[] = {".init_array", ".fini_array", ".preinit_array", ".ctors",
                                          ".dtors"};
  for (const char *p : kPrefixes) {
    size_t n = std::strlen(p);
    if (std::strncmp(s->name, p, n) == 0 && (s->name[n] == 0 || s->name[n] == '.')) return true;
  }
  return !std::strcmp(s->name, ".init") || !std::strcmp(s->name, ".fini") ||
         !std::strcmp(s->name, ".eh_frame");
}

// A link of OBJECTS through the library, collected.
class Collection {
 public:
  ~Collection() {
    if (info_.hash != nullptr) xol_link_hash_table_free(out_, info_.hash);
    if (out_ != nullptr) xol_close(out_);
    for (auto it = inputs_.rbegin(); it != inputs_.rend(); ++it) xol_close(*it);
    xol_section_already_linked_table_free();
  }

  // Adds the inputs and collects; false when a step fails.
  bool run(const std::vector<std::string> &objects, const Case &c, const char *target) {
    return add(objects, c, target) && collect();
  }

  // Adds the inputs as the client would before collecting.
  bool add(const std::vector<std::string> &objects, const Case &c, const char *target) {
    xol_init();
    out_path_ = temp_path(std::string(c.name) + "-xol.out");
    out_ = xol_openw(out_path_.c_str(), target);
    if (out_ == nullptr || !xol_set_format(out_, xol_format_object)) return false;
    info_.output = out_;
    info_.executable = !c.shared;
    info_.shared = c.shared;
    info_.export_dynamic = c.export_dynamic;
    info_.gc_sections = 1;
    info_.print_gc_sections = 1;
    info_.keep_memory = 1;
    info_.callbacks = &callbacks_;
    info_.inputs_tail = &info_.inputs;
    info_.hash = xol_link_hash_table_create(out_);
    if (info_.hash == nullptr || !xol_section_already_linked_table_init()) return false;
    names_.push_back(c.entry.empty() ? "_start" : c.entry);
    for (const std::string &u : c.undefined) names_.push_back(u);
    gc_names_.resize(names_.size());
    for (size_t i = 0; i < names_.size(); i++) {
      gc_names_[i].name = names_[i].c_str();
      gc_names_[i].next = i + 1 < names_.size() ? &gc_names_[i + 1] : nullptr;
    }
    info_.gc_symbols = gc_names_.data();
    for (const std::string &path : objects) {
      xol *in = open_object(path);
      if (in == nullptr) return false;
      inputs_.push_back(in);
      *info_.inputs_tail = in;
      info_.inputs_tail = &in->next_link_input;
      for (xol_section *s = in->sections; s != nullptr; s = s->next) {
        xol_section_already_linked(in, s, &info_);
        if (kept_by_script(s)) s->flags |= SECF_KEEP;
      }
      if (!xol_link_add_symbols(in, &info_)) return false;
    }
    if ((c.shared || c.export_dynamic) &&
        !_xol_elf_link_create_dynamic_sections(inputs_[0], &info_))
      return false;
    return true;
  }

  bool collect() {
    std::vector<std::string> messages;
    g_messages = &messages;
    xol_error_handler_type old = xol_set_error_handler(record_message);
    bool ok = xol_gc_sections(out_, &info_);
    xol_set_error_handler(old);
    g_messages = nullptr;
    messages_ = messages;
    return ok;
  }

  // The allocated, non-empty input sections excluded, as FILE:(SECTION);
  // discarded duplicates of COMDAT groups are not collected.
  std::multiset<std::string> removed() const {
    std::multiset<std::string> out;
    for (xol *in : inputs_)
      for (xol_section *s = in->sections; s != nullptr; s = s->next)
        if ((s->flags & SECF_EXCLUDE) && compared(s) && s->kept_section == nullptr)
          out.insert(base_name(in->filename) + ":(" + s->name + ")");
    return out;
  }

  static bool compared(const xol_section *s) {
    return (s->flags & SECF_ALLOC) && s->size != 0 && !(s->flags & SECF_GROUP);
  }
  // Whether FILE:(SECTION) names an allocated section with contents.
  bool compared(const std::string &key) {
    if (keys_.empty())
      for (xol *in : inputs_)
        for (xol_section *s = in->sections; s != nullptr; s = s->next)
          if (compared(s)) keys_.insert(base_name(in->filename) + ":(" + s->name + ")");
    return keys_.count(key) != 0;
  }

  const std::vector<std::string> &messages() const { return messages_; }
  xol_link_info &info() { return info_; }
  xol *output() { return out_; }
  xol *input(size_t i) { return inputs_[i]; }
  elf_link_hash_entry *entry(const char *name) {
    return reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name, false, false, false));
  }
  xol_section *section(size_t input, const char *name) {
    return xol_get_section_by_name(inputs_[input], name);
  }

 private:
  std::string out_path_;
  xol *out_ = nullptr;
  xol_link_info info_{};
  xol_link_callbacks callbacks_{};
  std::vector<xol *> inputs_;
  std::vector<std::string> names_;
  std::vector<xol_link_name_list> gc_names_;
  std::vector<std::string> messages_;
  std::set<std::string> keys_;
};

// ld.lld's removal list for the same inputs.
std::vector<std::string> lld_removed(const std::vector<std::string> &objects, const Case &c) {
  std::string cmd = "cd '" + temp_dir() +
                    "' && ld.lld --gc-sections --print-gc-sections -z nostart-stop-gc -o '" +
                    std::string(c.name) + "-lld.out'";
  if (c.shared) cmd += " -shared";
  if (c.export_dynamic) cmd += " --export-dynamic";
  if (c.i386) cmd += " -m elf_i386";
  if (!c.entry.empty()) cmd += " -e " + c.entry;
  for (const std::string &u : c.undefined) cmd += " -u " + u;
  for (const std::string &o : objects) cmd += " '" + base_name(o) + "'";
  int status = 0;
  std::string text = run_output(cmd + " 2>&1", &status);
  EXPECT_EQ(status, 0) << cmd << "\n" << text;
  std::vector<std::string> lines;
  std::istringstream in(text);
  const std::string lead = "removing unused section ";
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, lead.size(), lead) == 0) lines.push_back(line.substr(lead.size()));
  return lines;
}

// A chain of N functions, each in its own section calling the next, from
// FIRST; the last calls nothing.
std::string chain(const char *prefix, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) {
    s += "int " + std::string(prefix) + std::to_string(i) + "(int x) { return ";
    s += i + 1 < n ? std::string(prefix) + std::to_string(i + 1) + "(x) + 1; }\n" : "x; }\n";
  }
  return s;
}

const char kMain[] = R"(
extern char __start_mysec[], __stop_mysec[];
int helper(int);
static int table[4] = {1, 2, 3, 4};
int unused_data = 5;
static const char *msg = "kept string";
__attribute__((used, section("mysec"))) static int in_mysec = 7;
__attribute__((used, section("othersec"))) static int in_other = 8;
static int deep(int x) { return table[x & 3] + msg[0]; }
int used_fn(int x) { return deep(x) + helper(x); }
int unused_fn(int x) { return unused_data + x; }
__attribute__((constructor)) static void ctor(void) { table[0] = 9; }
void _start(void) { used_fn((int)(__stop_mysec - __start_mysec)); for (;;) {} }
)";
const char kHelper[] = R"(
__attribute__((used, section("mysec"))) static int b_mysec = 1;
int helper(int x) { return x + 1; }
int lonely(int x) { return x * 2; }
int keep_me(int x) { return x * 3; }
)";
// Notes: one outside any group (always kept), one in a group nothing
// references (removed with it), one in a group whose code is used.
const char kNotes[] = R"(
  .section .note.free,"a",@note
  .long 4, 4, 1
  .asciz "abc"
  .long 0
  .section .note.lost,"aG",@note,lost_grp,comdat
  .long 4, 4, 2
  .asciz "abc"
  .long 0
  .section .text.lost,"axG",@progbits,lost_grp,comdat
  .globl lost_fn
lost_fn: ret
  .section .note.found,"aG",@note,found_grp,comdat
  .long 4, 4, 3
  .asciz "abc"
  .long 0
  .section .text.found,"axG",@progbits,found_grp,comdat
  .globl found_fn
found_fn: ret
  .section .text._start,"ax",@progbits
  .globl _start
_start: call found_fn
  ret
)";
// C++ inline functions in two units: COMDAT groups, one copy kept.
const char kCxxA[] = R"(
inline int twice(int x) { return 2 * x; }
template <typename T> T thrice(T x) { return 3 * x; }
int unit_a(int x) { return twice(x) + thrice<long>(x); }
extern "C" void _start() { unit_a(1); for (;;) {} }
)";
const char kCxxB[] = R"(
inline int twice(int x) { return 2 * x; }
template <typename T> T thrice(T x) { return 3 * x; }
int unit_b(int x) { return twice(x) + thrice<int>(x); }
)";
const char kShared[] = R"(
static int counter;
__attribute__((visibility("hidden"))) int hidden_unused(void) { return counter; }
__attribute__((visibility("hidden"))) int hidden_used(void) { return 4; }
static int local_unused(void) { return 5; }
int exported(void) { return hidden_used(); }
__attribute__((visibility("protected"))) int protected_fn(void) { return 6; }
)";

// C++ exceptions: the live function's language-specific data area (named
// only by its frame record) stays, with the type it catches; the runtime
// entry points are stubs.
const char kThrows[] = R"(
int may_throw(int x);
int live_catch(int x) { try { return may_throw(x); } catch (int e) { return e; } }
int dead_thrower(int x) { if (x) throw 3; return 0; }
int may_throw(int x) { if (x > 5) throw x; return x; }
extern "C" void _start() { live_catch(1); for (;;) {} }
)";
const char kRuntimeStubs[] = R"(
int __gxx_personality_v0(void) { return 0; }
void *__cxa_begin_catch(void *p) { return p; }
void __cxa_end_catch(void) {}
void *__cxa_allocate_exception(unsigned long n) { static char b[64]; return b; }
void __cxa_throw(void *a, void *b, void (*c)(void *)) { for (;;) {} }
void _Unwind_Resume(void *p) { for (;;) {} }
void __cxa_unused_stub(void) {}
char _ZTIi[16];
)";

class GcAgainstLld : public ::testing::TestWithParam<Case> {};

TEST_P(GcAgainstLld, RemovesWhatLldRemoves) {
  const Case &c = GetParam();
  std::vector<std::string> objects;
  for (const Source &s : c.sources) {
    std::string flags = std::string(c.cflags) + clang_target(c);
    objects.push_back(compile(s.text, std::string(c.name) + "-" + s.file, flags, s.language));
    ASSERT_FALSE(objects.back().empty());
  }
  Collection ours;
  ASSERT_TRUE(ours.run(objects, c, xol_target(c))) << xol_errmsg(xol_get_error());
  std::multiset<std::string> lld;
  for (const std::string &line : lld_removed(objects, c))
    if (ours.compared(line)) lld.insert(line);
  std::multiset<std::string> removed = ours.removed();
  EXPECT_EQ(removed, lld);
  // Each removed section with contents is reported once; allocated ones
  // are those ld.lld reports.
  std::multiset<std::string> reported;
  for (const std::string &m : ours.messages())
    if (ours.compared(m)) reported.insert(m);
  EXPECT_EQ(reported, removed);
  EXPECT_FALSE(removed.empty());
}

const Case kCases[] = {
    {"calls",
     {{"a.o", "c", kMain}, {"b.o", "c", kHelper}},
     "-O0 -ffunction-sections -fdata-sections"},
    {"optimised",
     {{"a.o", "c", kMain}, {"b.o", "c", kHelper}},
     "-O2 -ffunction-sections -fdata-sections"},
    {"undefined",
     {{"a.o", "c", kMain}, {"b.o", "c", kHelper}},
     "-O1 -ffunction-sections",
     "",
     {"keep_me", "lonely"}},
    {"entry", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O0 -ffunction-sections", "keep_me"},
    {"notes", {{"n.o", "assembler", kNotes}, {"b.o", "c", kHelper}}, "-ffunction-sections"},
    {"comdat",
     {{"a.o", "c++", kCxxA}, {"b.o", "c++", kCxxB}},
     "-O0 -ffunction-sections -fno-exceptions -fno-rtti"},
    {"exceptions",
     {{"x.o", "c++", kThrows}, {"r.o", "c", kRuntimeStubs}},
     "-O0 -ffunction-sections -fdata-sections"},
    {"shared",
     {{"s.o", "c", kShared}, {"b.o", "c", kHelper}},
     "-O0 -fPIC -ffunction-sections",
     "",
     {},
     true},
    {"export_dynamic",
     {{"a.o", "c", kMain}, {"b.o", "c", kHelper}},
     "-O0 -ffunction-sections",
     "",
     {},
     false,
     true},
    {"i386_calls",
     {{"a.o", "c", kMain}, {"b.o", "c", kHelper}},
     "-O0 -ffunction-sections -fdata-sections",
     "",
     {"lonely"},
     false,
     false,
     true},
    {"i386_comdat",
     {{"a.o", "c++", kCxxA}, {"b.o", "c++", kCxxB}},
     "-O0 -ffunction-sections -fno-exceptions -fno-rtti",
     "",
     {},
     false,
     false,
     true},
    {"i386_shared",
     {{"s.o", "c", kShared}, {"b.o", "c", kHelper}},
     "-O0 -fPIC -ffunction-sections",
     "",
     {},
     true,
     false,
     true},
    {"chain",
     {{"c.o", "c",
       chain("live", 5000) + chain("dead", 5000) + "void _start(void) { live0(1); }\n"}},
     "-O0 -ffunction-sections"},
};

INSTANTIATE_TEST_SUITE_P(Links, GcAgainstLld, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

std::vector<std::string> make_objects(const Case &c) {
  std::vector<std::string> objects;
  for (const Source &s : c.sources)
    objects.push_back(compile(s.text, std::string(c.name) + "-" + s.file,
                              std::string(c.cflags) + clang_target(c), s.language));
  return objects;
}

elf_section_data *sdata(xol_section *s) { return static_cast<elf_section_data *>(s->format_data); }

// Messages of the library's error handler while alive.
struct Messages {
  std::vector<std::string> lines;
  xol_error_handler_type old;
  Messages() : old(xol_set_error_handler(record_message)) { g_messages = &lines; }
  ~Messages() {
    xol_set_error_handler(old);
    g_messages = nullptr;
  }
};

// Three virtual tables, B and C deriving from A: A's slot 1 and B's slot
// 0 are used; B inherits A's slot, so slots 2 and 3 of B are unused and
// their functions go; C, naming no slot, has A's slots.
const char kVtables[] = R"(
  .irp n,0,1,2,3
  .section .text.f\n,"ax",@progbits
  .globl f\n
f\n: ret
  .endr
  .section .data.rel.ro._ZTV1A,"aw",@progbits
  .globl _ZTV1A
  .type _ZTV1A,@object
  .size _ZTV1A, 16
_ZTV1A: .quad f0, f1
  .section .data.rel.ro._ZTV1B,"aw",@progbits
  .globl _ZTV1B
  .type _ZTV1B,@object
  .size _ZTV1B, 32
_ZTV1B: .quad f0, f1, f2, f3
  .section .data.rel.ro._ZTV1C,"aw",@progbits
  .globl _ZTV1C
  .type _ZTV1C,@object
  .size _ZTV1C, 16
_ZTV1C: .quad f0, f1
  .section .text._start,"ax",@progbits
  .globl _start
_start: leaq _ZTV1B(%rip), %rax
  leaq _ZTV1C(%rip), %rax
  ret
)";

TEST(GcVtables, UnusedSlotsLoseTheirRelocationsAndFunctions) {
  Case c{"vtables", {{"v.o", "assembler", kVtables}}, ""};
  std::vector<std::string> objects = make_objects(c);
  ASSERT_FALSE(objects[0].empty());
  Collection link;
  ASSERT_TRUE(link.add(objects, c, "elf64-x86-64"));
  xol *in = link.input(0);
  xol_section *table_b = link.section(0, ".data.rel.ro._ZTV1B");
  xol_section *start = link.section(0, ".text._start");
  elf_link_hash_entry *a = link.entry("_ZTV1A"), *b = link.entry("_ZTV1B");
  ASSERT_TRUE(table_b != nullptr && start != nullptr && a != nullptr && b != nullptr);
  {
    Messages m;
    // No symbol at B+8: the inheritance names no table.
    EXPECT_FALSE(xol_elf_gc_record_vtinherit(in, table_b, a, 8));
    EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
    ASSERT_EQ(m.lines.size(), 1u);
    EXPECT_NE(m.lines[0].find("No symbol found for INHERIT"), std::string::npos);
    // Entries outside the table (a negative addend reads as huge).
    for (uint64_t addend : {uint64_t{32}, uint64_t{40}, ~uint64_t{7}, ~uint64_t{0}}) {
      xol_set_error(xol_error_no_error);
      EXPECT_FALSE(xol_elf_gc_record_vtentry(in, start, b, addend)) << addend;
      EXPECT_EQ(xol_get_error(), xol_error_bad_value);
    }
  }
  ASSERT_TRUE(xol_elf_gc_record_vtinherit(in, table_b, a, 0));
  // C derives from A and names no slot itself: it takes A's slots.
  xol_section *table_c = link.section(0, ".data.rel.ro._ZTV1C");
  ASSERT_TRUE(xol_elf_gc_record_vtinherit(in, table_c, a, 0));
  ASSERT_TRUE(xol_elf_gc_record_vtentry(in, start, a, 8));
  ASSERT_TRUE(xol_elf_gc_record_vtentry(in, start, b, 0));
  ASSERT_TRUE(link.collect());
  for (const char *kept : {".text.f0", ".text.f1", ".text._start", ".data.rel.ro._ZTV1B"})
    EXPECT_TRUE(link.section(0, kept)->gc_mark) << kept;
  for (const char *gone : {".text.f2", ".text.f3", ".data.rel.ro._ZTV1A"})
    EXPECT_TRUE(link.section(0, gone)->flags & SECF_EXCLUDE) << gone;
  const elf_internal_rela *rels = sdata(table_b)->relocs;
  ASSERT_TRUE(rels != nullptr);
  ASSERT_EQ(table_b->reloc_count, 4u);
  EXPECT_NE(rels[0].r_info, 0u);
  EXPECT_NE(rels[1].r_info, 0u);
  const elf_internal_rela *c_rels = sdata(table_c)->relocs;
  ASSERT_TRUE(c_rels != nullptr);
  EXPECT_EQ(c_rels[0].r_info, 0u);
  EXPECT_NE(c_rels[1].r_info, 0u);
  for (int i : {2, 3}) {
    EXPECT_EQ(rels[i].r_info, 0u);
    EXPECT_EQ(rels[i].r_offset, 0u);
    EXPECT_EQ(rels[i].r_addend, 0);
  }
}

TEST(GcRoots, DebugSectionsFollowTheirInputAndRemovedSymbolsLeaveTheDynamicTable) {
  const char dead[] = "int nobody_calls(int x) { return x + 40; }\n";
  // Without unwind tables: the .eh_frame the client keeps would count as a
  // kept section of the input.
  Case c{"debug",
         {{"a.o", "c", kMain}, {"b.o", "c", kHelper}, {"d.o", "c", dead}},
         "-O0 -g -ffunction-sections -fno-asynchronous-unwind-tables"};
  std::vector<std::string> objects = make_objects(c);
  Collection link;
  ASSERT_TRUE(link.add(objects, c, "elf64-x86-64"));
  ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(link.input(0), &link.info()));
  for (const char *name : {"lonely", "helper", "nobody_calls"})
    ASSERT_TRUE(xol_elf_link_record_dynamic_symbol(&link.info(), link.entry(name)));
  ASSERT_TRUE(link.collect());
  // Inputs with a kept section keep their debugging sections; the input
  // of which nothing is used loses them.
  for (size_t i : {0, 1}) EXPECT_TRUE(link.section(i, ".debug_info")->gc_mark) << i;
  EXPECT_TRUE(link.section(2, ".debug_info")->flags & SECF_EXCLUDE);
  EXPECT_TRUE(link.section(2, ".text.nobody_calls")->flags & SECF_EXCLUDE);
  for (const char *name : {"lonely", "nobody_calls"}) {
    elf_link_hash_entry *h = link.entry(name);
    EXPECT_EQ(h->dynindx, -1) << name;
    EXPECT_TRUE(h->forced_local) << name;
    EXPECT_FALSE(h->def_regular) << name;
  }
  EXPECT_NE(link.entry("helper")->dynindx, -1);
  EXPECT_TRUE(link.entry("helper")->mark);
}

TEST(GcRoots, TargetsThatCannotCollectOnlyWarn) {
  xol_init();
  std::string path = temp_path("gc-generic.out");
  xol *out = xol_openw(path.c_str(), "elf64-little");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
  xol_link_info info{};
  info.output = out;
  info.hash = xol_link_hash_table_create(out);
  ASSERT_TRUE(info.hash != nullptr);
  {
    Messages m;
    EXPECT_TRUE(xol_gc_sections(out, &info));
    EXPECT_EQ(m.lines, std::vector<std::string>{"Warning: gc-sections option ignored"});
  }
  xol_link_hash_table_free(out, info.hash);
  xol_close(out);
}

// A relocation whose symbol index is past the symbol table fails the link
// with the input named: the relocation scan made when the input's symbols
// are added reads it first, so nothing is collected.
TEST(GcRoots, BadSymbolIndexFails) {
  Case c{"badindex", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O0 -ffunction-sections"};
  std::vector<std::string> objects = make_objects(c);
  uint64_t at = 0;
  {
    xol *in = open_object(objects[0]);
    ASSERT_TRUE(in != nullptr);
    xol_section *s = xol_get_section_by_name(in, ".text._start");
    ASSERT_TRUE(s != nullptr && sdata(s)->rela.hdr != nullptr);
    at = sdata(s)->rela.hdr->sh_offset + 8 + 4;  // the symbol half of the first r_info
    xol_close(in);
  }
  std::string bytes = read_file(objects[0]);
  ASSERT_LT(at + 4, bytes.size());
  bytes[at] = bytes[at + 1] = bytes[at + 2] = '\x7f';
  objects[0] = temp_path("badindex-bad.o");
  write_file(objects[0], bytes);
  Collection link;
  xol_set_error(xol_error_no_error);
  Messages m;
  EXPECT_FALSE(link.add(objects, c, "elf64-x86-64"));
  EXPECT_EQ(xol_get_error(), xol_error_bad_value);
  bool named = false;
  for (const std::string &line : m.lines)
    named = named || line.find("%B: bad reloc symbol index") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST(GcGot, OffsetsGoToCountedSymbolsLocalsFirst) {
  Case c{"got", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O0 -ffunction-sections"};
  std::vector<std::string> objects = make_objects(c);
  Collection link;
  ASSERT_TRUE(link.add(objects, c, "elf64-x86-64"));
  elf_file_data *td = static_cast<elf_file_data *>(link.input(0)->format_data);
  uint64_t locals = td->symtab_hdr.sh_info;
  ASSERT_GE(locals, 3u);
  std::vector<int64_t> local_got(locals, 0);
  local_got[1] = 2;
  local_got[2] = -1;
  td->local_got = local_got.data();
  link.entry("helper")->got.refcount = 1;
  link.entry("lonely")->got.refcount = 0;
  ASSERT_TRUE(xol_elf_gc_common_finalize_got_offsets(link.output(), &link.info()));
  // x86-64 keeps its GOT header in .got.plt: offsets start at 0.
  EXPECT_EQ(local_got[1], 0);
  EXPECT_EQ(local_got[0], -1);
  EXPECT_EQ(local_got[2], -1);
  EXPECT_EQ(link.entry("helper")->got.offset, 8u);
  EXPECT_EQ(link.entry("lonely")->got.offset, ~uint64_t{0});
  td->local_got = nullptr;
}

}  // namespace
