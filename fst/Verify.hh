#pragma once
//------------------------------------------------------------------------------
// One verification request of the manager: which replica to check and what
// to commit back. Built from the request's opaque text, queued on the
// storage service and executed by its verification thread.
//------------------------------------------------------------------------------
#include "common/LogId.hh"

#include <cstdint>
#include <string>

class XrdOucEnv;

namespace kiv::fst {

class Verify : public kiv::common::LogId {
public:
  Verify(uint64_t fid, unsigned long fsid, const char* localprefix,
         const char* managerid, const char* inopaque, const char* incontainer,
         unsigned long incid, unsigned long inlid, const char* inpath,
         bool inComputeChecksum, bool inCommitChecksum, bool inCommitSize,
         bool inCommitFmd, unsigned int inVerifyRate);

  //! New item owned by the caller, or null when the request is not a valid
  //! verification (also for a null argument)
  static Verify* Create(XrdOucEnv* capOpaque);

  //! Log the item at info level with the tag appended
  void Show(const char* show = "");

  //! The text Show logs
  std::string Describe(const char* show = "") const;

  uint64_t fId;
  unsigned long fsId;
  unsigned long cId;
  unsigned long lId;
  std::string localPrefix;
  std::string managerId;
  std::string opaque;
  std::string container;
  std::string path;
  bool computeChecksum;
  bool commitChecksum;
  bool commitSize;
  bool commitFmd;
  unsigned int verifyRate;
};

} // namespace kiv::fst
