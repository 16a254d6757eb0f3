# Generated message classes (proto/*.proto): library kiv_proto.
# Headers are generated under <build>/proto/ and included from the repository
# root style, e.g. #include "proto/FmdBase.pb.h".
find_package(Protobuf REQUIRED)
add_library(kiv_proto STATIC
  ${CMAKE_SOURCE_DIR}/proto/FmdBase.proto
)
protobuf_generate(TARGET kiv_proto LANGUAGE cpp
  IMPORT_DIRS ${CMAKE_SOURCE_DIR}
  PROTOC_OUT_DIR ${CMAKE_BINARY_DIR})
target_include_directories(kiv_proto PUBLIC ${CMAKE_BINARY_DIR})
target_link_libraries(kiv_proto PUBLIC protobuf::libprotobuf)
