#pragma once
// Remote FileIo over the XRootD client: a replica (or a tree of files) on
// another server, addressed by a "root://host:port//path" URL. Calls are
// synchronous; timeouts are seconds, 0 meaning the client's default.
//
// The object keeps the URLs it used without their opaque part: opaques carry
// capabilities and tokens, and these URLs end up in log lines.

#include "standin/libKivFstIo/FileIo.hh"

#include "XrdCl/XrdClFile.hh"
#include "XrdCl/XrdClFileSystem.hh"
#include "XrdCl/XrdClURL.hh"

#include <memory>

namespace kiv::fst {

class XrdIo : public FileIo {
public:
  //! Size of one block of a whole-file copy read through this object.
  static constexpr uint32_t kBlockSize = 4 * 1024 * 1024;

  explicit XrdIo(const std::string& url);
  //! Closes the file when it is still open.
  ~XrdIo() override;

  //! POSIX flags map onto the client's: O_WRONLY/O_RDWR update, O_CREAT
  //! creates (with the parent directories) when missing, O_CREAT|O_EXCL
  //! refuses an existing file, O_TRUNC empties it. `opaque` is appended to
  //! the URL as its query.
  int fileOpen(int flags, mode_t mode = 0, const std::string& opaque = "",
               uint16_t timeout = 0) override;
  //! Bytes read (fewer at the end of the file), or -1.
  int64_t fileRead(off_t offset, char* buffer, size_t length,
                   uint16_t timeout = 0) override;
  //! Read for sequential whole-file copies; this object reads each block
  //! when asked (no blocks are fetched ahead), with the client's default
  //! time-out. Bytes read or -1, as fileRead.
  int64_t fileReadPrefetch(off_t offset, char* buffer, size_t length);
  int64_t fileReadV(XrdCl::ChunkList& chunkList,
                    uint16_t timeout = 0) override;
  int64_t fileWrite(off_t offset, const char* buffer, size_t length,
                    uint16_t timeout = 0) override;
  int fileTruncate(off_t offset, uint16_t timeout = 0) override;
  //! Nothing to reserve on a remote file: 0 when open.
  int fileFallocate(size_t length) override;
  int fileFdeallocate(off_t fromOffset, off_t toOffset) override;
  int fileRemove(uint16_t timeout = 0) override;
  int fileSync(uint16_t timeout = 0) override;
  int fileExists() override;
  int fileClose(uint16_t timeout = 0) override;
  //! Size, modification time and type of the open file, else of the URL.
  int fileStat(struct stat* buf, uint16_t timeout = 0) override;

  int attrSet(const char* name, const char* value, size_t len) override;
  int attrSet(const std::string& key, const std::string& value) override;
  int attrGet(const char* name, char* value, size_t& size) override;
  int attrGet(const std::string& key, std::string& value) override;
  int attrDelete(const char* name) override;
  int attrList(std::vector<std::string>& list) override;

  //! Walk of the regular files below the URL's path (a recursive listing);
  //! ftsRead gives full URLs.
  FtsHandle* ftsOpen() override;
  std::string ftsRead(FtsHandle* handle) override;
  int ftsClose(FtsHandle* handle) override;

  //! Not available over the client: -1 with ENOTSUP.
  int Statfs(struct statfs* buf) override;

  uint32_t GetBlockSize() const { return kBlockSize; }

private:
  int Fail(int err, const std::string& msg);
  //! Records a failed client status; -1 with errno set.
  int Fail(const XrdCl::XRootDStatus& st);
  //! "root://host:port/" of the object's URL.
  std::string ServerUrl() const;
  //! Path part of the object's URL (without opaque).
  std::string RemotePath() const;

  XrdCl::URL mUrl;
  std::unique_ptr<XrdCl::File> mFile;
};

} // namespace kiv::fst
