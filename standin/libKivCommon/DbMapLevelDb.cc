//------------------------------------------------------------------------------
// LevelDB back end of the timestamped key-value map.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/DbMapLevelDb.hh"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>
#include <leveldb/write_batch.h>

namespace kiv::common {

using namespace DbMapTypes;

namespace {

//------------------------------------------------------------------------------
// Table files are read with pread. LevelDB's default environment maps them
// read-only instead, and every page a read touches stays resident in the
// process until the table is closed: one pass over a database (a conversion
// reads every record once) left the whole database in the resident set, so
// memory grew with the number of records. Read blocks go to the block cache
// instead, whose size is fixed.
//------------------------------------------------------------------------------

leveldb::Status FileError(const std::string& name, int err)
{
  // A missing file gets its own status so that callers can tell it from a failed read.
  if (err == ENOENT) {
    return leveldb::Status::NotFound(name, std::strerror(err));
  }

  return leveldb::Status::IOError(name, std::strerror(err));
}

//! Table files that may keep their descriptor open for their whole life; the
//! others open the file for each read. A fifth of the descriptor limit, as
//! LevelDB's own environment allows, shared by every database of the process.
std::atomic<long>& OpenTablePermits()
{
  // Computed once, on first use, so later changes of the limit have no effect. A limit of 1024
  // gives 204 permits; 50 is used when the limit cannot be read.
  static std::atomic<long> permits([] {
    struct rlimit rl;

    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return 50L;
    }

    if (rl.rlim_cur == RLIM_INFINITY) {
      return LONG_MAX;
    }

    return static_cast<long>(rl.rlim_cur / 5);
  }());
  return permits;
}

// Takes a permit without a lock. The subtraction returns the previous count: with one permit left
// the first caller sees 1 and wins, the next sees 0, fails and adds its subtraction back. The
// count may dip below zero for a moment. Relaxed order is enough because the counter protects no
// other data.
bool AcquireOpenTablePermit()
{
  auto& permits = OpenTablePermits();

  if (permits.fetch_sub(1, std::memory_order_relaxed) > 0) {
    return true;
  }

  permits.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// A table file that several threads may read at once, as LevelDB requires: its members are
// constant and each read carries its own offset, so no file position is shared.
class PreadTableFile final : public leveldb::RandomAccessFile {
public:
  //! fd: an open descriptor held with a permit, or -1 to open per read
  PreadTableFile(std::string name, int fd) : mName(std::move(name)), mFd(fd) {}

  ~PreadTableFile() override
  {
    // Only an object that holds a descriptor holds a permit, so a permit is returned exactly when
    // one was taken.
    if (mFd >= 0) {
      ::close(mFd);
      OpenTablePermits().fetch_add(1, std::memory_order_relaxed);
    }
  }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override
  {
    int fd = mFd;

    if (fd < 0) {
      fd = ::open(mName.c_str(), O_RDONLY | O_CLOEXEC);

      if (fd < 0) {
        *result = leveldb::Slice(scratch, 0);
        return FileError(mName, errno);
      }
    }

    // A short count is handed back as it is: the table reader reports a
    // truncated block.
    size_t got = 0;
    int err = 0;

    // Continues after short reads and repeats reads interrupted by a signal; only the end of the
    // file or another error ends it early.
    while (got < n) {
      const ssize_t r = ::pread(fd, scratch + got, n - got,
                                static_cast<off_t>(offset + got));

      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r == 0) {
        break;
      } else if (errno != EINTR) {
        // Kept in a variable because the close below may change errno.
        err = errno;
        break;
      }
    }

    // Closes only a descriptor opened by this call; the long-lived one belongs to the destructor.
    if (mFd < 0) {
      ::close(fd);
    }

    if (err != 0) {
      *result = leveldb::Slice(scratch, 0);
      return FileError(mName, err);
    }

    *result = leveldb::Slice(scratch, got);
    return leveldb::Status::OK();
  }

private:
  const std::string mName;
  const int mFd;
};

//! The default environment with table files read through PreadTableFile.
class TableReadEnv final : public leveldb::EnvWrapper {
public:
  TableReadEnv() : leveldb::EnvWrapper(leveldb::Env::Default()) {}

