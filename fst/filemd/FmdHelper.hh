#pragma once
//------------------------------------------------------------------------------
// Per-replica file-metadata record (a FmdBase message plus record helpers).
//------------------------------------------------------------------------------
#include "common/Logging.hh"
#include "proto/FmdBase.pb.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace kiv::common {

class FmdHelper : public LogId {
public:
  //! Marker of a size that has not been set
  static constexpr uint64_t UNDEF = 0xFFFFFFFFFFF1ULL;

  //! Layout error bits of the record
  enum eLayoutError {
    kOrphan = 0x1,       //!< namespace no longer knows the file
    kUnregistered = 0x2, //!< this file system is not a location of the file
    kReplicaWrong = 0x4, //!< replicas do not match the layout
    kMissing = 0x8       //!< expected replica not on disk
  };

  //! Empty record (Reset) with fid and fsid set; (0, 0) is the empty record
  //! used as a target of parsing.
  FmdHelper(uint64_t fid = 0, int32_t fsid = 0);
  explicit FmdHelper(const kiv::fst::FmdBase& base);
  explicit FmdHelper(kiv::fst::FmdBase&& base);
  FmdHelper(const FmdHelper& other);
  FmdHelper& operator=(const FmdHelper& other);
  //! Takes the record's fields over without copying them (the log identity
  //! is copied); other is left with a cleared message.
  FmdHelper(FmdHelper&& other) noexcept;
  FmdHelper& operator=(FmdHelper&& other) noexcept;
  virtual ~FmdHelper();

  //! Empty state: size, disksize and mgmsize UNDEF, the checksum texts and
  //! locations empty, every other field 0.
  void Reset();

  //! Layout error bits of the record as seen from file system fsid:
  //! kOrphan for a record that describes no file of the namespace (no layout
  //! id and no container: the empty record after a not-found answer),
  //! otherwise kUnregistered when fsid is not among the locations.
  int LayoutError(uint32_t fsid) const;

  //! File-system ids of the locations text ("3,7," -> {3, 7}); pieces that
  //! are not plain decimal 32-bit numbers are ignored.
  std::set<uint32_t> GetLocations() const;

  //! The record as an environment text "&fid=..&cid=..&..." (every pair is
  //! preceded by "&", so the text can be appended to other opaque data;
  //! checksum fields holding raw bytes are given in hex).
  std::string FmdToEnv() const;

  //! Take over the namespace/disk content of another record, keeping this
  //! record's fid and fsid.
  void Replicate(const FmdHelper& other);

  kiv::fst::FmdBase mProtoFmd;
};

//! Add the consistency findings of one record to the counters of statistics
//! and its file id to the sets of fidset under the same names (see
//! docs/formats.md for the exact rules). Counters/sets that do not
//! exist yet are created.
void CollectInconsistencies(const kiv::fst::FmdBase& fmd,
                            std::map<std::string, uint64_t>& statistics,
                            std::map<std::string, std::set<uint64_t>>& fidset);

inline void CollectInconsistencies(const FmdHelper* fmd,
                                   std::map<std::string, uint64_t>& statistics,
                                   std::map<std::string, std::set<uint64_t>>& fidset)
{
  if (fmd) {
    CollectInconsistencies(fmd->mProtoFmd, statistics, fidset);
  }
}

inline void CollectInconsistencies(const FmdHelper& fmd,
                                   std::map<std::string, uint64_t>& statistics,
                                   std::map<std::string, std::set<uint64_t>>& fidset)
{
  CollectInconsistencies(fmd.mProtoFmd, statistics, fidset);
}

} // namespace kiv::common
