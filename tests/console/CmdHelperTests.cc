// The command client without a manager: reply parsing, the URL it sends
// (seen through simulation mode), secrets kept out of what it prints and
// keeps, routes, the default route and the confirmation prompt.
#include "console/commands/FsHelper.hh"
#include "standin/libKivCommon/SymKey.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>

using kiv::console::RequestProto;

namespace {

//! A command object whose request the test fills directly
class TestCmd : public ICmdHelper {
public:
  explicit TestCmd(const GlobalOptions& opts = GlobalOptions{})
    : ICmdHelper(opts) {}
  // Parsing is bypassed: the tests write the request through Req() and then run the inherited
  // methods on it.
  bool ParseCommand(const char*) override { return true; }
  RequestProto& Req() { return mReq; }
};

//! Sets (or unsets, with nullopt) environment variables for one scope
class ScopedEnv {
public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars)
  {
    for (const auto& [name, value] : vars) {
      const char* old = getenv(name.c_str());
      // The old value is copied before Set, because setenv may invalidate the pointer from getenv.
      // nullopt records that the variable did not exist, so that the destructor unsets it instead
      // of leaving it empty.
      mOld[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }

  ~ScopedEnv()
  {
    // Nested scopes unwind from the inside out, so each one puts back the values its enclosing
    // scope had set.
    for (const auto& [name, value] : mOld) {
      Set(name, value);
    }
  }

private:
  static void Set(const std::string& name,
                  const std::optional<std::string>& value)
  {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  std::map<std::string, std::optional<std::string>> mOld;
};

//! The URL a parsed command sends: taken from the mismatch message of an
//! execution in simulation mode
std::string SentUrl(ICmdHelper& cmd, bool add_route = false)
{
  // No real URL equals "<nothing>", so the run must end with code 5 and a message that quotes the
  // URL. Messages add up in the object, and the search below takes the first one, so cmd must not
  // have had a mismatch before.
  cmd.InjectSimulated("<nothing>", {});
  EXPECT_EQ(cmd.ExecuteWithoutPrint(add_route), 5);
  const std::string msg = cmd.GetSimulationErrors();
  const std::string tag = "', received '";
  const size_t p = msg.find(tag);
  EXPECT_NE(p, std::string::npos) << msg;
  // The text after the tag is the URL and a closing quote; the final - 1 drops that quote. The
  // message masks authorisation tokens, so a URL read this way never shows one.
  return p == std::string::npos ? ""
         : msg.substr(p + tag.size(), msg.size() - p - tag.size() - 1);
}

std::string B64(const RequestProto& req)
{
  std::string b64;
  EXPECT_TRUE(kiv::common::SymKey::ProtobufBase64Encode(&req, b64));
  return b64;
}

} // namespace

TEST(CmdHelperResponse, ReplyTable)
{
  struct Case {
    std::string reply;
    std::string result;
    std::string error;
    int errc;
  };
  // The rows fix these rules: a reply without tags is all result, with code 0. A field runs to the
  // next expected tag, so the & in "a&b" is kept. The return code may have leading blanks and
  // trailing text ("  7 trailing" gives 7), but a missing, non-numeric or too large one gives 22.
  // An empty reply gives 5.
  const std::vector<Case> cases = {
    {"mgm.proc.stdout=hello&mgm.proc.stderr=&mgm.proc.retc=0", "hello", "", 0},
    {"mgm.proc.stdout=&mgm.proc.stderr=oops&mgm.proc.retc=2", "", "oops", 2},
    {"no tags at all", "no tags at all", "", 0},
    {"mgm.proc.stdout=x&mgm.proc.retc=abc", "x",
     "error: failed to parse response from server", 22},
    {"", "", "error: failed to read proc response", 5},
    {"mgm.proc.stdout=a&b&mgm.proc.retc=  7 trailing", "a&b", "", 7},
    {"mgm.proc.stdout=out&mgm.proc.retc=-3", "out", "", -3},
    {"mgm.proc.stdout=out&mgm.proc.stderr=err", "out",
     "error: failed to parse response from server", 22},
    {"mgm.proc.stdout=&mgm.proc.stderr=e&mgm.proc.retc=99999999999", "",
     "error: failed to parse response from server", 22},
    {"&mgm.proc.stderr=only&mgm.proc.retc=4", "", "only", 4},
    // out of order: the result runs up to the stderr tag, the error to the
    // end
    {"mgm.proc.stdout=&mgm.proc.retc=1&mgm.proc.stderr=late",
     "&mgm.proc.retc=1", "late", 1},
  };

  for (const auto& c : cases) {
    TestCmd cmd;
    EXPECT_EQ(cmd.ProcessResponse(c.reply), c.errc) << c.reply;
    EXPECT_EQ(cmd.GetOutcome().result, c.result) << c.reply;
    EXPECT_EQ(cmd.GetOutcome().error, c.error) << c.reply;
    EXPECT_EQ(cmd.GetOutcome().errc, c.errc) << c.reply;
  }
}

TEST(CmdHelperResponse, ResultAndErrorEndWithOneNewline)
{
  TestCmd cmd;
  // Even before any response the result is a lone newline, so callers can print it as it is.
  EXPECT_EQ(cmd.GetResult(), "\n");
  cmd.ProcessResponse("mgm.proc.stdout=hello&mgm.proc.stderr=&mgm.proc.retc=0");
  EXPECT_EQ(cmd.GetResult(), "hello\n");
  EXPECT_EQ(cmd.GetError(), "\n");
  // Texts that already end with a newline must not get a second one.
  cmd.ProcessResponse("mgm.proc.stdout=a\n&mgm.proc.stderr=b\n"
                      "&mgm.proc.retc=1");
  EXPECT_EQ(cmd.GetResult(), "a\n");
  EXPECT_EQ(cmd.GetError(), "b\n");
}

TEST(CmdHelperRequest, BuiltFromOptions)
{
  GlobalOptions opts;
  opts.mJsonFormat = true;
  opts.mComment = "why";
  TestCmd cmd(opts);
  EXPECT_EQ(cmd.GetRequest().format(), RequestProto::JSON);
  EXPECT_EQ(cmd.GetRequest().comment(), "why");
  // The tests run with standard output and error redirected
  EXPECT_EQ(cmd.GetRequest().dontcolor(),
            !isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO));
  TestCmd plain;
  EXPECT_EQ(plain.GetRequest().format(), RequestProto::DEFAULT);
  EXPECT_FALSE(plain.GetRequest().has_fs());
  EXPECT_FALSE(plain.mIsAdmin);
}

TEST(CmdHelperRequest, EmptyRequestIsRefused)
{
  TestCmd cmd;
  testing::internal::CaptureStderr();
  // The request has no subcommand set, so execution must stop with 22 before any URL is sent.
  EXPECT_EQ(cmd.ExecuteWithoutPrint(false), 22);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: generic request object not populated with command\n");
  // A line that parsed to nothing usable is never reported as sent
  FsHelper fs(GlobalOptions{});
  EXPECT_FALSE(fs.ParseCommand("frobnicate"));
}

TEST(CmdHelperUrl, AdminAndUserEntries)
{
  // A token in KIVAUTHZ would be added to the URL and upset the exact comparisons below.
  ScopedEnv env({{"KIVAUTHZ", std::nullopt}});
  FsHelper fs(GlobalOptions{});
  ASSERT_TRUE(fs.ParseCommand("dropghosts 12 --fxid 1a"));
  // With default options no manager address precedes the path, so the URL begins with
  // "//proc/admin/".
  EXPECT_EQ(SentUrl(fs), "//proc/admin/?mgm.cmd.proto=" + B64(fs.GetRequest()) +
            "&xrd.wantprot=sss");
  GlobalOptions opts;
  opts.mMgmUri = "root://mgm.example:1094";
  opts.mUserRole = "alice";
  opts.mGroupRole = "ops";
  opts.mForceSss = false;
  // TestCmd is not an admin command, so its request goes to /proc/user/, and the two roles follow
  // the encoded request.
  TestCmd user(opts);
  user.Req().mutable_find()->set_path("/kiv/dir/");
  EXPECT_EQ(SentUrl(user), "root://mgm.example:1094//proc/user/?"
            "mgm.cmd.proto=" + B64(user.Req()) +
            "&kiv.ruid=alice&kiv.rgid=ops");
  // The Base64 text decodes to the request
  std::string bytes;
  ASSERT_TRUE(kiv::common::SymKey::Base64Decode(B64(fs.GetRequest()), bytes));
  RequestProto back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.fs().dropghosts().fsid(), 12u);
  ASSERT_EQ(back.fs().dropghosts().fids_size(), 1);
  // The --fxid value is read as hexadecimal: "1a" arrives as 0x1a, which is 26.
  EXPECT_EQ(back.fs().dropghosts().fids(0), 0x1au);
}

