//------------------------------------------------------------------------------
// Quota statistics supplied by the owner of a following service
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/NamespaceTypes.hh"

#include <cstdint>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

namespace kiv {

//! Directory flag bit that makes a directory a quota node
constexpr uint16_t QUOTA_NODE_FLAG = 1;

//! A walk up the tree in search of the responsible quota node visits at
//! most this many directories (the start included); a deeper chain, or a
//! loop in a damaged tree, ends the walk without a node
constexpr unsigned QUOTA_WALK_MAX_LEVELS = 255;

class QuotaNodeCore;

class IQuotaNode {
public:
  virtual ~IQuotaNode() = default;
  virtual uint64_t getUsedSpaceByUser(uid_t uid) = 0;
  virtual uint64_t getUsedSpaceByGroup(gid_t gid) = 0;
  virtual uint64_t getPhysicalSpaceByUser(uid_t uid) = 0;
  virtual uint64_t getPhysicalSpaceByGroup(gid_t gid) = 0;
  virtual uint64_t getNumFilesByUser(uid_t uid) = 0;
  virtual uint64_t getNumFilesByGroup(gid_t gid) = 0;
  virtual void addFile(const IFileMD* file) = 0;
  virtual void removeFile(const IFileMD* file) = 0;
  virtual void meld(const IQuotaNode* node) = 0;
  virtual std::vector<uint64_t> getUids() = 0;
  virtual std::vector<uint64_t> getGids() = 0;
  virtual void replaceCore(const QuotaNodeCore& core) = 0;
  virtual void updateCore(const QuotaNodeCore& core) = 0;
};

class IQuotaStats {
public:
  virtual ~IQuotaStats() = default;
  virtual void configure(const ServiceConfig& config) = 0;
  //! The quota node of a directory id, or none
  virtual IQuotaNode* getQuotaNode(uint64_t nodeId) = 0;
  virtual IQuotaNode* registerNewNode(uint64_t nodeId) = 0;
  virtual void removeNode(uint64_t nodeId) = 0;
  virtual std::unordered_set<uint64_t> getAllIds() = 0;
};

} // namespace kiv
