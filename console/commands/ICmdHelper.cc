/*
 * Sends a filled request to the manager and turns the answer into a result text, an error text and
 * a return code. Execute prints what ExecuteWithoutPrint obtains; the latter encodes mReq into a
 * URL, which RawExecute passes to ZeroMQ, to XRootD or to a queue of simulated answers. Text from
 * either transport goes through ProcessResponse, which fills mOutcome, while a simulated outcome
 * is copied there directly. The request has to be populated before execution, and URLs pass
 * through MaskSecrets before they are shown or put into an error text.
 */
#include "console/commands/ICmdHelper.hh"

#include "standin/libKivCommon/SymKey.hh"

#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClXRootDResponses.hh>
#include <unistd.h>
#include <zmq.hpp>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {

// The reply is one string with the three parts in this order, for example
// "mgm.proc.stdout=ok&mgm.proc.stderr=&mgm.proc.retc=0". The '&' belongs to the later tags, so it
// ends up in neither text.
const std::string kStdoutTag = "mgm.proc.stdout=";
const std::string kStderrTag = "&mgm.proc.stderr=";
const std::string kRetcTag = "&mgm.proc.retc=";

//! Decimal int at the start of text (leading blanks allowed, trailing text
//! ignored); false when there is none or it does not fit an int
bool ParseLeadingInt(const std::string& text, int& out)
{
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long val = strtol(start, &end, 10);

  // Where long is wider than int, a value can pass strtol and still not fit, hence the explicit
  // limits. An unmoved end pointer means there was no digit at all.
  if (end == start || errno == ERANGE || val < INT_MIN || val > INT_MAX) {
    return false;
  }

  out = static_cast<int>(val);
  return true;
}

}

ICmdHelper::ICmdHelper(const GlobalOptions& opts) : mGlobalOpts(opts)
{
  if (mGlobalOpts.mJsonFormat) {
    mReq.set_format(RequestProto::JSON);
  }

  if (!mGlobalOpts.mComment.empty()) {
    mReq.set_comment(mGlobalOpts.mComment);
  }

  // One redirected stream is enough to turn colours off, since escape sequences would end up in
  // the file or pipe.
  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) {
    mReq.set_dontcolor(true);
  }
}

int ICmdHelper::Execute(bool print_err, bool add_route)
{
  if (mIsLocal) {
    return 0;
  }

  const int rc = ExecuteWithoutPrint(add_route);

  // The emptiness test matters because GetResult turns an empty text into a blank line. Silence
  // covers the result only; errors depend on print_err.
  if (!mIsSilent && !mOutcome.result.empty()) {
    std::cout << GetResult();
  }

  if (print_err && !mOutcome.error.empty()) {
    std::cerr << GetError();
  }

  return rc;
}

int ICmdHelper::ExecuteWithoutPrint(bool add_route)
{
  // Clears what an earlier run left behind, so that its text is not printed again with this one.
  mOutcome = ExecutionOutcome();

  if (mReq.command_case() == RequestProto::COMMAND_NOT_SET) {
    std::cerr << "error: generic request object not populated with command"
              << std::endl;
    mOutcome.errc = 22;
    return mOutcome.errc;
  }

  std::string b64;

  if (!kiv::common::SymKey::ProtobufBase64Encode(&mReq, b64)) {
    std::cerr << "error: failed to base64 encode the request" << std::endl;
    mOutcome.errc = 22;
    return mOutcome.errc;
  }

  std::string cmd = "mgm.cmd.proto=" + b64;

  if (add_route) {
    AddRouteInfo(cmd);
  }

  std::string url = mGlobalOpts.mMgmUri;
  url += mIsAdmin ? "//proc/admin/" : "//proc/user/";
  url += "?";
  url += cmd;

  if (!mGlobalOpts.mUserRole.empty()) {
    url += "&kiv.ruid=" + mGlobalOpts.mUserRole;
  }

  if (!mGlobalOpts.mGroupRole.empty()) {
    url += "&kiv.rgid=" + mGlobalOpts.mGroupRole;
  }

  if (mGlobalOpts.mForceSss) {
    url += "&xrd.wantprot=sss";
  }

  // The order in which parameters are appended matters in simulation, where the whole URL is
  // compared as a string, this value included.
  if (const char* authz = getenv("KIVAUTHZ")) {
    url += "&authz=";
    url += authz;
  }

  if (mGlobalOpts.mDebug) {
    // The authorisation token is sent, never shown
    std::cout << "> " << MaskSecrets(url) << std::endl;
  }

  return RawExecute(url);
}

