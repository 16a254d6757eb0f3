// The record rules read layout ids through their own small helper; it must
// agree with the checksum module's layout-id helpers for every type.
#include "fst/checksum/LayoutId.hh"
#include "fst/filemd/FmdLayout.hh"

#include <gtest/gtest.h>

TEST(FmdLayout, AgreesWithLayoutIdHelpers)
{
  for (unsigned long lid = 0; lid < 0x100; ++lid) {
    const unsigned long full = lid | 0x12340000ul;
    EXPECT_EQ(kiv::fst::fmdlayout::GetEmptyFileChecksum(full),
              kiv::common::LayoutId::GetEmptyFileChecksum(full)) << lid;
    EXPECT_EQ(kiv::fst::fmdlayout::IsRain(full),
              kiv::common::LayoutId::IsRain(full)) << lid;
    EXPECT_EQ(kiv::fst::fmdlayout::GetChecksumHexLen(full),
              2u * kiv::common::LayoutId::GetChecksumLen(full)) << lid;
  }
}
