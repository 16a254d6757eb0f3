// What a write open of an existing replica file starts from, case by case:
// only a creation starts empty, a missing record alone never does, and
// every repair replaces the whole replica.
#include "fst/WriteStart.hh"

#include <gtest/gtest.h>

namespace {

using kiv::fst::DecideWriteStart;
using kiv::fst::WriteStart;
using kiv::fst::WriteStartFacts;
using Record = WriteStartFacts::Record;

TEST(WriteStart, OnlyACreationStartsEmptyAndEveryRepairReplacesTheReplica)
{
  struct Row {
    const char* name;
    WriteStartFacts facts;
    WriteStart want;
  };
  const auto facts = [](Record record, bool creates, bool repair, bool joined,
                        bool signs, bool recovery_failed = false,
                        bool manager_failed = false) {
    WriteStartFacts f;
    f.record = record;
    f.clientCreates = creates;
    f.repair = repair;
    f.joinedPiece = joined;
    f.commitSigns = signs;
    f.recoveryFailed = recovery_failed;
    f.managerFailed = manager_failed;
    return f;
  };
  const std::vector<Row> rows = {
    // a committed record
    {"update of a committed replica",
     facts(Record::kCommitted, false, false, false, true), WriteStart::kUpdate},
    {"truncating open of a committed replica (its own mode truncates)",
     facts(Record::kCommitted, true, false, false, true), WriteStart::kUpdate},
    {"repair of a committed replica, flagged or not",
     facts(Record::kCommitted, false, true, false, true), WriteStart::kReplace},
    {"repair that asks to create, over a committed replica",
     facts(Record::kCommitted, true, true, false, false), WriteStart::kReplace},
    // pieces of the upload that writes the replica
    {"joined piece, record of the creation",
     facts(Record::kUncommitted, false, false, true, false),
     WriteStart::kUpdate},
    {"joined piece, no record",
     facts(Record::kAbsent, false, false, true, true), WriteStart::kUpdate},
    // no committed record, no sign of a commit: a creation's leftover
    {"update of a creation cut off",
     facts(Record::kUncommitted, false, false, false, false),
     WriteStart::kCreateAgain},
    {"update of bytes without record or checksum",
     facts(Record::kAbsent, false, false, false, false),
     WriteStart::kCreateAgain},
    {"creation retried over a creation cut off",
     facts(Record::kUncommitted, true, false, false, false),
     WriteStart::kCreateAgain},
    {"repair over a creation cut off",
     facts(Record::kAbsent, false, true, false, false),
     WriteStart::kCreateAgain},
    // no committed record, but the replica carries a commit's checksum: the
    // record is asked back first, whatever the open means to write
    {"update, record lost", facts(Record::kAbsent, false, false, false, true),
     WriteStart::kRecoverRecord},
    {"update, record of a creation over committed bytes",
     facts(Record::kUncommitted, false, false, false, true),
     WriteStart::kRecoverRecord},
    {"truncating open, record lost",
     facts(Record::kAbsent, true, false, false, true),
     WriteStart::kRecoverRecord},
    {"repair, record lost", facts(Record::kAbsent, false, true, false, true),
     WriteStart::kRecoverRecord},
    // the record did not come back
    {"update, the manager and the disk disagree",
     facts(Record::kAbsent, false, false, false, true, true),
     WriteStart::kRefuse},
    {"update, the manager failed",
     facts(Record::kAbsent, false, false, false, true, true, true),
     WriteStart::kRefuse},
    {"new file, the manager does not know these bytes",
     facts(Record::kAbsent, true, false, false, true, true),
     WriteStart::kCreateAgain},
    {"new file, the manager failed",
     facts(Record::kUncommitted, true, false, false, true, true, true),
     WriteStart::kRefuse},
    {"repair, the manager does not know these bytes",
     facts(Record::kAbsent, false, true, false, true, true),
     WriteStart::kCreateAgain},
    {"repair, the manager failed",
     facts(Record::kAbsent, false, true, false, true, true, true),
     WriteStart::kRefuse},
  };

  for (const auto& r : rows) {
    EXPECT_EQ(kiv::fst::WriteStartName(DecideWriteStart(r.facts)),
              std::string(kiv::fst::WriteStartName(r.want)))
      << r.name;
  }
}

} // namespace
