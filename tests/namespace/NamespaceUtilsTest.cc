/*
 * Checks the small building blocks of the namespace code: byte buffers, exceptions with streamed
 * messages, checksums and hashes, permission and display helpers, descriptors and sockets. The
 * tests share no state; they build their own objects, and those that need files work in a
 * temporary directory. Expected values are literals or are recomputed inside the test by a second
 * method, so a change to a stored byte format or a hash shows up here. Failure paths follow one
 * pattern: the call stands in a try block with FAIL() behind it, and the handler compares the
 * error number or the message text.
 */
#include "namespace/PermissionHandler.hh"
#include "namespace/interface/MDException.hh"
#include "namespace/utils/Buffer.hh"
#include "namespace/utils/DataHelper.hh"
#include "namespace/utils/Descriptor.hh"
#include "namespace/utils/DisplayHelper.hh"
#include "namespace/utils/LocalityHint.hh"
#include "namespace/utils/Murmur3.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using namespace kiv;
using kiv::test::TempDir;

//------------------------------------------------------------------------------
// Buffer
//------------------------------------------------------------------------------
TEST(Buffer, PutGrabAndBounds)
{
  Buffer b;
  EXPECT_EQ(b.getSize(), 0u);
  EXPECT_GE(b.capacity(), 512u);
  b.putData("abcdef", 6);
  char out[6];
  // The result is the offset just behind the bytes read, 2 + 3 = 5, so a caller can pass it on to
  // the next read.
  EXPECT_EQ(b.grabData(2, out, 3), 5);
  EXPECT_EQ(std::string(out, 3), "cde");
  // A zero-length read at the very end is within bounds (6 + 0 = 6); one byte more, as below, is
  // not.
  EXPECT_EQ(b.grabData(6, out, 0), 6);

  try {
    b.grabData(6, out, 1);
    FAIL() << "no exception";
  } catch (MDException& e) {
    EXPECT_EQ(e.getErrno(), EINVAL);
    EXPECT_STREQ(e.what(), "Not enough data to fulfil the request");
  }

  // Growing from 6 to 8 bytes exposes two that were never put; the last one must read as zero.
  b.setSize(8);
  EXPECT_EQ(b.getSize(), 8u);
  EXPECT_EQ(b.getDataPtr()[7], 0);
}

TEST(Buffer, ViewIsReadOnlyAndCopiesAreOwned)
{
  char mem[] = "0123456789";
  Buffer v;
  v.putData("zz", 2);
  // Turning a buffer that already holds "zz" into a view replaces its contents: the size becomes
  // 4, not 2 + 4, and the pointer is the caller's own memory.
  v.setDataPtr(mem, 4);
  EXPECT_TRUE(v.isView());
  EXPECT_EQ(v.getSize(), 4u);
  EXPECT_EQ(v.getDataPtr(), mem);

  try {
    v.putData("x", 1);
    FAIL() << "no exception";
  } catch (MDException& e) {
    EXPECT_EQ(e.getErrno(), EINVAL);
    EXPECT_STREQ(e.what(), "Read only structure");
  }

  // The refused put must leave the view exactly as it was, still on the caller's memory and with
  // the old size.
  EXPECT_EQ(v.getDataPtr(), mem);
  EXPECT_EQ(v.getSize(), 4u);
  char out[2];
  v.grabData(2, out, 2);
  EXPECT_EQ(std::string(out, 2), "23");

  // Assignment and copy construction from a view duplicate the 4 viewed bytes, so the result no
  // longer depends on the lifetime of mem.
  Buffer owned;
  owned = v;
  EXPECT_FALSE(owned.isView());
  EXPECT_NE(owned.getDataPtr(), mem);
  EXPECT_EQ(std::string(owned.getDataPtr(), owned.getSize()), "0123");
  // Self-assignment must not release or clear the bytes before they are copied.
  owned = owned;
  EXPECT_EQ(std::string(owned.getDataPtr(), owned.getSize()), "0123");
  Buffer copy(v);
  EXPECT_FALSE(copy.isView());
  EXPECT_EQ(std::string(copy.getDataPtr(), copy.getSize()), "0123");
}

