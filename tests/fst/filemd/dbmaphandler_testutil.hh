#pragma once
// Helpers of the LevelDB record store tests: temporary directories, a raw
// LevelDB reader, record builders and a capture of log lines from the
// logging facility's in-memory rings.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <leveldb/db.h>

#include "common/Logging.hh"
#include "fst/filemd/FmdDbMapHandler.hh"

namespace kiv::test {

class TempDir {
public:
  TempDir()
  {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") +
                       "/kiv_fmddb_test_XXXXXX";
    char* p = mkdtemp(tmpl.data());
    mPath = p ? p : "";
  }
  ~TempDir()
  {
    std::error_code ec;
    std::filesystem::remove_all(mPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }
  const char* c_str() const { return mPath.c_str(); }

private:
  std::string mPath;
};

//! Every (key, value) of a closed LevelDB database, read with the plain
//! library.
inline std::map<std::string, std::string> RawDump(const std::string& dbdir)
{
  std::map<std::string, std::string> out;
  leveldb::DB* raw = nullptr;

  if (!leveldb::DB::Open(leveldb::Options(), dbdir, &raw).ok()) {
    return out;
  }

  std::unique_ptr<leveldb::DB> guard(raw);
  std::unique_ptr<leveldb::Iterator> it(raw->NewIterator(leveldb::ReadOptions()));

  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    out[it->key().ToString()] = it->value().ToString();
  }

  return out;
}

//! New log lines of the facility since construction, per priority.
class LogCapture {
public:
  LogCapture()
  {
    auto& lg = kiv::common::gLogging;
    lg.SetLogPriority(LOG_DEBUG);
    std::lock_guard g(lg.gMutex);
    mStart = lg.gLogCircularIndex;
  }

  std::vector<std::string> Lines(int prio) const
  {
    auto& lg = kiv::common::gLogging;
    std::lock_guard g(lg.gMutex);
    std::vector<std::string> out;

    for (uint64_t i = mStart[prio]; i < lg.gLogCircularIndex[prio]; ++i) {
      out.push_back(lg.gLogMemory[prio][i % lg.gCircularIndexSize]);
    }

    return out;
  }

  //! Message parts (after the identity part) of the new lines of prio
  std::vector<std::string> Messages(int prio) const
  {
    std::vector<std::string> out;

    for (const auto& l : Lines(prio)) {
      out.push_back(Msg(l));
    }

    return out;
  }

  //! Lines of priority prio whose message is exactly text
  size_t Count(int prio, const std::string& text) const
  {
    size_t n = 0;

    for (const auto& m : Messages(prio)) {
      n += (m == text);
    }

    return n;
  }

  //! Number of new lines of every priority
  size_t Total() const
  {
    size_t n = 0;

    for (int p = 0; p < kiv::common::Logging::kNumRings; ++p) {
      n += Lines(p).size();
    }

    return n;
  }

private:
  static std::string Msg(const std::string& line)
  {
    size_t g = line.find(" geo=\"");
    size_t e = (g == std::string::npos) ? std::string::npos : line.find("\" ", g + 6);
    std::string m = (e == std::string::npos) ? line : line.substr(e + 2);

    while (!m.empty() && m.back() == '\n') {
      m.pop_back();
    }

    return m;
  }

  kiv::common::Logging::LogCircularIndex mStart;
};

} // namespace kiv::test
