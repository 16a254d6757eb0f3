#pragma once
// What a write open of a replica file that exists on the disk starts from:
// the replica as it is (an update in place), an empty replica that replaces
// committed bytes (marked first), an empty new file (nothing committed is
// there), or the record of a committed replica brought back first.

namespace kiv::fst {

//! What the open knows of the replica when it decides
struct WriteStartFacts {
  //! What the record store holds for the replica
  enum class Record {
    kAbsent,      //!< no record
    kUncommitted, //!< the record of a creation that never committed
    kCommitted    //!< a record with a committed size
  };

  Record record = Record::kAbsent;
  //! The client asked for a new file or to truncate it (create or truncate
  //! in its open flags)
  bool clientCreates = false;
  //! A repair: a replication or a reconstruction onto this node
  bool repair = false;
  //! A piece of the chunked or ranged upload that is writing this replica
  bool joinedPiece = false;
  //! The record was asked back from the manager and the disk already, and
  //! did not come back as a committed one the disk agrees with
  bool recoveryFailed = false;
  //! That recovery failed because the manager could not be asked (an error,
  //! not an answer): nothing is known about the file then
  bool managerFailed = false;
};

//! The start of the write
enum class WriteStart {
  kUpdate,        //!< in place, the replica as it is; marked before its
                  //!< first change
  kReplace,       //!< a committed replica replaced whole: marked, then
                  //!< truncated at the open
  kCreateAgain,   //!< bytes no commit describes: written as a new file
                  //!< from an empty one
  kRecoverRecord, //!< the record of what may be a committed replica is
                  //!< missing: it comes back from the manager and the disk
                  //!< first, then the open decides again
  kRefuse         //!< the node cannot tell whether the bytes are committed:
                  //!< refused, nothing changes
};

//! The decision. Only a creation starts empty: the client's new-file or
//! truncating open, or a repair, and only once the manager answered that
//! the bytes on the disk are no commit it knows. Nothing on the replica
//! itself tells a commit from a leftover for every layout (a layout without
//! a checksum leaves no checksum attribute), so a replica without a
//! committed record is always asked about first; an open without creation
//! intent never starts empty. Every repair replaces the whole replica.
WriteStart DecideWriteStart(const WriteStartFacts& facts);

//! The decision's name, for the log
const char* WriteStartName(WriteStart start);

} // namespace kiv::fst
