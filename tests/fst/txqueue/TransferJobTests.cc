/*
 * Follows a transfer job from its description to the shell scripts that do the copying. A job is
 * built from key/value pairs or from shared-queue text, Prepare turns it into a plan of files,
 * arguments and environment changes, and RunStep executes the plan's one or two steps. Fake tools
 * placed first in PATH record what they were given, so the tests can compare the real command line
 * and environment. PATH, some environment variables and the job runner are process-wide, so tests
 * that change them put them back. Prepare has to come before RunStep, and files listed in the
 * plan's cleanup are removed by the test.
 */
#include "fst/txqueue/TransferJob.hh"
#include "fst/txqueue/TransferQueue.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "tests/peers/Spawn.hh"

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = std::filesystem;
using namespace kiv::fst;

namespace {

std::string Slurp(const std::string& p)
{
  // A file that cannot be opened reads as empty text, so a tool that never ran shows up as a
  // failed comparison.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at newlines and drops them; a final newline adds no empty entry, so "a\nb\n" gives two
// lines.
std::vector<std::string> Lines(const std::string& t)
{
  std::vector<std::string> out;
  std::istringstream in(t);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

//! Scratch directories for the auth and stage files plus a PATH with fake
//! copy tools in front.
class TransferJobRun : public ::testing::Test {
protected:
  void SetUp() override
  {
    char tmpl[] = "/tmp/txjob-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    auth = root + "/auth/";
    stage = root + "/stage/";
    bin = root + "/bin";
    fs::create_directories(auth);
    fs::create_directories(stage);
    fs::create_directories(bin);
    settings.auth_dir = auth;
    settings.stage_dir = stage;
    // A fixed clock makes expiry times exact: tx.expires 1000100 leaves 100 seconds.
    settings.now = [] { return int64_t(1000000); };
    // Fake copy tool: records its arguments and environment, writes the
    // source text (or standard input for "-") into the target.
    WriteTool("kivcp",
              "#!/bin/bash\n"
              "printf '%s\\n' \"$@\" > \"" + root + "/kivcp.args\"\n"
              "env > \"" + root + "/kivcp.env\"\n"
              "while [ $# -gt 2 ]; do\n"
              "  if [ \"$1\" = -O ]; then echo 100.0 > \"$2\"; shift; fi\n"
              "  shift\n"
              "done\n"
              "if [ \"$1\" = - ]; then cat > \"$2\"; else printf '%s' \"$1\" > \"$2\"; fi\n");
    // Records one argument per line and the environment it was started with, but uploads nothing.
    WriteTool("s3", "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"" + root +
              "/s3.args\"\nenv > \"" + root + "/s3.env\"\n");
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    // The fakes go in front, so they hide installed tools of the same name, while bash, env, cat
    // and curl are still found in the old path.
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }

  void TearDown() override
  {
    // PATH belongs to the whole process, so later tests would otherwise search a directory that is
    // about to be deleted.
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(root);
  }

  // Creates or replaces an executable in the directory at the front of PATH. The execute
  // permission is needed for the shell to run it by name.
  void WriteTool(const std::string& name, const std::string& text)
  {
    std::ofstream(bin + "/" + name) << text;
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
  }

  std::string root, auth, stage, bin, oldPath;
  TransferSettings settings;
};

} // namespace

TEST(TransferJobUrl, EndpointsFromDescription)
{
  // The first row shows that a capability takes precedence: source.env is then ignored. In
  // source.env, "#AND#" is the separator when present and "_AND_" stays plain text; only without
  // it does "_AND_" separate. Each separator becomes "&".
  struct Case {
    TransferEnv env;
    std::string source;
  } cases[] = {
    {{{"source.url", "root://a//f"}, {"source.cap.sym", "S"},
      {"source.cap.msg", "M"}, {"source.env", "x=1"}},
     "root://a//f?cap.sym=S&cap.msg=M"},
    {{{"source.url", "root://a//f"}, {"source.env", "a=1#AND#b=2_AND_c"}},
     "root://a//f?a=1&b=2_AND_c"},
    {{{"source.url", "root://a//f"}, {"source.env", "a=1_AND_b=2"}},
     "root://a//f?a=1&b=2"},
    {{{"source.url", "root://a//f"}}, "root://a//f"},
    {{{"source.env", "a=1"}}, "?a=1"},
  };
  for (const auto& c : cases) {
    TransferJob j(nullptr, c.env, 0, 7200);
    ASSERT_NE(j.GetSourceUrl(), nullptr);
    EXPECT_EQ(std::string(j.GetSourceUrl()), c.source);
    // A description without a target gives an empty string, whereas a job with no description at
    // all gives a null pointer, as the last lines check.
    EXPECT_EQ(std::string(j.GetTargetUrl()), "");
  }
  TransferJob none(nullptr, std::nullopt, 0, 7200);
  EXPECT_EQ(none.GetSourceUrl(), nullptr);
  EXPECT_EQ(none.GetTargetUrl(), nullptr);
}

// A job built from a shared-queue description reads the same keys as one
// built from an environment; a huge queue bandwidth is capped, not wrapped.
TEST(TransferJobUrl, DescriptionFromSharedQueue)
{
  // Values may contain "=" themselves: "source.env=x=1" yields "x=1". The bandwidth 2^40 does not
  // fit an int and has to become the largest int, while an empty text still counts as a
  // description.
  struct Case {
    std::string text;
    uint64_t bw;
    std::string source, target;
    int bandwidth;
  } cases[] = {
    {"source.url=root://a//f&target.url=root://b//g&source.env=x=1", 9,
     "root://a//f?x=1", "root://b//g", 9},
    {"target.url=/dev/null&source.url=root://a//f", 0, "root://a//f",
     "/dev/null", 0},
    {"source.url=root://a//f", uint64_t(1) << 40, "root://a//f", "",
     std::numeric_limits<int>::max()},
    {"", 3, "", "", 3},
  };
  for (const auto& c : cases) {
    TransferJob j(nullptr, std::make_unique<kiv::common::TransferJob>(c.text),
                  c.bw, 7200);
    ASSERT_NE(j.GetSourceUrl(), nullptr) << c.text;
    EXPECT_EQ(std::string(j.GetSourceUrl()), c.source) << c.text;
    EXPECT_EQ(std::string(j.GetTargetUrl()), c.target) << c.text;
    EXPECT_EQ(j.mBandWidth, c.bandwidth) << c.text;
    EXPECT_EQ(j.GetBandwidth(), uint64_t(c.bandwidth)) << c.text;
    EXPECT_EQ(j.mTimeOut, 7200);
  }
  // An empty pointer acts like std::nullopt in the other constructor: there is no description, so
  // the URL is null and not empty.
  TransferJob none(nullptr, std::unique_ptr<kiv::common::TransferJob>(), 5, 60);
  EXPECT_EQ(none.GetSourceUrl(), nullptr);
}

// DoIt hands the original description to the runner, then ends the job on
// its queue; without a runner or a description the job still ends.
TEST(TransferJobRunner, DoItRunsAndEndsOnQueue)
{
  kiv::common::TransferQueue shared("/q");
  // The queue takes the address of a pointer, so the pointer needs a name and has to live as long
  // as the queue.
  kiv::common::TransferQueue* sharedp = &shared;
  kiv::fst::TransferQueue queue(&sharedp, 2, 11);

  std::vector<std::pair<std::string, uint64_t>> seen;
  // The runner is kept for all jobs and refers to the local vector, so it must be taken out again
  // before this test ends.
  TransferJob::SetRunner([&](const kiv::common::TransferJob& d, uint64_t bw) {
    seen.emplace_back(d.GetDescription(), bw);
  });
  // Done by hand because no scheduler starts the job here; DoIt is expected to bring the count
  // back to 0 and raise the done count.
  queue.IncRunning();
  (new TransferJob(&queue, std::make_unique<kiv::common::TransferJob>(
                     "source.url=root://a//f&tx.id=4"), 11, 7200))->DoIt();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "source.url=root://a//f&tx.id=4");
  EXPECT_EQ(seen[0].second, 11u);
  EXPECT_EQ(queue.GetRunning(), 0u);
  EXPECT_EQ(queue.GetDone(), 1u);

  queue.IncRunning();
  (new TransferJob(&queue, std::unique_ptr<kiv::common::TransferJob>(), 11,
                   7200))->DoIt();
  EXPECT_EQ(seen.size(), 1u);

  // An empty function removes the runner, which sets up the last case and also drops the reference
  // to seen. Three jobs end on the queue in total, but only the first reached the runner.
  TransferJob::SetRunner({});
  queue.IncRunning();
  (new TransferJob(&queue, std::make_unique<kiv::common::TransferJob>("x=1"),
                   11, 7200))->DoIt();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(queue.GetRunning(), 0u);
  EXPECT_EQ(queue.GetDone(), 3u);
}

TEST(TransferJobUrl, UuidAndStateNames)
{
  std::string a = TransferJob::NewUuid(), b = TransferJob::NewUuid();
  // 32 hex digits and four hyphens.
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // The position in this list is the state number that goes out as tx.state, so the order is
  // fixed: 4 is "running", 7 is "done". Numbers outside the list on either side give "unknown".
  const char* names[] = {"none", "inserted", "validated", "scheduled", "running",
                         "stagein", "stageout", "done", "failed", "retry"};
  for (int i = 0; i < 10; ++i) EXPECT_STREQ(TransferStateName(i), names[i]);
  EXPECT_STREQ(TransferStateName(10), "unknown");
  EXPECT_STREQ(TransferStateName(-1), "unknown");
}

// One query carries either a state or a progress value: any progress other than 0 replaces
// tx.state, printed with two decimals, so 12.345 becomes 12.35.
TEST(TransferJobState, QueryTexts)
{
  TransferJob j(nullptr, TransferEnv{}, 0, 7200);
  j.mId = 77;
  EXPECT_EQ(j.BuildStateQuery(4, nullptr, 0), "/?mgm.pcmd=txstate&tx.id=77&tx.state=4");
  EXPECT_EQ(j.BuildStateQuery(4, nullptr, 12.345f),
            "/?mgm.pcmd=txstate&tx.id=77&tx.progress=12.35");
  // NaN differs from 0 in a comparison, so it is sent as progress too; only the key is checked,
  // not how the value is printed.
  EXPECT_NE(j.BuildStateQuery(4, nullptr, NAN).find("&tx.progress="), std::string::npos);

  char tmpl[] = "/tmp/txlog.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Only the name is needed. The file is still empty at this point, and an empty log adds no
  // tx.log.b64, just like one that cannot be read.
  close(fd);
  EXPECT_EQ(j.BuildStateQuery(8, tmpl, 0), "/?mgm.pcmd=txstate&tx.id=77&tx.state=8");
  std::ofstream(tmpl) << "copy log\n";
  EXPECT_EQ(j.BuildStateQuery(7, tmpl, 0),
            "/?mgm.pcmd=txstate&tx.id=77&tx.state=7&tx.log.b64=" +
            kiv::common::SymKey::Base64Encode("copy log\n"));
  unlink(tmpl);
  EXPECT_EQ(j.BuildStateQuery(8, "/nonexistent/log", 0),
            "/?mgm.pcmd=txstate&tx.id=77&tx.state=8");
  // The id is written as an unsigned 64-bit number, so -1 appears as 2^64 - 1.
  j.mId = -1;
  EXPECT_EQ(j.BuildStateQuery(5, nullptr, 0),
            "/?mgm.pcmd=txstate&tx.id=18446744073709551615&tx.state=5");
}

TEST(TransferJobState, SendStateResults)
{
  TransferJob j(nullptr, TransferEnv{}, 0, 7200);
  j.mId = 5;
  std::vector<std::string> sent;
  int nextErr = 0, nextRc = 0;
  // Takes the place of the network call. It reads nextErr and nextRc by reference, so setting them
  // between calls decides the next reply.
  auto call = [&](const std::string&, const std::string& q, bool, int& err) {
    sent.push_back(q);
    err = nextErr;
    return nextRc;
  };
  // Without a manager name the result is 22 and nothing is sent.
  EXPECT_EQ(j.SendState(4, nullptr, 0, "", call), 22);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(j.SendState(4, nullptr, 0, "mgm:1094", call), 0);
  nextRc = -1;
  nextErr = 43;
  // A failed call returns -43 when the error is 43, but plain -1 for another error such as 111, so
  // callers can tell the two apart.
  EXPECT_EQ(j.SendState(4, nullptr, 0, "mgm:1094", call), -43);
  nextErr = 111;
  EXPECT_EQ(j.SendState(4, nullptr, 0, "mgm:1094", call), -1);
  nextRc = 0;
  nextErr = 0;
  EXPECT_EQ(j.SendState(kDone, nullptr, 0, "mgm:1094", call), 0);
  // Once done was reported successfully, later states and progress return 0 without a call, so
  // neither the count nor mLastState may change.
  size_t n = sent.size();
  EXPECT_EQ(j.SendState(kFailed, nullptr, 0, "mgm:1094", call), 0);
  EXPECT_EQ(j.SendState(0, nullptr, 50.0f, "mgm:1094", call), 0);
  EXPECT_EQ(sent.size(), n) << "reports after done must be dropped";
  EXPECT_EQ(j.mLastState, kDone);
}

TEST(TransferJobState, ProgressReportsOnlyRealMoves)
{
  TransferJob j(nullptr, TransferEnv{}, 0, 7200);
  j.mId = 9;
  std::vector<std::string> sent;
  int err43 = 0;
  auto call = [&](const std::string&, const std::string& q, bool, int& err) {
    sent.push_back(q);
    err = err43;
    return err43 ? -1 : 0;
  };
  // 0.5 is too close to the start at 0; 1.2 and 2.6 each move more than one point from the last
  // value sent; 3.6 is only 1.0 further and 0.0 goes back. That leaves two reports.
  for (float v : {0.5f, 1.2f, 2.6f, 3.6f, 0.0f}) {
    j.ReportProgress(v, "m", call);
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].ends_with("&tx.progress=1.20"));
  EXPECT_TRUE(sent[1].ends_with("&tx.progress=2.60"));
  EXPECT_FALSE(j.mCanceled);
  err43 = 43;
  // Error 43 in reply to a progress report marks the job as canceled, besides being returned as
  // -43.
  EXPECT_EQ(j.ReportProgress(50.0f, "m", call), -43);
  EXPECT_TRUE(j.mCanceled);
}