// The authorisation token goes into the URL sent, never into what is printed
// or kept
TEST(CmdHelperUrl, AuthorisationTokenSentButMasked)
{
  ScopedEnv env({{"KIVAUTHZ", std::string("s3cr3t-token")}});
  GlobalOptions opts;
  opts.mDebug = true;
  FsHelper fs(opts);
  ASSERT_TRUE(fs.ParseCommand("dropghosts 1"));
  // The simulated entry must hold the real token: the match is made on the URL as sent, and
  // masking applies only to printed and kept text.
  const std::string url = "//proc/admin/?mgm.cmd.proto=" +
                          B64(fs.GetRequest()) +
                          "&xrd.wantprot=sss&authz=s3cr3t-token";
  // Expected exactly: accepted
  fs.InjectSimulated(url, {"done", "", 0});
  testing::internal::CaptureStdout();
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs.GetOutcome().result, "done");
  EXPECT_EQ(printed.find("s3cr3t"), std::string::npos) << printed;
  EXPECT_NE(printed.find("&authz=<12 bytes masked>"), std::string::npos)
      << printed;
  // Mismatch: the kept message masks both URLs
  fs.InjectSimulated(url + "x", {});
  testing::internal::CaptureStdout();
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 5);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(fs.GetSimulationErrors().find("s3cr3t"), std::string::npos);
  EXPECT_NE(fs.GetSimulationErrors().find("authz=<13 bytes masked>"),
            std::string::npos) << fs.GetSimulationErrors();
}

