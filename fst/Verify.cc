// Verification requests: construction from the request keys and the log form.
#include "fst/Verify.hh"

#include "common/Logging.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiv::fst {

// Null text arguments become empty strings, because a std::string must not be built from a null
// pointer.
Verify::Verify(uint64_t fid, unsigned long fsid, const char* localprefix,
               const char* managerid, const char* inopaque,
               const char* incontainer, unsigned long incid,
               unsigned long inlid, const char* inpath, bool inComputeChecksum,
               bool inCommitChecksum, bool inCommitSize, bool inCommitFmd,
               unsigned int inVerifyRate)
  : fId(fid), fsId(fsid), cId(incid), lId(inlid),
    localPrefix(localprefix ? localprefix : ""),
    managerId(managerid ? managerid : ""), opaque(inopaque ? inopaque : ""),
    container(incontainer ? incontainer : ""), path(inpath ? inpath : ""),
    computeChecksum(inComputeChecksum), commitChecksum(inCommitChecksum),
    commitSize(inCommitSize), commitFmd(inCommitFmd), verifyRate(inVerifyRate)
{
}

namespace {

//! Present and its decimal value is not 0 (text that is not a number: 0)
bool Flag(XrdOucEnv* env, const char* key)
{
  // Parsing stops at the first character that is no digit, so "1x" sets the flag, while "true" and
  // an empty value leave it off.
  const char* v = env->Get(key);
  return v && strtol(v, nullptr, 10) != 0;
}

// A missing value reads as 0, which is how an absent "mgm.verify.rate" ends up as rate 0.
unsigned long Dec(const char* v)
{
  return v ? strtoul(v, nullptr, 10) : 0;
}

} // namespace

// Reads the request's keys first, rejects it if a required one is missing, and only then converts
// the numbers and allocates the item, so a rejected request leaves nothing to free.
Verify* Verify::Create(XrdOucEnv* capOpaque)
{
  if (capOpaque == nullptr) {
    return nullptr;
  }

  const char* localprefix = capOpaque->Get("mgm.localprefix");
  const char* access = capOpaque->Get("mgm.access");
  const char* hexfid = capOpaque->Get("mgm.fid");
  const char* sfsid = capOpaque->Get("mgm.fsid");
  const char* manager = capOpaque->Get("mgm.manager");
  const char* slid = capOpaque->Get("mgm.lid");
  const char* scid = capOpaque->Get("mgm.cid");
  const char* container = capOpaque->Get("mgm.container");
  const char* path = capOpaque->Get("mgm.path");

  // Container and path are optional and become "" further down; the others must be present. The
  // null test on access has to stay ahead of strcmp, which cannot take a null pointer.
  if (!localprefix || !access || strcmp(access, "verify") != 0 || !hexfid ||
      !*hexfid || !sfsid || !manager || !slid || !scid) {
    return nullptr;
  }

  // The file id is hexadecimal while the other numbers are decimal: "10" means 16 here but 10 for
  // the file system id.
  const uint64_t fid = strtoull(hexfid, nullptr, 16);
  int envlen = 0;
  // The whole request text is kept in the item's opaque member, next to the values parsed from it.
  const char* full = capOpaque->Env(envlen);
  const char* srate = capOpaque->Get("mgm.verify.rate");
  return new Verify(fid, Dec(sfsid), localprefix, manager, full,
                    container ? container : "", Dec(scid), Dec(slid),
                    path ? path : "",
                    Flag(capOpaque, "mgm.verify.compute.checksum"),
                    Flag(capOpaque, "mgm.verify.commit.checksum"),
                    Flag(capOpaque, "mgm.verify.commit.size"),
                    Flag(capOpaque, "mgm.verify.commit.fmd"),
                    static_cast<unsigned int>(Dec(srate)));
}

std::string Verify::Describe(const char* show) const
{
  // Text beyond 8191 characters is cut. The tag comes last, so a very long path pushes it out
  // first.
  char buf[8192];
  snprintf(buf, sizeof(buf), "Verify fxid=%08llx on fs=%u path=%s "
           "compute_checksum=%d commit_checksum=%d commit_size=%d "
           "commit_fmd=%d verify_rate=%d %s", (unsigned long long) fId,
           (unsigned int) fsId, path.c_str(), computeChecksum, commitChecksum,
           commitSize, commitFmd, (int) verifyRate, show ? show : "");
  return buf;
}

void Verify::Show(const char* show)
{
  // The text goes through "%s" because a percent sign in the path would otherwise be read as a
  // format.
  kiv_info("%s", Describe(show).c_str());
}

} // namespace kiv::fst