TEST(TransferJobS3, EndpointParsing)
{
  // The host ends at the first slash and keeps its port; what follows, without the query, is the
  // endpoint. With no slash after the host nothing is split: the whole URL stays the endpoint and
  // has_host is false. Keys missing from the query give empty strings.
  struct Case {
    std::string url, endpoint, host;
    bool has_host;
    std::string id, key;
  } cases[] = {
    {"as3://H/bucket/dir/obj?s3.id=ID&s3.key=KEY", "bucket/dir/obj", "H", true, "ID", "KEY"},
    {"as3://H/bucket/obj", "bucket/obj", "H", true, "", ""},
    {"as3://hostonly", "as3://hostonly", "", false, "", ""},
    {"as3://H:9000/b/o?s3.key=K", "b/o", "H:9000", true, "", "K"},
  };
  for (const auto& c : cases) {
    auto ep = ParseS3Endpoint(c.url);
    EXPECT_EQ(ep.endpoint, c.endpoint) << c.url;
    EXPECT_EQ(ep.host, c.host) << c.url;
    EXPECT_EQ(ep.has_host, c.has_host) << c.url;
    EXPECT_EQ(ep.access_id, c.id) << c.url;
    EXPECT_EQ(ep.secret_key, c.key) << c.url;
  }
}

