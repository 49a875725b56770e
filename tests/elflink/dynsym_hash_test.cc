// The dynamic symbol numbering, the bucket-count rules, the two symbol
// hashes (against known values and against the tables ld.lld writes) and
// the ".gnu.hash" table the linker builds, checked by looking every
// defined dynamic symbol up the way the loader does.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <xol/bytes.h>
#include <xol/elf.h>
#include <xol/error.h>
#include <xol/xol.h>

#include "common/testutil.h"
#include "elflink/elflink.h"
#include "tests/elflink/hash_lookup.h"
#include "tests/elflink/link_output.h"

namespace {

using namespace xol_test;

// The empty string pins each hash's starting value, 0 and 0x1505. The SysV value for "exit" can be
// followed by hand, as each step shifts left by four bits and adds a character: 0x65, 0x6c8,
// 0x6ce9, 0x6cf04.
TEST(ElfHashes, KnownValues) {
  struct Row {
    const char *name;
    uint32_t sysv, gnu;
  } rows[] = {
      {"", 0, 0x1505},
      {"printf", 0x077905a6, 0x156b2bb8},
      {"exit", 0x0006cf04, 0x7c967e3f},
      {"syscall", 0x0b09985c, 0xbac212a0},
      // Bytes above 0x7f count as unsigned; the SysV hash folds its top bits.
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", 0x0fedcc99, 0x13f12549},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(xol_elf_hash(r.name), r.sysv) << r.name;
    EXPECT_EQ(xol_elf_qor_hash(r.name), r.gnu) << r.name;
  }
}

// The library's hashes find every symbol of a library ld.lld made,
// through both of its tables.
TEST(ElfHashes, FindSymbolsInLldTables) {
  std::string src;
  // The multiplier spreads the number suffixes, from fn0 to fn308841, so the names differ in
  // length as well as in their last digits.
  for (int i = 0; i < 40; ++i)
    src += "int fn" + std::to_string(i * 7919) + "(void) { return 0; }\n";
  src += "int data_item = 1;\n";
  std::string obj = compile(src, "lld-hash.o", "-fPIC");
  ASSERT_FALSE(obj.empty());
  std::string so = temp_path("liblldhash.so");
  // Both tables must come from the same link, because the loop below looks each name up in both
  // and expects the same index.
  ASSERT_EQ(run("ld.lld -shared --hash-style=both " + obj + " -o " + so), 0);
  auto doc = nlohmann::json::parse(run_output(
      "llvm-readobj --elf-output-style=JSON --dyn-syms --hash-table --gnu-hash-table " + so));
  // The dump is an array with an element for the file, and the data sits in the value of that
  // element's first member.
  auto &f = doc[0].begin().value();
  std::vector<std::string> names;
  for (auto &s : f["DynamicSymbols"]) names.push_back(s["Symbol"]["Name"]["Value"]);
  SysvHashTable sysv;
  // Bucket entries are read as JSON strings and converted, while the GNU "Values" further down are
  // read as numbers. Asking nlohmann::json for the wrong kind throws, so the two forms can't be
  // swapped.
  for (auto &b : f["HashTable"]["Buckets"])
    sysv.buckets.push_back(std::stoul(b.get<std::string>()));
  for (auto &c : f["HashTable"]["Chains"]) sysv.chains.push_back(std::stoul(c.get<std::string>()));
  GnuHashTable gnu;
  auto &g = f["GnuHashTable"];
  gnu.nbuckets = g["Num Buckets"];
  gnu.symoffset = g["First Hashed Symbol Index"];
  gnu.shift = g["Shift Count"];
  for (auto &w : g["Bloom Filter"]) gnu.bloom.push_back(w.get<uint64_t>());
  for (auto &b : g["Buckets"]) gnu.buckets.push_back(std::stoul(b.get<std::string>()));
  for (auto &v : g["Values"]) gnu.chains.push_back(v.get<uint32_t>());
  // Forty functions, data_item and the null symbol make 42 names. Without this guard an empty dump
  // would skip the loop and the test would pass having checked nothing.
  ASSERT_GT(names.size(), 40u);
  // Index 0 is ELF's null symbol, which has no name to look up. This library refers to nothing
  // outside itself, so the other symbols are all definitions and belong in the GNU table too.
  for (uint32_t i = 1; i < names.size(); ++i) {
    // The candidate index comes out of the table under test, so it is checked against the name
    // list before it is used.
    auto is_name = [&](uint32_t k) { return k < names.size() && names[k] == names[i]; };
    std::string why;
    EXPECT_EQ(sysv_lookup(sysv, xol_elf_hash(names[i].c_str()), is_name, &why), i)
        << names[i] << ": " << why;
    EXPECT_EQ(gnu_lookup(gnu, xol_elf_qor_hash(names[i].c_str()), is_name, &why), i)
        << names[i] << ": " << why;
  }
}

// With no optimizing the count alone decides: the result is the largest step not above n, so 36
// gives 17 and 37 gives 37. It stops growing at 32771. The GNU table never gets fewer than 2
// buckets in these rows, where the SysV one goes down to 1.
TEST(BucketCount, WithoutOptimize) {
  struct Row {
    uint64_t n, sysv, gnu;
  } rows[] = {{0, 1, 2},
              {1, 1, 2},
              {2, 1, 2},
              {3, 3, 3},
              {5, 3, 3},
              {16, 3, 3},
              {17, 17, 17},
              {36, 17, 17},
              {37, 37, 37},
              {1000, 521, 521},
              {32771, 32771, 32771},
              {1000000, 32771, 32771}};
  xol_link_info info{};
  for (const Row &r : rows) {
    // The hash codes may be null here because info.optimize is zero and no search over them takes
    // place.
    EXPECT_EQ(elf_choose_bucket_count(&info, nullptr, r.n, false), r.sysv) << r.n;
    EXPECT_EQ(elf_choose_bucket_count(&info, nullptr, r.n, true), r.gnu) << r.n;
  }
}

// With optimize set the count is searched for using the real hash codes, so the exact result is
// not pinned. The test checks the range it must fall in.
TEST(BucketCount, OptimizeSearch) {
  xol_link_info info{};
  info.optimize = 1;
  // No symbol to hash still gives a usable table.
  EXPECT_EQ(elf_choose_bucket_count(&info, nullptr, 0, false), 1u);
  EXPECT_NE(elf_choose_bucket_count(&info, nullptr, 0, true), 0u);
  for (uint64_t n : {1u, 2u, 7u, 64u, 300u}) {
    std::vector<uint64_t> codes;
    for (uint64_t i = 0; i < n; ++i)
      codes.push_back(xol_elf_hash(("sym" + std::to_string(i)).c_str()));
    for (bool gnu : {false, true}) {
      uint64_t b = elf_choose_bucket_count(&info, codes.data(), n, gnu);
      SCOPED_TRACE(std::to_string(n) + (gnu ? " gnu" : " sysv"));
      // The lower bound is a quarter of the symbols, but at least 1, or 2 for GNU. For 300 symbols
      // the result must lie between 75 and 601; for one symbol in a GNU table, between 2 and 3.
      uint64_t minsize = std::max<uint64_t>(n / 4, gnu ? 2 : 1);
      EXPECT_GE(b, std::min(minsize, 2 * n));
      EXPECT_LE(b, 2 * n + 1);
      // A multiple of 32 would waste the Bloom filter's word bits.
      if (gnu) EXPECT_NE(b % 32, 0u);
    }
  }
}

// An output with linker-made dynamic sections and entries of every kind,
// sized by xol_elf_size_dynsym_hash_dynstr.
class DynsymTables : public LinkOutputTest {
 protected:
  // Starts a fresh output for one target. It does not empty entries_, so a test that opens several
  // outputs and adds symbols has to clear that list itself.
  void open(const char *target, bool shared) {
    ASSERT_NO_FATAL_FAILURE(open_output(std::string("dynsym-") + target + ".o", target));
    // The fourth character tells the class: '6' in "elf64-x86-64", '3' in "elf32-i386".
    is64_ = target[3] == '6';
    info_.shared = shared;
    info_.executable = !shared;
    info_.emit_hash = 1;
    info_.emit_qor_hash = 1;
    text_ = xol_make_section_with_flags(out_, ".text", SECF_ALLOC | SECF_CODE | SECF_HAS_CONTENTS);
    data_ = xol_make_section_with_flags(out_, ".data", SECF_ALLOC | SECF_HAS_CONTENTS);
    // A section without SECF_ALLOC, there so that the numbering test can see that such a section
    // gets no dynamic symbol.
    ASSERT_TRUE(xol_make_section_with_flags(out_, ".comment", SECF_HAS_CONTENTS) != nullptr);
    ASSERT_TRUE(text_ != nullptr && data_ != nullptr);
    // Symbols are defined directly in the output's sections, with no input file between, so each
    // of these sections is its own output section.
    text_->output_section = text_;
    data_->output_section = data_;
    ASSERT_TRUE(_xol_elf_link_create_dynamic_sections(out_, &info_));
  }
  // Makes a global symbol by hand, as if an input had defined or referenced it, and records it as
  // dynamic. Callers pass temporary strings, and the tests read the name back from the entry
  // later, so the hash table has to hold its own copy.
  elf_link_hash_entry *add(const std::string &name, bool defined) {
    auto *h = reinterpret_cast<elf_link_hash_entry *>(
        xol_link_hash_lookup(info_.hash, name.c_str(), true, true, false));
    h->root.type = defined ? xol_link_hash_type_defined : xol_link_hash_type_undefined;
    if (defined) {
      h->root.section = text_;
      h->root.value = 0;
      h->def_regular = 1;
    } else {
      h->root.ref_file = nullptr;
    }
    h->non_elf = 0;
    // EXPECT is used because gtest's ASSERT macros work only in functions returning void. A symbol
    // that got no index is caught later by the check for -1.
    EXPECT_TRUE(xol_elf_link_record_dynamic_symbol(&info_, h));
    entries_.push_back(h);
    return h;
  }
  uint32_t word(const unsigned char *p) { return static_cast<uint32_t>(xol_getl32(p)); }
  // Decodes .gnu.hash from the section's bytes: four 32-bit header words, the Bloom filter in
  // words of the target's class, the buckets, then the chains.
  GnuHashTable gnu_table() {
    xol_section *s = xol_get_linker_section(out_, ".gnu.hash");
    GnuHashTable t;
    t.word_bits = is64_ ? 64 : 32;
    const unsigned char *p = s->contents;
    t.nbuckets = word(p);
    t.symoffset = word(p + 4);
    uint32_t bloom_size = word(p + 8);
    t.shift = word(p + 12);
    unsigned w = is64_ ? 8 : 4;
    // The table does not store its chain count, so it is worked out from the section size. With 4
    // Bloom words of 8 bytes, 17 buckets and 212 bytes: (212 - 16 - 32) / 4 - 17 = 24 chains.
    uint64_t nchains = (s->size - 16 - uint64_t{bloom_size} * w) / 4 - t.nbuckets;
    // The division above drops a remainder, so adding the parts up again catches a section whose
    // size is not a whole number of words.
    EXPECT_EQ(s->size, 16 + uint64_t{bloom_size} * w + 4 * (t.nbuckets + nchains));
    for (uint32_t i = 0; i < bloom_size; ++i)
      t.bloom.push_back(is64_ ? xol_getl64(p + 16 + 8 * i) : xol_getl32(p + 16 + 4 * i));
    const unsigned char *b = p + 16 + uint64_t{bloom_size} * w;
    for (uint32_t i = 0; i < t.nbuckets; ++i) t.buckets.push_back(word(b + 4 * i));
    for (uint64_t i = 0; i < nchains; ++i) t.chains.push_back(word(b + 4 * (t.nbuckets + i)));
    return t;
  }
  // Decodes .dynamic up to its full size instead of stopping at the first null tag, so callers can
  // count the empty entries at the end.
  std::vector<elf_internal_dyn> dynamic_entries() {
    xol_section *dyn = xol_get_linker_section(out_, ".dynamic");
    const elf_size_info *si = is64_ ? &_xol_elf64_size_info : &_xol_elf32_size_info;
    std::vector<elf_internal_dyn> v;
    for (uint64_t off = 0; off < dyn->size; off += si->sizeof_dyn) {
      elf_internal_dyn d{};
      si->swap_dyn_in(out_, dyn->contents + off, &d);
      v.push_back(d);
    }
    return v;
  }
  bool is64_ = true;
  xol_section *text_ = nullptr, *data_ = nullptr;
  // Entries in the order they were added. They belong to the link's hash table, so the pointers
  // are good only while that output is open.
  std::vector<elf_link_hash_entry *> entries_;
};

// The expected order in .dynsym is: null symbol, nsec section symbols, "forced" at nsec + 1,
// "a_local" at nsec + 2, the two undefined symbols, then the 24 hashed ones from nsec + 5 on.
TEST_F(DynsymTables, NumberingAndBothTables) {
  for (const char *target : {"elf64-x86-64", "elf32-i386"}) {
    SCOPED_TRACE(target);
    entries_.clear();
    open(target, true);
    for (int i = 0; i < 23; ++i) add("def" + std::to_string(i * 31), true);
    add("undef_a", false);
    add("undef_b", false);
    elf_link_hash_entry *versioned = add("vers@@V1", true);
    elf_link_hash_entry *local = add("forced", true);
    // Set after the symbol was recorded as dynamic, so sizing has to move an entry that already
    // has an index in among the locals.
    local->forced_local = 1;
    // A local symbol of an input given a dynamic index.
    elf_internal_sym lsym{};
    // Until sizing, st_name holds the string table's index for the name. Sizing must replace it
    // with a byte offset, which is checked below against the emitted strings.
    lsym.st_name = static_cast<uint32_t>(_xol_elf_strtab_add(table()->dynstr, "a_local", true));
    elf_dynamic_local_record rec{};
    rec.symbol = &lsym;
    table()->dynlocal = &rec;
    // The record was linked in by hand, so the symbol count has to be raised by hand too.
    ++table()->dynsymcount;
    info_.spare_dynamic_tags = 2;

    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
    elf_link_hash_table *t = table();

    // Section symbols first, then the forced-local entry, the local
    // symbol, and the rest; hashed ones last.
    uint32_t nsec = 0;
    for (xol_section *s = out_->sections; s != nullptr; s = s->next) {
      uint32_t d = static_cast<elf_section_data *>(s->format_data)->dynindx;
      // An index of 0 means that the section has no dynamic symbol. The others must run 1, 2, 3 in
      // section order without a gap.
      if (d != 0) EXPECT_EQ(d, ++nsec) << s->name;
      if ((s->flags & SECF_ALLOC) == 0) EXPECT_EQ(d, 0u) << s->name;
    }
    // The i386 targets keep section symbols out of .dynsym.
    if (std::string(target) == "elf32-i386")
      EXPECT_EQ(nsec, 0u);
    else
      EXPECT_GE(nsec, 1u);
    EXPECT_EQ(local->dynindx, int64_t{nsec} + 1);
    EXPECT_EQ(rec.dynindx, int64_t{nsec} + 2);
    // The two locals, then 26 globals (23 "def" symbols, two undefined and "vers"), then the null
    // symbol.
    uint64_t count = nsec + 2 + 26 + 1;
    EXPECT_EQ(t->dynsymcount, count);

    const elf_size_info *si = is64_ ? &_xol_elf64_size_info : &_xol_elf32_size_info;
    xol_section *dynsym = xol_get_linker_section(out_, ".dynsym");
    ASSERT_EQ(dynsym->size, count * si->sizeof_sym);
    // Sizing only reserves zeroed room here; no symbol has been written yet.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(dynsym->contents), dynsym->size),
              std::string(dynsym->size, '\0'));
    EXPECT_EQ(xol_get_linker_section(out_, ".gnu.version")->size, 2 * count);

    // .hash: its header now, its buckets with the symbols.
    xol_section *hash = xol_get_linker_section(out_, ".hash");
    EXPECT_EQ(t->bucketcount, 17u);
    // Two header words, the buckets, and a chain word for each dynamic symbol, hashed or not. On
    // i386, with no section symbols, the count is 29 and the size (2 + 17 + 29) * 4 = 192.
    ASSERT_EQ(hash->size, (2 + 17 + count) * 4);
    EXPECT_EQ(word(hash->contents), 17u);
    EXPECT_EQ(word(hash->contents + 4), count);

    // Every defined entry is found through .gnu.hash at its index, the
    // undefined ones are below symoffset, and every index is used once.
    std::map<int64_t, std::string> by_index;
    for (elf_link_hash_entry *h : entries_) {
      ASSERT_NE(h->dynindx, -1) << h->root.root.string;
      std::string name = h->root.root.string;
      // The version is not part of the dynamic name: "vers@@V1" becomes "vers". Names without '@'
      // stay whole, because find then returns npos.
      name = name.substr(0, name.find('@'));
      // emplace reports false when the index is already taken, which would mean two symbols share
      // a slot.
      EXPECT_TRUE(by_index.emplace(h->dynindx, name).second) << name;
      EXPECT_LT(uint64_t(h->dynindx), count);
    }
    GnuHashTable gnu = gnu_table();
    EXPECT_EQ(gnu.symoffset, count - 24);
    for (elf_link_hash_entry *h : entries_) {
      const std::string &name = by_index[h->dynindx];
      if (h->root.type != xol_link_hash_type_defined || h->forced_local) {
        EXPECT_LT(uint64_t(h->dynindx), gnu.symoffset) << name;
        continue;
      }
      std::string why;
      // The count test comes first because operator[] on the map would insert an empty name for an
      // unknown index.
      auto is_name = [&](uint32_t k) { return by_index.count(k) && by_index[k] == name; };
      EXPECT_EQ(gnu_lookup(gnu, xol_elf_qor_hash(name.c_str()), is_name, &why), h->dynindx)
          << name << ": " << why;
      // The stored SysV hash must also be that of the name without its version, or a lookup of
      // "vers" would go to the wrong bucket.
      if (h == versioned) EXPECT_EQ(h->u.dynhash_value, xol_elf_hash("vers"));
    }
    // Hashed symbols are grouped by bucket in bucket order.
    uint32_t last = 0;
    for (uint32_t i = gnu.symoffset; i < count; ++i) {
      uint32_t b = xol_elf_qor_hash(by_index[i].c_str()) % gnu.nbuckets;
      EXPECT_GE(b, last);
      // A bucket holds the index where its run of symbols begins. The test on symoffset covers a
      // first run in bucket 0, where b equals the initial value of last.
      if (b != last || i == gnu.symoffset) EXPECT_EQ(gnu.buckets[b], i);
      last = b;
    }

    // Strings are offsets now; the table ends in three empty entries.
    static int asserts;
    // The handler is a plain function pointer, so the lambda can't capture and the counter is
    // static. It outlives each pass of the loop and has to be reset.
    asserts = 0;
    auto previous =
        xol_set_assert_handler([](const char *, const char *, const char *, int) { ++asserts; });
    std::string strpath = temp_path("dynsym-dynstr.bin");
    // The strings are written to a scratch file and read back, so that the offsets stored in
    // symbols can be followed in the real bytes.
    xol *scratch = xol_openw(strpath.c_str(), "binary");
    ASSERT_NE(scratch, nullptr);
    EXPECT_TRUE(_xol_elf_strtab_emit(scratch, t->dynstr));
    xol_close_all_done(scratch);
    xol_set_assert_handler(previous);
    EXPECT_EQ(asserts, 0) << "string references left or missing";
    std::string dynstr = read_file(strpath);
    EXPECT_EQ(dynstr.size(), _xol_elf_strtab_size(t->dynstr));
    auto at = [&](uint64_t o) { return o < dynstr.size() ? std::string(dynstr.c_str() + o) : "?"; };
    EXPECT_EQ(at(lsym.st_name), "a_local");
    for (elf_link_hash_entry *h : entries_) EXPECT_EQ(at(h->dynstr_index), by_index[h->dynindx]);
    std::vector<elf_internal_dyn> dyn = dynamic_entries();
    // Guards the unsigned subtractions below, which would wrap round on a shorter table.
    ASSERT_GE(dyn.size(), 4u);
    // The two spare tags asked for above plus the terminator make three. The entry before them
    // must be a real one, so there are no more than three.
    for (size_t i = dyn.size() - 3; i < dyn.size(); ++i) EXPECT_EQ(dyn[i].d_tag, 0);
    EXPECT_NE(dyn[dyn.size() - 4].d_tag, 0);
    EXPECT_EQ(xol_get_linker_section(out_, ".dynstr")->size, _xol_elf_strtab_size(t->dynstr));
    // rec and lsym live on this pass's stack, so the table must let go of them before the output
    // is torn down.
    table()->dynlocal = nullptr;
    // Closes this target's output before the next pass opens another. gtest calls TearDown again
    // after the test, so it has to stand being called twice in a row.
    TearDown();
  }
}

