/*
 * Turns the text values of a decoded capability into one Deletion, all or nothing: a single bad id
 * or missing key discards the whole request. File ids and the file-system id go through the same
 * strict number parser, in base 16 and base 10.
 */
#include "fst/Deletion.hh"

#include <XrdOuc/XrdOucEnv.hh>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace kiv::fst {

namespace {

//! Whole text as an unsigned number of base; false on anything else
bool ParseUnsigned(const std::string& text, int base, unsigned long long& v)
{
  // strtoull alone would accept leading blanks, a sign or a 0x prefix, so the characters are
  // checked first. 20 is the length of the largest 64-bit value in decimal.
  if (text.empty() || text.size() > 20 ||
      text.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" :
                             "0123456789") != std::string::npos) {
    return false;
  }

  // strtoull reports overflow through errno and does not clear it, so a stale ERANGE would reject
  // a good number.
  errno = 0;
  char* end = nullptr;
  v = strtoull(text.c_str(), &end, base);
  return errno == 0 && end && *end == '\0';
}

} // namespace

std::unique_ptr<Deletion> Deletion::Create(XrdOucEnv* capOpaque)
{
  if (!capOpaque) {
    return nullptr;
  }

  const char* prefix = capOpaque->Get("mgm.localprefix");
  const char* fids = capOpaque->Get("mgm.fids");
  const char* fsid_text = capOpaque->Get("mgm.fsid");
  const char* access = capOpaque->Get("mgm.access");

  if (!prefix || !*prefix || !access || strcmp(access, "delete") != 0 ||
      !fids || !*fids || !fsid_text) {
    return nullptr;
  }

  std::string list = fids;

  for (auto& c : list) {
    if (c == ',') {
      c = ' ';
    }
  }

  std::vector<uint64_t> ids;
  std::istringstream in(list);
  std::string token;

  while (in >> token) {
    unsigned long long fid = 0;

    if (!ParseUnsigned(token, 16, fid)) {
      return nullptr;
    }

    ids.push_back(fid);
  }

  unsigned long long fsid = 0;

  // A list of separators alone, such as ",,", yields no token and is refused here.
  if (ids.empty() || !ParseUnsigned(fsid_text, 10, fsid) || fsid == 0 ||
      fsid > UINT32_MAX) {
    return nullptr;
  }

  return std::make_unique<Deletion>(std::move(ids),
                                    static_cast<unsigned long>(fsid),
                                    XrdOucString(prefix));
}

} // namespace kiv::fst