// Values of secret keys are replaced by their length, while s3.id stays readable. A key has to
// match as a whole, so "xcap.sym" is left alone although it ends in "cap.sym".
TEST(TransferJobS3, MaskSecrets)
{
  EXPECT_EQ(MaskSecrets("root://h//f?cap.sym=abc&cap.msg=12345&x=1"),
            "root://h//f?cap.sym=<3 bytes>&cap.msg=<5 bytes>&x=1");
  EXPECT_EQ(MaskSecrets("as3://h/b?s3.id=me&s3.key=secret"),
            "as3://h/b?s3.id=me&s3.key=<6 bytes>");
  EXPECT_EQ(MaskSecrets("plain"), "plain");
  EXPECT_EQ(MaskSecrets("/?mgm.pcmd=txstate&tx.id=1&tx.state=7&tx.log.b64=QUJD"),
            "/?mgm.pcmd=txstate&tx.id=1&tx.state=7&tx.log.b64=<4 bytes>");
  EXPECT_EQ(MaskSecrets("root://h//f?xcap.sym=keep"), "root://h//f?xcap.sym=keep");
}

// Index 14 holds the copy line, and other tests read it there, so adding a line above it breaks
// them too. The loop at index 18 polls with kill -0, which only asks whether the process exists,
// and index 26 kills a copy that outlived its time.
TEST(TransferScript, ThirtyFourLinesAroundTheCopyLine)
{
  auto l = Lines(TransferScriptText("COPY"));
  ASSERT_EQ(l.size(), 34u);
  EXPECT_EQ(l[0], "#!/bin/bash");
  EXPECT_EQ(l[14], "COPY");
  EXPECT_EQ(l[18], "while kill -0 $PID 2>/dev/null && [[ $DIFFTIME -lt $TOTALTIME ]]; do");
  EXPECT_EQ(l[24], "if kill -0 $PID 2>/dev/null ");
  EXPECT_EQ(l[26], "kill -9 $PID 2> /dev/null ");
  EXPECT_EQ(l[30], "exit 0; ");
  EXPECT_EQ(l[33], "fi");
}