// A library's inputs added and sized as a client does it, before the
// final link: the dynamic symbols are those ld.lld's library has (section
// symbols aside), and .gnu.hash finds each defined one.
TEST_F(DynsymTables, RealInputsAgreeWithLld) {
  // One symbol for each kind of binding: hidden_fn and hidden_static must stay out of the dynamic
  // table, prot_fn, weak_fn and counter must be in it as definitions, and ext_data and ext_fn as
  // undefined. The thirty functions added below fill the buckets.
  std::string src =
      "extern int ext_data; int ext_fn(int);\n"
      "int counter = 1; static int hidden_static;\n"
      "__attribute__((visibility(\"hidden\"))) int hidden_fn(void) { return 2; }\n"
      "__attribute__((visibility(\"protected\"))) int prot_fn(void) { return 3; }\n"
      "__attribute__((weak)) int weak_fn(void) { return 4; }\n"
      "int use(void) { return ext_fn(ext_data) + hidden_fn() + hidden_static; }\n";
  for (int i = 0; i < 30; ++i)
    src += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
  struct Target {
    const char *name, *clang, *emulation;
  } targets[] = {{"elf64-x86-64", "", "elf_x86_64"},
                 {"elf32-i386", "--target=i386-linux-gnu", "elf_i386"}};
  for (const Target &target : targets) {
    SCOPED_TRACE(target.name);
    entries_.clear();
    std::string obj = compile(src, std::string("real-dyn-") + target.emulation + ".o",
                              std::string("-fPIC ") + target.clang);
    ASSERT_FALSE(obj.empty());
    std::string so = temp_path("libreal-dyn.so");
    ASSERT_EQ(run(std::string("ld.lld -m ") + target.emulation + " -shared --hash-style=both " +
                  obj + " -o " + so),
              0);
    auto doc =
        nlohmann::json::parse(run_output("llvm-readobj --elf-output-style=JSON --dyn-syms " + so));
    std::set<std::string> lld_defined, lld_undefined;
    for (auto &e : doc[0].begin().value()["DynamicSymbols"]) {
      std::string name = e["Symbol"]["Name"]["Value"];
      // The null symbol has an empty name and no counterpart in the sets built from the hash
      // table.
      if (name.empty()) continue;
      (e["Symbol"]["Section"]["Value"] == "Undefined" ? lld_undefined : lld_defined).insert(name);
    }

    open(target.name, true);
    xol *in = open_object(obj);
    ASSERT_NE(in, nullptr);
    info_.inputs = in;
    ASSERT_TRUE(xol_link_add_symbols(in, &info_));
    // Each input section goes into the output section of its name.
    for (xol_section *s = in->sections; s != nullptr; s = s->next) {
      xol_section *o = xol_get_section_by_name(out_, s->name);
      // .text, .data and .comment exist already from open. Other sections are made with the
      // input's flags, less the linker-created mark, so that they are not taken for the linker's
      // own sections.
      if (o == nullptr)
        o = xol_make_section_with_flags(out_, s->name, s->flags & ~SECF_LINKER_CREATED);
      ASSERT_NE(o, nullptr);
      s->output_section = o;
      o->output_section = o;
    }
    xol_section *interp = nullptr;
    ASSERT_TRUE(xol_elf_size_dynamic_sections(out_, nullptr, nullptr, nullptr, nullptr, nullptr,
                                              nullptr, &info_, &interp));
    // Numbering comes last: the indices read in the walk below and the .gnu.hash contents are
    // taken from the state this call leaves.
    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));

    std::set<std::string> defined, undefined;
    std::map<int64_t, std::string> by_index;
    // The traversal takes a plain function and one data pointer, so the three results travel
    // together in this struct.
    struct Walk {
      std::set<std::string> *defined, *undefined;
      std::map<int64_t, std::string> *by_index;
    } w{&defined, &undefined, &by_index};
    xol_link_hash_traverse(
        info_.hash,
        [](xol_link_hash_entry *e, void *data) {
          auto *w = static_cast<Walk *>(data);
          auto *h = reinterpret_cast<elf_link_hash_entry *>(e);
          // An index of -1 marks a symbol that is not dynamic. Returning true carries the walk on.
          if (h->dynindx == -1) return true;
          // A weak definition counts as defined; otherwise weak_fn would land in the undefined set
          // and both comparisons would fail.
          bool def = e->type == xol_link_hash_type_defined || e->type == xol_link_hash_type_defweak;
          (def ? w->defined : w->undefined)->insert(e->root.string);
          (*w->by_index)[h->dynindx] = e->root.string;
          return true;
        },
        &w);
    // The linker's own _DYNAMIC is hidden: it is no dynamic symbol here either.
    EXPECT_EQ(defined, lld_defined);
    EXPECT_EQ(undefined, lld_undefined);
    GnuHashTable gnu = gnu_table();
    for (auto &entry : by_index) {
      const std::string name = entry.second;
      int64_t index = entry.first;
      // Undefined symbols have an index but are not in .gnu.hash, so a lookup of them is not
      // expected to succeed.
      if (!defined.count(name)) continue;
      std::string why;
      auto is_name = [&](uint32_t k) { return by_index.count(k) && by_index[k] == name; };
      EXPECT_EQ(gnu_lookup(gnu, xol_elf_qor_hash(name.c_str()), is_name, &why), index)
          << name << ": " << why;
    }
    // The output's sections carry the input's names: the output goes first.
    TearDown();
    xol_close(in);
  }
}

