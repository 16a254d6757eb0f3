//------------------------------------------------------------------------------
// In-memory directory record of the change-log namespace and its payload
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/IContainerMDSvc.hh"
#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/IFileMDSvc.hh"

#include <atomic>

namespace kiv {

// Holds the state of one directory: identity, owner, mode, times, attributes, and two maps for its
// subdirectories and files. Callers reach this state through the interface's getters and setters,
// while serialize and deserialize move it to and from a Buffer. The tree size and the tree
// modification time are atomics, whereas the other fields are plain values. A copy starts without
// children, so the maps belong to the one record they were filled in. Clone ids, clone locations
// and the text description are stubs here: their setters drop the value and their getters give 0
// or an empty string.
class ContainerMD : public IContainerMD {
public:
  //! Tree modification time as two atomics (not read atomically as a pair)
  struct tmtime_atomic_t {
    std::atomic<uint64_t> tv_sec{0};
    std::atomic<uint64_t> tv_nsec{0};

    // The two reads are separate, so a store running in between can mix two times. With 10 s 900
    // ns being replaced by 11 s 5 ns, a reader may see 10 s 5 ns or 11 s 900 ns.
    void load(tmtime_t& out) const
    {
      // The casts undo those in store: a time before 1970 such as -1 s is held as 2^64-1 and comes
      // back as -1.
      out.tv_sec = static_cast<time_t>(tv_sec.load());
      out.tv_nsec = static_cast<long>(tv_nsec.load());
    }

    // Seconds go in before nanoseconds. Each half is atomic by itself, so concurrent stores need
    // no lock to avoid torn numbers, but they can still leave halves of different times.
    void store(const tmtime_t& in)
    {
      tv_sec.store(static_cast<uint64_t>(in.tv_sec));
      tv_nsec.store(static_cast<uint64_t>(in.tv_nsec));
    }
  };

  ContainerMD(id_t id, IFileMDSvc* file_svc, IContainerMDSvc* cont_svc);
  //! Empty record, then assignment from other: no children, tree size 0
  ContainerMD(const ContainerMD& other);
  //! Copies everything but the child maps; the tree size becomes 0
  ContainerMD& operator=(const ContainerMD& other);
  ~ContainerMD() override = default;

  ContainerMD* clone() const override;
  void InheritChildren(const IContainerMD& other) override;
  void addContainer(IContainerMD* container) override;
  void removeContainer(const std::string& name) override;
  MDFuture<IContainerMDPtr> findContainerFut(const std::string& name) override;
  IContainerMDPtr findContainer(const std::string& name) override;
  size_t getNumContainers() override;
  void addFile(IFileMD* file) override;
  void removeFile(const std::string& name) override;
  MDFuture<IFileMDPtr> findFileFut(const std::string& name) override;
  IFileMDPtr findFile(const std::string& name) override;
  MDFuture<FileOrContainerMD> findItem(const std::string& name) override;
  size_t getNumFiles() override;
  const std::string& getName() const override;
  void setName(const std::string& name) override;
  id_t getId() const override;
  ContainerIdentifier getIdentifier() const override;
  id_t getParentId() const override;
  void setParentId(id_t parentId) override;
  uint16_t getFlags() const override;
  void setFlags(uint16_t flags) override;
  void setMTime(mtime_t mtime) override;
  void setMTimeNow() override;
  void notifyMTimeChange(IContainerMDSvc* containerMDSvc) override;
  void getMTime(mtime_t& mtime) const override;
  bool setTMTime(tmtime_t tmtime) override;
  void setTMTimeNow() override;
  void getTMTime(tmtime_t& tmtime) override;
  uint64_t getTreeSize() const override;
  void setTreeSize(uint64_t treesize) override;
  uint64_t updateTreeSize(int64_t delta) override;
  void getCTime(ctime_t& ctime) const override;
  void setCTime(ctime_t ctime) override;
  void setCTimeNow() override;
  uid_t getCUid() const override;
  void setCUid(uid_t uid) override;
  gid_t getCGid() const override;
  void setCGid(gid_t gid) override;
  int64_t getCloneId() const override { return 0; }
  void setCloneId(int64_t) override {}
  std::string getCloneFST() const override { return ""; }
  void setCloneFST(const std::string&) override {}
  mode_t getMode() const override;
  void setMode(mode_t mode) override;
  std::string getAttribute(const std::string& name) const override;
  void setAttribute(const std::string& name, const std::string& value) override;
  void removeAttribute(const std::string& name) override;
  bool hasAttribute(const std::string& name) const override;
  size_t numAttributes() const override;
  XAttrMap getAttributes() const override;
  bool access(uid_t uid, gid_t gid, int flags = 0) override;
  void serialize(Buffer& buffer) override;
  //! Fails with 22 when a field runs past the end of the buffer
  void deserialize(Buffer& buffer) override;
  //! Directories have no text form: env is left as it is
  void getEnv(std::string&, bool = false) override {}
  ContainerMap::const_iterator subcontainersBegin() override;
  ContainerMap::const_iterator subcontainersEnd() override;
  uint64_t getContainerMapGeneration() override;
  FileMap::const_iterator filesBegin() override;
  FileMap::const_iterator filesEnd() override;
  uint64_t getFileMapGeneration() override;
  ContainerMap copyContainerMap() const override;
  FileMap copyFileMap() const override;

protected:
  id_t pId = 0;
  id_t pParentId = 0;
  uint16_t pFlags = 0;
  ctime_t pCTime{0, 0};
  std::string pName;
  uint32_t pCUid = 0;
  uint32_t pCGid = 0;
  // Octal: 040000 is the POSIX directory type bit and 0755 gives the owner full access, group and
  // others read and search.
  mode_t pMode = 040755;
  uint16_t pACLId = 0;
  XAttrMap pXAttrs;
  // An atomic cannot be copied implicitly, so this class needs its hand-written copy operations; a
  // newly added field has to be handled there too.
  std::atomic<uint64_t> pTreeSize{0};
  tmtime_atomic_t pTMTime_atomic;
  ContainerMap mSubcontainers;
  FileMap mFiles;
  mtime_t pMTime{0, 0};
  // Raw pointers that the defaulted destructor does not delete: the record uses the services
  // without owning them.
  IFileMDSvc* pFileSvc = nullptr;
  IContainerMDSvc* pContSvc = nullptr;
};

} // namespace kiv
