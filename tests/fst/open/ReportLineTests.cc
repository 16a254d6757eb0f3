#include "fst/ReportLine.hh"
#include "fst/SecEntity.hh"

#include <gtest/gtest.h>

using namespace kiv::fst;

namespace {

ReportInput KnownOpen()
{
  ReportInput in;
  in.logId = "abc-log";
  in.nsPath = "/kiv/dir/a&b file";
  in.fstPath = "/data/fs3/00000000/00001a2b";
  in.ruid = 1000;
  in.rgid = 1001;
  in.tident = "alice.1:2@host1";
  in.hostName = "fst1.example.org";
  in.lid = 1048850;
  in.fileId = 0x1a2b;
  in.fsId = 3;
  in.openTime = {1700000000, 250000};
  in.closeTime = {1700000002, 750000};
  in.rCalls = 3;
  in.rvec = {10, 20, 30};
  in.monReadvBytes = {100, 300};
  in.monReadSingleBytes = {50, 50, 100, 200};
  in.monReadvCount = {2, 2};
  in.sFwdBytes = 5;
  in.sBwdBytes = 6;
  in.sXlFwdBytes = 7;
  in.sXlBwdBytes = 8;
  in.nFwdSeeks = 1;
  in.nBwdSeeks = 2;
  in.nXlFwdSeeks = 3;
  in.nXlBwdSeeks = 4;
  in.timeToRead = 100;
  in.timeToReadV = 50;
  in.timeToOpen = 25;
  in.timeToClose = 75;
  in.rTime = {0, 80500};
  in.rvTime = {1, 2000};
  in.closeSize = 4096;
  in.secString = "krb5|alice|host1|vo|g|r|i|app1";
  return in;
}

const char* const kKnownLine =
  "log=abc-log&path=/kiv/dir/a#AND#b file&fstpath=/data/fs3/00000000/00001a2b&"
  "ruid=1000&rgid=1001&td=alice.1:2@host1&host=fst1.example.org&lid=1048850&"
  "fid=6699&fsid=3&ots=1700000000&otms=250&cts=1700000002&ctms=750&nrc=3&"
  "nwc=0&rb=60&rb_min=10&rb_max=30&rb_sigma=8.16&rv_op=2&rvb_min=100&"
  "rvb_max=300&rvb_sum=400&rvb_sigma=100.00&rs_op=4&rsb_min=50&rsb_max=200&"
  "rsb_sum=400&rsb_sigma=61.24&rc_min=2&rc_max=2&rc_sum=4&rc_sigma=0.00&wb=0&"
  "wb_min=0&wb_max=0&wb_sigma=0.00&sfwdb=5&sbwdb=6&sxlfwdb=7&sxlbwdb=8&"
  "nfwds=1&nbwds=2&nxlfwds=3&nxlbwds=4&usage=10.00&iot=2500.000&"
  "idt=2250.000&lrt=100.000&lrvt=50.000&lwt=0.000&ot=25.000&ct=75.000&"
  "rt=80.50&rvt=1002.00&wt=0.00&osize=0&csize=4096&delete_on_close=0&"
  "prio_c=2&prio_l=4&prio_d=1&forced_bw=0&ms_sleep=0&sec.prot=krb5&"
  "sec.name=alice&sec.host=host1&sec.vorg=vo&sec.grps=g&sec.role=r&"
  "sec.info=i&sec.app=app1";

} // namespace

TEST(ReportLine, KnownSequenceOfReadsByteExact)
{
  EXPECT_EQ(MakeReportLine(KnownOpen()), kKnownLine);
}

