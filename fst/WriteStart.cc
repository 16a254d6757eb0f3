#include "fst/WriteStart.hh"

namespace kiv::fst {

WriteStart DecideWriteStart(const WriteStartFacts& f)
{
  using Record = WriteStartFacts::Record;

  if (f.record == Record::kCommitted) {
    // A repair writes every byte of the replica: nothing of the old bytes
    // may stay behind a shorter one
    return f.repair ? WriteStart::kReplace : WriteStart::kUpdate;
  }

  // Pieces of the upload that is writing this replica go on with it
  if (f.joinedPiece) {
    return WriteStart::kUpdate;
  }

  // No committed record: a lost record or what a creation cut off by a
  // failure or a dead node left; only the manager and the disk tell which
  if (!f.recoveryFailed) {
    return WriteStart::kRecoverRecord;
  }

  // The manager and the disk tell that the bytes are no committed file (it
  // does not know the file, or not with these bytes): an open that writes a
  // whole new file may start empty. A manager that could not be asked tells
  // nothing, and an open that writes in place never empties a replica.
  if ((f.clientCreates || f.repair) && !f.managerFailed) {
    return WriteStart::kCreateAgain;
  }

  return WriteStart::kRefuse;
}

const char* WriteStartName(WriteStart start)
{
  switch (start) {
    case WriteStart::kUpdate:
      return "update";
    case WriteStart::kReplace:
      return "replace";
    case WriteStart::kCreateAgain:
      return "create-again";
    case WriteStart::kRecoverRecord:
      return "recover-record";
    case WriteStart::kRefuse:
      return "refuse";
  }

  return "?";
}

} // namespace kiv::fst
