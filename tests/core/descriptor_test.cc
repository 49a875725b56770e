// Descriptors: identifiers, the openers and their directions, in-memory
// writing and reading back, closing (with execute permission for written
// executables) and the descriptor's memory.
#include <gtest/gtest.h>

#include <xol/xol.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/alloc-seam.h"
#include "tests/common/testutil.h"
#include "tests/core/test_target.h"

namespace {

using core_test::with_test_target;
using xol_test::temp_path;
using xol_test::write_file;

// Identifiers are compared with a's and not with fixed numbers, since descriptors created earlier
// in the same process have already moved the counter.
TEST(Descriptor, IdentifiersCountUpAndReservedOnesDown) {
  xol *a = xol_create("a", nullptr);
  xol *b = xol_create("b", nullptr);
  EXPECT_EQ(b->id, a->id + 1);
  // Asks for two reserved identifiers. r1 and r2 take them from the top of the 32-bit range,
  // 0xffffffff and then 0xfffffffe, and the request has run down to 0 afterwards. The ordinary
  // counter stands still meanwhile, so c still gets b's identifier plus one.
  xol_use_reserved_id = 2;
  xol *r1 = xol_create("r1", nullptr);
  xol *r2 = xol_create("r2", nullptr);
  EXPECT_EQ(r1->id, 0xffffffffu);
  EXPECT_EQ(r2->id, 0xfffffffeu);
  EXPECT_EQ(xol_use_reserved_id, 0);
  xol *c = xol_create("c", nullptr);
  EXPECT_EQ(c->id, b->id + 1);
  for (xol *d : {a, b, r1, r2, c}) EXPECT_TRUE(xol_close(d));
}

TEST(Descriptor, NewDescriptorState) {
  xol *d = _xol_new_xol();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->direction, xol_direction_none);
  EXPECT_EQ(d->format, xol_format_unknown);
  EXPECT_NE(d->arch, nullptr);
  EXPECT_NE(d->memory, nullptr);
  EXPECT_EQ(d->section_table.size, 13u);
  EXPECT_EQ(d->lto_kind, xol_lto_kind_unset);
  // The first call drops the memory and leaves the pointer null, so the second has nothing to free
  // and must still succeed. _xol_delete_xol then gets a descriptor whose memory is already gone.
  EXPECT_TRUE(_xol_free_cached_info(d));
  EXPECT_EQ(d->memory, nullptr);
  EXPECT_TRUE(_xol_free_cached_info(d));
  _xol_delete_xol(d);
}

TEST(Descriptor, CreationOutOfMemory) {
  // The record, the allocator's record and first chunk, the section
  // table's allocator: each failure gives null and "Memory exhausted".
  for (unsigned long n = 1; n <= 5; n++) {
    xol_set_error(xol_error_no_error);
    // n picks which allocation fails, so the loop moves the failure point through the creation
    // step by step. The seam is disarmed before the checks, so that just the creation runs with it
    // armed.
    xol_support::arm_alloc_failure(n);
    xol *d = xol_create("oom", nullptr);
    xol_support::disarm_alloc_failure();
    EXPECT_EQ(d, nullptr) << n;
    EXPECT_EQ(xol_get_error(), xol_error_no_memory) << n;
  }
  xol *d = xol_create("ok", nullptr);
  // A failed xol_make_writable must leave no half-made state: the direction stays none and the
  // descriptor can still be closed in the normal way.
  xol_support::arm_alloc_failure(1);
  EXPECT_FALSE(xol_make_writable(d));
  xol_support::disarm_alloc_failure();
  EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  EXPECT_EQ(d->direction, xol_direction_none);
  EXPECT_TRUE(xol_close(d));
}

