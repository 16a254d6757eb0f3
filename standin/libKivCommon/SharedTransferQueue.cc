/*
 * Implements a transfer queue on top of a shared hash, where each key is a queue entry and its
 * value the description. Adding picks a number above the decimal keys present, and taking removes
 * the entry that comes first in key order, so entries leave in the order of their numbers. The
 * backend looks the hash up again under the manager's HashMutex on each operation and treats a
 * missing one as empty or as a failure.
 */
#include "standin/libKivCommon/SharedTransferQueue.hh"
#include "standin/libXrdMqClient/XrdMqMessaging.hh"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace kiv::common {

namespace {

bool IsDecimal(const std::string& s)
{
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

//! Decimal text without leading zeros (a lone "0" stays)
std::string_view Significant(const std::string& s)
{
  size_t i = s.find_first_not_of('0');
  return i == std::string::npos ? std::string_view("0") :
         std::string_view(s).substr(i);
}

class BrokerQueueBackend : public TransferQueueBackend {
public:
  BrokerQueueBackend(XrdMqSharedObjectManager* som, const std::string& subject,
                     bool broadcast)
    : mSom(som), mSubject(subject), mBroadcast(broadcast)
  {
    mSom->CreateSharedQueue(mSubject, "");
  }

  size_t Size() const override
  {
    std::shared_lock<std::shared_mutex> lock(mSom->HashMutex);
    XrdMqSharedHash* h = mSom->GetHash(mSubject);
    return h ? h->Size() : 0;
  }

  bool Take(std::string& out) override
  {
    std::shared_lock<std::shared_mutex> lock(mSom->HashMutex);
    XrdMqSharedHash* h = mSom->GetHash(mSubject);

    if (!h) {
      return false;
    }

    const auto entries = h->Contents();

    if (entries.empty()) {
      return false;
    }

    // The first entry is searched by queue order, since text order would put "10" before "9".
    auto first = entries.begin();

    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (TransferEntryBefore(it->first, first->first)) {
        first = it;
      }
    }

    // false when the manager withdrew the entry meanwhile
    return h->Take(first->first, out, mBroadcast);
  }

  bool Add(const std::string& description) override
  {
    std::shared_lock<std::shared_mutex> lock(mSom->HashMutex);
    XrdMqSharedHash* h = mSom->GetHash(mSubject);

    if (!h) {
      return false;
    }

    // next sequence number after the highest decimal key held
    unsigned long long next = 1;

    // With keys "7", "010" and "abc" the new key is 11. Numbers of 19 or more significant digits
    // are passed over, which keeps both the conversion and the +1 in range. An empty queue starts
    // again at 1.
    for (const auto& [key, value] : h->Contents()) {
      if (IsDecimal(key) && Significant(key).size() < 19) {
        next = std::max(next, std::stoull(key) + 1);
      }
    }

    return h->Set(std::to_string(next), description, mBroadcast);
  }

private:
  XrdMqSharedObjectManager* mSom;
  std::string mSubject;
  bool mBroadcast;
};

} // namespace

bool TransferEntryBefore(const std::string& a, const std::string& b)
{
  const bool da = IsDecimal(a);
  const bool db = IsDecimal(b);

  if (da != db) {
    return da;
  }

  if (da) {
    const std::string_view sa = Significant(a);
    const std::string_view sb = Significant(b);

    // Without leading zeros the longer number is the larger one, and equal lengths compare as
    // text. Keys of any length are thus ordered without a conversion that could overflow.
    if (sa.size() != sb.size()) {
      return sa.size() < sb.size();
    }

    if (sa != sb) {
      return sa < sb;
    }
  }

  // Also settles decimal keys of equal value: "007" goes before "7", so two different keys never
  // tie.
  return a < b;
}

std::unique_ptr<TransferQueue>
MakeSharedTransferQueue(const std::string& queue_path,
                        kiv::mq::MessagingRealm* realm, bool bc2mgm)
{
  XrdMqSharedObjectManager* som = realm ? realm->getSom() : nullptr;

  // The test of som comes first and also covers a null realm, which must not reach haveTDR().
  if (!som || realm->haveTDR()) {
    return std::make_unique<TransferQueue>(queue_path);
  }

  return std::make_unique<TransferQueue>(queue_path,
                                         std::make_unique<BrokerQueueBackend>(som, queue_path, bc2mgm));
}

} // namespace kiv::common
