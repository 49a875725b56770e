// The I/O layer: the ring of at most ten open host files, archive members
// read through their archive's host file (compared with llvm-ar), the
// memory vector, mapping, and write errors.
#include <gtest/gtest.h>

#include <xol/xol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/archive-internal.h"
#include "core/io-internal.h"
#include "support/alloc-seam.h"
#include "tests/common/testutil.h"
#include "tests/core/test_target.h"

namespace {

using xol_test::read_file;
using xol_test::run_output;
using xol_test::StderrCapture;
using xol_test::temp_path;
using xol_test::write_file;

// Host descriptors open on the files whose names start with PREFIX, and
// whether each is close-on-exec.
struct open_fds {
  int count = 0;
  // Remains true when nothing matched, so it says something only together with a nonzero count.
  bool all_cloexec = true;
};

// Walks /proc/self/fd, where Linux shows each open descriptor as a link to its file. The
// descriptor opendir itself uses links to the /proc directory and so does not match a prefix of
// temporary files.
open_fds fds_on(const std::string &prefix) {
  open_fds r;
  DIR *dir = opendir("/proc/self/fd");
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string link = "/proc/self/fd/" + std::string(e->d_name);
    char target[4096];
    // One byte is held back because readlink does not terminate the text; the line below the check
    // adds the NUL.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).rfind(prefix, 0) != 0) continue;
    r.count++;
    int flags = fcntl(atoi(e->d_name), F_GETFD);
    if (!(flags & FD_CLOEXEC)) r.all_cloexec = false;
  }
  closedir(dir);
  return r;
}

// Files ring-N holding "N:" followed by 64 bytes of N's letter.
std::vector<std::string> make_files(const std::string &stem, int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; i++) {
    std::string p = temp_path(stem + "-" + std::to_string(i));
    // File i holds one repeated letter, 'a' + i, so a single byte read through any descriptor
    // tells which file it came from. Twelve files run from 'a' to 'l'.
    write_file(p, std::string(64, static_cast<char>('a' + i)));
    paths.push_back(p);
  }
  return paths;
}

TEST(FileCache, AtMostTenOpenAndPositionsSurviveEviction) {
  auto paths = make_files("ring", 12);
  // Ends in the dash, so it matches all files of this stem and nothing else the process has open.
  std::string prefix = temp_path("ring-");
  std::vector<xol *> ds;
  for (auto &p : paths) {
    ds.push_back(xol_openr(p.c_str(), nullptr));
    ASSERT_NE(ds.back(), nullptr);
  }
  open_fds f = fds_on(prefix);
  // Twelve opens against a limit of ten: the cache must have closed two host files while their
  // descriptors stay usable.
  EXPECT_EQ(f.count, 10);
  EXPECT_TRUE(f.all_cloexec);
  // The two opened first were evicted; reading them reopens them.
  EXPECT_EQ(ds[0]->stream, nullptr);
  EXPECT_EQ(ds[1]->stream, nullptr);

  // Three rounds over all twelve, one byte each, so every read may need a
  // reopen; each descriptor continues where it stopped.
  for (int round = 0; round < 3; round++)
    for (int i = 0; i < 12; i++) {
      char c = 0;
      ASSERT_EQ(xol_bread(&c, 1, ds[i]), 1) << i;
      EXPECT_EQ(c, 'a' + i);
      // After round 0 the position is 1, after round 2 it is 3. The position must come from the
      // descriptor, as the host file may have been closed and reopened in between.
      EXPECT_EQ(xol_tell(ds[i]), round + 1) << i;
      open_fds now = fds_on(prefix);
      EXPECT_LE(now.count, 10);
      EXPECT_TRUE(now.all_cloexec);
    }
  // Seeks on evicted descriptors are kept too.
  ASSERT_EQ(xol_seek(ds[0], 60, SEEK_SET), 0);
  // The other eleven seeks are more than the ring holds, so nothing of the seek to 60 can depend
  // on an open host file for ds[0].
  for (int i = 1; i < 12; i++) ASSERT_EQ(xol_seek(ds[i], 10, SEEK_SET), 0);
  EXPECT_EQ(ds[0]->stream, nullptr);
  char tail[8];
  // The file has 64 bytes, so 8 asked for at 60 give 4, and the short read sets the truncation
  // error.
  EXPECT_EQ(xol_bread(tail, 8, ds[0]), 4);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  for (xol *d : ds) EXPECT_TRUE(xol_close(d));
  // No host descriptor may leak, including those that were reopened several times.
  EXPECT_EQ(fds_on(prefix).count, 0);
}