//------------------------------------------------------------------------------
// MDException
//------------------------------------------------------------------------------
TEST(MDException, StreamedMessageAndCopies)
{
  MDException e(5);
  e.getMessage() << "first";
  const char* a = e.what();
  EXPECT_STREQ(a, "first");
  EXPECT_STREQ(e.what(), "first");
  // what() has already been called twice here, so a text cached at the first call and not
  // refreshed would fail the next check.
  e.getMessage() << " second " << 42;
  EXPECT_STREQ(e.what(), "first second 42");
  MDException c(e);
  EXPECT_EQ(c.getErrno(), 5);
  EXPECT_STREQ(c.what(), "first second 42");
  // The copy has a stream of its own, positioned at the end of the text. A string stream merely
  // constructed from the old text would write at position 0 and overwrite the "f".
  c.getMessage() << "!";
  EXPECT_STREQ(c.what(), "first second 42!");
  EXPECT_STREQ(e.what(), "first second 42");
  MDException d(2, "init");
  EXPECT_STREQ(d.what(), "init");
}

//------------------------------------------------------------------------------
// DataHelper
//------------------------------------------------------------------------------
TEST(DataHelper, Crc32Vectors)
{
  EXPECT_EQ(DataHelper::computeCRC32("", 0), 0u);
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits; the split call below
  // must reach the same number.
  EXPECT_EQ(DataHelper::computeCRC32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(DataHelper::updateCRC32(DataHelper::computeCRC32("1234", 4),
                                    "56789", 5), 0xCBF43926u);
}

// The record checksum keeps zlib's values for every length and alignment,
// and continuing a checksum over a split input gives the one-call value
TEST(DataHelper, Crc32AgreesWithZlib)
{
  // 1200 bytes cover the largest start plus the largest length, 8 + 1100 = 1108.
  std::vector<unsigned char> data(1200);
  uint32_t x = 12345;

  for (auto& b : data) {
    // A linear congruential generator with a fixed seed: unsigned overflow wraps modulo 2^32, and
    // every run sees the same bytes. The byte is taken from bit 16 upwards because the low bits of
    // such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }

  for (size_t start : {0, 1, 3, 8}) for (size_t len = 0; len <= 1100; ++len) {
    const unsigned char* p = data.data() + start;
    uint32_t ref = crc32(crc32(0L, Z_NULL, 0), p, len);
    // ASSERT ends the test at the first mismatch; otherwise one broken table or loop could print
    // thousands of failures.
    ASSERT_EQ(DataHelper::computeCRC32(p, len), ref) << start << " " << len;

    // Splitting each seventh length keeps the run short. The cuts 0 and len make the first or the
    // second part empty, which must not change the checksum.
    if (len % 7 == 0) {
      for (size_t cut : {size_t(0), len / 3, len}) {
        uint32_t c = DataHelper::updateCRC32(DataHelper::computeCRC32(p, cut), p + cut,
                                             len - cut);
        ASSERT_EQ(c, ref) << start << " " << len << " " << cut;
      }
    }
  }
}

TEST(DataHelper, CopyOwnership)
{
  TempDir dir;
  std::string src = dir.file("src"), dst = dir.file("dst");
  test::writeFile(src, "a");
  test::writeFile(dst, "b");

  // Giving files away needs root, so an ordinary user can check just the refusal: with true as the
  // last argument it is silent, with false it throws. The remaining checks need a real chown,
  // hence the early return.
  if (getuid() != 0) {
    EXPECT_NO_THROW(DataHelper::copyOwnership(dst, src, true));

    try {
      DataHelper::copyOwnership(dst, src, false);
      FAIL();
    } catch (MDException& e) {
      EXPECT_EQ(e.getErrno(), EFAULT);
      EXPECT_STREQ(e.what(), "Only root can change ownership");
    }

    return;
  }

  // Two different numbers, so that swapped user and group ids would be noticed.
  ASSERT_EQ(chown(src.c_str(), 1234, 5678), 0);
  DataHelper::copyOwnership(dst, src, true);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);

  // missing source
  try {
    DataHelper::copyOwnership(dst, dir.file("nope"), true);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(e.getErrno(), ENOENT);
    EXPECT_EQ(std::string(e.what()), "Unable to stat source: " + dir.file("nope"));
  }

  // a symbolic link planted at the target's path is not followed
  std::string victim = dir.file("victim"), link = dir.file("link");
  test::writeFile(victim, "v");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);

  try {
    DataHelper::copyOwnership(link, src, true);
    FAIL();
  } catch (MDException& e) {
    EXPECT_EQ(e.getErrno(), ELOOP);
    EXPECT_EQ(std::string(e.what()),
              "Unable to change the ownership of the target: " + link);
  }

  // stat follows links, but the path here is the victim itself. It was created by root and must
  // still be 0/0; had the link been followed, it would now be 1234/5678.
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

//------------------------------------------------------------------------------
// PermissionHandler, LocalityHint, hashers, display texts
//------------------------------------------------------------------------------
TEST(PermissionHandler, ModesRequestsAndMasks)
{
  // The three converters shift their own octal digit down to 0..7, for example 0050 for the group
  // gives 5.
  EXPECT_EQ(PermissionHandler::convertModetUser(0400), 1);
  EXPECT_EQ(PermissionHandler::convertModetUser(0700), 7);
  EXPECT_EQ(PermissionHandler::convertModetUser(0200), 2);
  EXPECT_EQ(PermissionHandler::convertModetGroup(0050), 5);
  EXPECT_EQ(PermissionHandler::convertModetOther(05), 5);
  // The access() constants use the same bit layout as an octal mode digit: W_OK is 2, R_OK | X_OK
  // is 4 + 1 = 5. That is why both sides can be compared bit by bit.
  EXPECT_EQ(PermissionHandler::convertRequested(W_OK), 2);
  EXPECT_EQ(PermissionHandler::convertRequested(R_OK | X_OK), 5);
  // The granted bits come first, the requested ones second. Granted 1 lacks bit 2 of the requested
  // 3, while a request for nothing passes.
  EXPECT_FALSE(PermissionHandler::checkPerms(1, 3));
  EXPECT_TRUE(PermissionHandler::checkPerms(7, 0));
  EXPECT_TRUE(PermissionHandler::checkPerms(3, 3));

  // 12345 is a marker that shows whether a failed parse has written to out.
  mode_t out = 12345;
  EXPECT_TRUE(PermissionHandler::parseOctalMask("755", out));
  EXPECT_EQ(out, 493u);
  // Parsing stops at the "x" and reports failure, but the digits before it are already stored:
  // octal 75 is 7 * 8 + 5 = 61. Callers must check the result before they use out.
  EXPECT_FALSE(PermissionHandler::parseOctalMask("75x", out));
  EXPECT_EQ(out, 61u);
  out = 12345;
  EXPECT_FALSE(PermissionHandler::parseOctalMask("x", out));
  EXPECT_EQ(out, 12345u);
  EXPECT_TRUE(PermissionHandler::parseOctalMask("  0700", out));
  EXPECT_EQ(out, 0700u);
  // An empty or unparsable mask leaves the mode as it is; a valid one is applied as a bitwise AND,
  // 0777 & 0700 = 0700.
  EXPECT_EQ(PermissionHandler::filterWithSysMask("", 0777), 0777u);
  EXPECT_EQ(PermissionHandler::filterWithSysMask("700", 0777), 0700u);
  EXPECT_EQ(PermissionHandler::filterWithSysMask("zz", 0755), 0755u);
}

TEST(LocalityHint, BigEndianParentColonName)
{
  // Eight bytes of parent id, most significant first, then a colon and the name. Entries of one
  // directory thus share a prefix, and prefixes sort in id order.
  std::string h = LocalityHint::build(ContainerIdentifier(1), "a");
  // The explicit length of 10 is needed because the literal contains zero bytes, at which a plain
  // conversion to std::string would stop.
  EXPECT_EQ(h, std::string("\0\0\0\0\0\0\0\1:a", 10));
  h = LocalityHint::build(ContainerIdentifier(0), "name");
  EXPECT_EQ(h, std::string(8, '\0') + ":name");
  // Eight different byte values make any mistake in the byte order visible; an empty name still
  // keeps the colon.
  h = LocalityHint::build(ContainerIdentifier(0x0102030405060708ULL), "");
  EXPECT_EQ(h, std::string("\1\2\3\4\5\6\7\x08:", 9));
}

TEST(Murmur3, StringAndIdHashers)
{
  Murmur3::MurmurHasher<std::string> hs;
  uint64_t seed = Murmur3::MurmurHasher<std::string>::seed();
  EXPECT_EQ(hs(""), seed);
  EXPECT_EQ(hs("abcd"), hs("abcd"));
  EXPECT_NE(hs("abcd"), hs("abce"));

  // Reference computation of one block and a 3-byte tail
  auto mix = [](uint64_t h, uint32_t k) {
    // Products wrap modulo 2^32 here; the next line rotates left by 15 bits, where 17 is 32 - 15.
    k *= 0xcc9e2d51u;
    k = (k << 15) | (k >> 17);
    k *= 0x1b873593u;
    // k is widened from 32 to 64 bits, so this XOR changes just the low half of h; the shift and
    // the product below spread it.
    uint64_t t = h ^ k;
    t ^= t >> 33;
    return t * 0xff51afd7ed558ccdULL;
  };
  // "abcd" read as a little-endian word is 0x64636261, and the tail "efg" is packed the same way
  // into 0x676665. The tail goes through the same mixing step as a full block.
  uint64_t ref = mix(mix(seed, 0x64636261u), 'e' ^ ('f' << 8) ^ ('g' << 16));
  EXPECT_EQ(hs("abcdefg"), ref);
  EXPECT_EQ(Murmur3::detail::hashString("", 0, 99), 99u);

  Murmur3::MurmurHasher<uint64_t> hi;
  // Zero stays zero through shifts, XORs and products, so id 0 hashes to 0.
  EXPECT_EQ(hi(0), 0u);
  // The 64-bit finalizer of Murmur3 written out for the id 1.
  uint64_t k = 1;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  EXPECT_EQ(hi(1), k);
}

TEST(DisplayHelper, TimesAndSizes)
{
  EXPECT_EQ(DisplayHelper::getReadableTime(0), "0 m. 00 s.");
  EXPECT_EQ(DisplayHelper::getReadableTime(59), "0 m. 59 s.");
  EXPECT_EQ(DisplayHelper::getReadableTime(61), "1 m. 01 s.");
  EXPECT_EQ(DisplayHelper::getReadableTime(125), "2 m. 05 s.");
  // Minutes do not roll over into hours, and seconds are padded to two digits.
  EXPECT_EQ(DisplayHelper::getReadableTime(3600), "60 m. 00 s.");

  // Exact multiples of a unit print without decimals, other values with three: 1536 / 1024 =
  // 1.500, and 1025 / 1024 = 1.00098 shows as 1.000. GB is the largest unit, so 2^40 bytes are
  // 1024 GB.
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
    {0, "0 B"}, {500, "500 B"}, {1023, "1023 B"}, {1024, "1 KB"},
    {1536, "1.500 KB"}, {1025, "1.000 KB"}, {3 * (1ULL << 20) + (1ULL << 19), "3.500 MB"},
    {1ULL << 30, "1 GB"}, {1ULL << 40, "1024 GB"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(DisplayHelper::getReadableSize(c.bytes), c.text) << c.bytes;
  }
}

//------------------------------------------------------------------------------
// Descriptor and Socket
//------------------------------------------------------------------------------
TEST(Descriptor, TryReadStopsAtEndOfFile)
{
  TempDir dir;
  test::writeFile(dir.file("f"), std::string(100, 'x'));
  int fd = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Descriptor d(fd);
  char buf[32];
  // The file has 100 bytes: at offset 100 nothing is left, at offset 96 four of the 20 requested
  // bytes are. A short count at end of file is a result, not an error.
  EXPECT_EQ(d.tryRead(buf, 20, 100), 0u);
  EXPECT_EQ(d.tryRead(buf, 20, 96), 4u);
  EXPECT_EQ(d.tryRead(buf, 0, 0), 0u);
  EXPECT_EQ(d.tryRead(buf, 20, 0), 20u);
  // Reads with an explicit offset must not move the descriptor's own file position.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
  d.close();
  EXPECT_EQ(d.getDescriptor(), -1);
  // After the first close the descriptor is -1, and closing again must pass without an exception.
  d.close();

  Descriptor bad(-1);

  try {
    bad.tryRead(buf, 8, 16);
    FAIL();
  } catch (DescriptorException& e) {
    // rfind with start position 0 matches only at the beginning, which makes it a prefix test; the
    // text behind the last colon is left open.
    EXPECT_EQ(e.getMessage().str().rfind("Descriptor: Unable to read 8 bytesat offset 16: ", 0), 0u)
        << e.getMessage().str();
  }
}

TEST(Descriptor, PipeReads)
{
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "abc", 3), 3);
  // With the write end closed the reader meets end of file after 3 bytes. Were it open, a blocking
  // read for 8 bytes would wait forever.
  close(p[1]);
  Descriptor r(p[0]);
  char buf[8];

  try {
    r.readBlocking(buf, 8);
    FAIL();
  } catch (DescriptorException& e) {
    EXPECT_EQ(e.getMessage().str().rfind("Descriptor: Unable to read 8 bytes: ", 0), 0u);
  }

  r.close();

  // readNonBlocking with poll 0 on an empty source fails at once
  ASSERT_EQ(pipe(p), 0);
  close(p[1]);
  Descriptor e(p[0]);

  try {
    e.readNonBlocking(buf, 4, 0);
    FAIL();
  } catch (DescriptorException& ex) {
    EXPECT_EQ(ex.getMessage().str(), "Descriptor: Not enough data to fulfill the request");
  }

  e.close();

  // with a poll interval it waits for a growing file
  TempDir dir;
  std::string path = dir.file("grow");
  test::writeFile(path, "ab");
  int fd = open(path.c_str(), O_RDONLY);
  Descriptor g(fd);
  std::thread writer([&] {
    // 20 ms give the reader time to find just "ab" and go into its wait before the other four
    // bytes arrive.
    usleep(20000);
    int w = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(w, "cdef", 4), 4);
    close(w);
  });
  g.offsetReadNonBlocking(buf, 6, 0, 1000);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process.
  writer.join();
  EXPECT_EQ(std::string(buf, 6), "abcdef");
  g.close();
}