TEST(CmdHelperUrl, MaskTable)
{
  // Only a parameter named exactly authz is masked, so myauthz keeps its value. The masked part
  // runs to the next & or the end, every occurrence is replaced, and an empty value is still
  // marked, with 0 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"", ""},
    {"root://h//p?a=1", "root://h//p?a=1"},
    {"//p?authz=abc", "//p?authz=<3 bytes masked>"},
    {"//p?x=1&authz=abc&y=2", "//p?x=1&authz=<3 bytes masked>&y=2"},
    {"//p?x=1&authz=&y=2", "//p?x=1&authz=<0 bytes masked>&y=2"},
    {"//p?myauthz=keep&authz=a&authz=bb",
     "//p?myauthz=keep&authz=<1 bytes masked>&authz=<2 bytes masked>"},
  };

  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ICmdHelper::MaskSecrets(in), out) << in;
  }
}

TEST(CmdHelperSimulation, QueueConsumedInOrder)
{
  ScopedEnv env({{"KIVAUTHZ", std::nullopt}});
  FsHelper fs(GlobalOptions{});
  ASSERT_TRUE(fs.ParseCommand("dumpmd 3"));
  const std::string url = "//proc/admin/?mgm.cmd.proto=" +
                          B64(fs.GetRequest()) + "&xrd.wantprot=sss";
  fs.InjectSimulated("wrong", {"never", "", 0});
  fs.InjectSimulated(url, {"second", "", 0});
  // The front entry does not match: it stays, code 5, message kept
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 5);
  // The second run meets the same front entry again, so the matching entry behind it is never
  // reached.
  EXPECT_EQ(fs.ExecuteWithoutPrint(false), 5);
  // The two messages are joined with no separator between them.
  EXPECT_EQ(fs.GetSimulationErrors(),
            "Expected command 'wrong', received '" + url + "'"
            "Expected command 'wrong', received '" + url + "'");
  // A fresh object is needed because "wrong" still blocks the queue of fs. The same command text
  // gives the same request bytes, so url can be reused.
  FsHelper ok(GlobalOptions{});
  ASSERT_TRUE(ok.ParseCommand("dumpmd 3"));
  ok.InjectSimulated(url, {"out", "err", 3});
  ok.InjectSimulated(url, {"again", "", 0});
  // The simulated code, output and error come back as the outcome of the call, and the matched
  // entry leaves the queue, so the next run gets "again".
  EXPECT_EQ(ok.ExecuteWithoutPrint(false), 3);
  EXPECT_EQ(ok.GetOutcome().result, "out");
  EXPECT_EQ(ok.GetOutcome().error, "err");
  EXPECT_EQ(ok.ExecuteWithoutPrint(false), 0);
  EXPECT_EQ(ok.GetOutcome().result, "again");
  EXPECT_EQ(ok.GetSimulationErrors(), "");
  // Nothing left to expect: refused, never sent
  EXPECT_EQ(ok.ExecuteWithoutPrint(false), 5);
  EXPECT_NE(ok.GetSimulationErrors(), "");
}