// Reads of a file opened for reading, at positions and of sizes that cross
// the layer's buffering in every way, give the file's bytes; the stream
// handed out afterwards stands where the descriptor does.
TEST(FileCache, ReadsAtAnyPositionAndTheStreamHandedOut) {
  std::string bytes;
  // The i / 251 term breaks the 256-byte period of i * 7. Bytes 8192 apart therefore differ (by 32
  // or 33 modulo 256), and a read served from the wrong block of that size cannot pass by chance.
  for (int i = 0; i < 3 * 8192 + 123; i++) bytes += static_cast<char>((i * 7 + i / 251) & 0xff);
  std::string p = temp_path("windows.bin");
  write_file(p, bytes);
  xol *d = xol_openr(p.c_str(), nullptr);
  ASSERT_NE(d, nullptr);
  const struct {
    int64_t pos;
    int whence;
    uint64_t size;
  } steps[] = {
      {0, SEEK_SET, 16},    {100, SEEK_SET, 8000},  {0, SEEK_CUR, 300},     {8180, SEEK_SET, 40},
      {-50, SEEK_CUR, 20},  {5, SEEK_SET, 20000},   {1, SEEK_SET, 1},       {24000, SEEK_SET, 1000},
      {-100, SEEK_CUR, 50}, {8192, SEEK_SET, 8192}, {16000, SEEK_SET, 400}, {3000, SEEK_SET, 10},
  };
  int64_t at = 0;
  for (const auto &s : steps) {
    ASSERT_EQ(xol_seek(d, s.pos, s.whence), 0);
    // The test keeps its own position, as xol_seek returns only success or failure.
    at = s.whence == SEEK_SET ? s.pos : at + s.pos;
    std::string got(s.size, '\0');
    // Reads are cut at the end of the 24699 bytes: at 24000, asking for 1000 gives 699.
    int64_t want = std::min<int64_t>(s.size, static_cast<int64_t>(bytes.size()) - at);
    ASSERT_EQ(xol_bread(got.data(), s.size, d), want) << at;
    EXPECT_EQ(got.substr(0, want), bytes.substr(at, want)) << at;
    at += want;
    EXPECT_EQ(xol_tell(d), at);
  }
  ASSERT_EQ(xol_seek(d, 777, SEEK_SET), 0);
  char c = 0;
  ASSERT_EQ(xol_bread(&c, 1, d), 1);
  FILE *f = xol_cache_lookup_worker(d, cache_flag_no_seek_error);
  ASSERT_NE(f, nullptr);
  // The layer may have read ahead of byte 777, so the stream must be brought back to where the
  // descriptor stands, 778, before a caller uses it directly.
  EXPECT_EQ(real_ftell(f), 778);
  // The cast matches fgetc, which returns the byte as unsigned while char may be signed.
  EXPECT_EQ(fgetc(f), static_cast<unsigned char>(bytes[778]));
  // Reading from the stream moves the descriptor along: both now stand at 779, and the next
  // xol_bread must continue there rather than from older buffered data.
  EXPECT_EQ(xol_tell(d), 779);
  ASSERT_EQ(xol_bread(&c, 1, d), 1);
  EXPECT_EQ(c, bytes[779]);
  EXPECT_TRUE(xol_close(d));
}

TEST(FileCache, HostDescriptorsAreNeverEvicted) {
  auto paths = make_files("fdring", 12);
  std::vector<xol *> ds;
  for (auto &p : paths) {
    int fd = open(p.c_str(), O_RDONLY);
    ds.push_back(xol_fdopenr(p.c_str(), nullptr, fd));
    ASSERT_NE(ds.back(), nullptr);
  }
  // Descriptors supplied by the caller are outside the limit of ten, so all twelve stay open.
  EXPECT_EQ(fds_on(temp_path("fdring-")).count, 12);
  for (int i = 0; i < 12; i++) {
    char c;
    EXPECT_EQ(xol_bread(&c, 1, ds[i]), 1);
    EXPECT_EQ(c, 'a' + i);
  }
  // A file opened by name is the one that makes room.
  xol *named = xol_openr(paths[0].c_str(), nullptr);
  ASSERT_NE(named, nullptr);
  // Closing everything does include the supplied descriptors; each loses its stream, and xol_close
  // must still cope with that.
  EXPECT_EQ(xol_cache_close_all(), true);
  for (xol *d : ds) {
    EXPECT_EQ(d->stream, nullptr);
    xol_close(d);
  }
  xol_close(named);
}

TEST(FileCache, OutputReopenedAfterEvictionIsNotTruncated) {
  std::string out = temp_path("evicted-out");
  // Opened before the ten readers below, so it is the oldest in the ring and the one that has to
  // give way.
  xol *w = core_test::with_test_target(xol_openw(out.c_str(), nullptr));
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(xol_bwrite("first;", 6, w), 6);
  auto paths = make_files("evictor", 10);
  std::vector<xol *> ds;
  for (auto &p : paths) ds.push_back(xol_openr(p.c_str(), nullptr));
  EXPECT_EQ(w->stream, nullptr);
  // This write reopens the file. A reopen that created the file afresh would lose "first;", and
  // one that forgot the position would write over it.
  ASSERT_EQ(xol_bwrite("second", 6, w), 6);
  EXPECT_TRUE(xol_close(w));
  EXPECT_EQ(read_file(out), "first;second");
  for (xol *d : ds) xol_close(d);
}

