// Comparison of the library's ELF view (the xol-dump JSON) with
// llvm-readobj's JSON of the same file: file header, section headers,
// program headers and notes.  Returns the list of differences, empty when
// they agree.  Also llvm-readobj's relocation listing, and opening an
// object for a test.
#ifndef XOL_TESTS_ELF_COMPARE_H
#define XOL_TESTS_ELF_COMPARE_H

#include <nlohmann/json.hpp>

#include <xol/elf.h>
#include <xol/xol.h>
#include <xol/section.h>
#include <xol/target.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil.h"

namespace elf_compare {

using nlohmann::json;

// Wraps S in single quotes so the shell takes it as one literal word. Nothing can be escaped
// inside single quotes, so an embedded quote closes the string, adds an escaped quote and opens a
// new one: a'b becomes 'a'\''b'. An empty string gives '', which still counts as an argument.
inline std::string shell_quote(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

// llvm-readobj prints one "Note" key per note inside a note section's
// object; the keys are numbered here so that none is lost.
inline json readobj(const std::string &path, int *status) {
  std::string text = xol_test::run_output(
      "llvm-readobj --elf-output-style=JSON --file-headers --program-headers --sections --notes " +
          shell_quote(path) + " 2>/dev/null",
      status);
  std::string fixed;
  fixed.reserve(text.size());
  // The counter runs over the whole file and does not restart for each section, so a later
  // section's first note may be "Note#3". Only the order of the numbers carries meaning; compare()
  // sorts on them.
  size_t n = 0, pos = 0;
  const std::string key = "\"Note\":";
  while (true) {
    size_t k = text.find(key, pos);
    if (k == std::string::npos) break;
    fixed.append(text, pos, k - pos);
    fixed += "\"Note#" + std::to_string(n++) + "\":";
    pos = k + key.size();
  }
  // The text after the last "Note" key, or the whole text when there is none.
  fixed.append(text, pos, std::string::npos);
  // The file mappings of NT_FILE notes come out as arrays of members;
  // they are turned into objects to make the text valid JSON.
  for (size_t at = 0; (at = fixed.find("\"Mapping\":[", at)) != std::string::npos;) {
    // The match is 11 characters long, so adding 10 lands on its '[', which is overwritten
    // together with the next ']'. Searching then resumes from the new '{', so each array is
    // converted once. With no closing bracket the text stays malformed, and the parse below
    // rejects it.
    at += 10;
    fixed[at] = '{';
    size_t end = fixed.find(']', at);
    if (end == std::string::npos) break;
    fixed[end] = '}';
  }
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
  // and an empty or non-array result are returned as null, which compare() reports as "missing
  // view".
  json j = json::parse(fixed, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return json();
  // The outer array has one element per input file, and only one file was passed. The view is the
  // value of that element's first member, so the caller need not know its key.
  return j[0].begin().value();
}

// The library's view of PATH as xol-dump prints it (the "elf" member of
// its JSON); null when the file is not recognised as ELF.  FORMAT
// receives the target's name.
inline json xol_view(const std::string &path, std::string *format) {
  int status = 0;
  std::string text = xol_test::run_output(shell_quote(xol_test::build_program("xol-dump")) +
                                              " --json " + shell_quote(path) + " 2>/dev/null",
                                          &status);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.contains("files") || j["files"].empty()) return json();
  const json &file = j["files"][0];
  // Set before the check for "elf", so a caller can learn the target's name even when null is
  // returned. Without a "format" member the string keeps its old value.
  if (format != nullptr && file.contains("format")) *format = file["format"].get<std::string>();
  if (!file.contains("elf")) return json();
  return file["elf"];
}

// "11", "0 (70005)" or a number: the true value.
inline uint64_t count_value(const json &v) {
  if (v.is_number()) return v.get<uint64_t>();
  std::string s = v.get<std::string>();
  // ELF puts a count too large for its header field in section header 0, and the text then shows
  // the raw field first and the real value in parentheses. For "0 (70005)" parsing starts after
  // the '(' and stops at the ')', giving 70005; "11" has no parenthesis and is parsed from its
  // start.
  size_t p = s.find('(');
  if (p != std::string::npos) return std::strtoull(s.c_str() + p + 1, nullptr, 0);
  return std::strtoull(s.c_str(), nullptr, 0);
}

// The numeric note type that llvm-readobj's text names.
inline bool note_type_matches(const std::string &owner, uint64_t type, const std::string &text) {
  // Keyed by owner first, because note type numbers are only meaningful within one owner: 1 is
  // NT_GNU_ABI_TAG for "GNU" but NT_PRSTATUS for "CORE".
  static const std::map<std::string, std::map<std::string, uint64_t>> names = {
      {"GNU",
       {{"NT_GNU_ABI_TAG", 1},
        {"NT_GNU_HWCAP", 2},
        {"NT_GNU_BUILD_ID", 3},
        {"NT_GNU_GOLD_VERSION", 4},
        {"NT_GNU_PROPERTY_TYPE_0", 5}}},
      {"CORE",
       {{"NT_PRSTATUS", 1},
        {"NT_FPREGSET", 2},
        {"NT_PRPSINFO", 3},
        {"NT_TASKSTRUCT", 4},
        {"NT_AUXV", 6},
        {"NT_PSTATUS", 10},
        {"NT_FPREGS", 12},
        {"NT_PSINFO", 13},
        {"NT_LWPSTATUS", 16},
        {"NT_LWPSINFO", 17},
        {"NT_WIN32PSTATUS", 18},
        {"NT_FILE", 0x46494c45},
        {"NT_PRXFPREG", 0x46e62b7f},
        {"NT_SIGINFO", 0x53494749}}},
      {"LINUX",
       {{"NT_X86_XSTATE", 0x202},
        {"NT_PRXFPREG", 0x46e62b7f},
        {"NT_386_TLS", 0x200},
        {"NT_386_IOPERM", 0x201}}},
  };
  // For a type llvm-readobj cannot name, the text carries the number itself in hexadecimal, so it
  // is compared directly and no table is needed.
  const std::string unknown = "Unknown note type: (";
  if (text.compare(0, unknown.size(), unknown) == 0)
    return std::strtoull(text.c_str() + unknown.size(), nullptr, 16) == type;
  // Only the word before the first space is looked up, so a description following the name does
  // not matter. A name missing from the owner's table counts as a match: a mismatch is reported
  // only when the expected number is known.
  std::string token = text.substr(0, text.find(' '));
  auto o = names.find(owner);
  if (o == names.end()) return true;  // no table for this owner
  auto t = o->second.find(token);
  if (t == o->second.end()) return true;
  return t->second == type;
}

// Differences between the two views.
inline std::vector<std::string> compare(const json &ref, const json &mine) {
  // Differences are collected instead of stopping at the first, so one run shows them all. Both
  // views are const, so operator[] cannot add a missing key: every key read without a contains()
  // check must be present.
  std::vector<std::string> diffs;
  auto expect = [&](bool ok, const std::string &what) {
    if (!ok) diffs.push_back(what);
  };
  // Numbers compare by value whether the JSON library stored them as signed or unsigned, but a
  // number never equals a string. That is why textual counts and types are converted before they
  // get here.
  auto eq = [&](const json &a, const json &b, const std::string &what) {
    if (a != b) diffs.push_back(what + ": llvm " + a.dump() + " xol " + b.dump());
  };
  if (ref.is_null() || mine.is_null()) {
    diffs.push_back("missing view");
    return diffs;
  }
  const json &rh = ref["ElfHeader"];
  const json &mh = mine["header"];
  eq(rh["Ident"]["Class"]["RawValue"], mh["class"], "Class");
  eq(rh["Ident"]["DataEncoding"]["RawValue"], mh["data"], "DataEncoding");
  eq(rh["Ident"]["FileVersion"], mh["file_version"], "FileVersion");
  eq(rh["Ident"]["OS/ABI"]["RawValue"], mh["osabi"], "OSABI");
  eq(rh["Ident"]["ABIVersion"], mh["abi_version"], "ABIVersion");
  {
    std::string type = rh["Type"].get<std::string>();
    // The type is text with the number in parentheses: from "SharedObject (0x3)" parsing starts at
    // "0x3" and gives 3. Text without such a number counts as 0, which agrees only with a type of
    // 0.
    size_t p = type.find("(0x");
    uint64_t v = p == std::string::npos ? 0 : std::strtoull(type.c_str() + p + 1, nullptr, 16);
    eq(json(v), mh["type"], "Type");
  }
  eq(rh["Machine"]["RawValue"], mh["machine"], "Machine");
  const std::pair<const char *, const char *> header_fields[] = {
      {"Version", "version"},
      {"Entry", "entry"},
      {"ProgramHeaderOffset", "phoff"},
      {"SectionHeaderOffset", "shoff"},
      {"HeaderSize", "ehsize"},
      {"ProgramHeaderEntrySize", "phentsize"},
      {"SectionHeaderEntrySize", "shentsize"}};
  for (auto [r, m] : header_fields) eq(rh[r], mh[m], r);
  eq(rh["Flags"]["RawFlags"], mh["flags"], "Flags");
  eq(json(count_value(rh["ProgramHeaderCount"])), mh["phnum"], "ProgramHeaderCount");
  eq(json(count_value(rh["SectionHeaderCount"])), mh["shnum"], "SectionHeaderCount");
  eq(json(count_value(rh["StringTableSectionIndex"])), mh["shstrndx"], "StringTableSectionIndex");

  // One branch is an existing member and the other a temporary, so the result is a copy, which the
  // reference keeps alive until the function returns. A view without "Sections" is treated as
  // having none.
  const json &rs = ref.contains("Sections") ? ref["Sections"] : json::array();
  const json &ms = mine["sections"];
  expect(rs.size() == ms.size(),
         "section count: llvm " + std::to_string(rs.size()) + " xol " + std::to_string(ms.size()));
  // Stops at the shorter list, so after a count mismatch the sections both sides have are still
  // compared, by position.
  for (size_t i = 0; i < rs.size() && i < ms.size(); i++) {
    const json &r = rs[i]["Section"];
    const json &m = ms[i];
    std::string at = "section " + std::to_string(i) + " ";
    eq(r["Index"], m["index"], at + "Index");
    eq(r["Name"]["RawValue"], m["name_offset"], at + "NameOffset");
    // "<?>" stands for a name that could not be read. It is skipped when either side has it, while
    // the name offset above is compared regardless.
    if (m["name"] != "<?>" && r["Name"]["Value"] != "<?>")
      eq(r["Name"]["Value"], m["name"], at + "Name");
    eq(r["Type"]["RawValue"], m["type"], at + "Type");
    eq(r["Flags"]["RawFlags"], m["flags"], at + "Flags");
    const std::pair<const char *, const char *> fields[] = {
        {"Address", "address"},     {"Offset", "offset"}, {"Size", "size"},
        {"Link", "link"},           {"Info", "info"},     {"AddressAlignment", "alignment"},
        {"EntrySize", "entry_size"}};
    for (auto [rk, mk] : fields) eq(r[rk], m[mk], at + rk);
  }

  const json &rp = ref.contains("ProgramHeaders") ? ref["ProgramHeaders"] : json::array();
  const json &mp = mine["program_headers"];
  expect(rp.size() == mp.size(), "program header count");
  for (size_t i = 0; i < rp.size() && i < mp.size(); i++) {
    const json &r = rp[i]["ProgramHeader"];
    const json &m = mp[i];
    std::string at = "phdr " + std::to_string(i) + " ";
    eq(r["Type"]["RawValue"], m["type"], at + "Type");
    eq(r["Flags"]["RawFlags"], m["flags"], at + "Flags");
    const std::pair<const char *, const char *> fields[] = {
        {"Offset", "offset"},   {"VirtualAddress", "vaddr"}, {"PhysicalAddress", "paddr"},
        {"FileSize", "filesz"}, {"MemSize", "memsz"},        {"Alignment", "align"}};
    for (auto [rk, mk] : fields) eq(r[rk], m[mk], at + rk);
  }

  const json &rn = ref.contains("Notes") ? ref["Notes"] : json::array();
  const json &mn = mine["notes"];
  expect(rn.size() == mn.size(), "note section count: llvm " + std::to_string(rn.size()) + " xol " +
                                     std::to_string(mn.size()));
  for (size_t i = 0; i < rn.size() && i < mn.size(); i++) {
    const json &r = rn[i]["NoteSection"];
    const json &m = mn[i];
    std::string at = "notes " + std::to_string(i) + " ";
    // A note area without a usable name on llvm's side is still checked by offset, size and
    // contents.
    if (r["Name"] != "<?>" && r["Name"] != "") eq(r["Name"], m["name"], at + "Name");
    eq(r["Offset"], m["offset"], at + "Offset");
    eq(r["Size"], m["size"], at + "Size");
    // JSON object members iterate in string order, which puts "Note#10" before "Note#2". The
    // number after the five-character prefix is parsed and sorted on to restore file order. The
    // pointers refer into rn, which outlives them.
    std::vector<std::pair<uint64_t, const json *>> numbered;
    for (auto it = r.begin(); it != r.end(); ++it)
      if (it.key().rfind("Note#", 0) == 0)
        numbered.emplace_back(std::strtoull(it.key().c_str() + 5, nullptr, 10), &it.value());
    std::sort(numbered.begin(), numbered.end(),
              [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<const json *> rnotes;
    for (auto &e : numbered) rnotes.push_back(e.second);
    const json &ml = m["notes"];
    expect(rnotes.size() == ml.size(), at + "note count: llvm " + std::to_string(rnotes.size()) +
                                           " xol " + std::to_string(ml.size()));
    for (size_t k = 0; k < rnotes.size() && k < ml.size(); k++) {
      const json &a = *rnotes[k];
      const json &b = ml[k];
      std::string at2 = at + "note " + std::to_string(k) + " ";
      eq(a["Owner"], b["owner"], at2 + "Owner");
      eq(a["Data size"], b["data_size"], at2 + "DataSize");
      expect(note_type_matches(b["owner"].get<std::string>(), b["type"].get<uint64_t>(),
                               a["Type"].get<std::string>()),
             at2 + "Type " + a["Type"].dump() + " vs " + b["type"].dump());
      // Objects read their build id from note sections; files without
      // section headers are read from their program headers only.
      if (a.contains("Build ID") && !mine["sections"].empty()) {
        expect(mine.contains("build_id"), at2 + "no build id read");
        // The library's view has a single build id for the whole file, so each note carrying one
        // is compared with that same value.
        if (mine.contains("build_id")) eq(a["Build ID"], mine["build_id"], at2 + "Build ID");
      }
    }
  }
  return diffs;
}

using xol_test::open_object;

// One relocation line. The addend is the unsigned 64-bit pattern as printed, so -4 is
// 0xfffffffffffffffc. has_addend tells a printed addend of zero from an absent one, since addend
// is 0 in both cases.
struct LlvmReloc {
  uint64_t offset;
  std::string type, symbol;
  uint64_t addend;
  bool has_addend;
};

// llvm-readobj's relocations of a file, by relocation section:
// "Section (3) .rela.text {" followed by "0x14 R_X86_64_PC32 sym 0xFFFF..." lines.
inline std::map<std::string, std::vector<LlvmReloc>> readobj_relocs(const std::string &path) {
  std::map<std::string, std::vector<LlvmReloc>> out;
  std::istringstream in(xol_test::run_output("llvm-readobj -r " + shell_quote(path)));
  std::string line, current;
  static const std::regex section_re(R"(^\s*Section \(\d+\) (\S+) \{)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, section_re)) {
      // Copies the name out of the match, which refers to the line buffer that the next getline
      // overwrites. Sections with the same name share one list, in printed order.
      current = m[1];
      // Packed relative relocations (SHT_RELR) are no relocation table of
      // the canonical kind: the library does not list them.
      if (current.rfind(".relr", 0) == 0)
        current.clear();
      else
        out[current];
      continue;
    }
    // Skips closing braces, blank lines and everything before the first section, as well as the
    // entries of a section whose name was cleared above.
    if (current.empty() || line.find("0x") == std::string::npos) continue;
    // Fields are separated by blanks. When the line ends after the symbol, add stays empty and the
    // entry is stored without an addend. The offset must be hexadecimal, because std::stoull
    // throws on text it cannot convert.
    std::istringstream f(line);
    std::string off, type, sym, add;
    f >> off >> type >> sym >> add;
    out[current].push_back({std::stoull(off, nullptr, 16), type, sym,
                            add.empty() ? 0 : std::stoull(add, nullptr, 16), !add.empty()});
  }
  return out;
}

}  // namespace elf_compare

#endif
