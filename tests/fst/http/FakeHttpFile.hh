#pragma once
// Fake per-open file object for the HTTP gateway tests: scripted open
// result, generated content, observations of open/close/destroy.
#include "fst/http/HttpHandler.hh"

#include <atomic>
#include <cstring>
#include <map>
#include <string>

namespace httptest {

//! Byte i of a fake file (unsigned arithmetic: files near 2^63 bytes too).
inline char Byte(long long i)
{
  return static_cast<char>((static_cast<unsigned long long>(i) * 7 + 3) % 251);
}

struct FakeState {
  int openRc = SFS_OK;
  int errCode = 0;
  std::string errText;
  long long size = 1000;
  time_t mtime = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
  std::string ckName = "adler";
  std::string ckHex = "0001abcd";
  bool hasChecksum = true;
  int readRc = 0;
  int closeRc = SFS_OK;
  int fctlRc = SFS_OK;
  unsigned long long fid = 5;
  std::map<long long, std::string> writes; // offset -> bytes
  //! not 0: the write numbered failWriteAt (from 1) and every later one
  //! fail with this errno-style code (-1: with no code)
  int writeErr = 0;
  int failWriteAt = 1;
  int writeCalls = 0;
  //! chunks taken out of their upload's mark
  std::atomic<int> chunkFailed{0};
  long long truncatedTo = -1;              // the last truncate's size
  bool noChecksum = false;
  bool ocChunk = false;
  unsigned long long forcedMtime = 0;
  // observations
  std::string openPath, openOpaque;
  int openFlags = -1, openMode = -1;
  // counted from the server's connection threads: the previous request's
  // file can be destroyed while the next request is being handled
  std::atomic<int> closes {0};
  std::atomic<int> destroyed {0};
  //! uploads marked as not finished (before any close or destruction)
  std::atomic<int> incomplete{0};
  int closesBeforeIncomplete = -1;
  bool destroyedBeforeReply = false;
};

class FakeFile : public XrdSfsFile, public kiv::fst::HttpFileDetails {
public:
  explicit FakeFile(FakeState& s) : XrdSfsFile("nobody", 0), mS(s) {}
  ~FakeFile() override { ++mS.destroyed; }
  int open(const char* path, XrdSfsFileOpenMode f, mode_t m,
           const XrdSecEntity*, const char* opaque) override
  {
    mS.openPath = path;
    mS.openOpaque = opaque ? opaque : "";
    mS.openFlags = f;
    mS.openMode = static_cast<int>(m);
    if (mS.openRc != SFS_OK) {
      error.setErrInfo(mS.errCode, mS.errText.c_str());
    }
    return mS.openRc;
  }
  int close() override { ++mS.closes; return mS.closeRc; }
  int fctl(const int, const char*, XrdOucErrInfo&) override { return SFS_OK; }
  const char* FName() override { return mS.openPath.c_str(); }
  int getMmap(void**, off_t&) override { return SFS_ERROR; }
  XrdSfsXferSize read(XrdSfsFileOffset, XrdSfsXferSize) override { return 0; }
  //! Byte i of the file is Byte(i); a negative readRc fails every read.
  XrdSfsXferSize read(XrdSfsFileOffset off, char* buf,
                      XrdSfsXferSize n) override
  {
    if (mS.readRc < 0) {
      return mS.readRc;
    }
    long long i = 0;
    for (; i < n && off + i < mS.size; ++i) {
      buf[i] = Byte(off + i);
    }
    return static_cast<XrdSfsXferSize>(i);
  }
  XrdSfsXferSize read(XrdSfsAio*) override { return SFS_ERROR; }
  XrdSfsXferSize write(XrdSfsFileOffset off, const char* b,
                       XrdSfsXferSize n) override
  {
    if (mS.writeErr && ++mS.writeCalls >= mS.failWriteAt) {
      if (mS.writeErr > 0) {
        error.setErrInfo(mS.writeErr, "fake write error");
      }
      return SFS_ERROR;
    }
    mS.writes[off] = std::string(b, static_cast<size_t>(n));
    return n;
  }
  int fctl(const int cmd, int alen, const char* args,
           const XrdSecEntity*) override
  {
    if (cmd == 3 && alen == 10 && std::string(args) == "nochecksum") {
      mS.noChecksum = true;
    }
    return mS.fctlRc;
  }
  std::string HttpEtag() override { return "\"etag1\""; }
  void HttpForceMtime(unsigned long long s) override { mS.forcedMtime = s; }
  unsigned long long HttpFileId() override { return mS.fid; }
  bool HttpIsOcChunk() override { return mS.ocChunk; }
  void HttpChunkFailed(int, int, const std::string&) override
  {
    ++mS.chunkFailed;
  }
  void HttpUploadIncomplete() override
  {
    if (mS.incomplete++ == 0) {
      mS.closesBeforeIncomplete = mS.closes;
    }
  }
  int write(XrdSfsAio*) override { return SFS_ERROR; }
  int stat(struct stat* b) override
  {
    memset(b, 0, sizeof(*b));
    b->st_size = mS.size;
    b->st_mtime = mS.mtime;
    return SFS_OK;
  }
  int sync() override { return SFS_OK; }
  int sync(XrdSfsAio*) override { return SFS_OK; }
  int truncate(XrdSfsFileOffset size) override
  {
    mS.truncatedTo = size;
    mS.size = size;
    return SFS_OK;
  }
  int getCXinfo(char*, int&) override { return 0; }
  long long HttpOpenSize() override { return mS.size; }
  time_t HttpMtime() override { return mS.mtime; }
  bool HttpChecksum(std::string& n, std::string& h) override
  {
    n = mS.ckName;
    h = mS.ckHex;
    return mS.hasChecksum;
  }

private:
  FakeState& mS;
};

} // namespace httptest
