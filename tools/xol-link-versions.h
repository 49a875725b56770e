// xol-link's version scripts: the version nodes of a script such as
//
//   VER_1 { global: foo; bar*; local: *; };
//   VER_2 { global: baz; } VER_1;
//
// (or one anonymous node "{ global: ...; local: ...; };") turned into the
// library's xol_version_tree records, with a matcher for literal names
// and shell patterns.  "extern" blocks are not read.
#ifndef XOL_TOOLS_XOL_LINK_VERSIONS_H
#define XOL_TOOLS_XOL_LINK_VERSIONS_H

#include <fnmatch.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <xol/link.h>

namespace xol_link_versions {

// The nodes, expressions and names of one script; they live as long as
// the script.
struct VersionScript {
  std::deque<xol_version_tree> nodes;
  std::deque<xol_version_expr> exprs;
  std::deque<xol_version_deps> deps;
  std::deque<std::string> names;
  xol_version_tree *head = nullptr;
};

inline xol_version_expr *match_version(xol_version_expr_head *head, xol_version_expr *previous,
                                       const char *symbol) {
  for (xol_version_expr *e = previous != nullptr ? previous->next : head->list; e != nullptr;
       e = e->next) {
    if (e->literal ? std::strcmp(e->pattern, symbol) == 0 : fnmatch(e->pattern, symbol, 0) == 0)
      return e;
  }
  return nullptr;
}

// The script's words: names, patterns and the punctuation { } ; :
inline std::vector<std::string> version_tokens(const std::string &text) {
  std::vector<std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == '{' || c == '}' || c == ';' || c == ':') {
      out.emplace_back(1, c);
      ++i;
    } else {
      size_t start = i;
      while (i < n && !std::isspace(static_cast<unsigned char>(text[i])) &&
             std::strchr("{};:#", text[i]) == nullptr)
        ++i;
      out.push_back(text.substr(start, i - start));
    }
  }
  return out;
}

// Reads TEXT into SCRIPT; false with *ERROR set on a syntax it does not read.
inline bool parse_version_script(const std::string &text, VersionScript *script,
                                 std::string *error) {
  std::vector<std::string> t = version_tokens(text);
  size_t i = 0;
  auto next_is = [&](const char *s) { return i < t.size() && t[i] == s; };
  xol_version_tree **link = &script->head;
  unsigned vernum = 0;
  while (i < t.size()) {
    xol_version_tree &node = script->nodes.emplace_back();
    node = xol_version_tree{};
    node.match = match_version;
    if (!next_is("{"))
      node.name = script->names.emplace_back(t[i++]).c_str();
    else
      node.name = script->names.emplace_back("").c_str();
    if (!next_is("{")) return *error = "expected '{'", false;
    ++i;
    bool anonymous = node.name[0] == '\0';
    if (anonymous && script->nodes.size() != 1)
      return *error = "an anonymous version must be alone", false;
    node.vernum = anonymous ? 0 : ++vernum;
    xol_version_expr_head *head = &node.globals;
    xol_version_expr **tail = &head->list;
    while (i < t.size() && t[i] != "}") {
      if (i + 1 < t.size() && t[i + 1] == ":" && (t[i] == "global" || t[i] == "local")) {
        head = t[i] == "global" ? &node.globals : &node.locals;
        tail = &head->list;
        while (*tail != nullptr) tail = &(*tail)->next;
        i += 2;
        continue;
      }
      if (t[i] == "extern") return *error = "extern blocks are not supported", false;
      xol_version_expr &e = script->exprs.emplace_back();
      e = xol_version_expr{};
      e.pattern = script->names.emplace_back(t[i++]).c_str();
      e.literal = std::strpbrk(e.pattern, "*?[") == nullptr;
      *tail = &e;
      tail = &e.next;
      if (!next_is(";")) return *error = std::string("expected ';' after ") + e.pattern, false;
      ++i;
    }
    if (!next_is("}")) return *error = "expected '}'", false;
    ++i;
    xol_version_deps **dep_tail = &node.deps;
    while (i < t.size() && t[i] != ";") {
      xol_version_tree *needed = nullptr;
      for (xol_version_tree *p = script->head; p != nullptr; p = p->next)
        if (t[i] == p->name) needed = p;
      if (needed == nullptr) return *error = "unknown version " + t[i], false;
      xol_version_deps &d = script->deps.emplace_back();
      d = xol_version_deps{};
      d.version_needed = needed;
      *dep_tail = &d;
      dep_tail = &d.next;
      ++i;
    }
    if (!next_is(";")) return *error = "expected ';' after a version", false;
    ++i;
    *link = &node;
    link = &node.next;
  }
  return true;
}

}  // namespace xol_link_versions

#endif