TEST(Descriptor, FopenModesGiveDirections) {
  std::string path = temp_path("modes.bin");
  write_file(path, "data");
  struct {
    const char *mode;
    xol_direction direction;
  } cases[] = {{"r", xol_direction_read},  {"r+", xol_direction_both}, {"w", xol_direction_write},
               {"w+", xol_direction_both}, {"a", xol_direction_write}, {"a+", xol_direction_both}};
  for (auto &c : cases) {
    // With -1 no host descriptor is handed over and the file is opened by its name. The descriptor
    // keeps the pointer from path.c_str(), so path must stay alive and unchanged until the close.
    xol *d = with_test_target(xol_fopen(path.c_str(), nullptr, c.mode, -1));
    ASSERT_NE(d, nullptr) << c.mode;
    EXPECT_EQ(d->direction, c.direction) << c.mode;
    EXPECT_TRUE(d->opened_once);
    EXPECT_TRUE(d->cacheable);
    EXPECT_EQ(d->filename, path.c_str());  // the caller's pointer, not a copy
    EXPECT_TRUE(d->target_defaulted);
    // The counter runs on across descriptors, so its value is taken just before the close and the
    // difference belongs to this close alone.
    int writes = core_test::calls().writes;
    EXPECT_TRUE(xol_close(d));
    // Pending output is written only for descriptors opened for writing.
    EXPECT_EQ(core_test::calls().writes - writes, c.direction == xol_direction_read ? 0 : 1);
  }
}

TEST(Descriptor, OpenFailures) {
  xol_set_error(xol_error_no_error);
  EXPECT_EQ(xol_openr(temp_path("does-not-exist").c_str(), nullptr), nullptr);
  // The code says only that a host call failed. The reason is left in errno, which must be read
  // before another call changes it.
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(errno, ENOENT);

  std::string path = temp_path("target.bin");
  write_file(path, "x");
  // The file exists here, so the target name is the one thing that can make this open fail.
  EXPECT_EQ(xol_openr(path.c_str(), "no-such-target"), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_invalid_target);

  // A host descriptor handed over is closed when the open fails.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(xol_fdopenr(path.c_str(), "no-such-target", fd), nullptr);
  // F_GETFD fails on a number that is not open, so -1 shows that the failed open took ownership of
  // fd and closed it. The next call reuses the stale number on purpose, with a valid target this
  // time, and fails with EBADF.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(xol_fdopenr(path.c_str(), nullptr, fd), nullptr);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  EXPECT_EQ(errno, EBADF);
}

// The test has no close or fclose of its own: fd and f are given up to their descriptors on
// opening.
TEST(Descriptor, FdopenrAndOpenstreamrAreNotCacheable) {
  std::string path = temp_path("fd.bin");
  write_file(path, "abcdef");
  int fd = open(path.c_str(), O_RDONLY);
  xol *d = xol_fdopenr(path.c_str(), nullptr, fd);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->direction, xol_direction_read);
  EXPECT_FALSE(d->cacheable);
  char buf[3];
  EXPECT_EQ(xol_bread(buf, 3, d), 3);
  // buf has no room for a terminator, so the string is built with an explicit length.
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_TRUE(xol_close(d));

  FILE *f = fopen(path.c_str(), "r");
  xol *s = xol_openstreamr(path.c_str(), nullptr, f);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->cacheable);
  EXPECT_EQ(s->direction, xol_direction_read);
  EXPECT_EQ(xol_bread(buf, 3, s), 3);
  EXPECT_TRUE(xol_close(s));
}

TEST(Descriptor, OpenwReplacesAnExistingFile) {
  std::string path = temp_path("out.bin");
  write_file(path, "old contents");
  std::string keep = temp_path("out-link.bin");
  // A second hard link to the same inode tells the two ways of replacing a file apart: truncation
  // would empty the contents under both names, while an unlink removes just one name.
  ASSERT_EQ(link(path.c_str(), keep.c_str()), 0);
  xol *w = with_test_target(xol_openw(path.c_str(), nullptr));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->direction, xol_direction_write);
  EXPECT_EQ(xol_bwrite("new", 3, w), 3);
  EXPECT_TRUE(xol_close(w));
  EXPECT_EQ(xol_test::read_file(path), "new");
  // The old file was unlinked, not truncated: its other name keeps it.
  EXPECT_EQ(xol_test::read_file(keep), "old contents");
}

