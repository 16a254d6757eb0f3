# Balancer thread of the storage node.
target_sources(kiv_fstnode PRIVATE fst/storage/Balancer.cc)
target_link_libraries(kiv_fstnode PUBLIC kiv_balancer)
