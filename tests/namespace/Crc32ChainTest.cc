//------------------------------------------------------------------------------
// One CRC pass over a run of linked records: sound runs pass, a run with one
// damaged record never does, and for runs with several damaged records the
// pass agrees with checking every record on its own
//------------------------------------------------------------------------------
#include "namespace/utils/Crc32Chain.hh"
#include "namespace/utils/DataHelper.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

using namespace kiv;

namespace {

//! Records one after the other as the change log frames them
struct Records {
  std::vector<char> bytes;
  std::vector<size_t> at;
  std::vector<uint16_t> size;

  void add(uint16_t n, std::mt19937& gen)
  {
    size_t p = bytes.size();
    bytes.resize(p + 24 + n);
    char* r = bytes.data() + p;
    uint16_t magic = 0x4552;
    std::memcpy(r, &magic, 2);
    std::memcpy(r + 2, &n, 2);
    std::memset(r + 8, 0, 8);
    uint32_t type = gen() % 3 + 1;
    std::memcpy(r + 16, &type, 4);

    for (uint16_t i = 0; i < n; ++i) {
      r[20 + i] = static_cast<char>(gen());
    }

    uint32_t crc = DataHelper::computeCRC32(r + 8, 12 + n);
    std::memcpy(r + 4, &crc, 4);
    std::memcpy(r + 20 + n, &crc, 4);
    at.push_back(p);
    size.push_back(n);
  }

  //! Each record on its own: CRC of sequence, type and payload equals the copy
  bool eachSound(const std::vector<char>& b) const
  {
    for (size_t i = 0; i < at.size(); ++i) {
      uint32_t copy;
      std::memcpy(&copy, b.data() + at[i] + 20 + size[i], 4);

      if (DataHelper::computeCRC32(b.data() + at[i] + 8, 12 + size[i]) != copy) {
        return false;
      }
    }

    return true;
  }

  //! The bytes with every head checksum field replaced by its link value
  std::vector<char> linked(std::vector<char> b) const
  {
    for (size_t i = 0; i < at.size(); ++i) {
      uint32_t l = crc32chain::link(size[i]);
      std::memcpy(b.data() + at[i] + 4, &l, 4);
    }

    return b;
  }
};

Records
randomRecords(std::mt19937& gen, size_t records, uint16_t maxSize)
{
  Records run;

  for (size_t i = 0; i < records; ++i) {
    run.add(static_cast<uint16_t>(gen() % (maxSize + 1)), gen);
  }

  return run;
}

} // namespace

TEST(Crc32Chain, SoundRunsPass)
{
  std::mt19937 gen(3);

  for (uint16_t maxSize : {0, 3, 60, 300}) {
    for (size_t records : {1, 2, 7, 40}) {
      Records run = randomRecords(gen, records, maxSize);
      std::vector<char> b = run.linked(run.bytes);
      EXPECT_TRUE(crc32chain::sound(b.data(), b.size()));
      // Without the links the register does not pass through the boundary
      EXPECT_FALSE(crc32chain::sound(run.bytes.data(), run.bytes.size()));
    }
  }

  // Every size the field can hold, each record alone and in one long run
  Records all;

  for (uint32_t n = 0; n <= 65535; n += 97) {
    Records one;
    one.add(static_cast<uint16_t>(n), gen);
    std::vector<char> b = one.linked(one.bytes);
    ASSERT_TRUE(crc32chain::sound(b.data(), b.size())) << n;
    all.add(static_cast<uint16_t>(n), gen);
  }

  Records largest;
  largest.add(65535, gen);
  std::vector<char> b = largest.linked(largest.bytes);
  EXPECT_TRUE(crc32chain::sound(b.data(), b.size()));
  b = all.linked(all.bytes);
  EXPECT_TRUE(crc32chain::sound(b.data(), b.size()));
}

// Every single bit flip in the checked bytes (sequence, type, payload,
// checksum copy) of every record of a run is found
TEST(Crc32Chain, EveryFlippedBitOfOneRecordShows)
{
  std::mt19937 gen(5);
  Records run = randomRecords(gen, 12, 40);
  std::vector<char> linked = run.linked(run.bytes);

  for (size_t i = 0; i < run.at.size(); ++i) {
    for (size_t p = run.at[i] + 8; p < run.at[i] + 24 + run.size[i]; ++p) {
      for (int bit = 0; bit < 8; ++bit) {
        std::vector<char> b = linked;
        b[p] ^= static_cast<char>(1 << bit);
        ASSERT_FALSE(crc32chain::sound(b.data(), b.size())) << i << " " << p << " " << bit;
      }
    }
  }
}

// Damage spread over several records (bytes overwritten at random, runs
// up to the longest checked run): the one pass agrees with the per-record
// checks, and a run with exactly one damaged record always fails
TEST(Crc32Chain, AgreesWithPerRecordChecks)
{
  std::mt19937 gen(11);

  for (int trial = 0; trial < 3000; ++trial) {
    Records run = randomRecords(gen, 1 + gen() % 60, static_cast<uint16_t>(gen() % 2 ? 120 : 2000));

    if (run.bytes.size() > crc32chain::kMaxRun) {
      continue;
    }

    std::vector<char> b = run.bytes;
    int damaged = gen() % 4;

    for (int d = 0; d < damaged; ++d) {
      size_t i = gen() % run.at.size();
      b[run.at[i] + 8 + gen() % (16 + run.size[i])] = static_cast<char>(gen());
    }

    // Records whose checked bytes differ from the sound ones
    size_t hit = 0;

    for (size_t i = 0; i < run.at.size(); ++i) {
      size_t from = run.at[i] + 8;
      size_t to = run.at[i] + 24 + run.size[i];
      hit += !std::equal(b.begin() + from, b.begin() + to, run.bytes.begin() + from);
    }

    bool each = run.eachSound(b);
    std::vector<char> l = run.linked(b);
    bool chain = crc32chain::sound(l.data(), l.size());
    ASSERT_EQ(chain, each) << "trial " << trial;

    if (hit == 1) {
      ASSERT_FALSE(chain) << "trial " << trial;
    }
  }
}
