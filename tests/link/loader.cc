/*
 * Runs a raw image in a forked child and collects its result over a pipe, so that a crash in the
 * image ends only the child. The child sends newline-ended records whose first letter tells their
 * kind: O for host output, F for a failure, R for the entry's result. The parent reads the pipe to
 * its end, reaps the child and turns the records into a RunResult; the exit status then has the
 * last word.
 */
#include "link/loader.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xol_link_test {

namespace {

int g_out = -1;  // the pipe the child reports through

void write_all(const std::string &s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(g_out, s.data() + done, s.size() - done);
    if (n <= 0) _exit(97);
    done += static_cast<size_t>(n);
  }
}

void host_put(const char *text) { write_all(std::string("O") + text + '\n'); }
void host_num(long value) { write_all("O" + std::to_string(value) + '\n'); }

}  // namespace

RunResult run_image(const std::string &image, uint64_t base, uint64_t entry, uint64_t region) {
  RunResult result;
  // The entry must lie in the image's own bytes, not in the zero tail: 16 bytes at 0x1000 allow
  // 0x1000 to 0x100f. An empty image is refused for every entry.
  if (image.size() > region || entry < base || entry >= base + image.size()) {
    result.failure = "entry or image outside the region";
    return result;
  }
  int fds[2];
  if (pipe(fds) != 0) {
    result.failure = "pipe";
    return result;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    g_out = fds[1];
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
    void *want = reinterpret_cast<void *>(static_cast<uintptr_t>(base));
    void *at = mmap(want, region, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // A kernel that does not know the flag takes the address as a hint and may map elsewhere, so
    // the result is compared with the wanted address.
    if (at != want) {
      write_all("Fcannot map the image at its address\n");
      _exit(98);
    }
    std::memcpy(at, image.data(), image.size());
    Host host{host_put, host_num};
    auto fn = reinterpret_cast<long (*)(const Host *)>(static_cast<uintptr_t>(entry));
    long value = fn(&host);
    write_all("R" + std::to_string(value) + '\n');
    _exit(0);
  }
  // Without this close the parent would hold a write end itself and the read loop would never see
  // the end of the pipe.
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == 'O') result.output += line.substr(1) + '\n';
    if (line[0] == 'F') result.failure = line.substr(1);
    if (line[0] == 'R') {
      result.value = std::strtol(line.c_str() + 1, nullptr, 10);
      result.ran = true;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.ran = false;
    if (result.failure.empty())
      result.failure = "the image crashed (status " + std::to_string(status) + ")";
  }
  return result;
}

}  // namespace xol_link_test