  leveldb::Status NewRandomAccessFile(const std::string& fname,
                                      leveldb::RandomAccessFile** result) override
  {
    *result = nullptr;
    // Opened before a permit is asked for, so that a missing or unreadable file is reported now
    // even if it will be reopened for each read.
    const int fd = ::open(fname.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0) {
      return FileError(fname, errno);
    }

    if (AcquireOpenTablePermit()) {
      *result = new PreadTableFile(fname, fd);
    } else {
      ::close(fd);
      *result = new PreadTableFile(fname, -1);
    }

    return leveldb::Status::OK();
  }
};

//! Shared by every database; never deleted, as LevelDB's own default
//! environment (a database's background work may use it until the exit).
leveldb::Env* TableEnv()
{
  static leveldb::Env* env = new TableReadEnv();
  return env;
}

// First byte of every encoded value; DecodeTval rejects a value that starts with another one.
constexpr unsigned char kFormatTag = 0x01;

// Writes the lowest byte first whatever the byte order of the machine, so 0x01020304 is stored as
// 04 03 02 01. Reader::Fixed relies on this order.
void PutFixed32(std::string& out, uint32_t v)
{
  char b[4];
  for (int i = 0; i < 4; ++i) {
    b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  out.append(b, 4);
}

void PutFixed64(std::string& out, uint64_t v)
{
  char b[8];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  out.append(b, 8);
}

// The length prefix lets a field hold arbitrary bytes, including zeros, without a separator.
void PutBytes(std::string& out, const Slice& s)
{
  PutFixed32(out, static_cast<uint32_t>(s.size()));
  out.append(s.data(), s.size());
}

// A cursor over an encoded value that checks the remaining length before it touches a byte. After
// a false result parsing must stop: Bytes may already have consumed the length prefix.
class Reader {
public:
  Reader(const char* d, size_t n) : p(reinterpret_cast<const unsigned char*>(d)), left(n) {}

  bool Byte(unsigned char& v)
  {
    if (left < 1) {
      return false;
    }
    v = *p++;
    --left;
    return true;
  }

  // The result has 64 bits, so n must not exceed 8.
  bool Fixed(uint64_t& v, int n)
  {
    if (left < static_cast<size_t>(n)) {
      return false;
    }
    v = 0;
    for (int i = 0; i < n; ++i) {
      v |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    p += n;
    left -= n;
    return true;
  }

  bool Bytes(std::string& out)
  {
    uint64_t len = 0;
    // The length is compared with what is left after the prefix and before anything is allocated,
    // so a damaged prefix cannot cause a huge allocation.
    if (!Fixed(len, 4) || len > left) {
      return false;
    }
    out.assign(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;
    return true;
  }

  bool AtEnd() const { return left == 0; }

private:
  const unsigned char* p;
  size_t left;
};

} // namespace

// Layout: tag, 8-byte sequence number, then timestamp, writer, comment and value, each behind a
// 4-byte length. The fixed part is 1 + 8 + 16 = 25 bytes, so a record with only the value "abc"
// takes 28. DecodeTval must read the fields in the same order.
std::string EncodeTval(const TvalSlice& val)
{
  std::string out;
  out.reserve(1 + 8 + 16 + val.timestampstr.size() + val.writer.size() +
              val.comment.size() + val.value.size());
  out.push_back(static_cast<char>(kFormatTag));
  PutFixed64(out, val.seqid);
  PutBytes(out, val.timestampstr);
  PutBytes(out, val.writer);
  PutBytes(out, val.comment);
  PutBytes(out, val.value);
  return out;
}

bool DecodeTval(const char* data, size_t size, Tval* val)
{
  Reader r(data, size);
  unsigned char tag = 0;
  Tval v;

  // Fields are collected in a local record, so *val is unchanged on failure. Bytes left over after
  // the last field also make the value invalid.
  if (!r.Byte(tag) || tag != kFormatTag || !r.Fixed(v.seqid, 8) ||
      !r.Bytes(v.timestampstr) || !r.Bytes(v.writer) || !r.Bytes(v.comment) ||
      !r.Bytes(v.value) || !r.AtEnd()) {
    return false;
  }

  *val = std::move(v);
  return true;
}

void Tlogentry2Tval(const Tlogentry& entry, Tval& val)
{
  // Fields absent from a short entry read as empty. The empty string is static because the lambda
  // returns a reference.
  auto field = [&entry](size_t i) -> const std::string& {
    static const std::string empty;
    return i < entry.size() ? entry[i] : empty;
  };
  val.timestampstr = field(kLogTimestamp);
  const std::string& seq = field(kLogSeqId);
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear it on success, so an older error
  // would otherwise be mistaken for one.
  errno = 0;
  unsigned long long n = std::strtoull(seq.c_str(), &end, 10);
  // Only a fully numeric text counts: "42" gives 42, while "", "42x" and a number too large for
  // the type give 0.
  val.seqid = (seq.empty() || errno || (end && *end)) ? 0 : n;
  val.writer = field(kLogWriter);
  val.value = field(kLogValue);
  val.comment = field(kLogComment);
}

//------------------------------------------------------------------------------
LvDbDbMapInterface::LvDbDbMapInterface() = default;

LvDbDbMapInterface::~LvDbDbMapInterface()
{
  detachDb();
}

void LvDbDbMapInterface::setName(const std::string& name)
{
  mName = name;
}

// The mutex lets one thread record an error while another reads it; getLastError returns a copy
// for the same reason.
void LvDbDbMapInterface::setError(const std::string& err) const
{
  std::lock_guard<std::mutex> g(mErrMutex);
  mLastError = err;
}

std::string LvDbDbMapInterface::getLastError() const
{
  std::lock_guard<std::mutex> g(mErrMutex);
  return mLastError;
}

bool LvDbDbMapInterface::beginSetSequence()
{
  // A batch that is still open is replaced, and the changes queued in it are lost.
  mBatch = std::make_unique<leveldb::WriteBatch>();
  return true;
}

bool LvDbDbMapInterface::endSetSequence()
{
  if (!mBatch) {
    return true;
  }

  // Taken out of the member first, so the sequence is over even if the write fails, and later
  // changes go straight to the database.
  std::unique_ptr<leveldb::WriteBatch> batch = std::move(mBatch);

  if (!mDb) {
    setError("end of batch without an attached database");
    return false;
  }

  // LevelDB applies the batch as a whole or not at all. The write is not synced to disk; syncLog
  // does that.
  leveldb::Status st = mDb->Write(leveldb::WriteOptions(), batch.get());

  if (!st.ok()) {
    setError("batch write failed: " + st.ToString());
    return false;
  }

  return true;
}

void LvDbDbMapInterface::abortSetSequence()
{
  mBatch.reset();
}

// Folds absent keys, undecodable values and read errors into false; use getEntryStatus to tell
// them apart.
bool LvDbDbMapInterface::getEntry(const Slice& key, Tval* val)
{
  return getEntryStatus(key, val) == 1;
}

// Returns 1 when found, 0 when absent, -1 when the stored value cannot be decoded and -2 without a
// database or on a read error. Changes queued in an open batch are not seen.
int LvDbDbMapInterface::getEntryStatus(const Slice& key, Tval* val)
{
  if (!mDb) {
    return -2;
  }

  std::string raw;
  leveldb::Status st = mDb->Get(leveldb::ReadOptions(), key, &raw);

  if (!st.ok()) {
    if (!st.IsNotFound()) {
      setError("get failed: " + st.ToString());
      return -2;
    }

    return 0;
  }

  if (!DecodeTval(raw.data(), raw.size(), val)) {
    setError("value of key (" + std::to_string(key.size()) +
             " bytes) is not a record of the known format");
    return -1;
  }

  return 1;
}

bool LvDbDbMapInterface::setEntry(const Slice& key, const TvalSlice& val)
{
  if (!mDb) {
    return false;
  }

  std::string raw = EncodeTval(val);

  // Inside a sequence true only means queued; a write error shows up in endSetSequence. The batch
  // copies key and value, so raw may go away.
  if (mBatch) {
    mBatch->Put(key, raw);
    return true;
  }

  leveldb::Status st = mDb->Put(leveldb::WriteOptions(), key, raw);

  if (!st.ok()) {
    setError("put failed: " + st.ToString());
    return false;
  }

  return true;
}

bool LvDbDbMapInterface::removeEntry(const Slice& key, const TvalSlice&)
{
  if (!mDb) {
    return false;
  }

  if (mBatch) {
    mBatch->Delete(key);
    return true;
  }

  // Deleting a key that does not exist is a success in LevelDB.
  leveldb::Status st = mDb->Delete(leveldb::WriteOptions(), key);

  if (!st.ok()) {
    setError("delete failed: " + st.ToString());
    return false;
  }

  return true;
}

// Gathers a deletion for each key and writes them in one step, so a failure leaves the entries in
// place. The batch holds all keys in memory. An open set sequence is not touched, and its changes
// are still written when it ends.
bool LvDbDbMapInterface::clear()
{
  if (!mDb) {
    return false;
  }

  leveldb::WriteBatch batch;
  leveldb::ReadOptions ro;
  // Keeps a full pass from pushing useful blocks out of the cache.
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(mDb->NewIterator(ro));

  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    batch.Delete(it->key());
  }

  // An iterator also becomes invalid on a read error, so the status is checked before anything is
  // deleted.
  if (!it->status().ok()) {
    setError("iteration failed: " + it->status().ToString());
    return false;
  }

  it.reset();
  leveldb::Status st = mDb->Write(leveldb::WriteOptions(), &batch);

  if (!st.ok()) {
    setError("clear failed: " + st.ToString());
    return false;
  }

  return true;
}

// Counts by walking the whole database, so the cost grows with the number of entries. Values that
// cannot be decoded count too.
size_t LvDbDbMapInterface::size()
{
  if (!mDb) {
    return 0;
  }

  size_t n = 0;
  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(mDb->NewIterator(ro));

  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    ++n;
  }

  return n;
}

bool LvDbDbMapInterface::attachDb(const std::string& dbname, bool repair,
                                  int createperm, const Option* option)
{
  if (mDb) {
    setError("a database is already attached: " + mDbName);
    return false;
  }

  leveldb::Options opts;
  opts.create_if_missing = true;
  opts.env = TableEnv();
  // LevelDB does not take ownership of the cache and the filter, so they are kept here to be
  // deleted after the database.
  leveldb::Cache* cache = nullptr;
  const leveldb::FilterPolicy* filter = nullptr;

  if (option) {
    if (option->BloomFilterNbits) {
      filter = leveldb::NewBloomFilterPolicy(static_cast<int>(option->BloomFilterNbits));
      opts.filter_policy = filter;
    }

    // With a size of zero LevelDB creates and owns a default cache of its own.
    if (option->CacheSizeMb) {
      cache = leveldb::NewLRUCache(option->CacheSizeMb * 1024 * 1024);
      opts.block_cache = cache;
    }
  }

  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(opts, dbname, &db);

  // Repair only a database that reports corruption, never one that opened
  // cleanly or that another process holds (that is an I/O error on its lock).
  if (!st.ok() && st.IsCorruption() && repair) {
    leveldb::Status rst = leveldb::RepairDB(dbname, opts);

    if (rst.ok()) {
      st = leveldb::DB::Open(opts, dbname, &db);
    } else {
      st = rst;
    }
  }

  if (!st.ok()) {
    setError("open of " + dbname + " failed: " + st.ToString());
    // After a failed open db is null, and cache and filter may be; deleting null does nothing.
    delete db;
    delete cache;
    delete filter;
    return false;
  }

  if (createperm) {
    (void) ::chmod(dbname.c_str(), static_cast<mode_t>(createperm));
  }

  // The members change only after a successful open, so a failed attach leaves the object detached
  // and ready for another try.
  mDb = db;
  mCache = cache;
  mFilter = filter;
  mDbName = dbname;
  return true;
}

bool LvDbDbMapInterface::syncLog()
{
  if (!mDb) {
    return false;
  }

  // A synced write syncs the log with every record appended before it
  leveldb::WriteOptions options;
  options.sync = true;
  leveldb::WriteBatch empty;
  leveldb::Status st = mDb->Write(options, &empty);

  if (!st.ok()) {
    setError("sync failed: " + st.ToString());
    return false;
  }

  return true;
}

bool LvDbDbMapInterface::trimDb()
{
  if (!mDb) {
    return false;
  }

  // Two null bounds mean the whole key range. The call blocks while LevelDB rewrites its tables
  // and drops deleted and overwritten data.
  mDb->CompactRange(nullptr, nullptr);
  return true;
}

std::string LvDbDbMapInterface::getAttachedDbName() const
{
  return mDbName;
}

// Loads the database into map, replacing entries with the same key and leaving other entries
// there. Skipped records do not make the result false; an exception or a read error does, and what
// was loaded until then stays in map.
bool LvDbDbMapInterface::syncFromDb(Tmap* map)
{
  if (!mDb) {
    return false;
  }

  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(mDb->NewIterator(ro));
  bool ok = true;

  try {
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Tval v;
      leveldb::Slice raw = it->value();

      if (!DecodeTval(raw.data(), raw.size(), &v)) {
        setError("skipped a value that is not a record of the known format");
        ++mSkipped;
        continue;
      }

      std::string key = it->key().ToString();

      // Reserved keys are left out with an error text, but unlike undecodable values they do not
      // add to mSkipped.
      if (key == kEmptyKey || key == kDeletedKey) {
        setError("skipped a reserved one-byte key");
        continue;
      }

      (*map)[key] = std::move(v);
    }
  } catch (const std::exception& e) {
    setError(std::string("loading into memory failed: ") + e.what());
    ok = false;
  }