TEST(CmdHelperExecute, PrintsUnlessSilentOrLocal)
{
  ScopedEnv env({{"KIVAUTHZ", std::nullopt}});
  FsHelper fs(GlobalOptions{});
  ASSERT_TRUE(fs.ParseCommand("ls"));
  const std::string url = "//proc/admin/?mgm.cmd.proto=" +
                          B64(fs.GetRequest()) + "&xrd.wantprot=sss";
  fs.InjectSimulated(url, {"table", "warn", 4});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Execute(true, false), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warn\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "table\n");
  fs.mIsSilent = true;
  // The first run used up its entry, so the silent run needs its own. The code 4 is still returned
  // although nothing is printed.
  fs.InjectSimulated(url, {"table", "warn", 4});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(fs.Execute(false, false), 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Handled locally: nothing sent (the unmatched entry stays queued)
  fs.mIsLocal = true;
  fs.InjectSimulated("unused", {});
  // Any attempt to send would have met "unused" and left a mismatch message, so code 0 and an
  // empty error text show that nothing was sent.
  EXPECT_EQ(fs.Execute(true, false), 0);
  EXPECT_EQ(fs.GetSimulationErrors(), "");
}

TEST(CmdHelperRoute, DefaultRoute)
{
  {
    ScopedEnv env({{"KIVHOME", std::nullopt}, {"USER", std::string("alice")},
                   {"KIVUSER", std::string("bob")}});
    // USER wins over KIVUSER, and the first letter of the name forms its own directory level:
    // alice gives a/alice.
    EXPECT_EQ(ICmdHelper::DefaultRoute(false), "/kiv/user/a/alice/");
  }
  {
    ScopedEnv env({{"KIVHOME", std::nullopt}, {"USER", std::nullopt},
                   {"KIVUSER", std::string("bob")}});
    // KIVUSER is used only when USER is not set.
    EXPECT_EQ(ICmdHelper::DefaultRoute(true), "/kiv/user/b/bob/");
  }
  {
    ScopedEnv env({{"KIVHOME", std::string("/kiv/home/x/")},
                   {"USER", std::string("alice")}});
    // KIVHOME comes before both user names and is taken as it stands.
    EXPECT_EQ(ICmdHelper::DefaultRoute(false), "/kiv/home/x/");
  }
  {
    ScopedEnv env({{"KIVHOME", std::nullopt}, {"USER", std::nullopt},
                   {"KIVUSER", std::nullopt}});
    // With none of the three variables set, the route is empty rather than a path with a missing
    // name.
    EXPECT_EQ(ICmdHelper::DefaultRoute(false), "");
  }
}

TEST(CmdHelperRoute, RouteByCommand)
{
  // These values fix the default route as /kiv/user/a/alice/ whatever the environment of the test
  // run.
  ScopedEnv env({{"KIVHOME", std::nullopt}, {"USER", std::string("alice")}});
  struct Case {
    std::function<void(RequestProto&)> fill;
    std::string appended;
  };
  // A path in the command becomes the route. The rm without a path and recycle fall back to the
  // default route, while quota without lsuser, fs and an empty request add nothing.
  const std::vector<Case> cases = {
    {[](RequestProto& r) { r.mutable_acl()->set_path("/a/"); },
     "&kiv.route=/a/"},
    {[](RequestProto& r) { r.mutable_find()->set_path("/f/"); },
     "&kiv.route=/f/"},
    {[](RequestProto& r) { r.mutable_rm()->set_path("/r/x"); },
     "&kiv.route=/r/x"},
    {[](RequestProto& r) { r.mutable_rm(); }, "&kiv.route=/kiv/user/a/alice/"},
    {[](RequestProto& r) { r.mutable_recycle(); },
     "&kiv.route=/kiv/user/a/alice/"},
    {[](RequestProto& r) { r.mutable_quota()->mutable_lsuser()->set_space("/s/"); },
     "&kiv.route=/s/"},
    {[](RequestProto& r) { r.mutable_quota(); }, ""},
    {[](RequestProto& r) { r.mutable_token()->set_path("/t/"); },
     "&kiv.route=/t/"},
    {[](RequestProto& r) { r.mutable_fs()->mutable_ls(); }, ""},
    {[](RequestProto&) {}, ""},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    TestCmd cmd;
    cases[i].fill(cmd.Req());
    std::string text = "mgm.cmd.proto=x";
    // The route is appended to text in place, so whatever was there before must survive.
    cmd.AddRouteInfo(text);
    EXPECT_EQ(text, "mgm.cmd.proto=x" + cases[i].appended) << "case " << i;
  }

  {
    // KIVHOME is still unset from the enclosing scope, so recycle finds no default route and must
    // not append an empty kiv.route.
    ScopedEnv none({{"USER", std::nullopt}, {"KIVUSER", std::nullopt}});
    TestCmd cmd;
    cmd.Req().mutable_recycle();
    std::string text;
    cmd.AddRouteInfo(text);
    EXPECT_EQ(text, "");
  }
  // The route is part of the URL only when asked for
  {
    ScopedEnv noauth({{"KIVAUTHZ", std::nullopt}});
    TestCmd cmd;
    cmd.Req().mutable_find()->set_path("/f/");
    EXPECT_NE(SentUrl(cmd, true).find("&kiv.route=/f/"), std::string::npos);
    // A new command is used because SentUrl reads the first mismatch kept in the object.
    TestCmd quiet;
    quiet.Req().mutable_find()->set_path("/f/");
    EXPECT_EQ(SentUrl(quiet, false).find("kiv.route"), std::string::npos);
  }
}

