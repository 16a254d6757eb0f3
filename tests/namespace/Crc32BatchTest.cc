//------------------------------------------------------------------------------
// CRC-32 of four ranges at once: the values of the one-range CRC for every
// length and placement, and no byte read outside the ranges
//------------------------------------------------------------------------------
#include "namespace/utils/Crc32Batch.hh"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace kiv;

namespace {

uint32_t
zlibCrc(const char* p, uint32_t n)
{
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(p), n));
}

//! Readable pages with an unreadable page in front and behind
class GuardedPages {
public:
  explicit GuardedPages(size_t pages)
    : mPage(sysconf(_SC_PAGESIZE)), mLen((pages + 2) * mPage)
  {
    mMem = static_cast<char*>(mmap(nullptr, mLen, PROT_NONE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(mMem, MAP_FAILED);
    EXPECT_EQ(mprotect(mMem + mPage, pages * mPage, PROT_READ | PROT_WRITE), 0);
  }
  ~GuardedPages() { munmap(mMem, mLen); }
  char* begin() const { return mMem + mPage; }
  char* end() const { return mMem + mLen - mPage; }

private:
  size_t mPage;
  size_t mLen;
  char* mMem;
};

} // namespace

TEST(Crc32Batch, SameValuesAsOneRangeCrc)
{
  std::mt19937 gen(7);
  std::vector<char> data(1 << 16);

  for (auto& c : data) {
    c = static_cast<char>(gen());
  }

  // Every length up to beyond the vector limit in every lane, at changing
  // placements, with the other lanes of random length (long ones included)
  for (uint32_t n = 0; n <= 300; ++n) {
    for (int lane = 0; lane < crc32batch::kLanes; ++lane) {
      const char* p[crc32batch::kLanes];
      uint32_t len[crc32batch::kLanes];
      uint32_t out[crc32batch::kLanes];

      for (int l = 0; l < crc32batch::kLanes; ++l) {
        len[l] = l == lane ? n : gen() % 400;
        p[l] = data.data() + gen() % (data.size() - 512);
      }

      crc32batch::compute(p, len, out);

      for (int l = 0; l < crc32batch::kLanes; ++l) {
        ASSERT_EQ(out[l], zlibCrc(p[l], len[l])) << "lane " << l << " length " << len[l];
      }
    }
  }
}

TEST(Crc32Batch, ReadsNothingOutsideTheRanges)
{
  GuardedPages pages(2);
  std::mt19937 gen(3);

  for (char* c = pages.begin(); c != pages.end(); ++c) {
    *c = static_cast<char>(gen());
  }

  // Ranges starting at the first readable byte and ranges ending at the
  // last: a read in front or behind would fault
  for (uint32_t n = 0; n <= 200; ++n) {
    const char* p[crc32batch::kLanes] = {pages.begin(), pages.begin() + 1,
                                         pages.end() - n, pages.begin() + 3};
    uint32_t len[crc32batch::kLanes] = {n, n ? n - 1 : 0, n, n / 2};
    uint32_t out[crc32batch::kLanes];
    crc32batch::compute(p, len, out);

    for (int l = 0; l < crc32batch::kLanes; ++l) {
      ASSERT_EQ(out[l], zlibCrc(p[l], len[l])) << "lane " << l << " length " << len[l];
    }
  }
}
