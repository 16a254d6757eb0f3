/*
 * Builds the one-line "key=value&..." report written when a file is closed. MakeReportLine reduces
 * the recorded sizes and counts with ComputeStatistics, derives the time shares from the open and
 * close times, formats the fixed keys into a local buffer and then appends those of a third-party
 * copy. "&" separates the keys, so free text such as paths and identities is sealed before it goes
 * in.
 */
#include "fst/ReportLine.hh"

#include "fst/SecEntity.hh"
#include "common/FixedText.hh"
#include "common/LineFormat.hh"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kiv::fst {

namespace {

// Start value of the minimum search. If it is still there at the end, no smaller value was seen
// and the minimum is reported as 0.
constexpr uint64_t kMinStart = 4294967295ull;

float Ms(const struct timeval& tv)
{
  // Gives milliseconds: 1 second and 250000 microseconds become 1250.
  return static_cast<float>(tv.tv_sec) * 1000.0f +
         static_cast<float>(tv.tv_usec) / 1000.0f;
}

} // namespace

// An empty list gives 0 for all four results. The deviation divides by the number of values, not
// by one less: for 2, 4 and 6 the sum is 12, the mean 4, the squares add up to 8, and sigma is the
// root of 8/3, about 1.63.
void ComputeStatistics(const std::vector<uint64_t>& v, uint64_t& min,
                       uint64_t& max, uint64_t& sum, double& sigma)
{
  sigma = 0;
  sum = 0;
  max = 0;
  min = kMinStart;

  if (!v.empty()) {
    for (uint64_t x : v) {
      sum += x;

      if (x > max) {
        max = x;
      }

      if (x < min) {
        min = x;
      }
    }

    // The mean needs the complete sum, hence the second pass over the values.
    const double mean = static_cast<double>(sum) / v.size();
    double sq = 0;

    for (uint64_t x : v) {
      const double d = static_cast<double>(x) - mean;
      sq += d * d;
    }

    sigma = std::sqrt(sq / v.size());
  }

  if (min == kMinStart) {
    min = 0;
  }
}

bool ApplyDefaultIoPriority(int& io_class, int& io_value, bool error_reported)
{
  // Both values are replaced together, so a value is never combined with a class it was not set
  // for. The result tells the report, as prio_d, that the defaults were used.
  if (io_class == 0 || error_reported) {
    io_class = 2;
    io_value = 4;
    return true;
  }

  return false;
}

std::string SealOpaqueValue(const std::string& text)
{
  std::string out;
  // Enough when there is nothing to replace; each "&" adds four more characters and may make the
  // string grow.
  out.reserve(text.size());

  for (char c : text) {
    if (c == '&') {
      // "a&b" becomes "a#AND#b", which a reader splitting at "&" sees as one value.
      out += "#AND#";
    } else {
      out += c;
    }
  }

  return out;
}

namespace {
//! The text itself when it holds no "&" (nothing to seal), else its sealed
//! form made in room
const char* Sealed(const char* text, std::string& room)
{
  // The common case costs no copy. The returned pointer belongs either to text or to room, so both
  // must stay alive and unchanged while it is used.
  if (!strchr(text, '&')) {
    return text;
  }

  room = SealOpaqueValue(text);
  return room.c_str();
}
} // namespace

