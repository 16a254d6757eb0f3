# The monitors running inside the storage node: report and error-report
# threads, load and health monitor threads, the publisher with node and
# file-system statistics, scrubber, supervisor, trim and /var monitor threads.
# Sources go into the node library (58-fstnode); the stand-alone pieces are
# the library kiv_fstmonitors (39-monitors).
target_sources(kiv_fstnode PRIVATE
  ${CMAKE_SOURCE_DIR}/fst/storage/Report.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Publish.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/FsPublish.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Scrub.cc
  ${CMAKE_SOURCE_DIR}/fst/storage/Supervisor.cc
)
target_link_libraries(kiv_fstnode PUBLIC kiv_fstmonitors)

kiv_gtest(monitors_node_tests
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/ReportThreadTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/PublisherTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/PublishToolTests.cc
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/FsMonitorTests.cc
  LIBS kiv_fstnode)
if(TARGET monitors_node_tests)
  # runs the supervisor thread body until it sends the stop signal
  add_executable(kiv-supervisor-helper
    ${CMAKE_SOURCE_DIR}/tests/fst/monitors/SupervisorHelper.cc)
  target_link_libraries(kiv-supervisor-helper PRIVATE kiv_fstnode)
  add_dependencies(monitors_node_tests kiv-supervisor-helper)
  target_compile_definitions(monitors_node_tests PRIVATE
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py"
    KIV_MONITOR_SCRATCH="${CMAKE_CURRENT_BINARY_DIR}/monitor-scratch"
    KIV_SUPERVISOR_HELPER="$<TARGET_FILE:kiv-supervisor-helper>")
endif()

if(KIV_BUILD_TESTS AND KIV_SERVER_PLUGINS)
  kiv_gtest(monitors_server_tests SERVER
    SOURCES
      ${CMAKE_SOURCE_DIR}/tests/fst/monitors/NodeMonitorTests.cc
    LIBS kiv_fstnode)
  target_compile_definitions(monitors_server_tests PRIVATE
    KIV_NODE_PLUGIN="${CMAKE_BINARY_DIR}/plugins/libkivfst.so"
    KIV_MQ_BROKER="${CMAKE_SOURCE_DIR}/tests/peers/mq_broker.py")
  add_dependencies(monitors_server_tests kivfst)
endif()
