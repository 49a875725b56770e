// xol-demangle: a filter that reads names, one a line, and writes each
// demangled by cplus_demangle_v3, or unchanged when it does not demangle.
//
//   xol-demangle [-p] [-t] [-j] [-v] [-r postfix|drop] [name...]
//
// Options: -p leaves out parameter lists (without it they are printed and
// clone suffixes parsed), -t also accepts bare types, -j selects the Java
// forms, -v prints the full expansions of the std abbreviations, -s uses
// cplus_demangle with the current style instead.  Names on the command line
// are demangled instead of standard input.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <xol/demangle.h>

namespace {

int options = DEMANGLE_OPT_PARAMS;
bool use_style = false;

void emit(const char *name, size_t len, FILE *out) {
  char *text = use_style ? cplus_demangle(name, options) : cplus_demangle_v3(name, options);
  if (text) {
    std::fputs(text, out);
    std::free(text);
  } else {
    std::fwrite(name, 1, len, out);
  }
  std::fputc('\n', out);
}

}  // namespace

int main(int argc, char **argv) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    const char *a = argv[i];
    if (!std::strcmp(a, "-p"))
      options &= ~DEMANGLE_OPT_PARAMS;
    else if (!std::strcmp(a, "-t"))
      options |= DEMANGLE_OPT_TYPES;
    else if (!std::strcmp(a, "-j"))
      options |= DEMANGLE_OPT_JAVA;
    else if (!std::strcmp(a, "-v"))
      options |= DEMANGLE_OPT_VERBOSE;
    else if (!std::strcmp(a, "-s"))
      use_style = true;
    else if (!std::strcmp(a, "-r") && i + 1 < argc) {
      ++i;
      if (!std::strcmp(argv[i], "postfix"))
        options |= DEMANGLE_OPT_RET_POSTFIX;
      else if (!std::strcmp(argv[i], "drop"))
        options |= DEMANGLE_OPT_RET_DROP;
      else
        return std::fprintf(stderr, "xol-demangle: bad -r value: %s\n", argv[i]), 2;
    } else if (!std::strcmp(a, "--")) {
      ++i;
      break;
    } else {
      std::fprintf(stderr,
                   "usage: xol-demangle [-p] [-t] [-j] [-v] [-s] [-r postfix|drop] [name...]\n");
      return 2;
    }
  }
  static char outbuf[1 << 16];
  std::setvbuf(stdout, outbuf, _IOFBF, sizeof outbuf);
  if (i < argc) {
    for (; i < argc; ++i) emit(argv[i], std::strlen(argv[i]), stdout);
    return 0;
  }
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    size_t len = size_t(n);
    if (len && line[len - 1] == '\n') line[--len] = '\0';
    emit(line, len, stdout);
  }
  std::free(line);
  return 0;
}