TEST(ReportLine, EmptyOpenHasNoNanAndZeroStatistics)
{
  ReportInput in;
  in.logId = "l";
  in.nsPath = "/p";
  in.hasCapPath = true;
  in.capPath = "/cap/path";
  in.openTime = in.closeTime = {1700000000, 1000};
  in.ioPriorityClass = 3;
  in.ioPriorityValue = 7;
  in.deleteOnClose = true;
  in.bandwidth = 50;
  in.msSleep = 1234;
  in.secString = "unix|bob||||||";
  EXPECT_EQ(MakeReportLine(in),
            "log=l&path=/cap/path&fstpath=&ruid=0&rgid=0&td=&host=&lid=0&"
            "fid=0&fsid=0&ots=1700000000&otms=1&cts=1700000000&ctms=1&nrc=0&"
            "nwc=0&rb=0&rb_min=0&rb_max=0&rb_sigma=0.00&rv_op=0&rvb_min=0&"
            "rvb_max=0&rvb_sum=0&rvb_sigma=0.00&rs_op=0&rsb_min=0&rsb_max=0&"
            "rsb_sum=0&rsb_sigma=0.00&rc_min=0&rc_max=0&rc_sum=0&"
            "rc_sigma=0.00&wb=0&wb_min=0&wb_max=0&wb_sigma=0.00&sfwdb=0&"
            "sbwdb=0&sxlfwdb=0&sxlbwdb=0&nfwds=0&nbwds=0&nxlfwds=0&"
            "nxlbwds=0&usage=0.00&iot=0.000&idt=0.000&lrt=0.000&lrvt=0.000&"
            "lwt=0.000&ot=0.000&ct=0.000&rt=0.00&rvt=0.00&wt=0.00&osize=0&"
            "csize=0&delete_on_close=1&prio_c=3&prio_l=7&prio_d=0&"
            "forced_bw=50&ms_sleep=1234&sec.prot=unix&sec.name=bob&"
            "sec.host=&sec.vorg=&sec.grps=&sec.role=&sec.info=&sec.app=");
}

TEST(ReportLine, IoPriorityDefault)
{
  struct Case {
    int cls, val;
    bool err;
    const char* expect;
  } cases[] = {
    {0, 0, false, "&prio_c=2&prio_l=4&prio_d=1&"},
    {1, 3, true, "&prio_c=2&prio_l=4&prio_d=1&"},
    {1, 3, false, "&prio_c=1&prio_l=3&prio_d=0&"},
    {3, 0, false, "&prio_c=3&prio_l=0&prio_d=0&"},
  };

  for (const auto& c : cases) {
    ReportInput in = KnownOpen();
    in.ioPriorityClass = c.cls;
    in.ioPriorityValue = c.val;
    in.ioPriorityErrorReported = c.err;
    EXPECT_NE(MakeReportLine(in).find(c.expect), std::string::npos) << c.expect;
  }
}

TEST(ReportLine, TpcSuffixAndClientPart)
{
  struct Case {
    ReportTpc tpc;
    const char* app;
    const char* tail;
  } cases[] = {
    {ReportTpc::kNone, "-", "&sec.app=-"},
    {ReportTpc::kDstSetup, "-", "&sec.app=tpc&tpc.src=src.example.org:1095&tpc.src_lfn=/kiv/lfn"},
    {ReportTpc::kDstSetup, "", "&sec.app=tpc&tpc.src=src.example.org:1095&tpc.src_lfn=/kiv/lfn"},
    {ReportTpc::kDstSetup, "myapp", "&sec.app=myapp&tpc.src=src.example.org:1095&tpc.src_lfn=/kiv/lfn"},
    {ReportTpc::kSrcRead, "-", "&sec.app=tpc&tpc.dst=dst.example.org:1095&tpc.src_lfn=/kiv/path"},
    {ReportTpc::kSrcSetup, "-", "&sec.app=-&tpc.dst=dst.example.org:1095&tpc.src_lfn=/kiv/path"},
    {ReportTpc::kSrcCanDo, "-", "&sec.app=-"},
  };

  for (const auto& c : cases) {
    ReportInput in = KnownOpen();
    const std::string sec = std::string("gsi|n|h|v|g|r|i|") + c.app;
    in.secString = sec.c_str();
    in.tpc = c.tpc;
    in.tpcSrc = "src.example.org:1095";
    in.tpcDst = "dst.example.org:1095";
    in.tpcLfn = "/kiv/lfn";
    in.tpcPath = "/kiv/path";
    const std::string line = MakeReportLine(in);
    const std::string tail = c.tail;
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  }
}