namespace {

//! Standard input that answers the prompt printed so far on out: the code
//! after the first "=> " (or a fixed text), then a newline
class PromptAnswer : public std::streambuf {
public:
  // The output stream is held by reference and read later, so it must outlive this buffer.
  PromptAnswer(const std::ostringstream& out, std::optional<std::string> fixed)
    : mOut(out), mFixed(std::move(fixed)) {}

protected:
  // The stream calls this when it has no characters left to read. The answer is built on that
  // first call, not in the constructor, because the code to repeat is printed just before the
  // input is read.
  int_type underflow() override
  {
    if (!mFilled) {
      mFilled = true;
      const std::string printed = mOut.str();
      const size_t p = printed.find("=> ");
      // In "Confirm operation by typing => " the arrow is at 28, so the code begins at 31. The
      // newline after ten digits is at 41, and 41 - 28 - 3 gives the length 10.
      mLine = mFixed ? *mFixed
                     : printed.substr(p + 3, printed.find('\n') - p - 3);
      mLine += "\n";
      // The get area points into mLine, so that string must be a member and stay unchanged while
      // it is being read.
      setg(mLine.data(), mLine.data(), mLine.data() + mLine.size());
      // underflow returns the current character without consuming it; to_int_type keeps a char
      // from being mistaken for end of file.
      return traits_type::to_int_type(mLine[0]);
    }

    // After the one line the input ends, so a caller that asks for more gets end of file instead
    // of the same answer again.
    return traits_type::eof();
  }

private:
  const std::ostringstream& mOut;
  std::optional<std::string> mFixed;
  std::string mLine;
  bool mFilled = false;
};

//! ConfirmOperation with the answer given; what it printed in printed
bool Confirm(std::optional<std::string> answer, std::string& printed)
{
  std::ostringstream out;
  PromptAnswer in(out, std::move(answer));
  // std::cout and std::cin are redirected for the whole process, so the old buffers are kept for
  // restoring before out and in are destroyed.
  auto* old_out = std::cout.rdbuf(out.rdbuf());
  auto* old_in = std::cin.rdbuf(&in);
  TestCmd cmd;
  const bool ok = cmd.ConfirmOperation();
  std::cout.rdbuf(old_out);
  // Setting the buffer also clears the stream state, so an end of file reached here does not carry
  // over to later reads from std::cin.
  std::cin.rdbuf(old_in);
  printed = out.str();
  return ok;
}

} // namespace

TEST(CmdHelperConfirm, TypedCodeConfirms)
{
  std::string printed;
  EXPECT_TRUE(Confirm(std::nullopt, printed));
  // The sum is the prompt (31), the code (10), a newline, the second prompt line (31), a newline,
  // "Operation confirmed" (19) and a newline: 94 characters. It is asserted first because the
  // substrings below depend on it.
  ASSERT_EQ(printed.size(), 31u + 10 + 1 + 31 + 1 + 19 + 1) << printed;
  EXPECT_EQ(printed.substr(0, 31), "Confirm operation by typing => ");
  const std::string code = printed.substr(31, 10);

  for (char c : code) {
    EXPECT_TRUE(c >= '0' && c <= '9') << code;
  }

  EXPECT_EQ(printed.substr(41), "\n                            => "
            "\nOperation confirmed\n");
  // The answer has eleven characters and ends in a letter, so it cannot equal the ten-digit code,
  // whichever code is drawn.
  EXPECT_FALSE(Confirm(std::string("0000000000x"), printed));
  // The refusal line is 23 characters long; with the newline on either side that makes the 25
  // compared here.
  EXPECT_EQ(printed.substr(printed.size() - 25), "\nOperation not confirmed\n");
}