  if (!it->status().ok()) {
    setError("iteration failed: " + it->status().ToString());
    ok = false;
  }

  return ok;
}

// Safe to call when nothing is attached. A batch that was not ended is dropped without being
// written.
bool LvDbDbMapInterface::detachDb()
{
  mBatch.reset();

  if (!mDb) {
    return true;
  }

  // The database goes first because it uses the cache and the filter until it is closed.
  delete mDb;
  mDb = nullptr;
  delete mCache;
  mCache = nullptr;
  delete mFilter;
  mFilter = nullptr;
  mDbName.clear();
  return true;
}

// Returns one page of entries in key order, appended to list. To go on, the caller passes the last
// entry received as startafter, until a call returns 0.
size_t LvDbDbMapInterface::getAll(TlogentryVec* list, size_t maxsize,
                                  const Tlogentry* startafter)
{
  if (!mDb || !list || maxsize == 0) {
    return 0;
  }

  leveldb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(mDb->NewIterator(ro));

  if (startafter && startafter->size() > kLogKey) {
    const std::string& last = (*startafter)[kLogKey];
    it->Seek(last);

    // Seek stops at the first key not below last. With keys a, c, e and last = c it stops at c,
    // which is stepped over; if c was removed meanwhile it stops at e, which must be kept.
    if (it->Valid() && it->key() == leveldb::Slice(last)) {
      it->Next();
    }
  } else {
    it->SeekToFirst();
  }

  size_t n = 0;
  // Skipped values after the last returned entry are met again by the next
  // call (it starts after that entry): they count only in the call that
  // returns an entry after them, or in the final call that returns none.
  uint64_t pending_skipped = 0;

  for (; it->Valid() && n < maxsize; it->Next()) {
    Tval v;
    leveldb::Slice raw = it->value();

    if (!DecodeTval(raw.data(), raw.size(), &v)) {
      setError("skipped a value that is not a record of the known format");
      ++pending_skipped;
      continue;
    }

    // Example with maxsize 2 and the values a, bad, c, bad, d: the first call returns a and c and
    // counts one skip; the second starts after c, meets the other bad value, returns d and counts
    // one more.
    mSkipped += pending_skipped;
    pending_skipped = 0;

    // Created at full size so that each field can be assigned by its index.
    Tlogentry e(kLogFieldCount);
    e[kLogTimestamp] = std::move(v.timestampstr);
    e[kLogSeqId] = std::to_string(v.seqid);
    e[kLogWriter] = std::move(v.writer);
    e[kLogKey] = it->key().ToString();
    e[kLogValue] = std::move(v.value);
    e[kLogComment] = std::move(v.comment);
    list->push_back(std::move(e));
    ++n;
  }

  if (n == 0) {
    mSkipped += pending_skipped;
  }

  return n;
}

} // namespace kiv::common