TEST_F(TransferJobRun, DescriptionKeysAndCopyLineVariants)
{
  // The copy runs in the background so that the script can watch its time. The return file is
  // touched only if the copy succeeded.
  const std::string tail = " 1>$FILEOUTPUT 2>&1 && touch $FILERETURN &";
  struct Case {
    TransferEnv extra;
    std::string source;
    std::string copy;
    // Timeout is tx.expires minus the fixed clock, kept between 1 and 86400: 1000100 gives 100,
    // 1000000 gives 1 and 1300000 is cut to 86400. 16 streams are accepted, 17 and -3 fall back to
    // 1. A bandwidth that is no number gives 0, while a missing one keeps the 5 from the
    // constructor.
    int timeout, streams, bw;
  } cases[] = {
    {{{"tx.id", "12"}, {"tx.streams", "16"}, {"tx.expires", "1000100"}},
     "root://s//f",
     "kivcp -u daemon -g daemon -n -p -O $PROGRESS -t $BANDWIDTH \"$SOURCE\" \"$DEST\"" + tail,
     100, 16, 5},
    {{{"tx.layout.reco", ""}, {"tx.streams", "17"}, {"tx.expires", "1000000"}},
     "root://s//f",
     "kivcp -u daemon -g daemon -c -R -n -p -O $PROGRESS -t $BANDWIDTH \"$SOURCE\" \"$DEST\"" + tail,
     1, 1, 5},
    {{{"tx.streams", "-3"}, {"tx.expires", "1300000"}, {"tx.bandwidth", "abc"}},
     "root://s//f",
     "kivcp -u daemon -g daemon -R -n -p -O $PROGRESS -t $BANDWIDTH \"$SOURCE\" \"$DEST\"" + tail,
     86400, 1, 0},
    {{{"tx.id", "3"}}, "https://web/f",
     "set -o pipefail; curl --fail \"$SOURCE\" |kivcp -u daemon -g daemon -R -n -p -O $PROGRESS -t $BANDWIDTH \"-\" \"$DEST\"" + tail,
     7200, 1, 5},
    {{}, "gsiftp://g/f",
     "set -o pipefail; globus-url-copy \"$SOURCE\" - |kivcp -u daemon -g daemon -n -p -O $PROGRESS -t $BANDWIDTH \"-\" \"$DEST\"" + tail,
     7200, 1, 5},
  };
  for (const auto& c : cases) {
    TransferEnv env = c.extra;
    env["source.url"] = c.source;
    env["target.url"] = "/dev/null";
    TransferJob j(nullptr, env, 5, 7200);
    auto p = j.Prepare(settings);
    ASSERT_TRUE(p.ok);
    // Web and GridFTP sources are piped into the copy tool, which then reads "-". pipefail matters
    // there: without it a failed download would be hidden by a copy tool that succeeds on empty
    // input.
    EXPECT_EQ(Lines(p.transfer_script_text).at(14), c.copy) << c.source;
    EXPECT_EQ(Slurp(p.transfer_script), p.transfer_script_text);
    EXPECT_EQ(j.mTimeOut, c.timeout);
    EXPECT_EQ(j.mStreams, c.streams);
    EXPECT_EQ(j.mBandWidth, c.bw);
    // Entry 3 of the step's arguments is the destination. Since /dev/null is written directly,
    // there is no second step.
    EXPECT_EQ(p.step1.argv.at(3), "/dev/null");
    EXPECT_FALSE(p.step2.has_value());
  }
}

