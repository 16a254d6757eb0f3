#include "common/LogId.hh"

#include <XrdSec/XrdSecEntity.hh>
#include <uuid/uuid.h>

#include <unistd.h>

#include <cstring>

namespace kiv::common {

namespace {

//! Copy src into a fixed buffer of size n, cut to n-1 characters.
void CopyCut(char* dst, size_t n, const char* src)
{
  size_t len = strnlen(src, n - 1);
  memmove(dst, src, len);
  dst[len] = '\0';
}

} // namespace

LogId::LogId()
{
  uuid_t uuid;
  uuid_generate_time(uuid);
  char text[37];
  uuid_unparse(uuid, text);
  CopyCut(logId, sizeof(logId), text);
  CopyCut(cident, sizeof(cident), "<service>");
  vid.uid = getuid();
  vid.gid = getgid();
  vid.name = "";
  vid.tident = "";
  vid.prot = "";
}

LogId::~LogId() = default;

void LogId::SetLogId(const char* newlogid)
{
  if (newlogid && newlogid != logId) {
    CopyCut(logId, sizeof(logId), newlogid);
  }
}

void LogId::SetLogId(const char* newlogid, const XrdSecEntity* client,
                     const char* td)
{
  if (newlogid) {
    SetLogId(newlogid);

    if (td) {
      CopyCut(cident, sizeof(cident), td);
    }
  }

  if (client) {
    vid.name = client->name ? client->name : "";
    vid.host = client->host ? client->host : "";
    vid.prot = std::string(client->prot, strnlen(client->prot, sizeof(client->prot)));
  }
}

void LogId::SetLogId(const char* newlogid, const VirtualIdentity& identity,
                     const char* td)
{
  SetLogId(newlogid);

  if (&identity != &vid) {
    vid = identity;
  }

  CopyCut(cident, sizeof(cident), td ? td : "");

  if (vid.token && vid.token->Valid()) {
    std::string voucher = vid.token->Voucher();
    CopyCut(logId, sizeof(logId), voucher.c_str());
  }
}

} // namespace kiv::common