int ICmdHelper::RawExecute(const std::string& full_url)
{
  // Simulated mode returns before a transport is chosen, so no connection is made. An unexpected
  // URL is noted in mSimulationErrors and leaves the expected entry in the queue.
  if (mSimulationMode) {
    if (mSimulatedData.empty()) {
      mSimulationErrors += "No command expected, received '" +
                           MaskSecrets(full_url) + "'";
      return 5;
    }

    const FakeEntry& front = mSimulatedData.front();

    if (front.expectedCommand != full_url) {
      mSimulationErrors += "Expected command '" +
                           MaskSecrets(front.expectedCommand) +
                           "', received '" + MaskSecrets(full_url) + "'";
      return 5;
    }

    // The outcome is copied before pop, which destroys the entry that front refers to.
    mOutcome = front.outcome;
    mSimulatedData.pop();
    return mOutcome.errc;
  }

  std::string response;

  if (mGlobalOpts.mMgmUri.compare(0, 6, "ipc://") == 0) {
    response = ZmqRequest(full_url);
  } else {
    response = XrdRequest(full_url);
  }

  return ProcessResponse(response);
}

std::string ICmdHelper::ZmqRequest(const std::string& full_url) const
{
  // The message is the path part: what follows "<manager>/"
  const size_t skip = mGlobalOpts.mMgmUri.size() + 1;
  const std::string msg = full_url.size() > skip ? full_url.substr(skip) : "";
  // Errors other than a time-out raise zmq::error_t (errno and its text);
  // socket and context close when they go out of scope.
  zmq::context_t ctx(1, 1023);
  zmq::socket_t sock(ctx, zmq::socket_type::req);
  // A request nobody takes must not keep the context from closing, and a
  // manager that never answers must not hold the caller forever.
  sock.set(zmq::sockopt::linger, 0);
  sock.set(zmq::sockopt::sndtimeo, mZmqTimeoutMs);
  sock.set(zmq::sockopt::rcvtimeo, mZmqTimeoutMs);
  sock.connect(mGlobalOpts.mMgmUri);
  zmq::message_t request(msg.data(), msg.size());

  if (!sock.send(request, zmq::send_flags::none)) {
    // An empty string is the sign for no answer; ProcessResponse turns it into code 5 and an error
    // text.
    return ""; // EAGAIN: nothing sent, nothing to receive
  }

  zmq::message_t reply;

  if (!sock.recv(reply, zmq::recv_flags::none)) {
    return ""; // EAGAIN: no answer
  }

  return reply.to_string();
}

std::string ICmdHelper::XrdRequest(const std::string& full_url) const
{
  XrdCl::File file(true);
  XrdCl::XRootDStatus st = file.Open(full_url, XrdCl::OpenFlags::Read,
                                     XrdCl::Access::None);

  if (!st.IsOK()) {
    // The error number is preferred when there is one. Otherwise the code is reduced to its
    // hundreds plus 50, so 206 gives 2 + 50 = 52.
    const int code = st.errNo ? static_cast<int>(st.errNo)
                              : st.code / 100 + 50;
    const std::string scode = std::to_string(code);
    // The failure is dressed up as a manager reply, so ProcessResponse extracts its text and code
    // in the usual way. The status text is masked because it may quote the URL.
    return kStdoutTag + kStderrTag + "error: errc=" + scode + " msg=\"" +
           MaskSecrets(st.ToStr()) + "\"" + kRetcTag + scode;
  }

  std::string response;
  uint64_t offset = 0;
  // One byte more than is read at a time, which leaves room for the terminator after a full block
  // of 4096.
  char buffer[4097];

  while (true) {
    uint32_t nread = 0;
    st = file.Read(offset, 4096, buffer, nread);

    if (!st.IsOK() || nread == 0) {
      break;
    }

    buffer[nread] = 0;
    response += buffer; // as text: up to the first NUL
    offset += nread;
  }

  const XrdCl::XRootDStatus closed = file.Close();
  (void) closed;
  return response;
}

int ICmdHelper::ProcessResponse(const std::string& response)
{
  if (response.empty()) {
    mOutcome.error = "error: failed to read proc response";
    mOutcome.errc = 5;
    return mOutcome.errc;
  }

  if (mGlobalOpts.mDebug) {
    std::cout << "> " << response << std::endl;
  }

  mOutcome.errc = 0;
  const size_t p0 = response.find(kStdoutTag);
  const size_t p1 = response.find(kStderrTag);
  const size_t p2 = response.find(kRetcTag);

  if (p0 != std::string::npos) {
    const size_t from = p0 + kStdoutTag.size();
    size_t to = response.size();

    if (p1 != std::string::npos) {
      to = p1;
    } else if (p2 != std::string::npos) {
      to = p2;
    }

    // A tag found before the start of the text would make the unsigned length wrap, so that case
    // gives an empty result.
    mOutcome.result = to > from ? response.substr(from, to - from) : "";
  }

  // A reply without either text tag is taken as plain output: all of it becomes the result, with
  // code 0.
  if (p0 == std::string::npos && p1 == std::string::npos) {
    mOutcome.result = response;
    return 0;
  }

  if (p1 != std::string::npos) {
    const size_t from = p1 + kStderrTag.size();
    // A return code tag that stands before the error tag cannot end the error text, which then
    // runs to the end of the reply.
    const size_t to = (p2 == std::string::npos || p2 < p1) ? response.size()
                                                           : p2;
    mOutcome.error = to > from ? response.substr(from, to - from) : "";
  }

  int retc = 0;

  // The order of the two tests keeps substr from being called with a position computed from npos.
  // Without a readable code the error text is replaced, while a result extracted above stays.
  if (p2 == std::string::npos ||
      !ParseLeadingInt(response.substr(p2 + kRetcTag.size()), retc)) {
    mOutcome.error = "error: failed to parse response from server";
    mOutcome.errc = 22;
    return mOutcome.errc;
  }

  mOutcome.errc = retc;
  return retc;
}

