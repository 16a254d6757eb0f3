// What a write open of an existing replica file starts from, case by case:
// only a creation starts empty and only once the manager answered, a
// missing record alone never makes a replica empty, and every repair
// replaces the whole replica.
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
                        bool recovery_failed = false,
                        bool manager_failed = false) {
    WriteStartFacts f;
    f.record = record;
    f.clientCreates = creates;
    f.repair = repair;
    f.joinedPiece = joined;
    f.recoveryFailed = recovery_failed;
    f.managerFailed = manager_failed;
    return f;
  };
  const std::vector<Row> rows = {
    // a committed record
    {"update of a committed replica",
     facts(Record::kCommitted, false, false, false), WriteStart::kUpdate},
    {"truncating open of a committed replica (its own mode truncates)",
     facts(Record::kCommitted, true, false, false), WriteStart::kUpdate},
    {"repair of a committed replica, flagged or not",
     facts(Record::kCommitted, false, true, false), WriteStart::kReplace},
    {"repair that asks to create, over a committed replica",
     facts(Record::kCommitted, true, true, false), WriteStart::kReplace},
    // pieces of the upload that writes the replica
    {"joined piece, record of the creation",
     facts(Record::kUncommitted, false, false, true), WriteStart::kUpdate},
    {"joined piece, no record", facts(Record::kAbsent, false, false, true),
     WriteStart::kUpdate},
    // no committed record: the record is asked back first, whatever the
    // open means to write and whatever the replica carries
    {"update, record lost", facts(Record::kAbsent, false, false, false),
     WriteStart::kRecoverRecord},
    {"update, record of a creation cut off",
     facts(Record::kUncommitted, false, false, false),
     WriteStart::kRecoverRecord},
    {"new file or truncating open, record lost",
     facts(Record::kAbsent, true, false, false), WriteStart::kRecoverRecord},
    {"creation retried over a creation cut off",
     facts(Record::kUncommitted, true, false, false),
     WriteStart::kRecoverRecord},
    {"repair, record lost", facts(Record::kAbsent, false, true, false),
     WriteStart::kRecoverRecord},
    // the record did not come back: an open without creation intent never
    // starts empty
    {"update, the manager does not list the replica or the disk disagrees",
     facts(Record::kAbsent, false, false, false, true), WriteStart::kRefuse},
    {"update of a creation cut off, the manager does not list it",
     facts(Record::kUncommitted, false, false, false, true),
     WriteStart::kRefuse},
    {"update, the manager failed",
     facts(Record::kAbsent, false, false, false, true, true),
     WriteStart::kRefuse},
    {"new file, the manager does not know these bytes",
     facts(Record::kAbsent, true, false, false, true),
     WriteStart::kCreateAgain},
    {"creation retried over a creation cut off, the manager does not list it",
     facts(Record::kUncommitted, true, false, false, true),
     WriteStart::kCreateAgain},
    {"new file, the manager failed",
     facts(Record::kUncommitted, true, false, false, true, true),
     WriteStart::kRefuse},
    {"repair, the manager does not know these bytes",
     facts(Record::kAbsent, false, true, false, true),
     WriteStart::kCreateAgain},
    {"repair, the manager failed",
     facts(Record::kAbsent, false, true, false, true, true),
     WriteStart::kRefuse},
  };

  for (const auto& r : rows) {
    EXPECT_EQ(kiv::fst::WriteStartName(DecideWriteStart(r.facts)),
              std::string(kiv::fst::WriteStartName(r.want)))
      << r.name;
  }
}

} // namespace
