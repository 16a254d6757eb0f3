#pragma once
//------------------------------------------------------------------------------
// Shared file-system record of the common library, as the storage node uses
// it: the locator of one file system (host, port, storage path, queue path),
// its boot and configuration states, and typed access to the keys of its
// shared hash. The hash is the broker-mirrored shared hash whose subject is
// the file system's queue path ("/kiv/<host>:<port>/fst<storage path>"), so
// the manager's hash updates and the node's publications meet in one place.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/SharedHashLocator.hh"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace kiv::mq {
class MessagingRealm;
}

namespace kiv::common {

class TransferQueue;

//! Boot state of a file system
enum class BootStatus {
  kOpsError = -2,
  kBootFailure = -1,
  kDown = 0,
  kBootSent = 1,
  kBooting = 2,
  kBooted = 3
};

//! Configured state of a file system (key "configstatus")
enum class ConfigStatus {
  kUnknown = -1,
  kOff = 0,
  kEmpty = 1,
  kDrainDead = 2,
  kGroupDrain = 3,
  kDrain = 4,
  kRO = 5,
  kWO = 6,
  kRW = 7
};

//------------------------------------------------------------------------------
//! Where a file system lives: the node's host and port and the storage path
//! (a local mount path beginning with "/", anything else is remote)
//------------------------------------------------------------------------------
class FileSystemLocator {
public:
  FileSystemLocator() : FileSystemLocator(std::string(), 0, std::string()) {}
  FileSystemLocator(const std::string& host, int port,
                    const std::string& storagepath)
    : mHost(host), mPort(port), mStoragePath(storagepath),
      mQueuePath(getFSTQueue() + mStoragePath) {}

  //! Parse "/kiv/<host>:<port>/fst<storage path>"; false (out unchanged)
  //! when the text has another form, the port is not a number in 1..65535
  //! or the storage path is empty
  static bool fromQueuePath(const std::string& queuepath,
                            FileSystemLocator& out);

  const std::string& getHost() const { return mHost; }
  int getPort() const { return mPort; }
  //! "<host>:<port>"
  std::string getHostPort() const;
  //! The node's queue prefix: "/kiv/<host>:<port>/fst"
  std::string getFSTQueue() const;
  //! The file system's queue path: node queue prefix + storage path (made
  //! once: every lookup of the file system's keys names it)
  const std::string& getQueuePath() const { return mQueuePath; }
  const std::string& getStoragePath() const { return mStoragePath; }
  //! True when the storage path is a local path (begins with "/")
  bool isLocal() const;

private:
  std::string mHost;
  int mPort {0};
  std::string mStoragePath;
  std::string mQueuePath;
};

//------------------------------------------------------------------------------
//! Key updates of a file system's shared hash that are applied together
//------------------------------------------------------------------------------
class FileSystemUpdateBatch {
public:
  //! Record the update of key to value; a key that is shared but not kept
  //! across restarts (the node publishes it again every cycle). A later
  //! update of the same key replaces an earlier one.
  void setStringTransient(const std::string& key, const std::string& value)
  {
    mTransient[key] = value;
  }

  const std::map<std::string, std::string>& getTransient() const
  {
    return mTransient;
  }

private:
  std::map<std::string, std::string> mTransient;
};

//------------------------------------------------------------------------------
//! The shared record of one file system
//------------------------------------------------------------------------------
class FileSystem {
public:
  //! Record of the file system at locator; its hash is created in the
  //! realm's shared-object manager when missing. bc2mgm: changes stored
  //! with broadcast are published to the manager.
  FileSystem(const FileSystemLocator& locator,
             kiv::mq::MessagingRealm* realm, bool bc2mgm = false);
  virtual ~FileSystem();

  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  const FileSystemLocator& getLocator() const { return mLocator; }
  std::string getQueuePath() const { return mLocator.getQueuePath(); }
  std::string getStoragePath() const { return mLocator.getStoragePath(); }
  //! Locator of the shared hash (kind file system, name the queue path)
  SharedHashLocator getHashLocator() const;

  //! Store key; with broadcast (and publication to the manager switched on)
  //! the change is published. False when the hash is not available or the
  //! publication could not be sent (the local value is stored all the same).
  bool SetString(const std::string& key, const std::string& value,
                 bool broadcast = true);
  //! SetString with the decimal text of value ("%lld")
  bool SetLongLong(const std::string& key, long long value,
                   bool broadcast = true);
  //! SetString with "%f" of value
  bool SetDouble(const std::string& key, double value, bool broadcast = true);
  //! Apply every update of the batch to the file system's shared hash, with
  //! publication as SetString with broadcast. On the key-value realm the
  //! updates go to the store as one MULTI/EXEC block, and only into a hash
  //! that exists (see SetString). True when every update was applied.
  bool applyBatch(const FileSystemUpdateBatch& batch);
  //! Remove key (publication as with SetString); false when it was absent
  bool DeleteKey(const std::string& key, bool broadcast = true);
  //! Text of key; empty when absent
  std::string GetString(const std::string& key) const;
  //! Text of key into value; false when absent
  bool GetKey(const std::string& key, std::string& value) const;
  //! Value of key as a signed 64-bit number: the whole text must be a
  //! decimal number, else 0 (also when absent)
  long long GetLongLong(const std::string& key) const;
  //! Value of key as a double; 0 when absent or not a number
  double GetDouble(const std::string& key) const;

  //! Keep status as the record's own boot status and store "stat.boot" as
  //! its text with broadcast; the result of that store
  bool SetStatus(BootStatus status, bool broadcast = true);
  BootStatus GetInternalBootStatus() const { return mInternalBootStatus.load(); }
  //! Configured state from the key "configstatus" (kUnknown when the key is
  //! absent or unknown); cached is accepted for compatibility, the key is
  //! always read
  ConfigStatus GetConfigStatus(bool cached = false) const;

  static const char* GetStatusAsString(BootStatus status);
  //! kDown for an unknown text
  static BootStatus GetStatusFromString(const char* text);
  static const char* GetConfigStatusAsString(ConfigStatus status);
  //! kUnknown for an unknown text
  static ConfigStatus GetConfigStatusFromString(const char* text);

protected:
  FileSystemLocator mLocator;
  kiv::mq::MessagingRealm* mRealm {nullptr};
  bool mBroadcastToManager {false};
  std::atomic<BootStatus> mInternalBootStatus {BootStatus::kDown};
  //! The record's balance and external transfer queues (owned)
  kiv::common::TransferQueue* mBalanceQueue {nullptr};
  kiv::common::TransferQueue* mExternQueue {nullptr};
};

} // namespace kiv::common