// In each row the filter's size in bits equals two to the power of the shift: 4 words of 64 bits
// are 256, shift 8, and 4 words of 32 bits are 128, shift 7. The same 16 symbols therefore need 2
// words on x86-64 and 4 on i386.
TEST_F(DynsymTables, BloomSizes) {
  struct Row {
    const char *target;
    int hashed;
    uint32_t shift, words;
  } rows[] = {
      {"elf64-x86-64", 2, 6, 1}, {"elf64-x86-64", 16, 7, 2}, {"elf64-x86-64", 24, 8, 4},
      {"elf32-i386", 2, 5, 1},   {"elf32-i386", 16, 7, 4},   {"elf64-x86-64", 100, 10, 16},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::string(r.target) + " " + std::to_string(r.hashed));
    entries_.clear();
    open(r.target, false);
    for (int i = 0; i < r.hashed; ++i) add("s" + std::to_string(i), true);
    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
    GnuHashTable g = gnu_table();
    EXPECT_EQ(g.shift, r.shift);
    EXPECT_EQ(g.bloom.size(), r.words);
    EXPECT_EQ(g.chains.size(), uint64_t(r.hashed));
    // An executable has no section symbols: hashing starts at 1.
    EXPECT_EQ(g.symoffset, 1u);
    TearDown();
  }
}