// Writes a file with xol_openw or xol_fopen(..., "w+") and the given flags,
// closes it and returns its mode.
mode_t mode_after_close(const std::string &path, mode_t umask_value, uint32_t flags, bool both) {
  // The umask belongs to the whole process and the execute bits added at close depend on it. It
  // therefore stays in force from the open to the close and is put back before returning.
  mode_t old = umask(umask_value);
  // Removing the file first keeps the mode left by the previous case out of this one.
  unlink(path.c_str());
  write_file(path, "");
  chmod(path.c_str(), 0644);
  // "r+" needs an existing file and keeps it with its mode 0644, which is why the file was created
  // above.
  xol *w = with_test_target(both ? xol_fopen(path.c_str(), nullptr, "r+", -1)
                                 : xol_openw(path.c_str(), nullptr));
  EXPECT_NE(w, nullptr);
  // xol_openw put a new file in place of the old one, so the mode set above is lost. Setting it
  // again gives both ways of opening the same start.
  if (!both) chmod(path.c_str(), 0644);
  w->flags |= flags;
  // The literal is split because a hex escape takes in every hex digit that follows it: joined,
  // the E of "ELF" would become part of the escape.
  EXPECT_EQ(xol_bwrite("\x7f"
                       "ELF",
                       4, w),
            4);
  EXPECT_TRUE(xol_close(w));
  struct stat st;
  stat(path.c_str(), &st);
  umask(old);
  // The mask drops the file type and keeps the permission bits together with set-user-ID,
  // set-group-ID and sticky.
  return st.st_mode & 07777;
}

TEST(Descriptor, CloseOfAWrittenExecutableAddsExecuteBits) {
  std::string path = temp_path("exe");
  // The expected mode is the old one plus the execute bits that the umask lets through. With 022
  // that is 0644 | 0111 = 0755; with 077 only the owner's bit is left, so 0644 | 0100 = 0744.
  // Either of the two flags is enough, and without them the mode stays 0644.
  struct {
    mode_t umask_value;
    uint32_t flags;
    bool both;
    mode_t expected;
  } cases[] = {
      {022, FILEF_EXECUTABLE, false, 0755}, {077, FILEF_EXECUTABLE, false, 0744},
      {022, FILEF_DYNAMIC, false, 0755},    {022, 0, false, 0644},
      {022, FILEF_EXECUTABLE, true, 0644},  // opened for both: left alone
  };
  for (auto &c : cases)
    EXPECT_EQ(mode_after_close(path, c.umask_value, c.flags, c.both), c.expected)
        << std::oct << c.umask_value << " " << c.flags << " " << c.both;
}

