# File and directory followers: file-follower appends the new bytes of a
# growing local file to a remote file, dir-follower re-sends the changed
# files of a local directory; both through the XRootD client.
find_package(XRootD REQUIRED)

add_library(kiv_sync STATIC
  sync/FollowerCommon.cc
  sync/MappedSource.cc
  sync/ForwardFile.cc
)
target_include_directories(kiv_sync SYSTEM PUBLIC ${XROOTD_INCLUDE_DIRS})
target_link_libraries(kiv_sync PUBLIC kiv_logging ${XROOTD_CLIENT_LIBRARIES}
  ${XROOTD_UTILS_LIBRARIES} Threads::Threads)

add_executable(file-follower sync/FileFollower.cc)
target_link_libraries(file-follower PRIVATE kiv_sync)

add_executable(dir-follower sync/DirFollower.cc)
target_link_libraries(dir-follower PRIVATE kiv_sync)
