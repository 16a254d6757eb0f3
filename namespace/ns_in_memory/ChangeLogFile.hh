//------------------------------------------------------------------------------
// An append-only change-log file of framed, checksummed records.
//
// Layout: 8-byte header (magic 0x45434847, version 1, 16-bit content flag,
// 8-bit user flags), then records of 24 bytes + payload: magic 0x4552,
// 16-bit payload size, CRC-32 over sequence+type+payload, 64-bit sequence
// (0), 32-bit type, payload padded to 4 bytes, copy of the CRC-32.
//------------------------------------------------------------------------------
#pragma once

#include "namespace/interface/MDException.hh"
#include "namespace/ns_in_memory/ChangeLogConstants.hh"
#include "namespace/utils/Buffer.hh"

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace kiv {

//! A record of a run handed over at once: its payload size and type
struct ScannedRecord {
  uint16_t size;
  char type;
};

//! Callback fed by a change-log scan or follow
class ILogRecordScanner {
public:
  virtual ~ILogRecordScanner() = default;

  //! One record: its offset, type and payload (valid during the call only);
  //! return false to stop the scan after this record
  virtual bool processRecord(uint64_t offset, char type,
                             const Buffer& buffer) = 0;

  //! Sound records lying back to back from `offset` on, handed over at once
  //! by scans that framed and checked them ahead (valid during the call
  //! only): the first record's 20-byte head at `data`, then its payload of
  //! recs[0].size bytes and its 4-byte checksum copy, then the next record.
  //! Moves `offset` behind each record taken, so that a record that throws
  //! leaves it at that record; returns false to stop the scan behind the
  //! last record taken. The default hands the records to processRecord one
  //! by one.
  virtual bool processRecords(uint64_t& offset, const char* data,
                              const ScannedRecord* recs, size_t count);

  //! Offset just behind the last record handed over (follow only)
  virtual void publishOffset(uint64_t /*offset*/) {}
};

//! Counters of a log repair
struct LogRepairStats {
  uint64_t fixedWrongMagic = 0;
  uint64_t fixedWrongSize = 0;
  uint64_t fixedWrongChecksum = 0;
  uint64_t notFixed = 0;
  uint64_t scanned = 0;
  uint64_t healthy = 0;
  uint64_t bytesDiscarded = 0;
  uint64_t bytesAccepted = 0;
  uint64_t bytesTotal = 0;
  int64_t timeElapsed = 0;
};

//! Callback interface of a log repair
class ILogRepairFeedback {
public:
  virtual ~ILogRepairFeedback() = default;
  //! After every repaired or skipped stretch
  virtual void reportProgress(LogRepairStats& stats) = 0;
  //! Once, before the records
  virtual void reportHeaderStatus(bool ok, const std::string& message,
                                  uint8_t version, uint16_t contentFlag) = 0;
};

class ChangeLogFile {
public:
  enum OpenFlags { ReadOnly = 1, Truncate = 2, Create = 4, Append = 8 };

  //! Size of the read window
  static constexpr size_t kReadCacheSize = 262144;
  //! Largest stretch of damage that a scan or follow skips
  static constexpr uint64_t kMaxSkip = 1023;

  ChangeLogFile();
  ChangeLogFile(const ChangeLogFile&) = delete;
  ChangeLogFile& operator=(const ChangeLogFile&) = delete;

  //! Releases a map and descriptors that the owner did not release
  virtual ~ChangeLogFile();

  //! Opens the log at path; contentFlag is written into a new log and,
  //! when not 0, must match an existing log's
  void open(const std::string& name, int flags = Create | Append,
            uint16_t contentFlag = 0);

  bool isOpen() const { return pIsOpen; }

  //! Closes the log descriptor and the inotify watch
  void close();

  uint8_t getVersion() const { return pVersion; }
  uint16_t getContentFlag() const { return pContentFlag; }
  uint8_t getUserFlags() const { return pUserFlags; }
  const std::string& getFileName() const { return pFileName; }

  //! Rewrites the header's user flags
  void setUserFlags(uint8_t flags);

  //! Current end of the file
  uint64_t getNextOffset();

  //! fsync when open
  void sync();

  //! Appends one record, returns its offset. The buffer is padded in place
  //! with zero bytes to a multiple of 4.
  uint64_t storeRecord(char type, Buffer& buffer);

  //! Reads and verifies the record at offset into the buffer's own storage;
  //! returns the type byte. cache selects the read window.
  uint8_t readRecord(uint64_t offset, Buffer& buffer, bool cache = false);

  //! readRecord with the checksum verification decided by the caller, for
  //! callers that read many records and take the switch once
  uint8_t readRecordChecked(uint64_t offset, Buffer& buffer, bool cache,
                            bool verify);

  //! Write-behind for a log that nobody reads while this object writes it
  //! (a compaction target): storeRecord gathers records in memory and
  //! writes them with one call once `bytes` bytes have gathered; 0 (the
  //! default) writes every record at once. A write error then names the offset of the
  //! first byte that could not be written. Every other operation on the
  //! log writes the gathered records first.
  void setWriteBehind(size_t bytes);
  //! Writes the gathered records
  void flushRecords();

  //! Under write-behind: the caller expects to append about `bytes` more
  //! bytes. The file is extended over them at once (a hole) and their pages
  //! are read ahead, front to back, by `threads` helper threads (at least
  //! one), so that the writes land in pages already in memory. The next
  //! flush or close, or a failed write, stops the helpers and cuts the file
  //! back behind the last byte written. Does nothing without write-behind,
  //! before anything else is gathered or written, or where the file would
  //! outgrow the process's size limit.
  void prepareAppend(uint64_t bytes, unsigned threads);

  //! Appends the record at offset of this log to target, as
  //! readRecordChecked(offset, buffer, true, verify) followed by
  //! target.storeRecord would (same bytes, same errors), and returns its
  //! offset in target. A sound record already framed as storeRecord frames
  //! it goes over from the read window into target's write-behind block as
  //! it is, without a copy through a buffer or a second checksum.
  uint64_t copyRecord(uint64_t offset, ChangeLogFile& target, bool verify,
                      Buffer& buffer);

  //! Reads count bytes of the log from offset on into dst, repeating the
  //! read until all are there or the file ends; returns how many were read,
  //! or -1 (errno tells why) when a read fails
  ssize_t readBytes(uint64_t offset, char* dst, size_t count);

  //! Appends bytes that are whole records framed exactly as storeRecord
  //! frames them (sequence 0, type widened with its sign, payload padded to
  //! 4 bytes, both checksums fitting): they land as storeRecord would have
  //! written those records. The caller vouches for the framing. Gathered
  //! like storeRecord's records under write-behind, with the same errors.
  //! Returns the offset of the first byte.
  uint64_t appendFramedRecords(const char* data, size_t len);

  //! The same from the memory map: the buffer becomes a view of the payload
  uint8_t readMappedRecord(uint64_t offset, Buffer& buffer,
                           bool checksum = true);

  //! Map the whole log read-only / drop the map
  void mmap();
  void munmap();
  bool isMapped() const { return pData != nullptr; }

  //! Scans every record from offset 8 / from startOffset to the end of the
  //! file as it is when the scan starts; returns the stop offset
  uint64_t scanAllRecords(ILogRecordScanner* scanner, bool autorepair = false);
  uint64_t scanAllRecordsAtOffset(ILogRecordScanner* scanner,
                                  uint64_t startOffset,
                                  bool autorepair = false);

  //! Hands over every complete record from startOffset on; returns the
  //! offset of the first record not complete yet
  uint64_t follow(ILogRecordScanner* scanner, uint64_t startOffset);

  //! Returns when the log was modified, or after at most 500 ms
  void wait(uint32_t polltime);

  //! Writes a repaired copy of filename into the new log newFilename
  static void repair(const std::string& filename,
                     const std::string& newFilename, LogRepairStats& stats,
                     ILogRepairFeedback* feedback);

  //! Appends the compaction stamp and sets LOG_FLAG_COMPACTED
  void addCompactionMark();

  void addWarningMessage(const std::string& msg);
  std::list<std::string> getWarningMessages();
  void clearWarningMessages();

  //! Offset of the next record magic at or after offset (4-byte steps), or
  //! -1 at the end of the file or when offsetLimit (if not 0) is reached
  static int64_t findRecordMagic(int fd, int64_t offset, int64_t offsetLimit);

  static void decodeHeaderFlags(uint32_t word, uint8_t& version,
                                uint16_t& contentFlag, uint8_t& userFlags);

  //! How scans of the read window work through a large stretch: when at
  //! least `minBytes` bytes are left to scan, the log is read in windows of
  //! `windowBytes` bytes whose records are framed and checked a window at
  //! a time, on up to `helpers` threads ahead of the records being handed
  //! over (0: on the scanning thread). The records reach the scanner in log
  //! order on the scanning thread either way, which prepares a window
  //! itself when no helper has taken it yet or the helper that took it is
  //! late. Defaults: helpers after the machine's cores (at most 3), 4 MiB,
  //! 1 MiB.
  static void setScanAhead(unsigned helpers, uint64_t minBytes,
                           size_t windowBytes);
  //! Back to the defaults
  static void resetScanAhead();

private:
  //! The read window; its bytes live on the heap (allocated once with the
  //! object) so that log objects stay small on thread stacks
  struct read_cache {
    int64_t offset = 0;
    size_t len = 0;
    std::unique_ptr<char[]> buffer{new char[kReadCacheSize]};
  };

  //! readRecord through the read window
  uint8_t readWindowRecord(uint64_t offset, Buffer& buffer, bool verify);
  //! The window's bytes from pos on, refilled from pos unless count bytes
  //! from pos are inside; avail tells how many of the count bytes are there.
  //! Null when the refill fails (errno tells why).
  const char* windowSpan(uint64_t pos, size_t count, size_t& avail);
  //! Records of a scan framed ahead where they lie (the map or the read
  //! window) and checked together
  struct ScanAhead {
    static constexpr int kMax = 4;
    int count = 0;
    int next = 0;
    const char* mem = nullptr;  //!< the memory they lie in
    uint64_t from = 0;          //!< the file offset of its first byte
    uint64_t to = 0;            //!< the file offset behind its last byte
    uint64_t offset[kMax];
    bool sound[kMax];
  };
  //! The record at offset, checked where it lies (the map or the read
  //! window, with the records behind it), set into buffer as a view of its
  //! payload; false (buffer unchanged) when it does not lie there whole or
  //! is not sound
  bool inPlaceRecord(uint64_t offset, bool verify, ScanAhead& ahead,
                     Buffer& buffer, char& type);
  void emptyCache()
  {
    pReadCache.offset = 0;
    pReadCache.len = 0;
  }
  void releaseInotify();
  void flushPending()
  {
    if (pPendingLen || pBlockWriter) {
      flushRecords();
    }
  }
  void scanProgress(uint64_t offset, uint64_t end, time_t start,
                    const std::string& label, unsigned& progress);

  int pFd = -1;
  int pInotifyFd = -1;
  int pWatchFd = -1;
  bool pIsOpen = false;
  uint8_t pVersion = 0;
  uint8_t pUserFlags = 0;
  uint16_t pContentFlag = 0;
  std::string pFileName;
  std::list<std::string> pWarningMessages;
  std::mutex pWarningMessagesMutex;
  read_cache pReadCache;
  char* pData = nullptr;
  int64_t pDataLen = 0;
  //! Where the next record goes (the end of the file this object writes);
  //! -1 when unknown, then taken from the file. With write-behind, the
  //! file offset of the first gathered byte.
  int64_t pWriteOffset = -1;
  //! Write-behind: block size (0: off) and the records gathered (room for
  //! the block plus one largest record)
  size_t pWriteBehind = 0;
  std::unique_ptr<char[]> pPending;
  size_t pPendingLen = 0;

  // Write-behind on a helper thread: a full block is written there while
  // the next one gathers
  struct BlockWriter;
  std::unique_ptr<BlockWriter> pBlockWriter;
  //! Writes the full block gathered: hands it to the block writer, or
  //! writes it at once when there is none
  void handOffBlock();
  //! Waits until the block writer is idle; throws the error of its write
  void awaitBlock();
  void stopBlockWriter();

  // Appends prepared ahead (see prepareAppend)
  struct Preparer;
  std::unique_ptr<Preparer> pPreparer;
  //! The file's size as extended by prepareAppend, -1 when not extended
  int64_t pPreparedEnd = -1;
  //! Stops the helpers and cuts the file back to `end` when it was extended
  //! beyond it
  void endPrepared(int64_t end);
  //! Writes the gathered records (after the block in flight)
  void writeGathered();
};

} // namespace kiv