TEST(Descriptor, ExecuteBitsGoToTheFileWrittenNotToItsName) {
  // The file is renamed while open and another file takes its name: the
  // execute bits belong to the written file only.
  std::string path = temp_path("moved-exe");
  std::string moved = temp_path("moved-exe.real");
  mode_t old = umask(022);
  xol *w = with_test_target(xol_openw(path.c_str(), nullptr));
  ASSERT_NE(w, nullptr);
  w->flags |= FILEF_EXECUTABLE;
  xol_bwrite("code", 4, w);
  // An open stream follows the inode and not the name, so "code" ends up in the moved file even
  // though path names another file by the time of the close.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  write_file(path, "other");
  // Both files start at 0600, so a change to either would show. With umask 022 the written one
  // becomes 0600 | 0111 = 0711, and the newcomer must stay at 0600.
  chmod(path.c_str(), 0600);
  chmod(moved.c_str(), 0600);
  EXPECT_TRUE(xol_close(w));
  umask(old);
  struct stat st;
  stat(moved.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(xol_test::read_file(moved), "code");
}

TEST(Descriptor, CloseAllDoneClosesWithoutWriting) {
  std::string path = temp_path("all-done");
  mode_t old = umask(022);
  // No test target is installed. The format is unknown, so a plain xol_close would fail here,
  // while xol_close_all_done does not ask the target to write anything. The bytes already given to
  // xol_bwrite still reach the file, and the execute bits are still added.
  xol *w = xol_openw(path.c_str(), nullptr);
  ASSERT_NE(w, nullptr);
  chmod(path.c_str(), 0600);
  w->flags |= FILEF_EXECUTABLE;
  xol_bwrite("abc", 3, w);
  EXPECT_TRUE(xol_close_all_done(w));
  umask(old);
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_EQ(xol_test::read_file(path), "abc");
}

TEST(Descriptor, FailedWriteLeavesTheDescriptorOpen) {
  std::string path = temp_path("retry");
  xol *w = with_test_target(xol_openw(path.c_str(), nullptr));
  ASSERT_NE(w, nullptr);
  xol_bwrite("abc", 3, w);
  // calls() is state shared between tests, so fail_write must be false again before this test
  // ends, or later closes of written descriptors would fail too.
  core_test::calls().fail_write = true;
  int cleanups = core_test::calls().cleanups;
  EXPECT_FALSE(xol_close(w));
  // The target's cleanup comes after its write step. A failed write must not reach it, or the
  // retry below would work on a descriptor that has been torn down.
  EXPECT_EQ(core_test::calls().cleanups, cleanups);
  // Still usable, and closing again succeeds.
  core_test::calls().fail_write = false;
  // The position has survived the failed close: "def" lands behind "abc", and the file ends up as
  // "abcdef".
  EXPECT_EQ(xol_bwrite("def", 3, w), 3);
  EXPECT_TRUE(xol_close(w));
  EXPECT_EQ(core_test::calls().cleanups, cleanups + 1);
  EXPECT_EQ(xol_test::read_file(path), "abcdef");

  // With the default target nothing is known of an unknown format: the
  // close fails until the format is set.
  xol *plain = xol_openw(path.c_str(), nullptr);
  EXPECT_FALSE(xol_close(plain));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  // The failed xol_close did not release the descriptor, so it still has to be disposed of.
  // xol_close_all_done can do that without a known format.
  EXPECT_TRUE(xol_close_all_done(plain));
}

TEST(Descriptor, CreateWithATemplateSetsTheObjectFormat) {
  xol *templ = with_test_target(xol_create("templ", nullptr));
  xol *d = xol_create("made", templ);
  // A template passes on its target and makes the new descriptor an object at once. Without one,
  // as for bare below, the target stays null and the format unknown. There is no I/O vector yet,
  // since no stream has been attached.
  EXPECT_EQ(d->target, templ->target);
  EXPECT_EQ(d->format, xol_format_object);
  EXPECT_EQ(d->iovec, nullptr);
  EXPECT_TRUE(xol_close(d));
  xol *bare = xol_create("bare", nullptr);
  EXPECT_EQ(bare->target, nullptr);
  EXPECT_EQ(bare->format, xol_format_unknown);
  EXPECT_TRUE(xol_close(bare));
  EXPECT_TRUE(xol_close(templ));
}

TEST(Descriptor, MemoryAllocation) {
  xol *d = xol_create("mem", nullptr);
  // A request for 0 bytes must still give a usable block and not null, which callers would take
  // for a failure. The memset writes 8 bytes into it to show that there is room.
  void *zero = xol_alloc(d, 0);
  ASSERT_NE(zero, nullptr);
  memset(zero, 0xff, 8);
  auto *z = static_cast<unsigned char *>(xol_zalloc(d, 100));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);
  auto *z2 = static_cast<unsigned char *>(xol_zalloc2(d, 10, 30));
  ASSERT_NE(z2, nullptr);
  for (int i = 0; i < 300; i++) ASSERT_EQ(z2[i], 0);
  // A count of zero makes the product 0, and this too must not look like running out of memory.
  EXPECT_NE(xol_alloc2(d, 0, 5), nullptr);

  // Each product overflows 64 bits. 2^33 * 2^33 is 2^66, which wraps to 0, and an unchecked
  // request for 0 bytes would succeed with a block far too small. The other two wrap to 2^64 - 2
  // and 2^63 - 3.
  struct {
    uint64_t count, size;
  } too_big[] = {{1ull << 33, 1ull << 33}, {~0ull, 2}, {3, ~0ull / 2}};
  for (auto &c : too_big) {
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(xol_alloc2(d, c.count, c.size), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_no_memory);
    xol_set_error(xol_error_no_error);
    EXPECT_EQ(xol_zalloc2(d, c.count, c.size), nullptr);
    EXPECT_EQ(xol_get_error(), xol_error_no_memory);
  }

  // Release frees the block and everything after it: the next allocation
  // gets the released block again.
  void *mark = xol_alloc(d, 16);
  xol_alloc(d, 5000);
  xol_alloc(d, 24);
  xol_release(d, mark);
  EXPECT_EQ(xol_alloc(d, 16), mark);
  EXPECT_TRUE(xol_close(d));
}

