#pragma once
//------------------------------------------------------------------------------
// Base of the manager command objects (minimal form): a command parsed into a
// request and sent to the manager's command interface.
//
// This build carries no console protocol messages and no manager transport:
// the request is a plain record (ConsoleRequest), and ExecuteWithoutPrint
// reports a failure (never a success) with a clear error text: 22 when no
// command was parsed, 113 (EHOSTUNREACH) when no manager address is set, and
// 95 (EOPNOTSUPP) when one is set but the command cannot be sent from here.
//------------------------------------------------------------------------------
#include "console/commands/GlobalOptions.hh"

#include <cstdint>
#include <string>
#include <vector>

//! The parsed command (stand-in of the console request message)
struct ConsoleRequest {
  std::string mCommand;            //!< command family, e.g. "fs"; "" = none
  std::string mSubCommand;         //!< e.g. "dropghosts"
  uint64_t mFsId = 0;              //!< file-system id of the sub-command
  std::vector<uint64_t> mFids;     //!< file ids of the sub-command
  std::string mComment;
  bool mJsonFormat = false;
  bool mDontColor = false;
};

class ICmdHelper {
public:
  struct ExecutionOutcome {
    std::string result;
    std::string error;
    int errc = 0;
  };

  explicit ICmdHelper(const GlobalOptions& opts);
  virtual ~ICmdHelper() = default;

  //! Parse one command line into the request
  virtual bool ParseCommand(const char* arg) = 0;

  //! Run the command and print its outcome (unless silent)
  int Execute(bool print_err = true, bool add_route = false);

  //! Run the command without printing; 0 on success
  int ExecuteWithoutPrint(bool add_route = false);

  std::string GetResult() const;
  std::string GetError() const;

  const ConsoleRequest& GetRequest() const { return mReq; }

  bool mIsAdmin = false;
  bool mIsSilent = false;
  bool mNeedsConfirmation = false;
  bool mIsLocal = false;

protected:
  ConsoleRequest mReq;
  GlobalOptions mGlobalOpts;
  ExecutionOutcome mOutcome;
};