std::string ICmdHelper::GetResult() const
{
  std::string out = mOutcome.result;

  if (out.empty() || out.back() != '\n') {
    out += '\n';
  }

  return out;
}

std::string ICmdHelper::GetError() const
{
  std::string out = mOutcome.error;

  if (out.empty() || out.back() != '\n') {
    out += '\n';
  }

  return out;
}

// Shows ten random digits and asks for them to be typed back. The comparison is exact, so a blank
// too many refuses the operation, as does end of input, which leaves the line empty.
bool ICmdHelper::ConfirmOperation()
{
  srand(static_cast<unsigned>(time(nullptr)));
  std::string code;

  for (int i = 0; i < 10; ++i) {
    // The product is computed as a double, since rand() * 9 could overflow an int.
    const int digit = static_cast<int>(rand() * 9.0 / 2147483647.0);
    code += std::to_string(digit);
  }

  std::cout << "Confirm operation by typing => " << code << "\n"
            << "                            => " << std::flush;
  std::string line;
  std::getline(std::cin, line);

  if (line == code) {
    std::cout << "\nOperation confirmed\n" << std::flush;
    return true;
  }

  std::cout << "\nOperation not confirmed\n" << std::flush;
  return false;
}

void ICmdHelper::AddRouteInfo(std::string& cmd) const
{
  const std::string tag = "&kiv.route=";

  switch (mReq.command_case()) {
  case RequestProto::kAcl:
    cmd += tag + mReq.acl().path();
    break;

  case RequestProto::kFind:
    cmd += tag + mReq.find().path();
    break;

  case RequestProto::kRm:
    // A removal without a path has nothing to route by, so it falls through to the default route
    // used for recycle.
    if (!mReq.rm().path().empty()) {
      cmd += tag + mReq.rm().path();
      break;
    }

    [[fallthrough]];

  case RequestProto::kRecycle: {
    const std::string route = DefaultRoute(false);

    if (!route.empty()) {
      cmd += tag + route;
    }

    break;
  }

  case RequestProto::kQuota:
    if (mReq.quota().subcmd_case() == kiv::console::QuotaProto::kLsuser) {
      cmd += tag + mReq.quota().lsuser().space();
    }

    break;

  case RequestProto::kToken:
    cmd += tag + mReq.token().path();
    break;

  // Other commands, fs among them, are sent without a route even when one was asked for.
  default:
    break;
  }
}

std::string ICmdHelper::DefaultRoute(bool verbose)
{
  (void) verbose;

  // This variable is used as it stands and wins over the user name. If it is set but empty, the
  // caller adds no route.
  if (const char* home = getenv("KIVHOME")) {
    return home;
  }

  std::string user;

  if (const char* u = getenv("USER")) {
    user = u;
  } else if (const char* ku = getenv("KIVUSER")) {
    user = ku;
  }

  if (user.empty()) {
    return "";
  }

  char buf[4096];
  // The first letter of the name forms a directory level: "anna" gives "/kiv/user/a/anna/". The
  // check above ensures that there is such a letter.
  snprintf(buf, sizeof(buf), "/kiv/user/%c/%s/", user[0], user.c_str());
  return buf;
}

// Entries are used up in the order they were added, one for each matching request. The expected
// URL has to be complete, with roles and other parameters.
void ICmdHelper::InjectSimulated(const std::string& expected_url,
                                 const ExecutionOutcome& outcome)
{
  mSimulationMode = true;
  mSimulatedData.push(FakeEntry{expected_url, outcome});
}

// Replaces each token by its length and keeps the rest: "?authz=abc&x=1" becomes "?authz=<3 bytes
// masked>&x=1". A name that merely ends the same way, as in "&xauthz=1", is left alone.
std::string ICmdHelper::MaskSecrets(const std::string& url)
{
  static const std::string key = "authz=";
  std::string out;
  size_t pos = 0;

  while (pos < url.size()) {
    size_t hit = url.find(key, pos);

    // Only a parameter name counts: at the start or after '?' or '&'
    while (hit != std::string::npos && hit != 0 && url[hit - 1] != '?' &&
           url[hit - 1] != '&') {
      hit = url.find(key, hit + 1);
    }

    if (hit == std::string::npos) {
      out += url.substr(pos);
      break;
    }

    const size_t vstart = hit + key.size();
    size_t vend = url.find('&', vstart);

    if (vend == std::string::npos) {
      vend = url.size();
    }

    out += url.substr(pos, vstart - pos);
    out += "<" + std::to_string(vend - vstart) + " bytes masked>";
    // Continues at the '&' after the value, so that it is copied with the next part and a
    // following token is still recognised.
    pos = vend;
  }

  return out;
}