// An object written in memory and read back: what was built for writing is
// gone, the sections are the ones read from the bytes, and a name that lived
// in the descriptor's own memory is kept.
TEST(Descriptor, ReadableAgainReadsTheWrittenObject) {
  xol *d = xol_create(nullptr, nullptr);
  ASSERT_NE(d, nullptr);
  // The seven characters of "image.o" and the terminator fill the 8 bytes exactly. Because the
  // name sits in memory that xol_make_readable discards, it has to be carried over for the later
  // comparison to hold.
  auto *name = static_cast<char *>(xol_alloc(d, 8));
  ASSERT_NE(name, nullptr);
  std::memcpy(name, "image.o", 8);
  d->filename = name;
  d->target = xol_find_target("elf64-x86-64", d);
  ASSERT_NE(d->target, nullptr);
  ASSERT_TRUE(xol_make_writable(d));
  ASSERT_TRUE(xol_set_format(d, xol_format_object));
  ASSERT_TRUE(xol_set_arch_mach(d, xol_arch_i386, XOL_MACH_X86_64));
  xol_section *text = xol_make_section_with_flags(d, ".text", SECF_ALLOC | SECF_LOAD |
                                                                   SECF_CODE | SECF_HAS_CONTENTS);
  ASSERT_NE(text, nullptr);
  // The size is set before the contents, so that the 4 bytes written at offset 0 lie inside the
  // section.
  ASSERT_TRUE(xol_set_section_size(d, text, 4));
  ASSERT_TRUE(xol_set_symtab(d, nullptr, 0));
  ASSERT_TRUE(xol_set_section_contents(d, text, "\x90\x90\x90\xc3", 0, 4));
  ASSERT_TRUE(xol_make_readable(d));
  EXPECT_STREQ(d->filename, "image.o");
  ASSERT_EQ(d->format, xol_format_object);
  xol_section *back = xol_get_section_by_name(d, ".text");
  ASSERT_NE(back, nullptr);
  // text is compared but no longer dereferenced: its section went away with the state built for
  // writing.
  EXPECT_NE(back, text);
  EXPECT_EQ(back->size, 4u);
  unsigned char bytes[4] = {};
  ASSERT_TRUE(xol_get_section_contents(d, back, bytes, 0, 4));
  // The last byte differs from the three before it, so it shows that the full length came back in
  // the right place.
  EXPECT_EQ(bytes[3], 0xc3);
  EXPECT_TRUE(xol_close(d));
}

