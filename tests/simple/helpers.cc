/*
 * Builds object files through the xol library or with the assembler and linker, and reads them
 * back as plain data that tests can compare. Writing and copying follow one order: format,
 * sections with their sizes, start address, symbols if there are some, contents, close. Reading
 * flattens a file into sections, an address-to-byte map and symbols that outlive the descriptor.
 * Failures come back as values, a text, an error code or an empty path, so a caller has to check
 * the result before using it.
 */
#include "simple/helpers.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

#include "common/testutil.h"

namespace hex_test {

// Returns the finished file's bytes on success and a text naming the failed step otherwise. Both
// are strings, so only `ok` tells them apart.
std::string write_file(const char *target, const std::string &path,
                       const std::vector<out_section> &sections, uint64_t start,
                       const std::vector<out_symbol> &symbols, bool *ok) {
  if (ok != nullptr) *ok = false;
  xol *abfd = xol_openw(path.c_str(), target);
  if (abfd == nullptr) return std::string("openw: ") + xol_errmsg(xol_get_error());
  auto fail = [&](const char *what) {
    // The error text is taken before closing, since the close can set an error of its own.
    std::string text = std::string(what) + ": " + xol_errmsg(xol_get_error());
    if (!xol_close(abfd)) xol_close_all_done(abfd);
    return text;
  };
  if (!xol_set_format(abfd, xol_format_object)) return fail("set_format");
  std::vector<xol_section *> made;
  for (const out_section &s : sections) {
    xol_section *sec = xol_make_section_anyway_with_flags(abfd, s.name.c_str(), s.flags);
    if (sec == nullptr || !xol_set_section_size(abfd, sec, s.bytes.size()))
      return fail("make_section");
    sec->vma = s.vma;
    sec->lma = s.lma;
    made.push_back(sec);
  }
  abfd->start_address = start;
  std::vector<xol_symbol *> table;
  for (const out_symbol &s : symbols) {
    xol_symbol *sym = xol_make_empty_symbol(abfd);
    if (sym == nullptr) return fail("make_empty_symbol");
    // The name is borrowed, not copied: it points into the caller's `symbols`, which stays alive
    // until after the close below.
    sym->name = s.name.c_str();
    sym->value = s.value;
    sym->flags = s.flags;
    // A negative index means an absolute symbol. Any other is a position in `sections`, must be
    // below its size, and relies on `made` having the same order.
    sym->section = s.section < 0 ? xol_abs_section_ptr : made[static_cast<size_t>(s.section)];
    table.push_back(sym);
  }
  if (!table.empty()) {
    // The table ends in a null that the count leaves out: three symbols make four entries and a
    // count of 3.
    table.push_back(nullptr);
    if (!xol_set_symtab(abfd, table.data(), static_cast<unsigned>(symbols.size())))
      return fail("set_symtab");
  }
  for (size_t i = 0; i < sections.size(); i++)
    if (!sections[i].bytes.empty() &&
        !xol_set_section_contents(abfd, made[i], sections[i].bytes.data(), 0,
                                  sections[i].bytes.size()))
      return fail("set_section_contents");
  if (!xol_close(abfd)) return fail("close");
  if (ok != nullptr) *ok = true;
  return xol_test::read_file(path);
}

// Each case overwrites the same path. The capture covers the read alone, and a null `message`
// leaves standard error unchecked.
void expect_read_failures(const std::string &name, const std::vector<bad_input> &cases) {
  for (const bad_input &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = xol_test::temp_path(name);
    xol_test::write_file(path, c.text);
    xol_test::StderrCapture err;
    read_result r = read_file(path);
    std::string message = err.finish();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    if (c.message != nullptr) EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

read_result read_file(const std::string &path, const char *target) {
  read_result r;
  xol *abfd = xol_openr(path.c_str(), target);
  if (abfd == nullptr) {
    r.error = xol_get_error();
    return r;
  }
  if (!xol_check_format(abfd, xol_format_object)) {
    r.error = xol_get_error();
    xol_close(abfd);
    return r;
  }
  r.target = abfd->target->name;
  r.start = abfd->start_address;
  r.ok = true;
  for (xol_section *s = abfd->sections; s != nullptr; s = s->next) {
    // The buffer starts as zeros. A failed read clears `ok` but the walk goes on, so later
    // sections are still reported.
    in_section in{s->name, s->vma, s->size, s->flags, std::vector<uint8_t>(s->size)};
    if (s->size != 0 && !xol_get_section_contents(abfd, s, in.bytes.data(), 0, s->size)) {
      r.ok = false;
      r.error = xol_get_error();
    }
    // Keyed by address, so where sections overlap the later one wins. Three bytes at 0x100 fill
    // 0x100 to 0x102.
    for (uint64_t i = 0; i < in.bytes.size(); i++) r.bytes[s->vma + i] = in.bytes[i];
    r.sections.push_back(in);
  }
  if (abfd->flags & FILEF_HAS_SYMBOLS || abfd->symbol_count != 0) {
    int64_t bound = xol_get_symtab_upper_bound(abfd);
    if (bound > 0) {
      // The bound is in bytes and has room for the closing null: with 8-byte pointers, 48 gives
      // six slots, enough for five symbols.
      std::vector<xol_symbol *> table(static_cast<size_t>(bound) / sizeof(xol_symbol *));
      int64_t n = xol_canonicalize_symtab(abfd, table.data());
      for (int64_t i = 0; i < n; i++) {
        r.symbols.push_back(*table[static_cast<size_t>(i)]);
        r.symbol_names.push_back(table[static_cast<size_t>(i)]->name);
        xol_symbol_summary info;
        xol_get_symbol_info(abfd, table[static_cast<size_t>(i)], &info);
        r.symbol_classes.push_back(info.symbol_class);
      }
      // The slot after the last symbol must hold the null; otherwise the read counts as failed.
      if (n >= 0 && table[static_cast<size_t>(n)] != nullptr) r.ok = false;
    }
  }
  for (xol_symbol &s : r.symbols) s.name = nullptr;  // the descriptor's memory goes
  xol_close(abfd);
  return r;
}

// Returns an empty string on success, otherwise the step that failed. Symbols are not copied.
std::string copy_elf(const std::string &in, const std::string &out, const char *target) {
  xol *ibfd = xol_openr(in.c_str(), nullptr);
  if (ibfd == nullptr) return "openr";
  if (!xol_check_format(ibfd, xol_format_object)) {
    xol_close(ibfd);
    return std::string("check_format: ") + xol_errmsg(xol_get_error());
  }
  xol *obfd = xol_openw(out.c_str(), target);
  if (obfd == nullptr || !xol_set_format(obfd, xol_format_object)) {
    xol_close(ibfd);
    return "openw";
  }
  const uint32_t want = SECF_ALLOC | SECF_LOAD | SECF_HAS_CONTENTS;
  std::vector<std::pair<xol_section *, xol_section *>> pairs;
  std::string failure;
  for (xol_section *s = ibfd->sections; s != nullptr && failure.empty(); s = s->next) {
    // Only loaded sections with bytes in the file are kept; .bss, for one, is allocated but has no
    // contents and is dropped.
    if ((s->flags & want) != want || s->size == 0) continue;
    xol_section *o = xol_make_section_anyway_with_flags(obfd, s->name, s->flags);
    if (o == nullptr || !xol_set_section_size(obfd, o, s->size))
      failure = "make_section";
    else {
      o->vma = s->vma;
      o->lma = s->lma;
      pairs.emplace_back(s, o);
    }
  }
  obfd->start_address = ibfd->start_address;
  // Contents wait until every output section exists with its size. The first failure stops the
  // loop and is the one returned.
  for (auto &[s, o] : pairs) {
    if (!failure.empty()) break;
    std::vector<uint8_t> bytes(s->size);
    if (!xol_get_section_contents(ibfd, s, bytes.data(), 0, s->size))
      failure = "get_contents";
    else if (!xol_set_section_contents(obfd, o, bytes.data(), 0, s->size))
      failure = std::string("set_contents: ") + xol_errmsg(xol_get_error());
  }
  if (!xol_close(obfd) && failure.empty()) failure = "close";
  xol_close(ibfd);
  return failure;
}

// Values wrap at 256: `iota(4, 254)` gives 254, 255, 0, 1.
std::vector<uint8_t> iota(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// A linear congruential generator modulo 2^32, so a seed gives the same bytes on every run. Bits
// 16 to 23 are used because the low bits repeat after short periods. Seed 0 starts with x = 1,
// steps to 1103527590 and yields 198 first.
std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// Section i becomes `.s<i>` in generated assembly, and the linker puts it at its address: a first
// section at 0x1000 adds `--section-start=.s0=0x1000`. Returns the linked file's path, or an empty
// string if a tool fails.
std::string make_elf(const std::string &name, const std::vector<elf_section> &sections,
                     uint64_t entry) {
  std::string source;
  std::string starts;
  for (size_t i = 0; i < sections.size(); i++) {
    source += ".section .s" + std::to_string(i) + ",\"aw\",@progbits\n";
    const std::vector<uint8_t> &b = sections[i].bytes;
    // Sixteen values go on a line, so 18 bytes make one line of 16 and one of 2.
    for (size_t j = 0; j < b.size(); j += 16) {
      source += ".byte ";
      for (size_t k = j; k < b.size() && k < j + 16; k++)
        source += (k > j ? "," : "") + std::to_string(b[k]);
      source += "\n";
    }
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx",
                  static_cast<unsigned long long>(sections[i].address));
    starts += " --section-start=.s" + std::to_string(i) + "=" + address;
  }
  std::string object = xol_test::compile(source, name + ".o", "", "assembler");
  if (object.empty()) return "";
  std::string out = xol_test::temp_path(name);
  char defsym[64];
  // `_start` is the linker's default entry symbol; defining it here sets the entry address without
  // any code in the source.
  std::snprintf(defsym, sizeof defsym, " --defsym=_start=0x%llx",
                static_cast<unsigned long long>(entry));
  std::string command = "ld.lld -o '" + out + "' '" + object + "'" + starts + defsym;
  if (xol_test::run(command + " 2>/dev/null") != 0) {
    ADD_FAILURE() << "failed: " << command;
    return "";
  }
  return out;
}

}  // namespace hex_test
