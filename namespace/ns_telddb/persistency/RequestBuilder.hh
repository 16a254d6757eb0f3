#pragma once
//------------------------------------------------------------------------------
// Key layout of the namespace in the key-value store and the builder of the
// store commands for it.
//
// The layout is a storage format shared by separately built programs (the
// converter writes it, the storage node reads it): every name, separator and
// number format here is binding, byte for byte. Numbers are unsigned decimal
// text without sign, fill or grouping.
//
//   "kiv-file-md"                    locality hash: decimal file id -> record value
//   "kiv-container-md"               locality hash: decimal dir id  -> record value
//   <dir id>":map_files"             hash: file name   -> decimal file id
//   <dir id>":map_conts"             hash: subdir name -> decimal dir id
//   "meta_map"                       hash: "last_used_fid", "last_used_cid"
//   "quota:"<node id>":map_uid"      hash: <uid>":physical_size" | ":logical_size" | ":files"
//   "quota:"<node id>":map_gid"      hash: the same per group id
//   "fsview:"<fsid>":files"          set of decimal file ids with a live replica
//   "fsview:"<fsid>":unlinked"       set of decimal file ids with an unlinked replica
//   "fsview_noreplicas"              set of decimal file ids without any replica
//
// Every builder is a pure function of its arguments and the constants.
//------------------------------------------------------------------------------
#include "namespace/interface/Identifiers.hh"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {

class IFileMD;
class IContainerMD;

//! One store command: its words in order, the command name first. Words are
//! byte strings and may hold any byte (a locality hint starts with the raw
//! bytes of an id).
using RedisRequest = std::vector<std::string>;

namespace constants {
inline const std::string sFileKey = "kiv-file-md";
inline const std::string sContainerKey = "kiv-container-md";
inline const std::string sMapFilesSuffix = ":map_files";
inline const std::string sMapDirsSuffix = ":map_conts";
inline const std::string sMapMetaInfoKey = "meta_map";
inline const std::string sLastUsedFid = "last_used_fid";
inline const std::string sLastUsedCid = "last_used_cid";
inline const std::string sOrphanFiles = "orphan_files";
inline const std::string sUseSharedInodes = "use-shared-inodes";
inline const std::string sFileKeySuffix = ":f_bucket";
inline const std::string sContKeySuffix = ":c_bucket";
inline const std::string sMaxNumCacheFiles = "max_num_cache_files";
inline const std::string sMaxSizeCacheFiles = "max_size_cache_files";
inline const std::string sMaxNumCacheDirs = "max_num_cache_dirs";
inline const std::string sMaxSizeCacheDirs = "max_size_cache_dirs";
inline const std::string sCacheInvalidationFidChannel =
  "kiv-md-cache-invalidation-fid";
inline const std::string sCacheInvalidationCidChannel =
  "kiv-md-cache-invalidation-cid";
inline const std::string sKeyInodeRefresh = "tdr_inode_refresh";
} // namespace constants

namespace quota {
inline const std::string sPrefix = "quota:";
inline const std::string sUidsSuffix = "map_uid";
inline const std::string sGidsSuffix = "map_gid";
inline const std::string sPhysicalSize = ":physical_size";
inline const std::string sLogicalSize = ":logical_size";
inline const std::string sNumFiles = ":files";
} // namespace quota

namespace fsview {
inline const std::string sPrefix = "fsview:";
inline const std::string sFilesSuffix = "files";
inline const std::string sUnlinkedSuffix = "unlinked";
inline const std::string sNoReplicaPrefix = "fsview_noreplicas";
} // namespace fsview

class RequestBuilder {
public:
  //! Locality hash of all file records, field = decimal file id
  static constexpr const char* sFileKey = "kiv-file-md";
  //! Locality hash of all directory records, field = decimal directory id
  static constexpr const char* sContainerKey = "kiv-container-md";

  //! Bucket counts; both must stay powers of two (ids are masked with
  //! count - 1). Set at start-up, never changed while the program runs.
  static uint64_t sNumFileBuckets;
  static uint64_t sNumContBuckets;

  //! "LHSET" "kiv-file-md" <id> <hint> <value>
  static RedisRequest writeFileProto(FileIdentifier id, const std::string& hint,
                                     const std::string& value);
  //! "LHSET" "kiv-container-md" <id> <hint> <value>
  static RedisRequest writeContainerProto(ContainerIdentifier id,
                                          const std::string& hint,
                                          const std::string& value);
  //! Record forms: the record's id, locality hint and change-log payload.
  //! Errors of the record's serialize (MDException) pass to the caller.
  static RedisRequest writeFileProto(IFileMD* file);
  static RedisRequest writeContainerProto(IContainerMD* cont);

  //! "LHGET" <key> <id>
  static RedisRequest readFileProto(FileIdentifier id);
  static RedisRequest readContainerProto(ContainerIdentifier id);
  //! "LHDEL" <key> <id>
  static RedisRequest deleteFileProto(FileIdentifier id);
  static RedisRequest deleteContainerProto(ContainerIdentifier id);
  //! "LHLEN" <key>
  static RedisRequest getNumberOfFiles();
  static RedisRequest getNumberOfContainers();
  //! "PUBLISH" <channel> <id>
  static RedisRequest notifyCacheInvalidationFid(FileIdentifier id);
  static RedisRequest notifyCacheInvalidationCid(ContainerIdentifier id);

  //! Set of the ids (decimal texts) of the files stored on file system fsid:
  //! "fsview:<fsid>:files"
  static std::string keyFilesystemFiles(uint32_t fsid);

  //! Set of the ids (decimal texts) of the replicas unlinked from file
  //! system fsid: "fsview:<fsid>:unlinked"
  static std::string keyFilesystemUnlinked(uint32_t fsid);

  //! "<id & (sNumFileBuckets - 1)>:f_bucket"
  static std::string getFileBucketKey(FileIdentifier id);
  //! "<id & (sNumContBuckets - 1)>:c_bucket"
  static std::string getContainerBucketKey(ContainerIdentifier id);
};

} // namespace kiv
