// The discard pass's deleted-symbol test over a hand-made relocation
// cookie, the merge pass on clang's string sections against ld.lld's
// merged size, and the cases where the discard pass edits nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::string q(const std::string &s) { return "'" + s + "'"; }

struct Linked {
  std::deque<std::string> paths;
  std::vector<xol *> inputs;
  xol *out = nullptr;
  xol_link_callbacks cb{};
  xol_link_info info{};
  explicit Linked(const std::string &name) {
    xol_init();
    out = xol_openw(temp_path(name).c_str(), "elf64-x86-64");
    EXPECT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
    info.output = out;
    info.callbacks = &cb;
    info.executable = 1;
    info.inputs_tail = &info.inputs;
    info.hash = xol_link_hash_table_create(out);
  }
  ~Linked() {
    xol_link_hash_table_free(out, info.hash);
    xol_close(out);
    for (xol *in : inputs) xol_close(in);
  }
  xol *add(const std::string &path) {
    paths.push_back(path);
    xol *in = open_object(paths.back());
    EXPECT_NE(in, nullptr);
    inputs.push_back(in);
    *info.inputs_tail = in;
    info.inputs_tail = &in->next_link_input;
    return in;
  }
};

// Which relocations of a frame record name a symbol that is gone.
TEST(DiscardInfo, DeletedSymbolTest) {
  std::string obj = compile(
      "int a(void) { return 1; }\nint b(void) { return 2; }\n"
      "const char *s(void) { return \"str\"; }\n",
      "deleted.o", "--target=x86_64-linux-gnu -O1 -ffunction-sections");
  ASSERT_FALSE(obj.empty());
  Linked l("deleted.out");
  xol *in = l.add(obj);
  xol_section *gone = xol_get_section_by_name(in, ".text.a");
  xol_section *kept = xol_get_section_by_name(in, ".text.b");
  xol_section *merged = xol_get_section_by_name(in, ".rodata.str1.1");
  ASSERT_TRUE(gone != nullptr && kept != nullptr && merged != nullptr);
  xol_section *o = xol_make_section(l.out, ".text");
  gone->output_section = xol_abs_section_ptr;
  kept->output_section = o;
  merged->output_section = xol_abs_section_ptr;
  merged->info_kind = xol_section_info_kind_merge;

  auto index = [](xol_section *s) {
    return static_cast<elf_section_data *>(s->format_data)->this_idx;
  };
  // Locals 1-3 in the three sections; globals 4 (defined in the gone
  // section) and 5 (undefined).
  std::vector<elf_internal_sym> locals(4);
  locals[1].st_shndx = index(gone);
  locals[2].st_shndx = index(kept);
  locals[3].st_shndx = index(merged);
  auto *def = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(l.info.hash, "in_gone", true, false, false));
  def->root.type = xol_link_hash_type_defined;
  def->root.section = gone;
  auto *undef = reinterpret_cast<elf_link_hash_entry *>(
      xol_link_hash_lookup(l.info.hash, "undefined", true, false, false));
  undef->root.type = xol_link_hash_type_undefined;
  elf_link_hash_entry *hashes[] = {def, undef};

  struct Row {
    uint64_t offset, symbol;
    bool deleted;
  };
  const Row rows[] = {{8, 0, true},   {16, 1, true}, {24, 2, false},
                      {32, 3, false}, {40, 4, true}, {48, 5, false}};
  std::vector<elf_internal_rela> rels;
  for (const Row &r : rows) rels.push_back({r.offset, r.symbol << 32 | 2, 0});
  elf_reloc_scan cookie{};
  cookie.first_rel = cookie.current_rel = rels.data();
  cookie.end_rel = rels.data() + rels.size();
  cookie.local_syms = locals.data();
  cookie.file = in;
  cookie.local_count = cookie.first_global = 4;
  cookie.sym_hashes = hashes;
  cookie.symbol_shift = 32;
  for (const Row &r : rows) {
    EXPECT_EQ(xol_elf_reloc_symbol_deleted_p(r.offset, &cookie), r.deleted) << r.offset;
    // A place between relocations has none.
    EXPECT_FALSE(xol_elf_reloc_symbol_deleted_p(r.offset + 1, &cookie)) << r.offset;
  }
  // The walk went forward: an earlier offset is not found again.
  EXPECT_FALSE(xol_elf_reloc_symbol_deleted_p(8, &cookie));
  cookie.bad_symtab = true;
  EXPECT_TRUE(xol_elf_reloc_symbol_deleted_p(8, &cookie));
}

