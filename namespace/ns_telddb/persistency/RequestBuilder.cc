/*
 * Turns ids and records into the word lists of store commands and into key names, without sending
 * anything. Writes, reads and deletes of one kind of record name the same hash and the same
 * decimal field, so they must change together. Files and directories use separate hashes, so file
 * 7 and directory 7 do not collide.
 */
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"

#include "namespace/interface/IContainerMD.hh"
#include "namespace/interface/IFileMD.hh"
#include "namespace/utils/Buffer.hh"

#include <fmt/format.h>

namespace kiv {

// With a power of two, count - 1 is a mask of all low bits, so every bucket can be reached. A
// count of 1000 would give mask 999, which has zero bits and leaves some buckets unused.
uint64_t RequestBuilder::sNumFileBuckets = 1048576;
uint64_t RequestBuilder::sNumContBuckets = 131072;

namespace {

//! The bytes of a record's change-log payload, as one string
std::string
bufferBytes(const Buffer& buffer)
{
  // The explicit size keeps zero bytes inside the payload, which a plain C string conversion would
  // cut off.
  return std::string(buffer.getDataPtr(), buffer.getSize());
}

} // namespace

RedisRequest
RequestBuilder::writeFileProto(FileIdentifier id, const std::string& hint,
                               const std::string& value)
{
  return RedisRequest{"LHSET", constants::sFileKey, fmt::to_string(id.val),
                      hint, value};
}

RedisRequest
RequestBuilder::writeContainerProto(ContainerIdentifier id,
                                    const std::string& hint,
                                    const std::string& value)
{
  return RedisRequest{"LHSET", constants::sContainerKey,
                      fmt::to_string(id.val), hint, value};
}

RedisRequest
RequestBuilder::writeFileProto(IFileMD* file)
{
  Buffer buffer(512);
  // Fills the buffer that bufferBytes copies below; if it throws, no request is built.
  file->serialize(buffer);
  return writeFileProto(FileIdentifier(file->getId()), file->getLocalityHint(),
                        bufferBytes(buffer));
}

RedisRequest
RequestBuilder::writeContainerProto(IContainerMD* cont)
{
  Buffer buffer(512);
  cont->serialize(buffer);
  return writeContainerProto(ContainerIdentifier(cont->getId()),
                             cont->getLocalityHint(), bufferBytes(buffer));
}

RedisRequest
RequestBuilder::readFileProto(FileIdentifier id)
{
  return RedisRequest{"LHGET", constants::sFileKey, fmt::to_string(id.val)};
}

RedisRequest
RequestBuilder::readContainerProto(ContainerIdentifier id)
{
  return RedisRequest{"LHGET", constants::sContainerKey,
                      fmt::to_string(id.val)};
}

RedisRequest
RequestBuilder::deleteFileProto(FileIdentifier id)
{
  // The id alone names the field to delete; the locality hint is passed only when writing.
  return RedisRequest{"LHDEL", constants::sFileKey, fmt::to_string(id.val)};
}

RedisRequest
RequestBuilder::deleteContainerProto(ContainerIdentifier id)
{
  return RedisRequest{"LHDEL", constants::sContainerKey,
                      fmt::to_string(id.val)};
}

RedisRequest
RequestBuilder::getNumberOfFiles()
{
  return RedisRequest{"LHLEN", constants::sFileKey};
}

RedisRequest
RequestBuilder::getNumberOfContainers()
{
  return RedisRequest{"LHLEN", constants::sContainerKey};
}

RedisRequest
RequestBuilder::notifyCacheInvalidationFid(FileIdentifier id)
{
  // Files and directories have separate channels because the message is just the number and does
  // not tell which kind it means.
  return RedisRequest{"PUBLISH", constants::sCacheInvalidationFidChannel,
                      fmt::to_string(id.val)};
}

RedisRequest
RequestBuilder::notifyCacheInvalidationCid(ContainerIdentifier id)
{
  return RedisRequest{"PUBLISH", constants::sCacheInvalidationCidChannel,
                      fmt::to_string(id.val)};
}

std::string
RequestBuilder::keyFilesystemFiles(uint32_t fsid)
{
  // The second colon is added here because the fsview suffixes have none, unlike the bucket
  // suffixes: fsid 42 gives "fsview:42:files".
  return fsview::sPrefix + fmt::to_string(fsid) + ":" + fsview::sFilesSuffix;
}

std::string
RequestBuilder::keyFilesystemUnlinked(uint32_t fsid)
{
  return fsview::sPrefix + fmt::to_string(fsid) + ":" +
         fsview::sUnlinkedSuffix;
}

std::string
RequestBuilder::getFileBucketKey(FileIdentifier id)
{
  // The mask is the remainder for a power of two: with the default count, id 1048577 gives
  // "1:f_bucket", the same key as id 1.
  return fmt::to_string(id.val & (sNumFileBuckets - 1)) +
         constants::sFileKeySuffix;
}

std::string
RequestBuilder::getContainerBucketKey(ContainerIdentifier id)
{
  // Directories use their own count: with the default 131072, id 131077 gives "5:c_bucket".
  return fmt::to_string(id.val & (sNumContBuckets - 1)) +
         constants::sContKeySuffix;
}

} // namespace kiv
