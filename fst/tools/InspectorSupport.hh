#pragma once
//------------------------------------------------------------------------------
// leveldb-inspector: read-only view of a storage node's LevelDB file-metadata
// database, also while the node holds it open.
//
// The database is never opened in place: a private directory
// "/tmp/.kiv_inspect_<pid>/" gets one symbolic link per database file except
// "LOCK", so the node's lock is neither taken nor touched, and LevelDB writes
// everything it creates while opening (its own LOCK, info log, a table of the
// replayed write-ahead log, a new manifest and CURRENT) into that private
// directory. Files that LevelDB could create under a name that already exists
// in the database (tables and manifests numbered at or above the manifest's
// next file number, i.e. files the node is still writing, ".dbtmp" files and
// the info logs) are not linked, so no write can follow a link back into the
// node's database.
//------------------------------------------------------------------------------
#include <sys/types.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "common/DbMap.hh"

namespace kiv::fst::inspector {

//! Parsed command line
struct Options {
  std::string dbpath;        //!< database directory, ends with "/"
  std::string fid;           //!< decimal file id to show, empty when none
  bool dumpIds {false};
  bool fsck {false};
  bool verboseFsck {false};
};

enum class ParseStatus {
  kOk,       //!< options usable
  kUsage,    //!< unknown option, missing argument, stray word, no --dbpath
  kBadFxid,  //!< --fxid not entirely hexadecimal (or too large)
  kBadFid    //!< --fid does not start with a decimal number (or too large)
};

//! Parse the long options (getopt_long, no short options; getopt's own
//! diagnostics are off). Resets getopt's state first, so it can be called
//! more than once in a process.
ParseStatus ParseOptions(int argc, char* argv[], Options& opts);

//! The usage text on err (standard error by default), then a newline and a
//! flush.
void print_usage(const char* prg_name, std::ostream& err = std::cerr);

//! Decimal file id at the start of text (at least one digit, no sign or
//! blanks, no overflow).
bool ParseLeadingDecimal(const std::string& text, uint64_t& id);
//! Whole text as a hexadecimal number (1-16 hex digits, nothing else).
bool ParseWholeHex(const std::string& text, uint64_t& id);

//------------------------------------------------------------------------------
// LevelDB on-disk facts used to build the link directory
//------------------------------------------------------------------------------
//! Standard CRC-32C of a byte range.
uint32_t Crc32c(const char* data, size_t n, uint32_t crc = 0);

//! Highest file number a manifest reserves: the largest of its "next file
//! number" and every file/log number it mentions plus one. Reads the record
//! log of the manifest bytes (blocks of 32 KiB, checksummed fragments); a
//! record cut short at the end is ignored (the writer may still be appending),
//! a bad checksum or an undecodable edit fails.
bool ParseManifestNextFile(const std::string& manifest, uint64_t& next,
                           std::string* error = nullptr);

//! Next file number of the database in directory dbdir (ends with "/"):
//! follows CURRENT to its manifest. False when the directory holds no
//! readable database description.
bool ReadNextFileNumber(const std::string& dbdir, uint64_t& next,
                        std::string* error = nullptr);

//! Whether a database entry gets a link: names starting with "." do not;
//! "LOG", "LOG.old" and names ending in ".dbtmp" never (LevelDB writes them);
//! tables (".ldb", ".sst") and "MANIFEST-<n>" only when their number is below
//! next (never when next is unknown); everything else does.
bool ShouldLink(const std::string& name, bool haveNext, uint64_t next);

//------------------------------------------------------------------------------
// Link directory
//------------------------------------------------------------------------------
//! "/tmp/.kiv_inspect_" + pid + "/"
std::string LinkDirName(pid_t pid);

//! Remove every entry of directory path (entries are unlinked, never
//! followed; sub-directories are emptied the same way) and the directory
//! itself. True when the directory is gone.
bool RemoveTree(const std::string& path);

class LeveldbReadOnlyHack {
public:
  //! Builds the link directory of the database in dbpath (absolute, ends
  //! with "/") and stores its path in linkPath. On a fatal failure Error()
  //! holds the message.
  LeveldbReadOnlyHack(const std::string& dbpath, std::string& linkPath);
  //! Removes the link directory (only when this object created it).
  ~LeveldbReadOnlyHack();
  LeveldbReadOnlyHack(const LeveldbReadOnlyHack&) = delete;
  LeveldbReadOnlyHack& operator=(const LeveldbReadOnlyHack&) = delete;

  //! Fatal message ("fatal: ..."), empty when the directory is ready.
  const std::string& Error() const { return mError; }
  //! Whether the database directory holds a database description (CURRENT
  //! and a readable manifest).
  bool HasDatabase() const { return mHaveNext; }

  std::string mSymLinkPath;

private:
  bool mCreated {false};
  bool mHaveNext {false};
  uint64_t mNextFile {0};
  std::string mError;
};

//------------------------------------------------------------------------------
// Dumps (db attached out of core)
//------------------------------------------------------------------------------
//! Every file id in iteration order, 10 per line. Answers the number of
//! entries whose value is not a record (reported on err and left out).
size_t DumpAllFids(kiv::common::DbMapT& db, std::ostream& out = std::cout,
                   std::ostream& err = std::cerr);

//! The record of the decimal id at the start of sfid; false when absent or
//! not a record.
bool DumpFileInfo(kiv::common::DbMapT& db, const std::string& sfid,
                  std::ostream& out = std::cout, std::ostream& err = std::cerr);

//! The consistency counters (and in verbose mode their id lists). Answers
//! the number of entries whose value is not a record (reported on err and
//! left out).
size_t DumpFsckStats(kiv::common::DbMapT& db, bool verbose,
                     std::ostream& out = std::cout, std::ostream& err = std::cerr);

//! The 8-byte key of a file id (least significant byte first).
std::string FidToKey(uint64_t fid);

//! The whole program; answers the exit code.
int RunInspector(int argc, char* argv[]);

} // namespace kiv::fst::inspector
