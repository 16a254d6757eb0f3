#pragma once
//------------------------------------------------------------------------------
// Value types of the timestamped key-value map (DbMapT) and of its LevelDB
// back end: a non-owning byte view (Slice), the stored record (Tval), its view
// form (TvalSlice) and the listing form (Tlogentry).
//------------------------------------------------------------------------------
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <leveldb/slice.h>
#include <sparsehash/dense_hash_map>

namespace kiv::common {

//------------------------------------------------------------------------------
//! Non-owning view of bytes. A slice never owns or frees its bytes.
//------------------------------------------------------------------------------
class Slice {
public:
  Slice() : data_(""), size_(0) {}
  Slice(const char* d, size_t n) : data_(d), size_(n) {}
  Slice(const std::string& s) : data_(s.data()), size_(s.size()) {}
  Slice(const char* s) : data_(s), size_(std::strlen(s)) {}
  Slice(const Slice&) = default;
  Slice& operator=(const Slice&) = default;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](size_t n) const { return data_[n]; }
  void clear()
  {
    data_ = "";
    size_ = 0;
  }
  std::string ToString() const { return std::string(data_, size_); }
  operator leveldb::Slice() const { return leveldb::Slice(data_, size_); }

  bool operator==(const Slice& o) const
  {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
  }

private:
  const char* data_;
  size_t size_;
};

namespace DbMapTypes {

using Tkey = std::string;

//! Stored record of one key.
struct Tval {
  std::string timestampstr; //!< time of the write "YYYY-MM-DD HH:MM:SS#NNNNNNNNN"
  uint64_t seqid {0};       //!< version of the key's value; 0 marks a removal
  std::string writer;       //!< name of the map that wrote the entry
  std::string value;        //!< payload bytes
  std::string comment;      //!< free text; "!DELETE" for removals

  Tval() = default;
  Tval(std::string ts, uint64_t seq, std::string wr, std::string val,
       std::string cmt)
    : timestampstr(std::move(ts)), seqid(seq), writer(std::move(wr)),
      value(std::move(val)), comment(std::move(cmt)) {}

  bool operator==(const Tval& o) const
  {
    return timestampstr == o.timestampstr && seqid == o.seqid &&
           writer == o.writer && value == o.value && comment == o.comment;
  }
};

//! The same five fields as views.
struct TvalSlice {
  Slice timestampstr;
  uint64_t seqid {0};
  Slice writer;
  Slice value;
  Slice comment;

  TvalSlice() = default;
  TvalSlice(const Tval& v)
    : timestampstr(v.timestampstr), seqid(v.seqid), writer(v.writer),
      value(v.value), comment(v.comment) {}
  TvalSlice(const Slice& ts, uint64_t seq, const Slice& wr, const Slice& val,
            const Slice& cmt)
    : timestampstr(ts), seqid(seq), writer(wr), value(val), comment(cmt) {}

  operator Tval() const
  {
    return Tval(timestampstr.ToString(), seqid, writer.ToString(),
                value.ToString(), comment.ToString());
  }
};

//! One entry as the back end lists it: six strings, in this order.
using Tlogentry = std::vector<std::string>;
enum TlogentryField : size_t {
  kLogTimestamp = 0,
  kLogSeqId = 1,
  kLogWriter = 2,
  kLogKey = 3,
  kLogValue = 4,
  kLogComment = 5,
  kLogFieldCount = 6
};
using TlogentryVec = std::vector<Tlogentry>;

//! In-memory copy; keys "\x01" and "\x02" are reserved as slot markers.
using Tmap = google::dense_hash_map<Tkey, Tval>;
//! Queued operations of an open set sequence, in call order.
using Tlist = std::list<std::pair<Tkey, Tval>>;

//! Marker keys of the hash maps (cannot be stored).
inline const Tkey kEmptyKey = std::string(1, '\x01');
inline const Tkey kDeletedKey = std::string(1, '\x02');

} // namespace DbMapTypes
} // namespace kiv::common
