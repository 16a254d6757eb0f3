//------------------------------------------------------------------------------
// In-memory file record of the change-log namespace and its binary payload
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/IFileMD.hh"
#include "namespace/interface/IFileMDSvc.hh"

#include <vector>

namespace kiv {

class FileMD : public IFileMD {
public:
  FileMD(id_t id, IFileMDSvc* fileMDSvc);
  //! Empty record, then assignment from other (no service, not deleted)
  FileMD(const FileMD& other);
  //! Copies every persisted field; the target loses its service
  FileMD& operator=(const FileMD& other);
  ~FileMD() override = default;

  FileMD* clone() const override;

  id_t getId() const override;
  FileIdentifier getIdentifier() const override;
  void getCTime(ctime_t& ctime) const override;
  void setCTime(ctime_t ctime) override;
  void setCTimeNow() override;
  void getMTime(ctime_t& mtime) const override;
  void setMTime(ctime_t mtime) override;
  void setMTimeNow() override;
  //! There is no separate sync time: the modification time
  void getSyncTime(ctime_t& stime) const override { getMTime(stime); }
  void setSyncTime(ctime_t) override {}
  void setSyncTimeNow() override {}
  uint64_t getCloneId() const override { return 0; }
  void setCloneId(uint64_t) override {}
  std::string getCloneFST() const override { return ""; }
  void setCloneFST(const std::string&) override {}
  uint64_t getSize() const override;
  //! Stores the low 48 bits and raises SizeChange
  void setSize(uint64_t size) override;
  id_t getContainerId() const override;
  void setContainerId(id_t containerId) override;
  Buffer getChecksum() const override;
  void setChecksum(const Buffer& checksum) override;
  void clearChecksum(uint8_t size = 20) override;
  void setChecksum(const void* checksum, uint8_t size) override;
  std::string getName() const override;
  void setName(const std::string& name) override;
  void addLocation(location_t location) override;
  LocationVector getLocations() const override;
  location_t getLocation(unsigned int index) override;
  void removeLocation(location_t location) override;
  void removeAllLocations() override;
  LocationVector getUnlinkedLocations() const override;
  void unlinkLocation(location_t location) override;
  void unlinkAllLocations() override;
  void clearUnlinkedLocations() override;
  bool hasUnlinkedLocation(location_t location) override;
  size_t getNumUnlinkedLocation() const override;
  void clearLocations() override;
  bool hasLocation(location_t location) override;
  size_t getNumLocation() const override;
  uid_t getCUid() const override;
  void setCUid(uid_t uid) override;
  gid_t getCGid() const override;
  void setCGid(gid_t gid) override;
  layoutId_t getLayoutId() const override;
  void setLayoutId(layoutId_t layoutId) override;
  uint16_t getFlags() const override;
  bool getFlag(uint8_t n) override;
  void setFlags(uint16_t flags) override;
  void setFlag(uint8_t n, bool flag) override;
  void setFileMDSvc(IFileMDSvc* fileMDSvc) override;
  IFileMDSvc* getFileMDSvc() override;
  std::string getLink() const override;
  void setLink(std::string link_name) override;
  bool isLink() const override;
  void setAttribute(const std::string& name, const std::string& value) override;
  void removeAttribute(const std::string& name) override;
  void clearAttributes() override;
  bool hasAttribute(const std::string& name) const override;
  size_t numAttributes() const override;
  std::string getAttribute(const std::string& name) const override;
  XAttrMap getAttributes() const override;
  //! Fails with 95 on a copy (no service): copies are read only
  void serialize(Buffer& buffer) override;
  //! Fails with 22 when a field runs past the end of the buffer
  void deserialize(const Buffer& buffer) override;
  void getEnv(std::string& env, bool escapeAnd = false) override;

protected:
  //! Hands an event to the owning service, if there is one
  void raise(IFileMDSvc* svc, IFileMDChangeListener::Action action,
             int64_t sizeChange, location_t location);

  id_t pId = 0;
  ctime_t pCTime{0, 0};
  ctime_t pMTime{0, 0};
  uint64_t pSize = 0;
  uint64_t pContainerId = 0;
  uint32_t pCUid = 0;
  uint32_t pCGid = 0;
  layoutId_t pLayoutId = 0;
  uint16_t pFlags = 0;
  std::string pName;
  std::string pLinkName;
  LocationVector pLocation;
  LocationVector pUnlinkedLocation;
  Buffer pChecksum{0};
  XAttrMap pXAttrs;
  IFileMDSvc* pFileMDSvc = nullptr;
};

} // namespace kiv