TEST_F(TransferJobRun, NoAuthFlagAndJobWithoutDescription)
{
  auto hasSet = [](const StepEnv& e, const std::string& k, const std::string& v) {
    for (auto& s : e.set) if (s.first == k && s.second == v) return true;
    return false;
  };
  auto hasUnset = [](const StepEnv& e, const std::string& k) {
    for (auto& s : e.unset) if (s == k) return true;
    return false;
  };
  // Only the value "1" switches authentication off; "true" does not, and the step keeps "sss".
  TransferJob word(nullptr, TransferEnv{{"tx.noauth", "true"}, {"source.url", "root://a//f"},
                                        {"target.url", "root://b//f"}}, 0, 7200);
  auto p = word.Prepare(settings);
  EXPECT_FALSE(p.noauth);
  EXPECT_TRUE(hasSet(p.step1.env, "XrdSecPROTOCOL", "sss"));

  TransferJob one(nullptr, TransferEnv{{"tx.noauth", "1"}, {"source.url", "root://a//f"},
                                       {"target.url", "root://b//f"}}, 0, 7200);
  p = one.Prepare(settings);
  EXPECT_TRUE(p.noauth);
  // Without authentication the variable is removed from the step's environment, so a value
  // inherited from the parent cannot take effect.
  EXPECT_TRUE(hasUnset(p.step1.env, "XrdSecPROTOCOL"));

  // With no description there is nothing to override the constructor, so its bandwidth and timeout
  // stay and all flags are false.
  TransferJob none(nullptr, std::nullopt, 33, 7200);
  p = none.Prepare(settings);
  EXPECT_EQ(none.mBandWidth, 33);
  EXPECT_EQ(none.mTimeOut, 7200);
  EXPECT_FALSE(p.noauth || p.reco || p.krb5 || p.gsi);
}

