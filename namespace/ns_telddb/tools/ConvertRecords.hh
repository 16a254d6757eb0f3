#pragma once
//------------------------------------------------------------------------------
// Record types of the namespace converter: change-log file and directory
// records that also fill the key-value store's record messages, frame them
// as metadata record values, and (directories) keep and export their child
// listings.
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_in_memory/FileMD.hh"
#include "proto/ContainerMdProto.pb.h"
#include "proto/FileMdProto.pb.h"

#include <string>
#include <sys/types.h>

namespace tclient {
class AsyncHandler;
class TClient;
}

namespace kiv {

//! User and group names to numeric ids, through the system's databases
class NameMapping {
public:
  //! The uid of name; errc becomes non-zero when it cannot be mapped
  static uid_t UserNameToUid(const std::string& name, int& errc);
  //! The gid of name; errc becomes non-zero when it cannot be mapped
  static gid_t GroupNameToGid(const std::string& name, int& errc);
};

class ConvertFileMD : public FileMD {
public:
  ConvertFileMD(id_t id, IFileMDSvc* fileMDSvc) : FileMD(id, fileMDSvc) {}
  virtual ~ConvertFileMD() = default;

  //! Copies the record into the message (the caller owns the record alone)
  void updateInternal();
  //! The metadata record value of the message into buffer
  void serializeToStr(std::string& buffer);

  const ns::FileMdProto& getProto() const { return mFile; }

private:
  ns::FileMdProto mFile;
};

class ConvertContainerMD : public ContainerMD {
public:
  ConvertContainerMD(id_t id, IFileMDSvc* fileMDSvc,
                     IContainerMDSvc* contMDSvc);
  virtual ~ConvertContainerMD() = default;

  //! Only the name -> id entry, first holder wins; the child's parent id is
  //! not touched and no event is raised
  void addContainer(IContainerMD* container) override;
  //! Sets the file's container id, then the name -> id entry (first holder
  //! wins); no event, no time change
  void addFile(IFileMD* file) override;

  //! Whether the file map holds name (no lookup of the file record)
  bool hasFileName(const std::string& name) const;
  //! Whether the subdirectory map holds name
  bool hasContainerName(const std::string& name) const;

  //! Rebuilds the listing keys, toggles mode bit 0x400 (stored back) and
  //! copies the record into the message, ACL attributes made numeric
  void updateInternal();
  void serializeToStr(std::string& buffer);
  //! Rewrites user and group names of an ACL value as numeric ids
  static void convertAclToNumeric(std::string& acl_val);

  //! HMSETs of up to 100 pairs into "<id>:map_conts" / "<id>:map_files"
  void commitSubcontainers(tclient::AsyncHandler& ah, tclient::TClient& client);
  void commitFiles(tclient::AsyncHandler& ah, tclient::TClient& client);

  const ns::ContainerMdProto& getProto() const { return mCont; }
  const std::string& getFilesKey() const { return pFilesKey; }
  const std::string& getDirsKey() const { return pDirsKey; }

private:
  ns::ContainerMdProto mCont;
  std::string pFilesKey;
  std::string pDirsKey;
};

} // namespace kiv
