/*
 * Pins down the CRC-32C routines by running one table of them over the same bytes and comparing
 * results with the published check value and with ISA-L. Values pass between calls as the raw
 * register, and crc32cFinish is applied just where a finished checksum is compared. Later tests
 * cover the lookup tables, the rule that picks a routine, the virtual machine probe feeding on
 * files, and the crc32c object that settles on one routine.
 */
#include "common/crc32c/crc32c.hh"
#include "namespace/utils/DataHelper.hh"
#include "tests/namespace/ChangeLogTestUtils.hh"

#include <gtest/gtest.h>
#include <isa-l/crc.h>

#include <random>
#include <vector>

using namespace checksum;

namespace {

struct Method {
  const char* name;
  crc32c_fn fn;
  // True for routines built on the SSE4.2 crc32 instruction, which the loops skip on a CPU without
  // it, as running them there would fault.
  bool hardware;
};

const Method kMethods[] = {
  {"Hardware64", &crc32cHardware64, true},
  {"Hardware32", &crc32cHardware32, true},
  {"SlicingBy8", &crc32cSlicingBy8, false},
  {"SlicingBy4", &crc32cSlicingBy4, false},
  {"Sarwate", &crc32cSarwate, false},
  {"CPUDetection", &crc32c_CPUDetection, false},
};

uint32_t
isal(const unsigned char* p, size_t n, uint32_t init)
{
  // ISA-L takes a non-const pointer and an int length. It inverts neither the initial value nor
  // the result, so its return value compares directly with the raw registers.
  return crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), init);
}

} // namespace

TEST(Crc32c, CheckValueWithEveryMethod)
{
  const char* s = "123456789";

  for (const auto& m : kMethods) {
    if (m.hardware && !cpuHasSSE42()) {
      continue;
    }

    EXPECT_EQ(crc32cFinish(m.fn(crc32cInit(), s, 9)), 0xE3069283u) << m.name;
    // With length 0 the register comes back unchanged, so an empty piece in a stream does no harm.
    EXPECT_EQ(m.fn(0x1234, s, 0), 0x1234u) << m.name;
  }

  EXPECT_EQ(kiv::DataHelper::finalizeCRC32C(kiv::DataHelper::computeCRC32C(s, 9)),
            0xE3069283u);
  // computeCRC32C leaves the register unfinished, so "1234" can be continued with "56789" and
  // match the nine bytes in one go.
  uint32_t two = kiv::DataHelper::updateCRC32C(
                   kiv::DataHelper::computeCRC32C(s, 4), s + 4, 5);
  EXPECT_EQ(two, kiv::DataHelper::computeCRC32C(s, 9));
}

TEST(Crc32c, TablesAreTheStandardOnes)
{
  EXPECT_EQ(crc_tableil8_o32[1], 0xF26B8303u);
  EXPECT_EQ(crc_tableil8_o32[0], 0u);

  // o40..o88: a byte followed by 1..7 zero bytes
  const crc32c_table* tables[] = {&crc_tableil8_o40, &crc_tableil8_o48,
                                  &crc_tableil8_o56, &crc_tableil8_o64,
                                  &crc_tableil8_o72, &crc_tableil8_o80,
                                  &crc_tableil8_o88};

  for (int k = 0; k < 7; ++k) {
    for (unsigned i : {1u, 0x80u, 0xffu}) {
      unsigned char bytes[8] = {static_cast<unsigned char>(i)};
      // Starting from register 0, k = 0 covers the byte plus one zero, and k = 6 the byte plus
      // seven zeros, which fills the array exactly.
      EXPECT_EQ((*tables[k])[i], crc32cSarwate(0, bytes, k + 2)) << k << " " << i;
    }
  }
}

TEST(Crc32c, MethodsAgreeWithIsalOnOddAddressesAndLengths)
{
  std::mt19937 gen(7);
  std::vector<unsigned char> data(4096 + 16);

  for (auto& b : data) {
    b = gen() & 0xff;
  }

  // The largest shift, 7, plus 4096 bytes ends at 4103, within the 4112 allocated.
  for (size_t shift : {0, 1, 2, 3, 5, 7}) {
    for (size_t len : {0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 63, 64, 1000, 4096}) {
      const unsigned char* p = data.data() + shift;
      uint32_t ref = isal(p, len, 0xFFFFFFFFu);

      for (const auto& m : kMethods) {
        if (m.hardware && !cpuHasSSE42()) {
          continue;
        }

        EXPECT_EQ(m.fn(0xFFFFFFFFu, p, len), ref)
            << m.name << " shift " << shift << " len " << len;
      }

      // streaming in two pieces gives the same register
      size_t cut = len / 3;
      // For length 1000 the cut is 333, so the second piece starts at another alignment; lengths
      // below 3 give an empty first piece.
      uint32_t st = crc32cSlicingBy8(0xFFFFFFFFu, p, cut);
      EXPECT_EQ(crc32cSlicingBy8(st, p + cut, len - cut), ref);
    }
  }
}

TEST(Crc32c, MethodChoice)
{
  EXPECT_EQ(chooseCRC32C(true, false), &crc32cHardware64);
  // A true second argument overrules the first.
  EXPECT_EQ(chooseCRC32C(true, true), &crc32cSlicingBy8);
  EXPECT_EQ(chooseCRC32C(false, false), &crc32cSlicingBy8);
  EXPECT_EQ(chooseCRC32C(false, true), &crc32cSlicingBy8);
}

TEST(Crc32c, VirtualMachineProbeReadsDmiFiles)
{
  kiv::test::TempDir dir;
  // Missing files: not a virtual machine
  EXPECT_FALSE(isVirtualMachine(dir.path()));
  kiv::test::writeFile(dir.file("sys_vendor"), "Microsoft Corporation\n");
  kiv::test::writeFile(dir.file("product_name"), "Virtual Machine\n");
  EXPECT_TRUE(isVirtualMachine(dir.path()));
  // Case matters, as for the text the firmware reports
  kiv::test::writeFile(dir.file("product_name"), "virtual machine\n");
  EXPECT_FALSE(isVirtualMachine(dir.path()));
  // The product name is still in lower case here, so the match comes from the vendor text, found
  // in the middle of a longer string.
  kiv::test::writeFile(dir.file("sys_vendor"), "Some Virtual Machine Maker\n");
  EXPECT_TRUE(isVirtualMachine(dir.path()));
}

TEST(Crc32c, DispatchDetectsOnceAndKeepsTheChoice)
{
  // The call comes before the checks on get(), because the detecting routine may still be
  // installed until crc32c is first used.
  uint32_t v = crc32c(crc32cInit(), "123456789", 9);
  EXPECT_EQ(crc32cFinish(v), 0xE3069283u);
  EXPECT_NE(crc32c.get(), &crc32c_CPUDetection);
  EXPECT_EQ(crc32c.get(), detectBestCRC32C());
}