TEST_F(TransferJobRun, CredentialFileIsPrivateAndFlagsFollowThePrefix)
{
  // Only the digest "dig" has a key, so the row with "unknown" fails before anything is decrypted.
  settings.key_lookup = [](const std::string& d) -> std::optional<std::string> {
    if (d == "dig") return std::string("k");
    return std::nullopt;
  };
  // Test cipher: the clear text reversed.
  settings.decrypt = [](const std::string&, const std::string& c, std::string& out) {
    if (c == "bad") return false;
    out.assign(c.rbegin(), c.rend());
    return true;
  };
  // Reversing twice gives the original, so this serves as the sealing side of the test cipher.
  auto rev = [](std::string s) { return std::string(s.rbegin(), s.rend()); };
  std::string secret = "TICKET-BYTES";
  std::string b64 = kiv::common::SymKey::Base64Encode(secret);

  // Prefixes are stripped in turn, so "krb5:gsi:" sets both flags, yet only KRB5CCNAME points to
  // the file. Without a prefix the file is written but no variable names it. Text that is not
  // Base64 leaves no file and no flag, even with a prefix.
  struct Case {
    std::string clear, digest;
    bool krb5, gsi, file;
    std::string var;
  } cases[] = {
    {"krb5:gsi:" + b64, "dig", true, true, true, "KRB5CCNAME"},
    {"gsi:" + b64, "dig", false, true, true, "X509_USER_PROXY"},
    {b64, "dig", false, false, true, ""},
    {"krb5:!!notbase64", "dig", false, false, false, ""},
    {"krb5:" + b64, "unknown", false, false, false, ""},
  };
  for (const auto& c : cases) {
    TransferEnv env{{"source.url", "root://a//f"}, {"target.url", "root://b//f"},
                    {"tx.auth.cred", rev(c.clear)}, {"tx.auth.digest", c.digest}};
    TransferJob j(nullptr, env, 0, 7200);
    auto p = j.Prepare(settings);
    EXPECT_EQ(p.krb5, c.krb5) << c.clear;
    EXPECT_EQ(p.gsi, c.gsi) << c.clear;
    struct stat st;
    bool exists = lstat(p.credential_file.c_str(), &st) == 0;
    EXPECT_EQ(exists, c.file) << c.clear;
    if (exists) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(Slurp(p.credential_file), secret);
      EXPECT_NE(std::find(p.cleanup.begin(), p.cleanup.end(), p.credential_file),
                p.cleanup.end());
    }
    bool found = false;
    for (auto& s : p.step1.env.set) {
      if (s.first == c.var) found = (s.second == p.credential_file);
    }
    // An empty var matches no variable name, so found stays false for the rows that expect none.
    EXPECT_EQ(found, !c.var.empty()) << c.clear;
    // The credential never appears on a command line or in a script.
    for (auto& a : p.step1.argv) EXPECT_EQ(a.find(secret), std::string::npos);
    EXPECT_EQ(p.transfer_script_text.find(b64), std::string::npos);
  }
}

// A target in S3 takes two steps: the first copies into a local stage file, the second uploads
// that file. Both steps get the keys as environment variables, since command lines can be seen in
// the process list.
TEST_F(TransferJobRun, S3StageOutKeepsKeysInTheEnvironment)
{
  TransferEnv env{{"source.url", "root://a//f"},
                  {"target.url", "as3://H/bucket/dir/obj?s3.id=ID&s3.key=SECRETKEY"},
                  {"tx.id", "4"}};
  TransferJob j(nullptr, env, 0, 7200);
  auto p = j.Prepare(settings);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.road, TransferRoad::kStageOut);
  // The stage name is built from the URL without its slashes and query, so the key in the query
  // does not end up in a file name.
  EXPECT_TRUE(p.stage_file.ends_with("as3:Hbucketdirobj")) << p.stage_file;
  EXPECT_EQ(p.stage_file.rfind(stage + "txjob.", 0), 0u);
  ASSERT_TRUE(p.step2.has_value());
  EXPECT_EQ(p.step1.argv.at(3), p.stage_file);
  EXPECT_EQ(p.step2->argv.at(3), "bucket/dir/obj");
  // The stage file links the two steps: it is the destination of the first and the last argument
  // of the second, where the script reads it as $8.
  EXPECT_EQ(p.step2->argv.back(), p.stage_file);
  EXPECT_EQ(Lines(p.stageout_script_text).at(14),
            "s3 put \"$DEST\" filename=\"$8\" 2>&1  1>$FILEOUTPUT 2>&1 && touch $FILERETURN &");
  for (const auto* cmd : {&p.step1, &*p.step2}) {
    for (auto& a : cmd->argv) EXPECT_EQ(a.find("SECRETKEY"), std::string::npos);
    EXPECT_NE(std::find(cmd->env.unset.begin(), cmd->env.unset.end(), "TMPDIR"),
              cmd->env.unset.end());
    std::map<std::string, std::string> set(cmd->env.set.begin(), cmd->env.set.end());
    EXPECT_EQ(set["S3_HOSTNAME"], "H");
    EXPECT_EQ(set["S3_SECRET_ACCESS_KEY"], "SECRETKEY");
    EXPECT_EQ(set["S3_ACCESS_KEY_ID"], "ID");
  }
  EXPECT_EQ(p.stageout_script_text.find("SECRETKEY"), std::string::npos);

  // Run both steps: step 1 copies into the stage file, step 2 uploads it
  // with the keys in the fake tool's environment only.
  setenv("TMPDIR", "/tmp", 1);
  int st1 = RunStep(p.step1);
  // RunStep gives a wait status, and the exit code in it is valid only if the process ended by
  // itself, hence this check before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(st1));
  EXPECT_EQ(WEXITSTATUS(st1), 0);
  // The fake copy tool writes the source argument itself into the target, so the content shows
  // which URL it was given.
  EXPECT_EQ(Slurp(p.stage_file), "root://a//f");
  int st2 = RunStep(*p.step2);
  ASSERT_TRUE(WIFEXITED(st2));
  EXPECT_EQ(WEXITSTATUS(st2), 0);
  auto args = Lines(Slurp(root + "/s3.args"));
  EXPECT_EQ(args, (std::vector<std::string>{"put", "bucket/dir/obj", "filename=" + p.stage_file}));
  std::string s3env = Slurp(root + "/s3.env");
  EXPECT_NE(s3env.find("S3_SECRET_ACCESS_KEY=SECRETKEY\n"), std::string::npos);
  EXPECT_EQ(s3env.find("TMPDIR="), std::string::npos);
  unsetenv("TMPDIR");
  for (auto& f : p.cleanup) unlink(f.c_str());
}

