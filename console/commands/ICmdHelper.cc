#include "console/commands/ICmdHelper.hh"

#include <unistd.h>

#include <iostream>

ICmdHelper::ICmdHelper(const GlobalOptions& opts) : mGlobalOpts(opts)
{
  mReq.mJsonFormat = mGlobalOpts.mJsonFormat;

  if (!mGlobalOpts.mComment.empty()) {
    mReq.mComment = mGlobalOpts.mComment;
  }

  if (!isatty(STDOUT_FILENO) || !isatty(STDERR_FILENO)) {
    mReq.mDontColor = true;
    mIsSilent = true;
  }
}

int ICmdHelper::ExecuteWithoutPrint(bool add_route)
{
  (void) add_route;
  mOutcome = ExecutionOutcome();

  if (mReq.mCommand.empty()) {
    std::cerr << "error: generic request object not populated with command"
              << std::endl;
    mOutcome.errc = 22;
    return mOutcome.errc;
  }

  if (mGlobalOpts.mMgmUri.empty()) {
    mOutcome.error = "error: no manager address to send the command to";
    mOutcome.errc = 113;
    return mOutcome.errc;
  }

  mOutcome.error = "error: the manager command interface is not available in "
                   "this build";
  mOutcome.errc = 95;
  return mOutcome.errc;
}

int ICmdHelper::Execute(bool print_err, bool add_route)
{
  if (mIsLocal) {
    return 0;
  }

  const int rc = ExecuteWithoutPrint(add_route);

  if (!mIsSilent && !mOutcome.result.empty()) {
    std::cout << GetResult();
  }

  if (print_err && !mOutcome.error.empty()) {
    std::cerr << GetError();
  }

  return rc;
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
