#include "fst/XrdFstOfsFile.hh"

#include <gtest/gtest.h>

TEST(FileObjectHelpers, Placeholder) { SUCCEED(); }
