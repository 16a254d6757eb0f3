# Balancer thread of the storage node.
target_sources(kiv_fstnode PRIVATE fst/storage/Balancer.cc)
target_link_libraries(kiv_fstnode PUBLIC kiv_balancer)

# Key checks of copies between storage nodes.
target_sources(kiv_fstnode PRIVATE fst/TpcKeys.cc)
kiv_gtest(transfer_tpc_tests
  SOURCES tests/fst/TpcKeysTests.cc
  LIBS kiv_fstnode)
