//------------------------------------------------------------------------------
// Helpers of the change-log tests: temporary directories, files, running
// programs, and the independent change-log generator
//------------------------------------------------------------------------------
#pragma once

#include "namespace/ns_in_memory/ChangeLogFile.hh"

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::test {

//! A fresh temporary directory, removed with its contents at the end
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }
  std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
  std::string mPath;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

//! Runs argv (no shell) and collects its output and exit code
RunResult run(const std::vector<std::string>& argv,
              const std::vector<std::string>& extraEnv = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
//! Overwrites bytes of a file in place
void patchFile(const std::string& path, uint64_t offset, const std::string& bytes);
void truncateFile(const std::string& path, uint64_t size);

//! Runs the generator in the given mode; returns its result (for "write"
//! the record offsets are parsed into offsets when given)
RunResult generate(const std::string& mode, const std::string& out,
                   const std::vector<std::string>& records,
                   const std::vector<std::string>& options = {},
                   std::vector<uint64_t>* offsets = nullptr);

//! A record as read back from a log
struct Rec {
  uint64_t offset;
  int type;
  std::string payload;
  bool operator==(const Rec& o) const
  {
    return type == o.type && payload == o.payload;
  }
};

//! Scanner that collects every record it is given
class Collector : public ILogRecordScanner {
public:
  bool processRecord(uint64_t offset, char type, const Buffer& buffer) override
  {
    records.push_back({offset, static_cast<int>(type),
                       std::string(buffer.getDataPtr(), buffer.getSize())});
    return stopAfter == 0 || records.size() < stopAfter;
  }
  void publishOffset(uint64_t offset) override { published.push_back(offset); }

  std::vector<Rec> records;
  std::vector<uint64_t> published;
  size_t stopAfter = 0;
};

//! Every record of a sound log, read with a scan without autorepair
std::vector<Rec> readAll(const std::string& path);

//! Little-endian bytes of an integer
std::string le(uint64_t v, int width);

//! Payload of the generator's update record "u:ID:N"
std::string updatePayload(uint64_t id, size_t n = 16);

} // namespace kiv::test