// Mergeable string sections of two objects shrink to ld.lld's merged size;
// a library's are left alone.
TEST(DiscardInfo, MergeSectionsLikeLld) {
  const char *src[] = {"const char *x(void) { return \"shared text\"; }\n",
                       "const char *y(void) { return \"text\"; }\n"
                       "const char *z(void) { return \"shared text\"; }\n"};
  std::vector<std::string> objs;
  for (int i = 0; i < 2; i++)
    objs.push_back(
        compile(src[i], "merge" + std::to_string(i) + ".o", "--target=x86_64-linux-gnu -O1"));
  std::string lib = link({objs[0]}, "libmerge.so", "-shared -nostdlib");
  std::string lld = temp_path("merge.lld");
  ASSERT_EQ(run("ld.lld -O2 -e 0 -o " + q(lld) + " " + q(objs[0]) + " " + q(objs[1])), 0);
  std::string want = run_output("llvm-readelf -S " + q(lld) + " | grep ' .rodata '");
  Linked l("merge.out");
  xol_section *o = xol_make_section(l.out, ".rodata");
  uint64_t before = 0;
  for (const std::string &obj : objs) {
    xol *in = l.add(obj);
    ASSERT_TRUE(xol_link_add_symbols(in, &l.info));
    xol_section *s = xol_get_section_by_name(in, ".rodata.str1.1");
    ASSERT_NE(s, nullptr);
    s->output_section = o;
    before += s->size;
  }
  xol *so = l.add(lib);
  for (xol_section *s = so->sections; s != nullptr; s = s->next) s->output_section = o;
  ASSERT_TRUE(xol_merge_sections(l.out, &l.info));
  uint64_t after = 0;
  for (xol *in : {l.inputs[0], l.inputs[1]}) {
    xol_section *s = xol_get_section_by_name(in, ".rodata.str1.1");
    EXPECT_EQ(s->info_kind, xol_section_info_kind_merge);
    after += s->size;
  }
  for (xol_section *s = so->sections; s != nullptr; s = s->next)
    EXPECT_NE(s->info_kind, xol_section_info_kind_merge) << s->name;
  EXPECT_LT(after, before);
  char size[32];
  std::snprintf(size, sizeof size, " %06llx ", static_cast<unsigned long long>(after));
  EXPECT_NE(want.find(size), std::string::npos) << want << " vs " << after;
}

// What the discard pass leaves alone: a relocatable link's frames, an
// input whose only frame section is empty, a table of another format.
TEST(DiscardInfo, NothingToEdit) {
  std::string obj =
      compile("int f(int x) { return x + 1; }\n", "plain.o", "--target=x86_64-linux-gnu -O1");
  ASSERT_FALSE(obj.empty());
  for (bool relocatable : {true, false}) {
    Linked l(std::string("nothing") + (relocatable ? "-r" : "") + ".out");
    l.info.relocatable = relocatable;
    l.info.executable = !relocatable;
    xol *in = l.add(obj);
    ASSERT_TRUE(xol_link_add_symbols(in, &l.info));
    xol_section *o = xol_make_section(l.out, ".eh_frame");
    xol_section *eh = xol_get_section_by_name(in, ".eh_frame");
    eh->output_section = o;
    if (!relocatable) eh->size = 0;
    EXPECT_FALSE(xol_elf_discard_info(l.out, &l.info));
    EXPECT_EQ(eh->info_kind, xol_section_info_kind_none);
  }
  xol *out = xol_openw(temp_path("generic.out").c_str(), "srec");
  ASSERT_NE(out, nullptr);
  xol_link_info info{};
  info.output = out;
  info.hash = xol_link_hash_table_create(out);
  EXPECT_FALSE(xol_elf_discard_info(out, &info));
  EXPECT_FALSE(_xol_elf_merge_sections(out, &info));
  xol_link_hash_table_free(out, info.hash);
  xol_close(out);
}