TEST(Descriptor, WritableThenReadableInMemory) {
  xol *d = xol_create("image", nullptr);
  EXPECT_EQ(d->iovec, nullptr);
  xol_set_error(xol_error_no_error);
  // Nothing has been written in memory yet, so there is nothing to turn into input.
  // xol_make_readable works only after xol_make_writable.
  EXPECT_FALSE(xol_make_readable(d));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);
  ASSERT_TRUE(xol_make_writable(d));
  EXPECT_EQ(d->direction, xol_direction_write);
  EXPECT_TRUE(d->flags & FILEF_IN_MEMORY);
  // The descriptor already has a direction, and a second switch to writing is refused instead of
  // starting over with an empty image.
  EXPECT_FALSE(xol_make_writable(d));
  EXPECT_EQ(xol_get_error(), xol_error_invalid_operation);

  EXPECT_EQ(xol_bwrite("hello, world", 12, d), 12);
  ASSERT_TRUE(xol_make_readable(d));
  EXPECT_EQ(d->direction, xol_direction_read);
  EXPECT_EQ(d->position, 0);
  EXPECT_TRUE(d->target_defaulted);
  EXPECT_TRUE(d->flags & FILEF_IN_MEMORY);
  char buf[16] = {};
  EXPECT_EQ(xol_seek(d, 7, SEEK_SET), 0);
  // Offset 7 of 12 bytes leaves 5, so a request for 16 returns a short count of 5 and not an
  // error.
  EXPECT_EQ(xol_bread(buf, 16, d), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(xol_get_size(d), 12u);
  EXPECT_TRUE(xol_close(d));

  // On Linux this path is the running program, a file sure to exist. Its descriptor was opened for
  // reading from a file, so neither in-memory switch applies to it.
  xol *file = xol_openr("/proc/self/exe", nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(xol_make_writable(file));
  EXPECT_FALSE(xol_make_readable(file));
  EXPECT_TRUE(xol_close(file));
}

// A client stream for xol_openr_iovec over a string, with faults on demand.
struct client {
  std::string data;
  // A negative value means no limit.
  int64_t short_read_limit = -1;  // at most this many bytes per read
  bool fail_stat = false;
  bool fail_open = false;
  // Counts calls of client_close, so that a test can tell a missing close from a double one.
  int closes = 0;
};

// closure is the client passed by open_client. The pointer returned here becomes the stream
// argument of the other callbacks, and null reports a failed open.
void *client_open(xol *, void *closure) {
  auto *c = static_cast<client *>(closure);
  return c->fail_open ? nullptr : c;
}

// Returns the number of bytes copied, 0 at or past the end, or -1 for a negative offset. With 10
// bytes of data, offset 6 and count 8 give min(8, 4) = 4; a read limit of 3 would cut that to 3.
int64_t client_pread(xol *, void *stream, void *buffer, int64_t count, int64_t offset) {
  auto *c = static_cast<client *>(stream);
  // This must come before the cast below, which would turn a negative offset into a huge one and
  // report end of data instead of an error.
  if (offset < 0) return -1;
  if (static_cast<size_t>(offset) >= c->data.size()) return 0;
  int64_t n = std::min<int64_t>(count, c->data.size() - offset);
  if (c->short_read_limit >= 0) n = std::min(n, c->short_read_limit);
  memcpy(buffer, c->data.data() + offset, n);
  return n;
}

int client_close(xol *, void *stream) {
  static_cast<client *>(stream)->closes++;
  return 0;
}

// Fills in just the size. On failure it sets errno, as a host stat would, so that the error code
// for a failed system call has a reason behind it.
int client_stat(xol *, void *stream, struct stat *sb) {
  auto *c = static_cast<client *>(stream);
  if (c->fail_stat) {
    errno = EIO;
    return -1;
  }
  sb->st_size = static_cast<off_t>(c->data.size());
  return 0;
}

// The descriptor works on c itself through its address, so c must outlive it.
xol *open_client(client &c) {
  return xol_openr_iovec("client", nullptr, client_open, &c, client_pread, client_close,
                         client_stat);
}

TEST(ClientVector, ReadsSeeksAndStatus) {
  client c;
  c.data = "0123456789";
  xol *d = open_client(c);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->direction, xol_direction_read);
  char buf[8];
  EXPECT_EQ(xol_bread(buf, 4, d), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(xol_tell(d), 4);
  // From position 4 this moves to 6, which leaves 4 of the 10 bytes. The read of 8 below therefore
  // returns 4.
  EXPECT_EQ(xol_seek(d, 2, SEEK_CUR), 0);
  EXPECT_EQ(xol_bread(buf, 8, d), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(xol_get_size(d), 10u);
  // Calling through the vector tests the client stream's own function without xol_seek in between.
  // It does not accept SEEK_END.
  EXPECT_EQ(d->iovec->bseek(d, 0, SEEK_END), -1);
  // Positions never wrap, whatever the caller asks.
  EXPECT_EQ(xol_seek(d, INT64_MAX - 2, SEEK_SET), 0);
  // A position far past the data is accepted, but adding 10 to INT64_MAX - 2 would exceed the
  // range by 8. The seek must fail and leave the position as it was.
  EXPECT_NE(xol_seek(d, 10, SEEK_CUR), 0);
  EXPECT_EQ(xol_tell(d), INT64_MAX - 2);
  EXPECT_EQ(xol_seek(d, 8, SEEK_SET), 0);
  EXPECT_EQ(d->iovec->bwrite(d, "x", 1), -1);
  void *map_start;
  uint64_t map_len;
  // A client stream can be neither written nor mapped. The failed mapping is reported as the
  // pointer -1, the value of MAP_FAILED, and not as null.
  EXPECT_EQ(xol_mmap(d, nullptr, 4, 0, 0, 0, &map_start, &map_len), reinterpret_cast<void *>(-1));
  EXPECT_TRUE(xol_close(d));
  EXPECT_EQ(c.closes, 1);
}

TEST(ClientVector, CloseAllDoneReleasesEveryKindOfStream) {
  client c;
  c.data = "abc";
  xol *d = open_client(c);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(xol_close_all_done(d));
  EXPECT_EQ(c.closes, 1);
  // A block in memory is freed too (the sanitizer run checks for leaks).
  xol *m = xol_create("mem", nullptr);
  ASSERT_TRUE(xol_make_writable(m));
  EXPECT_EQ(xol_bwrite("bytes", 5, m), 5);
  EXPECT_TRUE(xol_close_all_done(m));
}

TEST(ClientVector, FaultsOfTheClient) {
  client c;
  c.data = "abcdefgh";
  c.short_read_limit = 3;
  c.fail_stat = true;
  xol *d = open_client(c);
  ASSERT_NE(d, nullptr);
  char buf[8];
  // The client hands out 3 of the 8 bytes. That count is passed on without a second attempt, and
  // the position moves by 3, not by 8.
  EXPECT_EQ(xol_bread(buf, 8, d), 3);
  EXPECT_EQ(xol_tell(d), 3);
  struct stat st;
  xol_set_error(xol_error_no_error);
  EXPECT_LT(xol_stat(d, &st), 0);
  EXPECT_EQ(xol_get_error(), xol_error_system_call);
  // With a failing stat the size and the time both come back as 0, so a caller cannot tell this
  // from an empty file by the value alone.
  EXPECT_EQ(xol_get_size(d), 0u);
  EXPECT_EQ(xol_get_mtime(d), 0);
  EXPECT_TRUE(xol_close(d));

  c.fail_open = true;
  EXPECT_EQ(open_client(c), nullptr);
}

TEST(ClientVector, MembersShareTheStreamButDoNotCloseIt) {
  client c;
  c.data = "headerMEMBERtrailer";
  xol *archive = open_client(c);
  ASSERT_NE(archive, nullptr);
  xol *member = _xol_new_xol_contained_in(archive);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->stream, archive->stream);
  EXPECT_EQ(member->archive, archive);
  EXPECT_EQ(member->direction, xol_direction_read);
  // The member begins after the 6 bytes of "header". Positions of a member count from its origin:
  // seeking to 0 reads at 6 in the stream, and after "MEMBER" xol_tell gives 6 although the stream
  // stands at 12.
  member->origin = 6;
  EXPECT_EQ(xol_seek(member, 0, SEEK_SET), 0);
  char buf[6];
  EXPECT_EQ(xol_bread(buf, 6, member), 6);
  EXPECT_EQ(std::string(buf, 6), "MEMBER");
  EXPECT_EQ(xol_tell(member), 6);
  // The member borrows the archive's stream, so it is closed first and leaves the client open.
  // Closing the archive then makes the one call to client_close.
  EXPECT_TRUE(xol_close(member));
  EXPECT_EQ(c.closes, 0);
  EXPECT_TRUE(xol_close(archive));
  EXPECT_EQ(c.closes, 1);
}

}  // namespace