// An upload target of an unsupported kind does not fail the preparation. The plan still has a
// second step, and running it exits with 255; step 1 is not needed to see that.
TEST_F(TransferJobRun, UnsupportedStageOutTargetFailsTheUpload)
{
  for (std::string target : {"https://web/f", "file:///x/y"}) {
    TransferJob j(nullptr, TransferEnv{{"source.url", "root://a//f"}, {"target.url", target}},
                  0, 30);
    auto p = j.Prepare(settings);
    ASSERT_TRUE(p.ok);
    EXPECT_FALSE(p.stageout_supported);
    ASSERT_TRUE(p.step2.has_value());
    int st = RunStep(*p.step2);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255) << target;
  }
}

TEST_F(TransferJobRun, StageNameThatCannotBeReservedEndsTheJob)
{
  // This directory is never created, so no stage file can be made. The GridFTP target needs one,
  // which is why ok is false here.
  settings.stage_dir = root + "/missing/";
  TransferJob j(nullptr, TransferEnv{{"source.url", "root://a//f"},
                                     {"target.url", "gsiftp://g/f"}}, 0, 30);
  auto p = j.Prepare(settings);
  EXPECT_FALSE(p.ok);
}

TEST_F(TransferJobRun, HostileUrlsRunNothingButTheCopy)
{
  const std::string m = root + "/marker";
  // Each URL tries another way to make a shell run touch: separator, substitution, backquotes,
  // pipe, background, and both kinds of quote. Each has its own marker number, so a marker that
  // appears names the form that got through.
  std::vector<std::string> hostile = {
    "root://h//a;touch " + m + "1",
    "root://h//a$(touch " + m + "2)",
    "root://h//a`touch " + m + "3`",
    "root://h//a|touch " + m + "4",
    "root://h//a&touch " + m + "5&",
    "root://h//a\"; touch " + m + "6; \"",
    "root://h//a' ; touch " + m + "7 ; '",
  };
  for (const auto& src : hostile) {
    // Each text is used once as the source of a direct copy and once as an upload target, because
    // the two reach different scripts.
    for (bool asTarget : {false, true}) {
      TransferEnv env{{"tx.id", "1"}};
      std::string dst = root + "/out";
      if (asTarget) {
        // Hostile target on the stage-out road: it only names the upload.
        env["source.url"] = "root://h//plain";
        env["target.url"] = "gsiftp://" + src.substr(7);
      } else {
        env["source.url"] = src;
        env["target.url"] = "/dev/null";
      }
      TransferJob j(nullptr, env, 0, 30);
      auto p = j.Prepare(settings);
      ASSERT_TRUE(p.ok);
      // The fake records its arguments one per line. Exactly two are expected, so a URL split at a
      // space would show up as a third.
      WriteTool("globus-url-copy", "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"" + root +
                "/guc.args\"\n");
      int st = RunStep(p.step1);
      ASSERT_TRUE(WIFEXITED(st)) << src;
      EXPECT_EQ(WEXITSTATUS(st), 0) << src;
      if (!asTarget) {
        auto args = Lines(Slurp(root + "/kivcp.args"));
        ASSERT_GE(args.size(), 2u);
        // The source is the last argument but one and must arrive unchanged, without added
        // escapes.
        EXPECT_EQ(args[args.size() - 2], src);
      } else {
        int st2 = RunStep(*p.step2);
        ASSERT_TRUE(WIFEXITED(st2));
        EXPECT_EQ(WEXITSTATUS(st2), 0) << src;
        auto args = Lines(Slurp(root + "/guc.args"));
        ASSERT_EQ(args.size(), 2u);
        EXPECT_EQ(args[1], env["target.url"]);
        // The stage-file name carries no shell or path characters.
        std::string base = fs::path(p.stage_file).filename();
        EXPECT_EQ(base.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:-"),
                  std::string::npos) << base;
      }
      for (int i = 1; i <= 7; ++i) {
        EXPECT_FALSE(fs::exists(m + std::to_string(i))) << src << " marker " << i;
      }
      for (auto& f : p.cleanup) unlink(f.c_str());
    }
  }
}

