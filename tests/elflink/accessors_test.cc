// The client linker's accessors: DT_NEEDED lists read from a shared
// object, per-library settings, and the lists of a link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <xol/elf.h>
#include <xol/xol.h>

#include "common/testutil.h"

namespace {

using namespace xol_test;

std::vector<std::string> names(const elf_needed_entry *l) {
  std::vector<std::string> out;
  for (; l != nullptr; l = l->next) out.push_back(l->name);
  return out;
}

// Patches sh_size of the first SHT_DYNAMIC section of a 64-bit
// little-endian file.
void set_dynamic_size(const std::string &path, uint64_t size) {
  std::string b = read_file(path);
  uint64_t shoff;
  uint16_t shentsize, shnum;
  std::memcpy(&shoff, &b[0x28], 8);
  std::memcpy(&shentsize, &b[0x3a], 2);
  std::memcpy(&shnum, &b[0x3c], 2);
  for (uint16_t i = 0; i < shnum; i++) {
    size_t h = shoff + static_cast<size_t>(i) * shentsize;
    uint32_t t;
    std::memcpy(&t, &b[h + 4], 4);
    if (t == 6) {
      std::memcpy(&b[h + 0x20], &size, 8);
      write_file(path, b);
      return;
    }
  }
  ADD_FAILURE() << "no .dynamic in " << path;
}

TEST(ElfAccessors, NeededListOfASharedObject) {
  xol_init();
  std::string dir = temp_path("needed");
  ASSERT_EQ(run("mkdir -p '" + dir + "'"), 0);
  std::string cd = "cd '" + dir + "' && ";
  ASSERT_FALSE(compile("int f(void) { return 1; }", dir + "/x.o", "-fPIC").empty());
  ASSERT_EQ(run(cd + "ld.lld -shared x.o -soname liba.so -o liba.so && "
                     "ld.lld -shared x.o -soname libb.so -o libb.so && "
                     "ld.lld -shared x.o liba.so libb.so -o libab.so"),
            0);
  struct Row {
    const char *title;
    int64_t dynamic_size;  // -1: as written
    std::vector<std::string> expect;
  } rows[] = {
      {"whole", -1, {"libb.so", "liba.so"}},
      // Without its DT_NULL and with a trailing part shorter than an
      // entry: the whole entries are read.
      {"cut", 2 * 16 + 5, {"libb.so", "liba.so"}},
      {"one-entry", 16, {"liba.so"}},
  };
  for (const Row &r : rows) {
    std::string path = dir + "/" + r.title + ".so";
    ASSERT_EQ(run(cd + "cp libab.so " + r.title + ".so"), 0);
    if (r.dynamic_size >= 0) set_dynamic_size(path, static_cast<uint64_t>(r.dynamic_size));
    xol *f = xol_openr(path.c_str(), nullptr);
    ASSERT_TRUE(f != nullptr && xol_check_format(f, xol_format_object)) << r.title;
    elf_needed_entry *list = nullptr;
    EXPECT_TRUE(xol_elf_get_xol_needed_list(f, &list)) << r.title;
    EXPECT_EQ(names(list), r.expect) << r.title;
    // The same names as llvm-readobj, in reverse.
    if (r.dynamic_size < 0) {
      std::string dump = run_output("llvm-readobj --dynamic-table '" + path + "'");
      EXPECT_LT(dump.find("[liba.so]"), dump.find("[libb.so]"));
    }
    xol_close(f);
  }

  // Settings of a library, and a file that is not ELF.
  xol *lib = xol_openr((dir + "/liba.so").c_str(), nullptr);
  ASSERT_TRUE(lib != nullptr && xol_check_format(lib, xol_format_object));
  xol_elf_set_dt_needed_name(lib, "liba-override.so");
  EXPECT_STREQ(xol_elf_get_dt_soname(lib), "liba-override.so");
  xol_elf_set_dyn_lib_class(lib, elf_dyn_lib_class_as_needed | elf_dyn_lib_class_no_needed);
  EXPECT_EQ(xol_elf_get_dyn_lib_class(lib), 9u);
  xol_close(lib);
  write_file(dir + "/raw.bin", "not elf");
  xol *raw = xol_openr((dir + "/raw.bin").c_str(), "binary");
  ASSERT_TRUE(raw != nullptr && xol_check_format(raw, xol_format_object));
  elf_needed_entry *list = reinterpret_cast<elf_needed_entry *>(1);
  EXPECT_TRUE(xol_elf_get_xol_needed_list(raw, &list));
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(xol_elf_get_dt_soname(raw), nullptr);
  EXPECT_EQ(xol_elf_get_dyn_lib_class(raw), 0u);

  // A link whose table is not an ELF table has no lists.
  xol *out = xol_openw(temp_path("needed.bin").c_str(), "binary");
  ASSERT_TRUE(out != nullptr && xol_set_format(out, xol_format_object));
  xol_link_info info{};
  info.output = out;
  info.hash = xol_link_hash_table_create(out);
  ASSERT_TRUE(info.hash != nullptr);
  EXPECT_EQ(xol_elf_get_needed_list(out, &info), nullptr);
  EXPECT_EQ(xol_elf_get_runpath_list(out, &info), nullptr);
  xol_link_hash_table_free(out, info.hash);
  xol_close(out);
  xol_close(raw);
}

}  // namespace
