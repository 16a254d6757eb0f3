#pragma once
//------------------------------------------------------------------------------
// The gateway's view of a node file object: forwards the XrdSfsFile calls to
// the node's per-open file object and gives the handler its size at open,
// modification time, checksum, ETag and forced modification time.
//------------------------------------------------------------------------------
#include "fst/http/HttpHandler.hh"
#include "fst/http/OwnCloud.hh"

#include <memory>
#include <string>

namespace kiv::fst {

class XrdFstOfsFile;
class FileIo;

class NodeHttpFile : public XrdSfsFile, public HttpFileDetails {
public:
  //! Takes ownership of file (made by the node's newFile).
  explicit NodeHttpFile(XrdSfsFile* file);
  ~NodeHttpFile() override;

  int open(const char* path, XrdSfsFileOpenMode mode, mode_t perm,
           const XrdSecEntity* client, const char* opaque) override;
  int close() override;
  int fctl(const int cmd, const char* args, XrdOucErrInfo& e) override;
  int fctl(const int cmd, int alen, const char* args,
           const XrdSecEntity* client) override;
  const char* FName() override;
  int getMmap(void** addr, off_t& size) override;
  XrdSfsXferSize read(XrdSfsFileOffset off, XrdSfsXferSize n) override;
  XrdSfsXferSize read(XrdSfsFileOffset off, char* buf,
                      XrdSfsXferSize n) override;
  XrdSfsXferSize read(XrdSfsAio* aio) override;
  XrdSfsXferSize write(XrdSfsFileOffset off, const char* buf,
                       XrdSfsXferSize n) override;
  int write(XrdSfsAio* aio) override;
  int stat(struct stat* buf) override;
  int sync() override;
  int sync(XrdSfsAio* aio) override;
  int truncate(XrdSfsFileOffset size) override;
  int getCXinfo(char cxtype[4], int& cxrsz) override;

  long long HttpOpenSize() override;
  time_t HttpMtime() override;
  bool HttpChecksum(std::string& name, std::string& hex) override;
  unsigned long long HttpFileId() override;
  bool HttpVerifyChecksum(std::string& name, std::string& hex) override;
  std::string HttpEtag() override;
  void HttpForceMtime(unsigned long long seconds) override;
  bool HttpIsOcChunk() override;
  void HttpUploadIncomplete() override;
  bool HttpChunkedUploadPending(bool& pending, std::string& what) override;
  bool HttpReplicaPresent(bool& present) override;
  void HttpExpectChunk(const OcChunkPlacement& chunk) override;
  bool HttpChunkRefused(std::string& why) override;
  ChunkBegin HttpChunkBegin(const OcChunkPlacement& chunk,
                            std::string& why) override;
  bool HttpEndsBeyondLargestFile(long long end) override;
  bool HttpChunkClosing(int n, int m, const std::string& uuid,
                        long long end, bool& complete,
                        long long& length) override;
  void HttpChunkFailed(int n, int m, const std::string& uuid) override;
  bool HttpChunkDone(int n, int m, const std::string& uuid) override;


  //! The upload in chunks whose complete mark is mark was committed: the
  //! replica remembers it (so that a chunk of it sent again repeats it)
  //! and loses its mark. False when either attribute could not be changed.
  static bool RecordCompletedChunkUpload(
    FileIo& io, const kiv::common::OwnCloud::ChunkMark& mark);

  //! Why chunk cannot take its place in the upload the replica file at
  //! path holds ("" when it can, or when nothing tells: no replica, no
  //! upload of the chunk's count and id, an upload without a recorded
  //! shape, marks that cannot be read). The upload is the one under way
  //! (its mark) or, for a chunk with an upload id, the one that completed
  //! (a chunk of it sent again must have its shape).
  static std::string ChunkMisfitOnReplica(const std::string& path,
                                          const OcChunkPlacement& chunk);

  //! text with capability (or its beginning, when the text holds it cut
  //! short) replaced by "<capability>".
  static std::string WithoutCapability(const std::string& text,
                                       const std::string& capability);

private:
  //! Copy the inner object's error information to our own.
  int Err(int rc);
  std::unique_ptr<XrdSfsFile> mInner;
  XrdFstOfsFile* mNode;
};

} // namespace kiv::fst
