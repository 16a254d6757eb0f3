#pragma once
//------------------------------------------------------------------------------
// Options of the manager command client, copied into every command object.
//------------------------------------------------------------------------------
#include <string>

struct GlobalOptions {
  std::string mMgmUri;    //!< manager address (root://host:port or ipc://...)
  std::string mUserRole;  //!< user role to act as
  std::string mGroupRole; //!< group role to act as
  std::string mComment;   //!< comment stored into the request
  bool mJsonFormat = false;
  bool mForceSss = true;
  bool mDebug = false;
};
