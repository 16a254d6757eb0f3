// The node object's file factory: every client open gets its own
// XrdFstOfsFile.
#include "fst/XrdFstOfsFile.hh"

namespace kiv::fst {

XrdSfsFile* XrdFstOfs::newFile(char* user, int monid)
{
  return new XrdFstOfsFile(user, monid);
}

XrdSfsFile* XrdFstOfs::newFile(XrdOucErrInfo& eInfo)
{
  return new XrdFstOfsFile(eInfo.getErrUser(), eInfo.getErrMid());
}

} // namespace kiv::fst
