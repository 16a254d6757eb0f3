#include "fst/http/NodeHttpFile.hh"

#include "fst/OpenOpaque.hh"
#include "fst/XrdFstOfsFile.hh"
#include "fst/checksum/CheckSum.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <algorithm>

namespace kiv::fst {

std::string NodeHttpFile::WithoutCapability(const std::string& text,
                                            const std::string& capability)
{
  if (capability.empty()) {
    return text;
  }
  // The message may hold the capability cut short (the file layer's
  // message buffer is bounded): its beginning marks where it starts.
  const std::string head = capability.substr(0, 24);
  const size_t at = text.find(head);
  if (at == std::string::npos) {
    return text;
  }
  size_t end;
  if (text.compare(at, capability.size(), capability) == 0) {
    end = at + capability.size();
  } else {
    // up to the reason the layer appends after "; "
    end = text.rfind("; ");
    end = (end == std::string::npos || end < at) ? text.size() : end;
  }
  return text.substr(0, at) + "<capability>" + text.substr(end);
}

NodeHttpFile::NodeHttpFile(XrdSfsFile* file)
    : XrdSfsFile("nobody", 0), mInner(file),
      mNode(dynamic_cast<XrdFstOfsFile*>(file))
{
}

NodeHttpFile::~NodeHttpFile() = default;

int NodeHttpFile::Err(int rc)
{
  if (rc != SFS_OK && mInner) {
    // The node's messages may name the decoded capability (manager keys the
    // client cannot read from the sealed form): an HTTP client gets the
    // message without it.
    std::string text = mInner->error.getErrText();
    if (mNode && mNode->mCapOpaque) {
      int len = 0;
      const char* env = mNode->mCapOpaque->Env(len);
      const std::string raw = env ? std::string(env, std::max(len, 0)) : "";
      text = WithoutCapability(
        WithoutCapability(
          text, MaskOpaque(raw, {"mgm.obfuscate.key", "mgm.encryption.key"})),
        raw);
    }
    error.setErrInfo(mInner->error.getErrInfo(), text.c_str());
  }
  return rc;
}

int NodeHttpFile::open(const char* path, XrdSfsFileOpenMode mode, mode_t perm,
                       const XrdSecEntity* client, const char* opaque)
{
  return Err(mInner->open(path, mode, perm, client, opaque));
}
int NodeHttpFile::close() { return Err(mInner->close()); }
int NodeHttpFile::fctl(const int cmd, const char* args, XrdOucErrInfo& e)
{
  return mInner->fctl(cmd, args, e);
}
int NodeHttpFile::fctl(const int cmd, int alen, const char* args,
                       const XrdSecEntity* client)
{
  return Err(mInner->fctl(cmd, alen, args, client));
}
const char* NodeHttpFile::FName() { return mInner->FName(); }
int NodeHttpFile::getMmap(void** addr, off_t& size)
{
  return mInner->getMmap(addr, size);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsFileOffset off, XrdSfsXferSize n)
{
  return mInner->read(off, n);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsFileOffset off, char* buf,
                                  XrdSfsXferSize n)
{
  return mInner->read(off, buf, n);
}
XrdSfsXferSize NodeHttpFile::read(XrdSfsAio* aio) { return mInner->read(aio); }
XrdSfsXferSize NodeHttpFile::write(XrdSfsFileOffset off, const char* buf,
                                   XrdSfsXferSize n)
{
  return mInner->write(off, buf, n);
}
int NodeHttpFile::write(XrdSfsAio* aio) { return mInner->write(aio); }
int NodeHttpFile::stat(struct stat* buf) { return mInner->stat(buf); }
int NodeHttpFile::sync() { return mInner->sync(); }
int NodeHttpFile::sync(XrdSfsAio* aio) { return mInner->sync(aio); }
int NodeHttpFile::truncate(XrdSfsFileOffset size)
{
  return mInner->truncate(size);
}
int NodeHttpFile::getCXinfo(char cxtype[4], int& cxrsz)
{
  return mInner->getCXinfo(cxtype, cxrsz);
}

long long NodeHttpFile::HttpOpenSize()
{
  if (mNode) {
    return static_cast<long long>(mNode->openSize);
  }
  struct stat st {};
  return mInner->stat(&st) == SFS_OK ? st.st_size : 0;
}

time_t NodeHttpFile::HttpMtime()
{
  if (mNode) {
    // A read open that asked for a modification time gets it. Otherwise
    // the replica's own time: the record's field follows the manager's
    // view once the manager syncer refreshed it (0 for a file the manager
    // does not report a time for), while the replica stays as it was.
    if (mNode->mIsRW || mNode->mForcedMtime == 1) {
      // a read open stat'ed the replica for its size just before: that
      // stat's time (a read leaves the replica as it is)
      if (!mNode->mIsRW && mNode->mOpenStatMtimeSet) {
        return mNode->mOpenStatMtime;
      }

      struct stat st {};
      if (mNode->statofs(&st) == 0) {
        return st.st_mtime;
      }
    }
    return mNode->GetMtime();
  }
  struct stat st {};
  return mInner->stat(&st) == SFS_OK ? st.st_mtime : 0;
}

bool NodeHttpFile::HttpChecksum(std::string& name, std::string& hex)
{
  if (!mNode || !mNode->mCheckSum) {
    return false;
  }
  name = mNode->mCheckSum->GetName();
  hex = mNode->GetFmdChecksum();
  return true;
}

unsigned long long NodeHttpFile::HttpFileId()
{
  return mNode ? mNode->mFileId : 0;
}

bool NodeHttpFile::HttpVerifyChecksum(std::string& name, std::string& hex)
{
  if (!mNode || !mNode->mCheckSum) {
    return false;
  }
  mNode->VerifyChecksum();
  if (!mNode->mCheckSum) {
    return false;
  }
  name = mNode->mCheckSum->GetName();
  const char* h = mNode->mCheckSum->GetHexChecksum();
  hex = h ? h : "";
  return true;
}

std::string NodeHttpFile::HttpEtag() { return mNode ? mNode->mEtag : ""; }

void NodeHttpFile::HttpForceMtime(unsigned long long seconds)
{
  if (mNode) {
    mNode->mForcedMtime = seconds;
    mNode->mForcedMtime_ms = 0;
  }
}

bool NodeHttpFile::HttpIsOcChunk() { return mNode && mNode->mIsOCchunk; }

void NodeHttpFile::HttpUploadIncomplete()
{
  if (mNode) {
    mNode->MarkUploadIncomplete();
  }
}

} // namespace kiv::fst