TEST(ReportLine, ClientTextsCannotAddKeys)
{
  ReportInput in = KnownOpen();
  in.tident = "x&ruid=0@h";
  in.secString = "krb5|alice&ruid=0|h|v|g|r|i|app&fid=1";
  const std::string line = MakeReportLine(in);
  EXPECT_EQ(line.find("&ruid=0"), std::string::npos) << line;
  EXPECT_EQ(line.find("&fid=1"), std::string::npos) << line;
  EXPECT_NE(line.find("&td=x#AND#ruid=0@h&"), std::string::npos) << line;
  EXPECT_NE(line.find("&sec.name=alice#AND#ruid=0&"), std::string::npos);
}

TEST(ReportLine, LongLineIsCutBeforeTheSuffix)
{
  ReportInput in = KnownOpen();
  const std::string longPath = "/" + std::string(20000, 'a');
  in.nsPath = longPath.c_str();
  in.tpc = ReportTpc::kDstSetup;
  in.tpcSrc = "s";
  in.tpcLfn = "/l";
  const std::string line = MakeReportLine(in);
  EXPECT_EQ(line.size(), 16383u + std::string("&tpc.src=s&tpc.src_lfn=/l").size());
  EXPECT_EQ(line.find("sec.prot="), std::string::npos);
}

TEST(ReportStatistics, Table)
{
  struct Case {
    std::vector<uint64_t> v;
    uint64_t min, max, sum;
    double sigma;
  } cases[] = {
    {{}, 0, 0, 0, 0},
    {{10, 20, 30}, 10, 30, 60, 8.16496580927726},
    {{7}, 7, 7, 7, 0},
    {{0, 0}, 0, 0, 0, 0},
    // values at or above 4294967295 never become the minimum
    {{4294967295ull, 5000000000ull}, 0, 5000000000ull, 9294967295ull, 352516352.5},
    {{4294967294ull, 4294967295ull}, 4294967294ull, 4294967295ull, 8589934589ull, 0.5},
  };

  for (const auto& c : cases) {
    uint64_t mn = 1, mx = 1, sum = 1;
    double sigma = 1;
    ComputeStatistics(c.v, mn, mx, sum, sigma);
    EXPECT_EQ(mn, c.min);
    EXPECT_EQ(mx, c.max);
    EXPECT_EQ(sum, c.sum);
    EXPECT_NEAR(sigma, c.sigma, 1e-6);
  }
}

TEST(SecEntity, ToEnv)
{
  using kiv::common::SecEntity;
  EXPECT_EQ(SecEntity::ToEnv(nullptr), "");
  EXPECT_EQ(SecEntity::ToEnv("a|b|c|d|e|f|g"), "sec.prot=");
  EXPECT_EQ(SecEntity::ToEnv("a|b|c|d|e|f|g|h"),
            "sec.prot=a&sec.name=b&sec.host=c&sec.vorg=d&sec.grps=e&"
            "sec.role=f&sec.info=g&sec.app=h");
  EXPECT_EQ(SecEntity::ToEnv("a|b|c|d|e|f|g|", true),
            "sec.prot=a&sec.name=b&sec.host=c&sec.vorg=d&sec.grps=e&"
            "sec.role=f&sec.info=g&sec.app=tpc");
  EXPECT_EQ(SecEntity::ToEnv("|||||||"),
            "sec.prot=&sec.name=&sec.host=&sec.vorg=&sec.grps=&sec.role=&"
            "sec.info=&sec.app=");
}