// With nothing dynamic even the null symbol is not counted, so .dynsym is empty, yet both hash
// sections must still be well formed for a reader.
TEST_F(DynsymTables, NoDynamicSymbols) {
  for (const char *target : {"elf64-x86-64", "elf32-i386"}) {
    SCOPED_TRACE(target);
    open(target, false);
    ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
    EXPECT_EQ(table()->dynsymcount, 0u);
    EXPECT_EQ(xol_get_linker_section(out_, ".dynsym")->size, 0u);
    EXPECT_EQ(xol_get_linker_section(out_, ".gnu.version")->contents, nullptr);
    for (const elf_internal_dyn &d : dynamic_entries()) EXPECT_NE(d.d_tag, 0x6ffffff0);
    xol_section *g = xol_get_linker_section(out_, ".gnu.hash");
    unsigned w = is64_ ? 8 : 4;
    // Header, one Bloom word and one bucket: 28 bytes on x86-64, 24 on i386. The Bloom word is all
    // zero, so a lookup of any name is turned away at the filter.
    ASSERT_EQ(g->size, 20u + w);
    EXPECT_EQ(word(g->contents), 1u);
    EXPECT_EQ(word(g->contents + 4), 1u);
    EXPECT_EQ(word(g->contents + 8), 1u);
    EXPECT_EQ(word(g->contents + 12), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(g->contents) + 16, w + 4),
              std::string(w + 4, '\0'));
    // SysV: one bucket, no chain.
    xol_section *h = xol_get_linker_section(out_, ".hash");
    ASSERT_EQ(h->size, 12u);
    EXPECT_EQ(word(h->contents), 1u);
    TearDown();
  }
}

