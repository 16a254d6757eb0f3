// Node configuration keys: reading a key of the node's shared hash and
// applying node keys to the node settings, the logging facility, the gateway
// multiplexer, the error simulation and the key store.
#include "fst/storage/StorageService.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/node/XrdFstOfs.hh"
#include "fst/storage/Communicator.hh"
#include "standin/libKivCommon/SymKey.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <cerrno>
#include <cstdlib>

namespace kiv::fst {

int32_t ConfigDecimal32(const std::string& text)
{
  // leading blanks and a sign are accepted, parsing stops at the first
  // non-digit; no digits give 0; the number is taken modulo 2^32 like a
  // 32-bit conversion of a wider value
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int32_t>(static_cast<uint32_t>(
                                static_cast<unsigned long long>(v)));
}

bool Storage::GetFstConfigValue(const std::string& key,
                                std::string& value) const
{
  kiv::common::SharedHashLocator locator =
    gConfig.getNodeHashLocator("getConfigValue", false);

  if (locator.empty() || !gOFS.mMessagingRealm) {
    return false;
  }

  kiv::mq::SharedHashWrapper hash(gOFS.mMessagingRealm.get(), locator, true,
                                  false);
  return hash.get(key, value);
}

bool Storage::GetFstConfigValue(const std::string& key,
                                unsigned long long& value) const
{
  std::string text;

  if (!GetFstConfigValue(key, text)) {
    return false;
  }

  value = static_cast<unsigned long long>(
            static_cast<long long>(ConfigDecimal32(text)));
  return true;
}

void Storage::ProcessFstConfigChange(const std::string& key)
{
  std::string value;

  if (GetFstConfigValue(key, value)) {
    ProcessFstConfigChange(key, value);
  }
}

void Storage::ProcessFstConfigChange(const std::string& key,
                                     const std::string& value)
{
  // the symmetric key is a secret: neither this line nor any other carries
  // its value
  if (key != "symkey") {
    kiv_info("FST configuration change - key=%s, value=%s", key.c_str(),
             value.c_str());
  }

  if (key == "symkey") {
    if (!kiv::common::gSymKeyStore.SetKey64(value.c_str(), 0)) {
      kiv_err("msg=\"symmetric key is not valid Base64, not installed\" "
              "length=%zu", value.size());
    }

    return;
  }

  if (key == "manager") {
    kiv_info("manager=%s", value.c_str());
    gConfig.SetManager(value);
    return;
  }

  if (key == "publish.interval") {
    kiv_info("publish.interval=%s", value.c_str());
    XrdSysMutexHelper lock(gConfig.Mutex);
    gConfig.PublishInterval = ConfigDecimal32(value);
    return;
  }

  if (key == "debug.level") {
    const int priority =
      kiv::common::Logging::GetPriorityByString(value.c_str());

    if (priority == -1) {
      kiv_err("debug level %s is not known!", value.c_str());
      return;
    }

    XrdMqSharedObjectManager::sDebug = (value == "debug");
    kiv::common::gLogging.SetLogPriority(priority);
    return;
  }

  if (key == "txgw") {
    kiv_info("txgw=%s", value.c_str());

    if (value == "off") {
      mGwMultiplexer.Stop();
      kiv_info("%s", "Stopping transfer multiplexer");
    } else if (value == "on") {
      mGwMultiplexer.Run();
      kiv_info("%s", "Starting transfer multiplexer");
    }

    return;
  }

  if (key == "gw.rate") {
    kiv_info("cmd=set gw.rate=%s", value.c_str());
    mGwMultiplexer.SetBandwidth(static_cast<uint64_t>(ConfigDecimal32(value)));
    return;
  }

  if (key == "gw.ntx") {
    kiv_info("cmd=set gw.ntx=%s", value.c_str());
    mGwMultiplexer.SetSlots(static_cast<uint64_t>(ConfigDecimal32(value)));
    return;
  }

  if (key == "error.simulation") {
    kiv_info("cmd=set error.simulation=%s", value.c_str());
    gOFS.SetSimulationError(value);
    return;
  }
}

} // namespace kiv::fst