// An output's writes are gathered before they reach the file: a table of
// writes that continue each other, jump back over earlier bytes, jump
// past the end, outgrow the gather or bypass it, mixed with tells, reads
// back, seeks, the file's status and flushes, a second output taking the gather over and
// an eviction, leaves the bytes a plain model of the file says.
TEST(FileCache, GatheredWritesLeaveTheModelsBytes) {
  std::string a_path = temp_path("gather-a"), b_path = temp_path("gather-b");
  xol *a = core_test::with_test_target(xol_openw(a_path.c_str(), nullptr));
  xol *b = core_test::with_test_target(xol_openw(b_path.c_str(), nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // The reference for output a and b: a byte string and a position with the meaning of a plain
  // file.
  struct Model {
    std::string bytes;
    int64_t pos = 0;
    void write(const std::string &s) {
      // A write past the end fills the gap with zeros. In the table below the first 30 bytes are
      // followed by a write of 7 at 108, which leaves 30 to 107 zero and the size at 115.
      if (bytes.size() < pos + s.size()) bytes.resize(pos + s.size(), '\0');
      bytes.replace(pos, s.size(), s);
      pos += s.size();
    }
  } ma, mb;
  enum Op { kWrite, kSeekSet, kSeekCur, kStat, kRead, kTell, kOther, kEvict };
  struct Step {
    Op op;
    int64_t value;  // a length to write or read, or a seek offset
    char fill;
  };
  // The order matters, as each step acts on the state the earlier ones left. After the write at
  // 108 the position returns to 0, 40 bytes are read, and 70000, 65530 and 9 bytes follow, so the
  // file reaches 40 + 135539 = 135579 bytes. The later writes all fall inside that size.
  const Step steps[] = {
      {kWrite, 10, 'a'}, {kWrite, 20, 'b'},     {kSeekSet, 5, 0},      {kWrite, 3, 'c'},
      {kTell, 0, 0},     {kSeekCur, 100, 0},    {kWrite, 7, 'd'},      {kSeekSet, 0, 0},
      {kRead, 40, 0},    {kWrite, 70000, 'e'},  {kWrite, 65530, 'f'},  {kWrite, 9, 'g'},
      {kStat, 0, 0},     {kSeekSet, 135005, 0}, {kWrite, 8, 'h'},      {kOther, 0, 0},
      {kSeekSet, 3, 0},  {kWrite, 2, 'i'},      {kSeekCur, -1, 0},     {kWrite, 1, 'j'},
      {kEvict, 0, 0},    {kWrite, 5, 'k'},      {kSeekSet, 135000, 0}, {kWrite, 1, 'l'},
      {kSeekSet, 60, 0}, {kRead, 200, 0},       {kWrite, 4, 'm'},      {kOther, 0, 0},
      {kWrite, 4, 'n'},
  };
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const Step &st = steps[i];
    SCOPED_TRACE(i);
    switch (st.op) {
      case kWrite: {
        std::string s(static_cast<size_t>(st.value), st.fill);
        // Every 97th byte becomes a digit that depends on its place and on the step, so a long run
        // written at a shifted place or in the wrong order shows up. In step 9 byte 97 is (97 + 9)
        // % 10, the digit 6.
        for (size_t k = 0; k < s.size(); k += 97) s[k] = static_cast<char>('0' + (k + i) % 10);
        ASSERT_EQ(xol_bwrite(s.data(), st.value, a), st.value);
        ma.write(s);
        break;
      }
      case kSeekSet:
        ASSERT_EQ(xol_seek(a, st.value, SEEK_SET), 0);
        ma.pos = st.value;
        break;
      case kSeekCur:
        ASSERT_EQ(xol_seek(a, st.value, SEEK_CUR), 0);
        ma.pos += st.value;
        break;
      case kStat: {
        // The size on the host includes what was gathered; a flush too.
        struct stat sb;
        ASSERT_EQ(xol_stat(a, &sb), 0);
        EXPECT_EQ(sb.st_size, static_cast<off_t>(ma.bytes.size()));
        ASSERT_EQ(xol_flush(a), 0);
        // Looks at the file through a separate reader, which sees only what really left the
        // process.
        EXPECT_EQ(read_file(a_path).size(), ma.bytes.size());
        break;
      }
      case kRead: {
        std::string got(static_cast<size_t>(st.value), '?');
        // The bytes asked for may still be in the gather, so the read has to take account of them
        // to match the model.
        ASSERT_EQ(xol_bread(got.data(), st.value, a), st.value);
        EXPECT_EQ(got, ma.bytes.substr(ma.pos, st.value));
        ma.pos += st.value;
        break;
      }
      case kTell: EXPECT_EQ(xol_tell(a), ma.pos); break;
      case kOther: {
        // The other output writes: it takes the gather over.
        std::string s = "other" + std::to_string(i);
        // Both outputs have writes under way at this point; taking over must first put a's bytes
        // in its own file, or they would be lost or land in b's.
        ASSERT_EQ(xol_bwrite(s.data(), s.size(), b), static_cast<int64_t>(s.size()));
        mb.write(s);
        break;
      }
      case kEvict: {
        auto paths = make_files("gather-evictor", 10);
        std::vector<xol *> ds;
        for (auto &p : paths) ds.push_back(xol_openr(p.c_str(), nullptr));
        // Eviction closes the host file of a, so whatever was gathered has to be written before
        // that.
        EXPECT_EQ(a->stream, nullptr);
        for (xol *d : ds) xol_close(d);
        break;
      }
    }
    // Checked after every step: writes to b and the eviction must leave a's position alone.
    EXPECT_EQ(xol_tell(a), ma.pos);
  }
  EXPECT_TRUE(xol_close(a));
  EXPECT_TRUE(xol_close(b));
  // Compared as a plain truth value, so a mismatch does not print two strings of 135579 bytes.
  EXPECT_TRUE(read_file(a_path) == ma.bytes);
  EXPECT_EQ(read_file(b_path), mb.bytes);
}

TEST(FileCache, ReopenFailureIsReportedAndCreatesNothing) {
  std::string out = temp_path("vanishing-out");
  xol *w = core_test::with_test_target(xol_openw(out.c_str(), nullptr));
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(xol_bwrite("data", 4, w), 4);
  // Puts "data" in the file first, so the later close has nothing left to write and the reopen is
  // the only thing that can fail.
  ASSERT_EQ(xol_flush(w), 0);
  ASSERT_TRUE(xol_cache_close(w));  // as if evicted
  unlink(out.c_str());
  StderrCapture cap;
  xol_set_error(xol_error_no_error);
  // A failed reopen gives 0 bytes written, unlike the -1 of a host write that fails, so callers
  // have to compare with the requested length.
  EXPECT_EQ(xol_bwrite("more", 4, w), 0);
  std::string err = cap.finish();
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(err, "XOL: reopening " + out + ": No such file or directory\n\n");
  // A reopen that created a missing file would leave an output without its first four bytes, and
  // with no sign of the loss.
  EXPECT_FALSE(xol_test::file_exists(out));
  EXPECT_TRUE(xol_close(w));
  EXPECT_FALSE(xol_test::file_exists(out));
}

TEST(FileCache, WritesToAFullDeviceFail) {
  // On Linux this device accepts the open and fails writes with ENOSPC.
  xol *w = xol_openw("/dev/full", nullptr);
  ASSERT_NE(w, nullptr);
  // One megabyte is meant to go straight to the host, so the failure shows at the write itself and
  // not at a later flush.
  std::string block(1 << 20, 'z');
  xol_set_error(xol_error_no_error);
  errno = 0;
  EXPECT_EQ(xol_bwrite(block.data(), block.size(), w), -1);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(errno, ENOSPC);
  // The position counts only what was written, so it does not move.
  EXPECT_EQ(xol_tell(w), 0);
  xol_close_all_done(w);
}

TEST(FileCache, SeekErrorsAndWhence) {
  std::string p = temp_path("seek.bin");
  write_file(p, "0123456789");
  xol *d = xol_openr(p.c_str(), nullptr);
  xol_set_error(xol_error_no_error);
  EXPECT_NE(xol_seek(d, -5, SEEK_SET), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_EQ(xol_tell(d), 0);
  EXPECT_EQ(xol_seek(d, 4, SEEK_SET), 0);
  EXPECT_EQ(xol_seek(d, 2, SEEK_CUR), 0);
  // Relative seeks add to the descriptor's position: 4 + 2 = 6, and the next byte read is the
  // digit 6.
  EXPECT_EQ(d->position, 6);
  char c;
  xol_bread(&c, 1, d);
  EXPECT_EQ(c, '6');
  // Only SEEK_SET and SEEK_CUR: anything else is asserted and refused.
  StderrCapture cap;
  EXPECT_NE(xol_seek(d, 0, SEEK_END), 0);
  EXPECT_NE(cap.finish().find("assertion fail"), std::string::npos);
  EXPECT_EQ(xol_tell(d), 7);

  struct stat st;
  EXPECT_EQ(xol_stat(d, &st), 0);
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(xol_get_size(d), 10u);
  EXPECT_EQ(xol_get_mtime(d), st.st_mtime);
  // Asking for the time takes it from the file without marking it as set on the descriptor.
  EXPECT_FALSE(d->mtime_set);
  xol_close(d);
}

// Members of an archive made by llvm-ar, located from the archive's own
// headers: name, data offset, size.
struct member_info {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

// An independent reader of the archive format, so the library's positions are not checked against
// its own parsing. It covers the GNU layout: an 8-byte magic, then a 60-byte header before each
// member's data.
std::vector<member_info> parse_archive(const std::string &bytes) {
  std::vector<member_info> members;
  EXPECT_EQ(bytes.substr(0, 8), "!<arch>\n");
  std::string names;
  size_t pos = 8;
  // Stops when fewer than 60 bytes remain, as no complete header fits.
  while (pos + 60 <= bytes.size()) {
    std::string header = bytes.substr(pos, 60);
    std::string name = header.substr(0, 16);
    // The size is decimal text, padded with spaces, in the 10 characters from column 48.
    uint64_t size = strtoull(header.substr(48, 10).c_str(), nullptr, 10);
    uint64_t data = pos + 60;
    name = name.substr(0, name.find_last_not_of(' ') + 1);
    // The member "//" is the table of long names. It has to be stored before the members that
    // refer to it, since their names are resolved at once. The member "/" is the symbol index and
    // is left out.
    if (name == "//")
      names = bytes.substr(data, size);
    else if (name != "/") {
      // A name such as "/0" is an offset into the table, where the entry ends at the next slash; a
      // short name carries its slash as the last character.
      if (name[0] == '/') {
        size_t off = strtoul(name.c_str() + 1, nullptr, 10);
        name = names.substr(off, names.find('/', off) - off);
      } else if (name.back() == '/')
        name.pop_back();
      members.push_back({name, data, size});
    }
    // Data is padded to an even length that the size does not count: the 3 bytes of "pad" take 4,
    // and the next header follows those.
    pos = data + size + (size & 1);
  }
  return members;
}

using member_record = xol_member_data;

// Builds by hand the descriptor of a member: contained in the archive, starting at its data offset
// and limited to its size. The file name is borrowed from m, so the member_info must outlive the
// descriptor.
xol *open_member(xol *archive, const member_info &m) {
  xol *d = _xol_new_xol_contained_in(archive);
  auto *rec = static_cast<member_record *>(calloc(1, sizeof(member_record)));
  // This size is the limit for reads of the member; without it they could not stop before the next
  // header.
  rec->parsed_size = m.size;
  d->member_data = rec;
  d->origin = m.offset;
  d->filename = m.name.c_str();
  return d;
}

struct archive_fixture {
  std::string path;
  std::vector<member_info> members;
  archive_fixture() {
    std::string dir = temp_path("ar");
    // The result is ignored, since several tests build this fixture and the directory may exist
    // already.
    mkdir(dir.c_str(), 0700);
    const char *sources[] = {"int one(void) { return 1; }\n",
                             "static char buf[123]; char *two(void) { return buf; }\n",
                             "int a_member_with_a_rather_long_name(int x) { return x * 3; }\n"};
    // The third name does not fit the 16-character field, which makes llvm-ar write a long-name
    // table for the parser to use.
    const char *names[] = {"one.o", "two.o", "a_member_with_a_rather_long_name.o"};
    std::string objects;
    for (int i = 0; i < 3; i++) {
      std::string o = xol_test::compile(sources[i], dir + "/" + names[i]);
      objects += " " + o;
    }
    // Eleven bytes, an odd size that needs padding.
    write_file(dir + "/odd.txt", "odd-sized\n1");
    objects += " " + dir + "/odd.txt";
    path = dir + "/lib.a";
    // The r command updates an existing archive, so an old one is removed to start from a known
    // state.
    unlink(path.c_str());
    EXPECT_EQ(xol_test::run("cd " + dir + " && llvm-ar rc lib.a" + objects), 0);
    members = parse_archive(read_file(path));
  }
};

TEST(ArchiveMembers, BytesMatchLlvmAr) {
  archive_fixture ar;
  ASSERT_EQ(ar.members.size(), 4u);
  xol *archive = xol_openr(ar.path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  // Set by hand, as no format check is run on the descriptor.
  archive->format = xol_format_archive;
  for (auto &m : ar.members) {
    xol *d = open_member(archive, m);
    // The reference bytes come from another program, which makes the comparison independent of
    // both the library and the parser above.
    std::string expected = run_output("llvm-ar p " + ar.path + " " + m.name);
    ASSERT_EQ(expected.size(), m.size) << m.name;
    // Read in odd pieces, after seeking to the start.
    ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
    EXPECT_EQ(xol_tell(d), 0);
    // Position 0 of the member is its data offset in the host file, which is seen by asking the
    // archive's own vector.
    EXPECT_EQ(archive->iovec->btell(archive), static_cast<int64_t>(m.offset));
    std::string got;
    // An odd size, so the pieces do not line up with the even offsets at which members start.
    char buf[37];
    int64_t n;
    while ((n = xol_bread(buf, sizeof buf, d)) > 0) got.append(buf, n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, expected) << m.name;
    EXPECT_EQ(xol_tell(d), static_cast<int64_t>(m.size));

    // Reading past the member: the last byte alone, then nothing, and no
    // error.
    ASSERT_EQ(xol_seek(d, m.size - 1, SEEK_SET), 0);
    xol_set_error(xol_error_no_error);
    // More bytes follow in the archive, so stopping after one shows that the member's size is the
    // limit, not the end of the host file.
    EXPECT_EQ(xol_bread(buf, 3, d), 1);
    EXPECT_EQ(buf[0], expected.back());
    EXPECT_EQ(xol_bread(buf, 3, d), 0);
    EXPECT_EQ(xol_get_error(), xol_error_no_error);
    xol_close(d);
  }
  xol_close(archive);
}

TEST(ArchiveMembers, MembersSurviveEvictionOfTheirArchive) {
  archive_fixture ar;
  xol *archive = xol_openr(ar.path.c_str(), nullptr);
  archive->format = xol_format_archive;
  const member_info &m = ar.members[1];
  xol *d = open_member(archive, m);
  std::string expected = run_output("llvm-ar p " + ar.path + " " + m.name);
  char buf[16];
  ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  ASSERT_EQ(xol_bread(buf, 16, d), 16);
  auto others = make_files("member-evictor", 10);
  std::vector<xol *> ds;
  for (auto &p : others) ds.push_back(xol_openr(p.c_str(), nullptr));
  EXPECT_EQ(archive->stream, nullptr);
  // The member's position is relative to its own start and survives the closing of the archive's
  // host file.
  EXPECT_EQ(xol_tell(d), 16);
  std::string rest(m.size - 16, '\0');
  // The archive has to be reopened here, and the read must continue at the member's origin plus
  // 16.
  EXPECT_EQ(xol_bread(rest.data(), rest.size(), d), static_cast<int64_t>(rest.size()));
  EXPECT_EQ(std::string(buf, 16) + rest, expected);
  for (xol *o : ds) xol_close(o);
  xol_close(d);
  xol_close(archive);
}

TEST(ArchiveMembers, NestedArchivesAddEveryOrigin) {
  // An archive whose member is itself an archive: positions of the inner
  // member are relative to it, file positions add both origins.
  archive_fixture inner;
  std::string dir = temp_path("outer");
  mkdir(dir.c_str(), 0700);
  std::string outer_path = dir + "/outer.a";
  write_file(dir + "/pad.txt", "pad");
  unlink(outer_path.c_str());
  // The inner archive is stored byte for byte as a member, so the offsets parsed from the original
  // remain valid inside it.
  ASSERT_EQ(xol_test::run("cd " + dir + " && cp " + inner.path +
                          " inner.a && llvm-ar rc outer.a pad.txt inner.a"),
            0);
  auto outer_members = parse_archive(read_file(outer_path));
  ASSERT_EQ(outer_members.size(), 2u);
  xol *outer = xol_openr(outer_path.c_str(), nullptr);
  outer->format = xol_format_archive;
  xol *nested = open_member(outer, outer_members[1]);
  nested->format = xol_format_archive;
  const member_info &m = inner.members[2];
  xol *d = open_member(nested, m);
  std::string expected = run_output("llvm-ar p " + inner.path + " " + m.name);
  std::string got(m.size, '\0');
  ASSERT_EQ(xol_seek(d, 0, SEEK_SET), 0);
  EXPECT_EQ(outer->iovec->btell(outer), static_cast<int64_t>(outer_members[1].offset + m.offset));
  ASSERT_EQ(xol_bread(got.data(), got.size(), d), static_cast<int64_t>(m.size));
  EXPECT_EQ(got, expected);
  EXPECT_EQ(xol_tell(d), static_cast<int64_t>(m.size));
  // Closed from the inside out, as a member reads through the archive that contains it.
  xol_close(d);
  xol_close(nested);
  xol_close(outer);
}

TEST(ArchiveMembers, AThinArchiveMemberReadsItsOwnFile) {
  // A thin archive only names its members: each member descriptor has a
  // host file of its own and no origin inside the archive.
  archive_fixture ar;
  xol *thin = xol_openr(ar.path.c_str(), nullptr);
  thin->format = xol_format_archive;
  // The file on disk is an ordinary archive; the flag alone makes the library treat its members as
  // separate files.
  thin->thin_archive = 1;
  std::string own = temp_path("thin-member.o");
  write_file(own, "member bytes of its own");
  xol *m = xol_openr(own.c_str(), nullptr);
  ASSERT_NE(m, nullptr);
  m->archive = thin;
  auto *rec = static_cast<member_record *>(calloc(1, sizeof(member_record)));
  // Shorter than the 23 bytes of the member's file, so the read below shows that the recorded size
  // limits a thin member too: 32 asked for, 12 given.
  rec->parsed_size = 12;
  m->member_data = rec;
  char buf[32];
  ASSERT_EQ(xol_seek(m, 0, SEEK_SET), 0);
  EXPECT_EQ(xol_bread(buf, sizeof buf, m), 12);
  EXPECT_EQ(std::string(buf, 12), "member bytes");
  EXPECT_EQ(xol_tell(m), 12);
  EXPECT_TRUE(xol_close(m));
  EXPECT_TRUE(xol_close(thin));
}

TEST(ArchiveMembers, MappingStaysInsideTheMember) {
  archive_fixture ar;
  xol *archive = xol_openr(ar.path.c_str(), nullptr);
  archive->format = xol_format_archive;
  const member_info &m = ar.members[2];
  xol *d = open_member(archive, m);
  std::string expected = run_output("llvm-ar p " + ar.path + " " + m.name);
  void *start = nullptr;
  uint64_t len = 0;
  // Offset 5 counts from the member's start. Host mappings begin at a page boundary, so the call
  // returns the address of the wanted byte and, through start and len, the whole mapping.
  auto *p = static_cast<char *>(xol_mmap(d, nullptr, 10, PROT_READ, MAP_PRIVATE, 5, &start, &len));
  ASSERT_NE(p, reinterpret_cast<char *>(-1));
  EXPECT_EQ(std::string(p, 10), expected.substr(5, 10));
  EXPECT_GE(len, 15u);
  // Unmapping needs start and len; p may point into the middle of a page, which munmap refuses.
  munmap(start, len);

  xol_set_error(xol_error_no_error);
  // One byte too many: offset 1 plus the full size passes the member's end. It is refused although
  // the archive goes on after the member.
  EXPECT_EQ(xol_mmap(d, nullptr, m.size, PROT_READ, MAP_PRIVATE, 1, &start, &len),
            reinterpret_cast<void *>(-1));
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  p = static_cast<char *>(xol_mmap(d, nullptr, m.size, PROT_READ, MAP_PRIVATE, 0, &start, &len));
  ASSERT_NE(p, reinterpret_cast<char *>(-1));
  EXPECT_EQ(std::string(p, m.size), expected);
  munmap(start, len);

  // A plain file: nothing past its size.
  uint64_t file_size = read_file(ar.path).size();
  // The same rule for a file that is not a member: 2 bytes from the last one would end 1 past the
  // file.
  EXPECT_EQ(xol_mmap(archive, nullptr, 2, PROT_READ, MAP_PRIVATE, file_size - 1, &start, &len),
            reinterpret_cast<void *>(-1));
  p = static_cast<char *>(xol_mmap(archive, nullptr, 8, PROT_READ, MAP_PRIVATE, 0, &start, &len));
  ASSERT_NE(p, reinterpret_cast<char *>(-1));
  EXPECT_EQ(std::string(p, 8), "!<arch>\n");
  munmap(start, len);
  xol_close(d);
  xol_close(archive);
}

xol *memory_descriptor() {
  xol *d = xol_create("memory", nullptr);
  EXPECT_TRUE(xol_make_writable(d));
  return d;
}

TEST(MemoryVector, WritesGrowInBlocksOf128ZeroFilled) {
  xol *d = memory_descriptor();
  // Growth may move the block, so the tests reach the bytes through bim->buffer each time instead
  // of holding the pointer.
  auto *bim = static_cast<xol_in_memory *>(d->stream);
  ASSERT_EQ(xol_bwrite("0123456789", 10, d), 10);
  EXPECT_EQ(bim->size, 10u);
  for (int i = 10; i < 128; i++) ASSERT_EQ(bim->buffer[i], 0) << i;
  // Seeking past the end of a writable one extends it with zeros.
  ASSERT_EQ(xol_seek(d, 300, SEEK_SET), 0);
  // The seek alone sets the size; no write is needed to make the gap part of the contents.
  EXPECT_EQ(bim->size, 300u);
  ASSERT_EQ(xol_bwrite("x", 1, d), 1);
  EXPECT_EQ(bim->size, 301u);
  for (int i = 10; i < 300; i++) ASSERT_EQ(bim->buffer[i], 0) << i;
  // 301 bytes need three blocks of 128, so the capacity is 384 and its unused tail must be zero as
  // well.
  for (int i = 301; i < 384; i++) ASSERT_EQ(bim->buffer[i], 0) << i;
  EXPECT_EQ(xol_seek(d, -1, SEEK_SET), -1);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // A negative target leaves the position at 0, not at the 301 it had before.
  EXPECT_EQ(xol_tell(d), 0);
  struct stat st;
  EXPECT_EQ(xol_stat(d, &st), 0);
  EXPECT_EQ(st.st_size, 301);
  EXPECT_EQ(xol_flush(d), 0);
  void *start;
  uint64_t len;
  // Memory descriptors offer no mapping, so callers need to fall back on reading.
  EXPECT_EQ(xol_mmap(d, nullptr, 1, PROT_READ, MAP_PRIVATE, 0, &start, &len),
            reinterpret_cast<void *>(-1));
  xol_close(d);
}

TEST(MemoryVector, ReadOnlySeekPastTheEndStopsAtTheEnd) {
  xol *d = memory_descriptor();
  xol_bwrite("abcdef", 6, d);
  ASSERT_TRUE(xol_make_readable(d));
  xol_set_error(xol_error_no_error);
  EXPECT_NE(xol_seek(d, 50, SEEK_SET), 0);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  // The position moves to the end, 6, even though the seek reports failure; a caller that ignores
  // the result would read nothing.
  EXPECT_EQ(d->position, 6);
  char buf[4];
  EXPECT_EQ(xol_seek(d, 4, SEEK_SET), 0);
  // From 4 only "ef" is left, and the short read reports truncation, unlike the read past an
  // archive member in a host file above.
  EXPECT_EQ(xol_bread(buf, 4, d), 2);
  EXPECT_EQ(xol_get_error(), xol_error_file_truncated);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(xol_bread(buf, 4, d), 0);
  EXPECT_EQ(xol_bwrite("z", 1, d), 1);  // the vector itself still writes
  xol_close(d);
}

TEST(MemoryVector, FailedGrowthKeepsWhatWasWritten) {
  xol *d = memory_descriptor();
  auto *bim = static_cast<xol_in_memory *>(d->stream);
  ASSERT_EQ(xol_bwrite("kept", 4, d), 4);
  // Remembered to show that a failed growth neither frees nor moves the block.
  uint8_t *block = bim->buffer;
  // Far beyond what can be allocated.
  xol_set_error(xol_error_no_error);
  EXPECT_NE(xol_seek(d, INT64_C(1) << 60, SEEK_SET), 0);
  EXPECT_EQ(bim->size, 4u);
  EXPECT_EQ(bim->buffer, block);
  // The failed seek leaves the position where the write ended.
  EXPECT_EQ(xol_tell(d), 4);
  // A write that cannot grow the block fails and changes nothing.
  d->position = INT64_C(1) << 60;
  // The position was set directly because a seek this far already fails; this way the write itself
  // has to meet the impossible size.
  EXPECT_EQ(xol_bwrite("x", 1, d), -1);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(bim->size, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bim->buffer), 4), "kept");
  // An ordinary growth that fails.
  d->position = 4;
  std::string big(200, 'b');
  // Armed for this one write, whose end at 4 + 200 = 204 passes the first block of 128. It is
  // disarmed right after, so that the rest of the test can allocate normally.
  xol_support::arm_alloc_failure(1);
  EXPECT_EQ(xol_bwrite(big.data(), big.size(), d), -1);
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(bim->size, 4u);
  EXPECT_EQ(bim->buffer, block);
  // Position 4 was kept by the failed write, and the fifth byte fits the existing block, so no
  // allocation is needed.
  EXPECT_EQ(xol_bwrite("!", 1, d), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bim->buffer), 5), "kept!");
  xol_close(d);
}