// The bucket search runs with no hash codes at all here and must still settle on one bucket, since
// a lookup divides by the bucket count.
TEST_F(DynsymTables, OptimizeWithNoHashedSymbol) {
  open("elf64-x86-64", false);
  info_.optimize = 1;
  ASSERT_TRUE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
  EXPECT_EQ(table()->bucketcount, 1u);
}

TEST_F(DynsymTables, MissingLinkerSectionFails) {
  int asserts = 0;
  static int *counter;
  // The handler can't capture, so it reaches the local counter through a static pointer. The
  // earlier handler has to be back in place before this function returns and the counter is gone.
  counter = &asserts;
  auto previous =
      xol_set_assert_handler([](const char *, const char *, const char *, int) { ++*counter; });
  open("elf64-x86-64", true);
  add("f", true);
  // A client that dropped the hash section it asked for.
  xol_section *h = xol_get_linker_section(out_, ".hash");
  // The section stays in the output, but without this flag it no longer counts as one the linker
  // made.
  h->flags &= ~SECF_LINKER_CREATED;
  // Clears any earlier error, so that the code checked below can only come from the sizing call.
  xol_set_error(xol_error_no_error);
  EXPECT_FALSE(xol_elf_size_dynsym_hash_dynstr(out_, &info_));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  EXPECT_GE(asserts, 1);
  xol_set_assert_handler(previous);
}

}  // namespace