// A frame relocation naming a symbol past the symbol table stops the
// frame's editing with the input's and the section's names in the report.
TEST(DiscardInfo, BadFrameRelocationSymbolIsReported) {
  std::string obj =
      compile("int f(int x) { return x + 1; }\n", "badsym.o", "--target=x86_64-linux-gnu -O1");
  ASSERT_FALSE(obj.empty());
  std::string headers = run_output("llvm-readelf -S -W " + q(obj));
  size_t at = headers.find(".rela.eh_frame");
  ASSERT_NE(at, std::string::npos);
  std::istringstream fields(headers.substr(at));
  std::string name, type, addr, off;
  fields >> name >> type >> addr >> off;
  std::string bytes = read_file(obj);
  uint64_t rel = std::stoull(off, nullptr, 16);
  const uint32_t huge = 0x7fffffff;
  std::memcpy(&bytes[rel + 12], &huge, 4);  // the first record's symbol
  std::string bad = temp_path("badsym-frame.o");
  write_file(bad, bytes);
  Linked l("badsym.out");
  xol *in = l.add(bad);
  xol_section *eh = xol_get_section_by_name(in, ".eh_frame");
  ASSERT_NE(eh, nullptr);
  // Adding the symbols scans the relocations of every section not bound
  // for the absolute section, and that scan would refuse the bad record:
  // the frames are bound there while the symbols are added, so the record
  // reaches the frame editor.
  eh->output_section = xol_abs_section_ptr;
  ASSERT_TRUE(xol_link_add_symbols(in, &l.info));
  eh->output_section = xol_make_section(l.out, ".eh_frame");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(xol_elf_discard_info(l.out, &l.info));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("bad reloc symbol index (0x7fffffff"), std::string::npos) << err;
  EXPECT_NE(err.find("in section `.eh_frame'"), std::string::npos) << err;
  EXPECT_EQ(eh->info_kind, xol_section_info_kind_none);
}

// A warning section whose header claims more bytes than the file holds is
// refused before its text is read.
TEST(DiscardInfo, OversizedWarningSectionIsRefused) {
  std::string obj = compile(".section .gnu.warning.foo,\"\",@progbits\n.ascii \"use bar\"\n",
                            "warning.o", "--target=x86_64-linux-gnu", "assembler");
  ASSERT_FALSE(obj.empty());
  std::string headers = run_output("llvm-readelf -hS " + q(obj));
  size_t at = headers.find("Start of section headers:");
  ASSERT_NE(at, std::string::npos);
  uint64_t shoff = std::stoull(headers.substr(at + 25));
  at = headers.find(".gnu.warning.foo");
  ASSERT_NE(at, std::string::npos);
  size_t open = headers.rfind('[', at);
  uint64_t index = std::stoull(headers.substr(open + 1));
  std::string bytes = read_file(obj);
  uint64_t huge = uint64_t{1} << 40;
  std::memcpy(&bytes[shoff + index * 64 + 32], &huge, 8);  // sh_size
  std::string bad = temp_path("warning-huge.o");
  write_file(bad, bytes);
  Linked l("warning.out");
  xol *in = l.add(bad);
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(xol_link_add_symbols(in, &l.info));
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
}

}  // namespace
