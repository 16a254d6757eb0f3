// The minimal disk load source: fixed answers win, measured rates are never
// negative, unknown paths and counters answer 0.
#include "fst/Load.hh"

#include <gtest/gtest.h>

TEST(Load, FixedAndMeasuredRates)
{
  kiv::fst::Load load;
  EXPECT_EQ(load.GetDiskRate("/no/such/path", "millisIO"), 0);
  EXPECT_EQ(load.GetDiskRate(nullptr, "millisIO"), 0);
  EXPECT_EQ(load.GetDiskRate("/tmp", nullptr), 0);
  // first sample of a device: no rate yet; later answers are never negative
  EXPECT_EQ(load.GetDiskRate("/tmp", "millisIO"), 0);
  EXPECT_GE(load.GetDiskRate("/tmp", "millisIO"), 0);
  EXPECT_EQ(load.GetDiskRate("/tmp", "noSuchCounter"), 0);
  load.SetDiskRate("/tmp", "millisIO", 850);
  EXPECT_EQ(load.GetDiskRate("/tmp", "millisIO"), 850);
  EXPECT_GE(load.GetDiskRate("/tmp", "readSectors"), 0);
  load.ClearDiskRates();
  EXPECT_GE(load.GetDiskRate("/tmp", "millisIO"), 0);
}
