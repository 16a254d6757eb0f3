// What a test does when a server it needs did not start.
#pragma once

#include <unistd.h>

//! A node or peer that did not start fails the running test with why (its
//! log's last lines or the reason); only a run that is not root, where the
//! servers cannot drop to their own user, skips. Returns from the caller.
#define KIV_SERVER_DID_NOT_START(why)                                          \
  do {                                                                         \
    if (geteuid() != 0) {                                                      \
      GTEST_SKIP() << why;                                                     \
    }                                                                          \
    FAIL() << why;                                                             \
  } while (0)