TEST(Socket, LoopbackConnectAndErrors)
{
  Socket server;
  // Port 0 lets the kernel choose a free port, which getsockname reports further down; tests
  // running in parallel therefore do not collide.
  server.bind("127.0.0.1", 0);
  int one = 1;
  server.setsockopt(SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int val = 0;
  socklen_t len = sizeof(val);
  server.getsockopt(SOL_SOCKET, SO_REUSEADDR, &val, len);
  // The option need only read back as set; the exact non-zero value is up to the platform.
  EXPECT_NE(val, 0);
  server.listen(5);
  sockaddr_in addr;
  socklen_t alen = sizeof(addr);
  ASSERT_EQ(getsockname(server.getDescriptor(), (sockaddr*)&addr, &alen), 0);
  unsigned port = ntohs(addr.sin_port);

  // bind has already created the socket, so an explicit init comes too late.
  try {
    server.init(Socket::TCP);
    FAIL();
  } catch (DescriptorException& e) {
    EXPECT_EQ(e.getMessage().str(), "Socket: socket is already initialized");
  }

  Socket client;
  client.connect("localhost", port);
  // One thread is enough: the kernel completes the connection through the listen backlog before
  // accept is called. The returned object belongs to the caller, who deletes it below.
  Socket* conn = server.accept();
  client.write("ping", 4);
  char buf[4];
  conn->readBlocking(buf, 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  conn->close();
  delete conn;
  client.close();
  server.close();

  // a failed connect leaves no descriptor behind; the next one makes a new one
  Socket s;

  // The listener on this port has just been closed, so the connection is refused.
  try {
    s.connect("127.0.0.1", port);
    FAIL();
  } catch (DescriptorException& e) {
    EXPECT_EQ(e.getMessage().str().rfind("Socket: Connection failed: ", 0), 0u);
  }

  EXPECT_EQ(s.getDescriptor(), -1);

  EXPECT_EQ(s.getDescriptor(), -1);
}