std::string MakeReportLine(const ReportInput& in)
{
  uint64_t rb_min, rb_max, rb_sum;
  uint64_t wb_min, wb_max, wb_sum;
  uint64_t rvb_min, rvb_max, rvb_sum;
  uint64_t rsb_min, rsb_max, rsb_sum;
  uint64_t rc_min, rc_max, rc_sum;
  double rb_sigma, wb_sigma, rvb_sigma, rsb_sigma, rc_sigma;
  ComputeStatistics(in.rvec, rb_min, rb_max, rb_sum, rb_sigma);
  ComputeStatistics(in.wvec, wb_min, wb_max, wb_sum, wb_sigma);
  ComputeStatistics(in.monReadvBytes, rvb_min, rvb_max, rvb_sum, rvb_sigma);
  ComputeStatistics(in.monReadSingleBytes, rsb_min, rsb_max, rsb_sum,
                    rsb_sigma);
  ComputeStatistics(in.monReadvCount, rc_min, rc_max, rc_sum, rc_sigma);
  // The seconds are subtracted as integers before the conversion, since a float cannot hold a
  // present-day time in seconds exactly. The microsecond part may be negative: from 10.9 s to 12.1
  // s gives 2000 - 800 = 1200 ms.
  const float iot =
    static_cast<float>((in.closeTime.tv_sec - in.openTime.tv_sec) * 1000) +
    static_cast<float>(in.closeTime.tv_usec - in.openTime.tv_usec) / 1000.0f;
  // What is left of iot after the open, close, read, vector read and write times. With iot at 1200
  // and 300 ms accounted for, idt is 900 and usage below becomes 25.
  const float idt = iot - in.timeToOpen - in.timeToClose - in.timeToRead -
                    in.timeToReadV - in.timeToWrite;
  // An open and close within the same microsecond has no usage share; a
  // "nan" or "inf" would not parse on the receiving side.
  const float usage = (iot != 0.0f) ? 100.0f - (idt * 100.0f / iot) : 0.0f;
  // Copies, because the input is const and the defaults may replace both values.
  int prio_c = in.ioPriorityClass;
  int prio_l = in.ioPriorityValue;
  const bool prio_d = ApplyDefaultIoPriority(prio_c, prio_l,
                      in.ioPriorityErrorReported);
  // One buffer for each text: the three pointers are in use at the same time in the format call,
  // and a shared buffer would be overwritten.
  std::string pathRoom, secRoom, tidentRoom;
  const char* path =
    Sealed(in.hasCapPath ? in.capPath.c_str() : in.nsPath, pathRoom);
  const bool is_tpc = (in.tpc == ReportTpc::kDstSetup ||
                       in.tpc == ReportTpc::kSrcRead);
  // Client-chosen identity texts are sealed so that no "&" in them can add
  // keys to the line.
  const char* sec_text = Sealed(in.secString, secRoom);
  // Sealing comes before ToEnv; done on its result, it would also replace any "&" that ToEnv puts
  // between keys.
  const std::string sec = kiv::common::SecEntity::ToEnv(sec_text, is_tpc);
  const char* tident = Sealed(in.tident, tidentRoom);
  // Holds the fixed part of the line. The arguments below are matched to the format by position
  // and cast to the width it names, so a new key needs its argument at the same place in the list.
  char buf[16384];
  // the numbers with decimals, as "%.02f" / "%.03f" write them
  auto F = [](double v, int precision) {
    // The text is a temporary: the c_str() pointers taken from it in the call below are valid
    // until that call ends and must not be kept.
    return kiv::common::FixedText(v, precision);
  };
  // Every close writes one: the logger's formatter writes the text
  // snprintf writes, at a fraction of its work
  kiv::common::FormatText(buf, sizeof(buf),
           "log=%s&path=%s&fstpath=%s&ruid=%u&rgid=%u&td=%s&host=%s&lid=%lu&"
           "fid=%llu&fsid=%lu&ots=%lu&otms=%lu&cts=%lu&ctms=%lu&nrc=%lu&"
           "nwc=%lu&rb=%llu&rb_min=%llu&rb_max=%llu&rb_sigma=%s&rv_op=%llu&"
           "rvb_min=%llu&rvb_max=%llu&rvb_sum=%llu&rvb_sigma=%s&rs_op=%llu&"
           "rsb_min=%llu&rsb_max=%llu&rsb_sum=%llu&rsb_sigma=%s&rc_min=%lu&"
           "rc_max=%lu&rc_sum=%lu&rc_sigma=%s&wb=%llu&wb_min=%llu&"
           "wb_max=%llu&wb_sigma=%s&sfwdb=%llu&sbwdb=%llu&sxlfwdb=%llu&"
           "sxlbwdb=%llu&nfwds=%lu&nbwds=%lu&nxlfwds=%lu&nxlbwds=%lu&"
           "usage=%s&iot=%s&idt=%s&lrt=%s&lrvt=%s&lwt=%s&"
           "ot=%s&ct=%s&rt=%s&rvt=%s&wt=%s&osize=%llu&"
           "csize=%llu&delete_on_close=%d&prio_c=%d&prio_l=%d&prio_d=%d&"
           "forced_bw=%d&ms_sleep=%llu&%s",
           in.logId, path, in.fstPath, in.ruid, in.rgid, tident,
           in.hostName,
           static_cast<unsigned long>(in.lid),
           static_cast<unsigned long long>(in.fileId),
           static_cast<unsigned long>(in.fsId),
           static_cast<unsigned long>(in.openTime.tv_sec),
           static_cast<unsigned long>(in.openTime.tv_usec / 1000),
           static_cast<unsigned long>(in.closeTime.tv_sec),
           static_cast<unsigned long>(in.closeTime.tv_usec / 1000),
           static_cast<unsigned long>(in.rCalls),
           static_cast<unsigned long>(in.wCalls),
           static_cast<unsigned long long>(rb_sum),
           static_cast<unsigned long long>(rb_min),
           static_cast<unsigned long long>(rb_max), F(rb_sigma, 2).c_str(),
           static_cast<unsigned long long>(in.monReadvBytes.size()),
           static_cast<unsigned long long>(rvb_min),
           static_cast<unsigned long long>(rvb_max),
           static_cast<unsigned long long>(rvb_sum), F(rvb_sigma, 2).c_str(),
           static_cast<unsigned long long>(in.monReadSingleBytes.size()),
           static_cast<unsigned long long>(rsb_min),
           static_cast<unsigned long long>(rsb_max),
           static_cast<unsigned long long>(rsb_sum), F(rsb_sigma, 2).c_str(),
           static_cast<unsigned long>(rc_min),
           static_cast<unsigned long>(rc_max),
           static_cast<unsigned long>(rc_sum), F(rc_sigma, 2).c_str(),
           static_cast<unsigned long long>(wb_sum),
           static_cast<unsigned long long>(wb_min),
           static_cast<unsigned long long>(wb_max), F(wb_sigma, 2).c_str(),
           static_cast<unsigned long long>(in.sFwdBytes),
           static_cast<unsigned long long>(in.sBwdBytes),
           static_cast<unsigned long long>(in.sXlFwdBytes),
           static_cast<unsigned long long>(in.sXlBwdBytes),
           static_cast<unsigned long>(in.nFwdSeeks),
           static_cast<unsigned long>(in.nBwdSeeks),
           static_cast<unsigned long>(in.nXlFwdSeeks),
           static_cast<unsigned long>(in.nXlBwdSeeks),
           F(usage, 2).c_str(), F(iot, 3).c_str(),
           F(idt, 3).c_str(), F(in.timeToRead, 3).c_str(),
           F(in.timeToReadV, 3).c_str(),
           F(in.timeToWrite, 3).c_str(),
           F(in.timeToOpen, 3).c_str(),
           F(in.timeToClose, 3).c_str(),
           F(Ms(in.rTime), 2).c_str(), F(Ms(in.rvTime), 2).c_str(),
           F(Ms(in.wTime), 2).c_str(),
           static_cast<unsigned long long>(in.openSize),
           static_cast<unsigned long long>(in.closeSize),
           in.deleteOnClose ? 1 : 0, prio_c, prio_l, prio_d ? 1 : 0,
           in.bandwidth, static_cast<unsigned long long>(in.msSleep),
           sec.c_str());
  // The copy keys are appended to the string, so their length does not count against the size of
  // buf.
  std::string report = buf;

  switch (in.tpc) {
  case ReportTpc::kDstSetup:
    // The destination side names the source and takes the file name from tpcLfn; the source side
    // below names the destination and takes it from tpcPath. Both write it as tpc.src_lfn.
    report += "&tpc.src=" + in.tpcSrc + "&tpc.src_lfn=" +
              SealOpaqueValue(in.tpcLfn);
    break;

  case ReportTpc::kSrcSetup:
  case ReportTpc::kSrcRead:
    report += "&tpc.dst=" + in.tpcDst + "&tpc.src_lfn=" +
              SealOpaqueValue(in.tpcPath);
    break;

  // Without a third-party copy the line ends with the identity keys.
  default:
    break;
  }

  return report;
}

} // namespace kiv::fst
