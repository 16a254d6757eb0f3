#pragma once
//------------------------------------------------------------------------------
// Shared transfer queues kept by the message broker: the queue is a shared
// object of the realm's shared-object manager named by the queue path, one
// key per queued description (docs/formats.md, "Shared transfer queues").
//------------------------------------------------------------------------------
#include "standin/libKivCommon/TransferQueue.hh"

#include <memory>
#include <string>

namespace kiv::mq {
class MessagingRealm;
}

namespace kiv::common {

//! Transfer queue named queue_path. On a message-broker realm its entries
//! are the keys of the shared queue of that subject (created here); a taken
//! entry is deleted there, and with bc2mgm at the broker too, so the manager
//! sees it taken. Without a realm, or on a key-value realm, the queue lives
//! in process memory.
std::unique_ptr<TransferQueue>
MakeSharedTransferQueue(const std::string& queue_path,
                        kiv::mq::MessagingRealm* realm, bool bc2mgm);

//! Order of entry keys: decimal keys by value, before any other key, which
//! go by text. True when a is taken before b.
bool TransferEntryBefore(const std::string& a, const std::string& b);

} // namespace kiv::common
