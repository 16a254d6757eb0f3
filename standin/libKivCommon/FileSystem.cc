// Shared file-system record: locator parsing and the keys of the file
// system's shared hash.
#include "standin/libKivCommon/FileSystem.hh"

#include "standin/libKivCommon/SharedTransferQueue.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"
#include "tclient/EncodedRequest.hh"
#include "tclient/Reply.hh"
#include "tclient/SharedManager.hh"
#include "tclient/TClient.hh"

#include <cerrno>
#include <deque>
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace kiv::common {

namespace {

const char* kQueuePrefix = "/kiv/";

} // namespace

// Cuts the text from left to right and assigns out only once every part has passed.
// "/kiv/node1:1095/fst/data01" has its next slash at index 15, which gives "node1:1095" before it
// and the storage path "/data01" from index 19.
bool FileSystemLocator::fromQueuePath(const std::string& queuepath,
                                      FileSystemLocator& out)
{
  const std::string prefix = kQueuePrefix;

  if (queuepath.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }

  size_t hp_end = queuepath.find('/', prefix.size());

  if (hp_end == std::string::npos) {
    return false;
  }

  std::string hostport = queuepath.substr(prefix.size(),
                                          hp_end - prefix.size());
  // The last colon separates the port, so a host that has colons itself, such as "[::1]:1095",
  // keeps them. An empty host or an empty port is refused below.
  size_t colon = hostport.rfind(':');

  if (colon == std::string::npos || colon == 0 ||
      colon + 1 == hostport.size()) {
    return false;
  }

  std::string host = hostport.substr(0, colon);
  std::string port_text = hostport.substr(colon + 1);

  for (char c : port_text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }

  // Bounding the length first keeps atoi within the range of int, since five digits give at most
  // 99999. "01095" passes and becomes 1095, so the queue path rebuilt from the locator lacks the
  // leading zero.
  if (port_text.size() > 5) {
    return false;
  }

  int port = std::atoi(port_text.c_str());

  if (port < 1 || port > 65535) {
    return false;
  }

  static const std::string fst = "/fst";

  // Only these four characters are compared and the storage path starts right behind them.
  // "/fstdata" therefore yields "data", which isLocal reports as not local.
  if (queuepath.compare(hp_end, fst.size(), fst) != 0) {
    return false;
  }

  std::string storage = queuepath.substr(hp_end + fst.size());

  if (storage.empty()) {
    return false;
  }

  out = FileSystemLocator(host, port, storage);
  return true;
}

std::string FileSystemLocator::getHostPort() const
{
  return mHost + ":" + std::to_string(mPort);
}

// The constructor calls this while it initializes mQueuePath, so mHost and mPort must stay
// declared before that member.
std::string FileSystemLocator::getFSTQueue() const
{
  return std::string(kQueuePrefix) + getHostPort() + "/fst";
}

bool FileSystemLocator::isLocal() const
{
  return !mStoragePath.empty() && mStoragePath[0] == '/';
}

FileSystem::FileSystem(const FileSystemLocator& locator,
                       kiv::mq::MessagingRealm* realm, bool bc2mgm)
  : mLocator(locator), mRealm(realm), mBroadcastToManager(bc2mgm)
{
  // A record without a realm is allowed: no hash is created then, and SetString, DeleteKey and
  // GetKey answer false.
  XrdMqSharedObjectManager* som = mRealm ? mRealm->getSom() : nullptr;

  if (som) {
    som->CreateSharedHash(mLocator.getQueuePath(), "");
  }

  // the balance and external queues are shared objects of the realm
  mBalanceQueue = MakeSharedTransferQueue(mLocator.getQueuePath() +
                                          "/txqueue/balanceq", mRealm,
                                          mBroadcastToManager).release();
  // release() passes ownership to the raw member, which the destructor deletes. The record cannot
  // be copied, so no second one frees the same queue.
  mExternQueue = MakeSharedTransferQueue(mLocator.getQueuePath() +
                                         "/txqueue/externq", mRealm,
                                         mBroadcastToManager).release();
}

FileSystem::~FileSystem()
{
  delete mBalanceQueue;
  delete mExternQueue;
}

SharedHashLocator FileSystem::getHashLocator() const
{
  return SharedHashLocator(InstanceName::get(),
                           SharedHashLocator::Type::kFilesystem,
                           mLocator.getQueuePath());
}

// Uses the store when the realm has one, otherwise the in-memory hash of the shared-object
// manager. mBroadcastToManager limits publication only on the second path; the first hands
// broadcast on as given.
bool FileSystem::SetString(const std::string& key, const std::string& value,
                           bool broadcast)
{
  // on the key-value realm the hash lives in the store, where the manager
  // reads it
  if (mRealm && mRealm->haveTDR()) {
    // the manager removes a file system by deleting its hash: the node's
    // own publication must not bring it back, so only an existing hash is
    // written (a deletion between the check and the write can still slip
    // through)
    tclient::TClient* client = mRealm->getTSom()->getTClient();

    // A failed lookup counts as a missing hash: nothing is written and the caller gets false.
    try {
      if (!client || client->exists(kiv::mq::SharedHashWrapper::TdrHashKey(
                                      getHashLocator())) != 1) {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }

    kiv::mq::SharedHashWrapper hash(mRealm, getHashLocator(), false, false);
    return hash.set(key, value, broadcast);
  }

  XrdMqSharedObjectManager* som = mRealm ? mRealm->getSom() : nullptr;

  if (!som) {
    return false;
  }

  // The lock covers both the lookup and the use of the returned pointer, so keep it held until Set
  // has finished. A null pointer gives false.
  std::shared_lock<std::shared_mutex> lock(som->HashMutex);
  XrdMqSharedHash* hash = som->GetHash(mLocator.getQueuePath());
  return hash && hash->Set(key, value, broadcast && mBroadcastToManager);
}

bool FileSystem::applyBatch(const FileSystemUpdateBatch& batch)
{
  const auto& updates = batch.getTransient();

  if (mRealm && mRealm->haveTDR()) {
    // An empty batch succeeds before the client or the hash is looked at, so no block without
    // commands is ever sent.
    if (updates.empty()) {
      return true;
    }

    tclient::TClient* client = mRealm->getTSom()->getTClient();
    const std::string hash =
      kiv::mq::SharedHashWrapper::TdrHashKey(getHashLocator());

    try {
      // only an existing hash is written: the manager removes a file system
      // by deleting its hash, which the node's publication must not bring
      // back (a deletion between this check and the block can still slip
      // through, as with SetString)
      if (!client || client->exists(hash) != 1) {
        return false;
      }

      // one HSET per key, all in one MULTI/EXEC block: the manager sees the
      // statistics of one cycle together, and the block costs one round trip
      std::deque<tclient::EncodedRequest> block;

      // The map holds each key once, so the block has exactly updates.size() commands, the number
      // the reply is checked against: three updates must bring back three elements.
      for (const auto& [key, value] : updates) {
        block.emplace_back(
          tclient::EncodedRequest(std::vector<std::string> {"HSET", hash, key,
                                  value}));
      }

      // get() waits for the answer, and an exception raised here ends in the catch below as false.
      // The block is moved away, so later checks count updates instead.
      tclient::redisReplyPtr reply = client->execute(std::move(block)).get();

      // EXEC answers one reply per queued command; anything else (no reply,
      // an error, an aborted block) is a failed publication
      if (!reply || reply->type != REDIS_REPLY_ARRAY ||
          reply->elements != updates.size()) {
        return false;
      }

      // HSET answers 1 for a new field and 0 for an overwritten one, so the type is tested and not
      // the number. Redis does not roll back a block when one command fails, so false can still
      // mean that other keys were stored.
      for (size_t i = 0; i < reply->elements; ++i) {
        if (!reply->element[i] ||
            reply->element[i]->type != REDIS_REPLY_INTEGER) {
          return false;
        }
      }

      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool ok = true;

  for (const auto& [key, value] : updates) {
    // SetString stands before "&& ok" so that it runs for every key. If the first of three fails,
    // the other two are still stored and the result stays false.
    ok = SetString(key, value, true) && ok;
  }

  return ok;
}

bool FileSystem::SetLongLong(const std::string& key, long long value,
                             bool broadcast)
{
  // The longest value, -9223372036854775808, takes 20 characters and the terminator, so it fits.
  char text[32];
  snprintf(text, sizeof(text), "%lld", value);
  return SetString(key, text, broadcast);
}

bool FileSystem::SetDouble(const std::string& key, double value,
                           bool broadcast)
{
  char text[64];
  // "%f" keeps six decimals: 0.1234567 is stored as "0.123457", and GetDouble reads back that
  // rounded value.
  snprintf(text, sizeof(text), "%f", value);
  return SetString(key, text, broadcast);
}

// Makes no check for an existing hash as SetString does, and broadcast matters only on the
// shared-object path.
bool FileSystem::DeleteKey(const std::string& key, bool broadcast)
{
  if (mRealm && mRealm->haveTDR()) {
    kiv::mq::SharedHashWrapper hash(mRealm, getHashLocator(), false, false);
    return hash.del(key);
  }

  XrdMqSharedObjectManager* som = mRealm ? mRealm->getSom() : nullptr;

  if (!som) {
    return false;
  }

  std::shared_lock<std::shared_mutex> lock(som->HashMutex);
  XrdMqSharedHash* hash = som->GetHash(mLocator.getQueuePath());
  return hash && hash->Delete(key, broadcast && mBroadcastToManager);
}

bool FileSystem::GetKey(const std::string& key, std::string& value) const
{
  if (mRealm && mRealm->haveTDR()) {
    kiv::mq::SharedHashWrapper hash(mRealm, getHashLocator(), false, false);
    return hash.get(key, value);
  }

  XrdMqSharedObjectManager* som = mRealm ? mRealm->getSom() : nullptr;

  if (!som) {
    return false;
  }

  std::shared_lock<std::shared_mutex> lock(som->HashMutex);
  XrdMqSharedHash* hash = som->GetHash(mLocator.getQueuePath());
  return hash && hash->Get(key, value);
}

// Drops the result of GetKey, so an absent key and a stored empty text look alike; call GetKey
// where the difference matters.
std::string FileSystem::GetString(const std::string& key) const
{
  std::string value;
  GetKey(key, value);
  return value;
}

long long FileSystem::GetLongLong(const std::string& key) const
{
  std::string text = GetString(key);

  if (text.empty()) {
    return 0;
  }

  // strtoll sets errno on overflow but does not reset it on success, so an old error left here
  // would turn a valid number into 0.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text.c_str(), &end, 10);

  // Overflow, no digits and trailing text all give 0: "12" reads as 12, but "12k" as 0.
  if (errno || end == text.c_str() || *end != '\0') {
    return 0;
  }

  return v;
}

double FileSystem::GetDouble(const std::string& key) const
{
  std::string text = GetString(key);

  if (text.empty()) {
    return 0;
  }

  char* end = nullptr;
  double v = strtod(text.c_str(), &end);
  // Only the start of the text has to be a number, unlike in GetLongLong: "3.5x" reads as 3.5.
  return (end == text.c_str()) ? 0 : v;
}

bool FileSystem::SetStatus(BootStatus status, bool broadcast)
{
  // The own status is set first and stays set when the store fails, so GetInternalBootStatus can
  // differ from the shared "stat.boot" after a false result.
  mInternalBootStatus.store(status);
  return SetString("stat.boot", GetStatusAsString(status), broadcast);
}

ConfigStatus FileSystem::GetConfigStatus(bool) const
{
  return GetConfigStatusFromString(GetString("configstatus").c_str());
}

// SetStatus shares these texts and GetStatusFromString compares against them, so changing one
// changes what readers of "stat.boot" see.
const char* FileSystem::GetStatusAsString(BootStatus status)
{
  switch (status) {
  case BootStatus::kOpsError:
    return "opserror";

  case BootStatus::kBootFailure:
    return "bootfailure";

  case BootStatus::kDown:
    return "down";

  case BootStatus::kBootSent:
    return "bootsent";

  case BootStatus::kBooting:
    return "booting";

  case BootStatus::kBooted:
    return "booted";
  }

  // Reached only by a value outside the enumeration, for example one made by a cast.
  return "down";
}

BootStatus FileSystem::GetStatusFromString(const char* text)
{
  const std::string t = text ? text : "";

  // Going through GetStatusAsString keeps the spellings in one place, but a new state must also be
  // added to this list or its text reads as kDown. The match is exact: "Booted" gives kDown too.
  for (BootStatus s : {BootStatus::kOpsError, BootStatus::kBootFailure,
                       BootStatus::kDown, BootStatus::kBootSent,
                       BootStatus::kBooting, BootStatus::kBooted}) {
    if (t == GetStatusAsString(s)) {
      return s;
    }
  }

  return BootStatus::kDown;
}

const char* FileSystem::GetConfigStatusAsString(ConfigStatus status)
{
  switch (status) {
  case ConfigStatus::kUnknown:
    return "unknown";

  case ConfigStatus::kOff:
    return "off";

  case ConfigStatus::kEmpty:
    return "empty";

  case ConfigStatus::kDrainDead:
    return "draindead";

  case ConfigStatus::kGroupDrain:
    return "groupdrain";

  case ConfigStatus::kDrain:
    return "drain";

  case ConfigStatus::kRO:
    return "ro";

  case ConfigStatus::kWO:
    return "wo";

  case ConfigStatus::kRW:
    return "rw";
  }

  return "unknown";
}

ConfigStatus FileSystem::GetConfigStatusFromString(const char* text)
{
  // A null text becomes the empty string, which matches no state and so ends as kUnknown.
  const std::string t = text ? text : "";

  // kUnknown is left out because its text falls through to the same result. "rw" is compared with
  // each entry in turn and matches at the last, kRW.
  for (ConfigStatus s : {ConfigStatus::kOff, ConfigStatus::kEmpty,
                         ConfigStatus::kDrainDead, ConfigStatus::kGroupDrain,
                         ConfigStatus::kDrain, ConfigStatus::kRO,
                         ConfigStatus::kWO, ConfigStatus::kRW}) {
    if (t == GetConfigStatusAsString(s)) {
      return s;
    }
  }

  return ConfigStatus::kUnknown;
}

} // namespace kiv::common
