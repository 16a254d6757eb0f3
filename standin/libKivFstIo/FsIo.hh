#pragma once
// Local file-system implementation of FileIo: POSIX file calls, Linux
// extended attributes and fts tree walks on a path. Base of LocalIo.

#include "standin/libKivFstIo/FileIo.hh"

namespace kiv::fst {

class FsIo : public FileIo {
public:
  explicit FsIo(const std::string& path) : FsIo(path, "FsIo") {}
  FsIo(const std::string& path, const std::string& type) : FileIo(path, type) {}
  //! Closes the file when it is still open.
  ~FsIo() override;

  //! Never follows a symbolic link at the path (fails with ELOOP).
  int fileOpen(int flags, mode_t mode = 0, const std::string& opaque = "",
               uint16_t timeout = 0) override;
  int64_t fileRead(off_t offset, char* buffer, size_t length,
                   uint16_t timeout = 0) override;
  int64_t fileReadV(XrdCl::ChunkList& chunkList,
                    uint16_t timeout = 0) override;
  int64_t fileWrite(off_t offset, const char* buffer, size_t length,
                    uint16_t timeout = 0) override;

  int fileTruncate(off_t offset, uint16_t timeout = 0) override;
  int fileFallocate(size_t length) override;
  int fileFdeallocate(off_t fromOffset, off_t toOffset) override;
  int fileRemove(uint16_t timeout = 0) override;
  int fileSync(uint16_t timeout = 0) override;
  int fileExists() override;
  int fileClose(uint16_t timeout = 0) override;
  //! fstat of the open file, else stat of the path.
  int fileStat(struct stat* buf, uint16_t timeout = 0) override;

  int attrSet(const char* name, const char* value, size_t len) override;
  int attrSet(const std::string& key, const std::string& value) override;
  int attrGet(const char* name, char* value, size_t& size) override;
  int attrGet(const std::string& key, std::string& value) override;
  int attrDelete(const char* name) override;
  int attrList(std::vector<std::string>& list) override;

  FtsHandle* ftsOpen() override;
  std::string ftsRead(FtsHandle* handle) override;
  int ftsClose(FtsHandle* handle) override;

  int Statfs(struct statfs* buf) override;

  //! Descriptor of the open file, -1 when closed.
  int GetFd() const { return mFd; }

protected:
  int Fail(int err);

  int mFd = -1;
};

} // namespace kiv::fst
