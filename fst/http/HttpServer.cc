#include "fst/http/HttpServer.hh"

#include "common/Logging.hh"

namespace kiv::fst {

bool HttpServer::Start()
{
  mRunning = true;
  kiv_static_notice("msg=\"http gateway not available in this build, port "
                    "not served\" port=%d", mPort);
  return true;
}

} // namespace kiv::fst