TEST_F(TransferJobRun, StepEnvironmentCarriesCredentialSettingsOnly)
{
  // Gives the parent another protocol: the child must see "sss", and the parent's value must
  // survive, so the change may only be made on the child's side.
  setenv("XrdSecPROTOCOL", "krb5", 1);
  TransferJob j(nullptr, TransferEnv{{"source.url", "root://a//f"},
                                     {"target.url", "/dev/null"}}, 0, 30);
  auto p = j.Prepare(settings);
  int st = RunStep(p.step1);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  std::string env = Slurp(root + "/kivcp.env");
  EXPECT_NE(env.find("XrdSecPROTOCOL=sss\n"), std::string::npos);
  EXPECT_EQ(env.find("XrdSecPROTOCOL=krb5"), std::string::npos);
  EXPECT_EQ(std::string(getenv("XrdSecPROTOCOL")), "krb5") << "parent environment untouched";
  unsetenv("XrdSecPROTOCOL");
  // The fake copy tool writes 100.0 to the file named after -O, which shows that the script passed
  // the plan's progress file.
  EXPECT_EQ(Slurp(p.progress_file), "100.0\n");
}

namespace {

//! Loopback "python3 -m http.server" serving one directory; the port is read
//! back from its first output line.
class HttpPeer {
public:
  // Port 0 lets the system pick a free port, so parallel runs do not collide. -u turns off output
  // buffering; otherwise the line with the port could stay in the server's buffer while the
  // constructor waits for it.
  explicit HttpPeer(const std::string& dir)
  {
    // spawned, never forked: see tests/peers/Spawn.hh
    auto [child, first] = testpeers::SpawnAndReadLine(
      {.args = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                "--directory", dir}}, std::chrono::seconds(30));
    pid = child;
    const std::string line = first.substr(0, first.find('\n'));
    auto p = line.find(" port ");
    // Skips the six characters of " port "; atoi then stops behind the digits. If the text is
    // missing, port stays 0, which the test checks before using it.
    if (p != std::string::npos) port = std::atoi(line.c_str() + p + 6);
  }
  // Ties the server's life to the object, so it is stopped even when a failed ASSERT leaves the
  // test early.
  ~HttpPeer()
  {
    testpeers::StopChild(pid);
  }
  pid_t pid = -1;
  int port = 0;
};

} // namespace

TEST_F(TransferJobRun, HttpStageInCopiesAndRefusesErrorPages)
{
  fs::create_directories(root + "/www");
  std::ofstream(root + "/www/data.bin") << "payload-bytes";
  HttpPeer http(root + "/www");
  ASSERT_GT(http.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(http.port) + "/";
  const std::string dst = root + "/copy";

  struct Case {
    std::string path;
    int exit;
    std::string content;
  } cases[] = {
    {"data.bin", 0, "payload-bytes"},
    {"missing.bin", 255, ""},  // a 404 page must not become the copy
  };
  for (const auto& c : cases) {
    // Removes the previous copy, so old content cannot pass for a new one.
    fs::remove(dst);
    TransferEnv env{{"source.url", base + c.path}, {"target.url", "/dev/null"}};
    TransferJob j(nullptr, env, 0, 60);
    auto p = j.Prepare(settings);
    ASSERT_TRUE(p.ok);
    // The next line relies on this road: a stage-in has its destination in argument 3 and no
    // upload step.
    ASSERT_EQ(p.road, TransferRoad::kStageIn);
    p.step1.argv[3] = dst; // a local file in place of the XRootD target
    int st = RunStep(p.step1);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.exit) << c.path;
    // After a failed download the fake tool may still leave an empty file, so only the exit status
    // is judged then.
    if (c.exit == 0) {
      EXPECT_EQ(Slurp(dst), c.content);
    }
    for (auto& f : p.cleanup) unlink(f.c_str());
  }
}

// Numbers of a job description come from the broker: any text gives a time
// and a bandwidth within their range, never an overflow
TEST_F(TransferJobRun, HostileNumbersSaturate)
{
  // The first two rows sit on the limits: the smallest 64-bit expiry minus the clock would
  // overflow and has to end at 1, and 2147483648 is one above INT_MAX. The next two have too many
  // digits for 64 bits and end at the same limits. Negative bandwidths are kept and not turned
  // into 0.
  struct Case {
    const char* expires;
    const char* bandwidth;
    int timeout, bw;
  } cases[] = {
    {"-9223372036854775808", "2147483648", 1, INT_MAX},
    {"9223372036854775807", "-2147483649", 86400, INT_MIN},
    {"-99999999999999999999999", "99999999999999999999999", 1, INT_MAX},
    {"99999999999999999999999", "-99999999999999999999999", 86400, INT_MIN},
    {"-1", "7", 1, 7},
  };

  for (const auto& c : cases) {
    TransferEnv env{{"tx.expires", c.expires},
                    {"tx.bandwidth", c.bandwidth},
                    {"tx.streams", "99999999999999999999"},
                    {"source.url", "root://s//f"},
                    {"target.url", "/dev/null"}};
    TransferJob j(nullptr, env, 5, 7200);
    auto p = j.Prepare(settings);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(j.mTimeOut, c.timeout) << c.expires;
    EXPECT_EQ(j.mBandWidth, c.bw) << c.bandwidth;
    // A stream count too large for any integer type falls back to 1, as 17 does, and is not cut to
    // the highest accepted value.
    EXPECT_EQ(j.mStreams, 1);
  }
}
