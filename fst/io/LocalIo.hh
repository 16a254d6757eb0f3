#pragma once
//------------------------------------------------------------------------------
// Local I/O of an open replica: the data operations go back into the owning
// open-file object (which does the accounting, priorities and error
// simulation); attributes, walks and statfs are the plain local ones of FsIo.
//------------------------------------------------------------------------------
#include "fst/io/LocalIoOwner.hh"
#include "standin/libKivFstIo/FsIo.hh"

class XrdSecEntity;

namespace kiv::fst {

class LocalIo : public FsIo {
public:
  //! file and client are not owned and may be absent.
  LocalIo(const std::string& path, LocalIoOwner* file = nullptr,
          const XrdSecEntity* client = nullptr);
  //! Closes first when still open.
  ~LocalIo() override;

  int fileOpen(int flags, mode_t mode = 0, const std::string& opaque = "",
               uint16_t timeout = 0) override;
  std::future<XrdCl::XRootDStatus>
  fileOpenAsync(int flags, mode_t mode = 0, const std::string& opaque = "",
                uint16_t timeout = 0) override;
  using FileIo::fileOpenAsync;
  int64_t fileRead(off_t offset, char* buffer, size_t length,
                   uint16_t timeout = 0) override;
  int64_t fileReadPrefetch(off_t offset, char* buffer, size_t length,
                           uint16_t timeout = 0) override;
  int64_t fileReadAsync(off_t offset, char* buffer, size_t length,
                        uint16_t timeout = 0) override;
  //! A failed vector read gives -1.
  int64_t fileReadV(XrdCl::ChunkList& chunkList,
                    uint16_t timeout = 0) override;
  int64_t fileReadVAsync(XrdCl::ChunkList& chunkList,
                         uint16_t timeout = 0) override;
  int64_t fileWrite(off_t offset, const char* buffer, size_t length,
                    uint16_t timeout = 0) override;
  int64_t fileWriteAsync(off_t offset, const char* buffer, size_t length,
                         uint16_t timeout = 0) override;
  std::future<XrdCl::XRootDStatus>
  fileWriteAsync(const char* buffer, off_t offset, size_t length) override;
  int fileTruncate(off_t offset, uint16_t timeout = 0) override;
  std::future<XrdCl::XRootDStatus>
  fileTruncateAsync(off_t offset, uint16_t timeout = 0) override;
  //! XFS space reservation, else posix_fallocate, on the owner's descriptor.
  int fileFallocate(size_t length) override;
  //! XFS reservation release, else truncation to fromOffset.
  int fileFdeallocate(off_t fromOffset, off_t toOffset) override;
  //! 0 when there is nothing to remove.
  int fileRemove(uint16_t timeout = 0) override;
  int fileSync(uint16_t timeout = 0) override;
  void* fileGetAsyncHandler() override { return nullptr; }
  int fileExists() override;
  int fileClose(uint16_t timeout = 0) override;
  //! The owner's stat of the open replica, else stat of the path.
  int fileStat(struct stat* buf, uint16_t timeout = 0) override;

  bool IsOpen() const { return mIsOpen; }

  //! XFS magic number of statfs.
  static constexpr long kXfsMagic = 0x58465342;

private:
  //! The owner's descriptor when the file lives on XFS (xfs true) or on
  //! anything else (xfs false); -1 when no descriptor can be had.
  int OwnerFd(bool& xfs);

  LocalIoOwner* mLogicalFile;
  const XrdSecEntity* mSecEntity;
};

} // namespace kiv::fst
