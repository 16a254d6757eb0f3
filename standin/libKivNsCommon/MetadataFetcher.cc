#include "standin/libKivNsCommon/MetadataFetcher.hh"

#include "namespace/interface/MDException.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"
#include "tclient/TClient.hh"

#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

uint32_t Crc32c(const std::string& data)
{
  uint32_t crc = 0xFFFFFFFFu;

  for (unsigned char c : data) {
    crc ^= c;

    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
  }

  return ~crc;
}

uint32_t Le32(const char* p)
{
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) |
         (uint32_t(u[3]) << 24);
}

void PutLe32(std::string& out, uint32_t v)
{
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
}

std::string ReplyText(const tclient::redisReplyPtr& reply)
{
  return std::string(reply->str ? reply->str : "", reply->len);
}

//! The record of the reply, or MDException
kiv::ns::FileMdProto Decode(const tclient::redisReplyPtr& reply, uint64_t id)
{
  if (!reply) {
    throw MDException(ECOMM, "no reply from the key-value store for file id " +
                      std::to_string(id));
  }

  if (reply->type == REDIS_REPLY_NIL) {
    throw MDException(ENOENT, "no such file in the namespace, id=" +
                      std::to_string(id));
  }

  if (reply->type != REDIS_REPLY_STRING) {
    throw MDException(EFAULT, "unexpected reply for file id " +
                      std::to_string(id) + ": " + ReplyText(reply));
  }

  kiv::ns::FileMdProto proto;
  const std::string err = MetadataFetcher::parseRecord(ReplyText(reply), proto);

  if (!err.empty()) {
    throw MDException(EIO, "damaged record of file id " + std::to_string(id) +
                      ": " + err);
  }

  return proto;
}

} // namespace

std::string MetadataFetcher::frameRecord(const std::string& payload)
{
  std::string padded = payload;
  padded.resize((payload.size() + 3) / 4 * 4, '\0');
  std::string out;
  PutLe32(out, Crc32c(padded));
  PutLe32(out, static_cast<uint32_t>(payload.size()));
  out += padded;
  return out;
}

std::string MetadataFetcher::parseRecord(const std::string& value,
    kiv::ns::FileMdProto& out)
{
  if (value.size() < 8) {
    return "value shorter than its header";
  }

  const uint32_t crc = Le32(value.data());
  const uint64_t len = Le32(value.data() + 4);
  const uint64_t padded = (len + 3) / 4 * 4;

  if (value.size() != 8 + padded) {
    return "value length does not match its payload length";
  }

  if (Crc32c(value.substr(8)) != crc) {
    return "checksum mismatch";
  }

  if (!out.ParseFromArray(value.data() + 8, static_cast<int>(len))) {
    return "payload is not a file record";
  }

  return "";
}

std::future<kiv::ns::FileMdProto>
MetadataFetcher::getFileFromId(tclient::TClient& qcl, uint64_t id)
{
  const std::string field = std::to_string(id);
  auto pending = qcl.exec("LHGET", RequestBuilder::sFileKey, field);
  // Decoded in the thread that waits: the request itself is already on its
  // way, so many fetches proceed at once. The record is read from the
  // locality hash only: a store that does not know that command (a plain
  // server, a wrong endpoint) answers with an error, which is a failed fetch
  // and never "no such file".
  return std::async(std::launch::deferred,
  [id, pending = std::move(pending)]() mutable {
    tclient::redisReplyPtr reply;

    try {
      reply = pending.get();
    } catch (const MDException&) {
      throw;
    } catch (const std::exception& e) {
      // e.g. a broken promise when the client went away with the request
      throw MDException(ECOMM, "no reply from the key-value store for file "
                        "id " + std::to_string(id) + ": " + e.what());
    }

    return Decode(reply, id);
  });
}

} // namespace kiv
