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
};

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
    xol_init();
    out_path_ = temp_path(std::string(c.name) + "-xol.out");
    out_ = xol_openw(out_path_.c_str(), target);
    if (out_ == nullptr || !xol_set_format(out_, xol_format_object)) return false;
    info_.output = out_;
    info_.executable = !c.shared;
    info_.shared = c.shared;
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
    if (c.shared && !_xol_elf_link_create_dynamic_sections(inputs_[0], &info_)) return false;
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

class GcAgainstLld : public ::testing::TestWithParam<Case> {};

TEST_P(GcAgainstLld, RemovesWhatLldRemoves) {
  const Case &c = GetParam();
  std::vector<std::string> objects;
  for (const Source &s : c.sources) {
    std::string flags = std::string(c.cflags) + " --target=x86_64-linux-gnu";
    objects.push_back(compile(s.text, std::string(c.name) + "-" + s.file, flags, s.language));
    ASSERT_FALSE(objects.back().empty());
  }
  Collection ours;
  ASSERT_TRUE(ours.run(objects, c, "elf64-x86-64")) << xol_errmsg(xol_get_error());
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
    {"calls", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O0 -ffunction-sections -fdata-sections"},
    {"optimised", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O2 -ffunction-sections -fdata-sections"},
    {"undefined", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O1 -ffunction-sections", "",
     {"keep_me", "lonely"}},
    {"entry", {{"a.o", "c", kMain}, {"b.o", "c", kHelper}}, "-O0 -ffunction-sections", "keep_me"},
    {"notes", {{"n.o", "assembler", kNotes}, {"b.o", "c", kHelper}}, "-ffunction-sections"},
    {"comdat", {{"a.o", "c++", kCxxA}, {"b.o", "c++", kCxxB}},
     "-O0 -ffunction-sections -fno-exceptions -fno-rtti"},
    {"shared", {{"s.o", "c", kShared}, {"b.o", "c", kHelper}}, "-O0 -fPIC -ffunction-sections", "",
     {}, true},
    {"chain",
     {{"c.o", "c",
       chain("live", 5000) + chain("dead", 5000) + "void _start(void) { live0(1); }\n"}},
     "-O0 -ffunction-sections"},
};

INSTANTIATE_TEST_SUITE_P(Links, GcAgainstLld, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

}  // namespace