TEST(MemoryVector, MembersOfAnArchiveInMemory) {
  xol *archive = memory_descriptor();
  xol_bwrite("HDRpayloadTAIL", 14, archive);
  ASSERT_TRUE(xol_make_readable(archive));
  archive->format = xol_format_archive;
  xol *m = _xol_new_xol_contained_in(archive);
  EXPECT_EQ(m->iovec, &_xol_memory_iovec);
  // The member shares the archive's vector but has no block of its own, so its reads have to go
  // through the archive.
  EXPECT_EQ(m->stream, nullptr);
  // "HDR" takes bytes 0 to 2, "payload" 3 to 9 and "TAIL" starts at 10, so a read of 16 must stop
  // after 7.
  m->origin = 3;
  auto *rec = static_cast<member_record *>(calloc(1, sizeof(member_record)));
  rec->parsed_size = 7;
  m->member_data = rec;
  ASSERT_EQ(xol_seek(m, 0, SEEK_SET), 0);
  char buf[16];
  EXPECT_EQ(xol_bread(buf, 16, m), 7);
  EXPECT_EQ(std::string(buf, 7), "payload");
  EXPECT_EQ(xol_tell(m), 7);
  // Closing the member must not free the block, which belongs to the archive and is read again
  // below.
  EXPECT_TRUE(xol_close(m));
  // The archive's block is still there.
  ASSERT_EQ(xol_seek(archive, 10, SEEK_SET), 0);
  EXPECT_EQ(xol_bread(buf, 4, archive), 4);
  EXPECT_EQ(std::string(buf, 4), "TAIL");
  xol_close(archive);
}

}  // namespace
