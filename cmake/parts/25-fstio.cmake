# Stand-in of the storage I/O library (libKivFstIo): local file I/O with
# extended attributes and tree walks (FileIo, FsIo), remote I/O over the
# XRootD client (XrdIo), statfs samples (Statfs), the non-inline part of
# the checksum base (scans, comparison, ".xsmap" block maps) and Adler.
find_package(ZLIB REQUIRED)
# Adler-32 runs through ISA-L's vectorised routine (same value as zlib's).
pkg_check_modules(KIV_FSTIO_ISAL REQUIRED IMPORTED_TARGET libisal)
# FileIo's vector reads and futures use the XRootD client's header-only types
# (ChunkList, XRootDStatus).
find_path(KIV_FSTIO_XROOTD_INCLUDE_DIR XrdCl/XrdClXRootDResponses.hh
          PATH_SUFFIXES xrootd REQUIRED)

add_library(kivfstio_standin STATIC
  standin/libKivFstIo/FsIo.cc
  standin/libKivFstIo/XrdIo.cc
  standin/libKivFstIo/CheckSum.cc
  standin/libKivFstIo/Adler.cc
)
target_include_directories(kivfstio_standin SYSTEM PUBLIC ${KIV_FSTIO_XROOTD_INCLUDE_DIR})
find_library(KIV_FSTIO_XRDCL XrdCl REQUIRED)
target_link_libraries(kivfstio_standin PUBLIC kiv_logging ZLIB::ZLIB ${KIV_FSTIO_XRDCL}
  PRIVATE PkgConfig::KIV_FSTIO_ISAL)

kiv_gtest(kivfstio_standin_tests
  SOURCES
    tests/standin/fstio/FsIoTests.cc
    tests/standin/fstio/AdlerTests.cc
  LIBS kivfstio_standin)
