#pragma once
//------------------------------------------------------------------------------
// Per-file report line: the "&"-joined key=value text that a close of a
// replica queues for the manager (who accessed which replica, for how long,
// how much was read and written in which pattern, how the time was spent,
// I/O priority, bandwidth limit and the client).
//
// It is built from a plain record of the values it reports; no secret
// (capability, key, authorization token) is part of that record.
//------------------------------------------------------------------------------
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::fst {

//! Role of the open in a copy between storage nodes.
enum class ReportTpc {
  kNone,       // no copy
  kSrcCanDo,   // capability check of a source: no report suffix
  kSrcSetup,
  kSrcRead,
  kDstSetup,
};

//! The texts are the closing file's own (not copied): they must outlive the
//! line's making.
struct ReportInput {
  const char* logId = "";
  std::string capPath;         // the capability's "mgm.path"
  bool hasCapPath = false;     // else nsPath is reported
  const char* nsPath = "";
  const char* fstPath = "";
  uint32_t ruid = 0;
  uint32_t rgid = 0;
  const char* tident = "";
  const char* hostName = "";
  uint64_t lid = 0;
  uint64_t fileId = 0;
  uint64_t fsId = 0;
  struct timeval openTime {};
  struct timeval closeTime {};
  uint64_t rCalls = 0;
  uint64_t wCalls = 0;
  std::vector<uint64_t> rvec;               // sizes of single reads
  std::vector<uint64_t> wvec;               // sizes of writes
  std::vector<uint64_t> monReadvBytes;      // bytes per vector read
  std::vector<uint64_t> monReadSingleBytes; // bytes per vector chunk
  std::vector<uint64_t> monReadvCount;      // chunks per vector read
  uint64_t sFwdBytes = 0;
  uint64_t sBwdBytes = 0;
  uint64_t sXlFwdBytes = 0;
  uint64_t sXlBwdBytes = 0;
  uint64_t nFwdSeeks = 0;
  uint64_t nBwdSeeks = 0;
  uint64_t nXlFwdSeeks = 0;
  uint64_t nXlBwdSeeks = 0;
  float timeToRead = 0;      // ms, client-visible operation times
  float timeToReadV = 0;
  float timeToWrite = 0;
  float timeToOpen = 0;
  float timeToClose = 0;
  struct timeval rTime {};   // local read, vector-read and write time
  struct timeval rvTime {};
  struct timeval wTime {};
  uint64_t openSize = 0;
  uint64_t closeSize = 0;
  bool deleteOnClose = false;
  int ioPriorityClass = 0;   // 0: none chosen
  int ioPriorityValue = 0;
  bool ioPriorityErrorReported = false;
  int bandwidth = 0;         // MB/s, 0: no limit
  uint64_t msSleep = 0;      // total bandwidth pause
  const char* secString = ""; // client identity text, eight "|" fields
  ReportTpc tpc = ReportTpc::kNone;
  std::string tpcSrc;
  std::string tpcDst;
  std::string tpcLfn;
  std::string tpcPath;
};

//! min, max, sum and population standard deviation of v. min starts at
//! 4294967295 and values at or above it never become the minimum; a min
//! still at that value ends as 0. An empty vector gives all 0.
void ComputeStatistics(const std::vector<uint64_t>& v, uint64_t& min,
                       uint64_t& max, uint64_t& sum, double& sigma);

//! I/O priority that is reported: with no class chosen (0) or a failed
//! apply, best effort level 4 (class 2, value 4) and true.
bool ApplyDefaultIoPriority(int& io_class, int& io_value, bool error_reported);

//! A text made fit to stand as a value inside an "&"-joined line: every "&"
//! becomes "#AND#".
std::string SealOpaqueValue(const std::string& text);

//! The report line of one open.
std::string MakeReportLine(const ReportInput& in);

} // namespace kiv::fst
