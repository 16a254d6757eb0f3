#pragma once
//------------------------------------------------------------------------------
// Base of the manager command objects: a command line parsed into a console
// request (RequestProto), sent to the manager's command interface and the
// manager's answer split into standard output, standard error and a return
// code.
//
// The request travels Base64-encoded in the opaque part of a path below the
// manager's "/proc/admin/" or "/proc/user/" entry. Two transports: the
// XRootD client reading that path as a file (manager address root://...),
// or a ZeroMQ request socket (manager address ipc://...).
//------------------------------------------------------------------------------
#include "console/commands/GlobalOptions.hh"
#include "proto/ConsoleRequest.pb.h"

#include <queue>
#include <string>

class ICmdHelper {
public:
  using RequestProto = kiv::console::RequestProto;

  //! What one execution produced
  struct ExecutionOutcome {
    std::string result; //!< standard output of the command
    std::string error;  //!< standard error of the command
    int errc = 0;       //!< return code
  };

  //! Simulation mode: the URL the next execution must send and its outcome
  struct FakeEntry {
    std::string expectedCommand;
    ExecutionOutcome outcome;
  };

  explicit ICmdHelper(const GlobalOptions& opts);
  virtual ~ICmdHelper() = default;

  //! Parse one command line into the request
  virtual bool ParseCommand(const char* arg) = 0;

  //! Run the command and print its outcome (standard output unless silent,
  //! standard error when print_err); returns the command's code
  int Execute(bool print_err = true, bool add_route = false);

  //! Build the URL of the request and run it; the code of RawExecute, or 22
  //! when the request holds no command or cannot be encoded
  int ExecuteWithoutPrint(bool add_route = false);

  //! Send a full URL and process the reply; the command's code
  int RawExecute(const std::string& full_url);

  //! Split a manager reply into mOutcome; the command's code
  int ProcessResponse(const std::string& response);

  //! Result / error text of the last execution, newline-terminated
  std::string GetResult() const;
  std::string GetError() const;

  //! Ask the operator to type a random code; true when typed exactly
  bool ConfirmOperation();

  //! Append the routing information of the request to cmd
  void AddRouteInfo(std::string& cmd) const;

  //! The user's default route ("" when there is none); verbose has no effect
  static std::string DefaultRoute(bool verbose = false);

  //! Queue one expected URL with the outcome to report for it and switch
  //! simulation mode on: executions then consume the queue in order and
  //! never contact the manager
  void InjectSimulated(const std::string& expected_url,
                       const ExecutionOutcome& outcome);

  //! Copy of url with the value of every "authz" parameter replaced by a
  //! mask that only tells its length: for anything printed or kept
  static std::string MaskSecrets(const std::string& url);

  const RequestProto& GetRequest() const { return mReq; }
  const ExecutionOutcome& GetOutcome() const { return mOutcome; }
  const std::string& GetSimulationErrors() const { return mSimulationErrors; }

  //! Longest wait for the manager on the ZeroMQ road, per send and per
  //! receive, in milliseconds (a manager that never answers must not hold
  //! the caller forever); a timed-out exchange yields an empty reply
  void SetZmqTimeoutMs(int ms) { mZmqTimeoutMs = ms; }

  bool mIsAdmin = false;           //!< "/proc/admin/" instead of "/proc/user/"
  bool mIsSilent = false;          //!< Execute prints no result
  bool mNeedsConfirmation = false; //!< the command wants a confirmation
  bool mIsLocal = false;           //!< handled locally: nothing to send

protected:
  RequestProto mReq;
  GlobalOptions mGlobalOpts;
  ExecutionOutcome mOutcome;
  bool mSimulationMode = false;
  std::queue<FakeEntry> mSimulatedData;
  std::string mSimulationErrors;
  int mZmqTimeoutMs = 10 * 60 * 1000;

private:
  //! Reply text of the manager for full_url over each transport
  std::string ZmqRequest(const std::string& full_url) const;
  std::string XrdRequest(const std::string& full_url) const;
};
