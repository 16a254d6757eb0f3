//------------------------------------------------------------------------------
// Key names and command words of the namespace layout, byte for byte
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/ns_telddb/persistency/RequestBuilder.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using kiv::ContainerIdentifier;
using kiv::FileIdentifier;
using kiv::RedisRequest;
using kiv::RequestBuilder;

namespace {

// Eight bytes holding 1 with the lowest byte last, then ":a", 10 bytes in all. Without the
// explicit length the string would end at the first zero and be empty. The colon also ends the
// \x01 escape, as it is not a hex digit.
const std::string kHint1a = std::string("\0\0\0\0\0\0\0\x01:a", 10);

// Both sides are complete word lists, so one comparison covers the number of words, their order
// and their bytes. The label is what identifies a failing row.
struct CommandCase {
  const char* what;
  RedisRequest got;
  RedisRequest want;
};

} // namespace

TEST(RequestBuilder, CommandWords)
{
  // The largest id shows that ids are written as unsigned decimals. A signed conversion would
  // print -1 here.
  const uint64_t kMax = UINT64_MAX;
  // Writes have five words: command, key, id, hint and value. Reads and deletes stop after the id,
  // and the counts need just the key. An empty hint or value must still be sent as an empty word,
  // otherwise the words after it would shift. The value "\0x" is two bytes, a zero and an x, and
  // checks that values are not cut at a zero byte.
  std::vector<CommandCase> cases = {
    {"writeFileProto", RequestBuilder::writeFileProto(FileIdentifier(7), kHint1a, "v"),
     {"LHSET", "kiv-file-md", "7", kHint1a, "v"}},
    {"writeFileProto empty", RequestBuilder::writeFileProto(FileIdentifier(7), "", ""),
     {"LHSET", "kiv-file-md", "7", "", ""}},
    {"writeContainerProto",
     RequestBuilder::writeContainerProto(ContainerIdentifier(1234567), "h", std::string("\0x", 2)),
     {"LHSET", "kiv-container-md", "1234567", "h", std::string("\0x", 2)}},
    {"readFileProto max", RequestBuilder::readFileProto(FileIdentifier(kMax)),
     {"LHGET", "kiv-file-md", "18446744073709551615"}},
    {"readContainerProto", RequestBuilder::readContainerProto(ContainerIdentifier(1)),
     {"LHGET", "kiv-container-md", "1"}},
    {"deleteFileProto", RequestBuilder::deleteFileProto(FileIdentifier(10)),
     {"LHDEL", "kiv-file-md", "10"}},
    {"deleteContainerProto", RequestBuilder::deleteContainerProto(ContainerIdentifier(0)),
     {"LHDEL", "kiv-container-md", "0"}},
    {"getNumberOfFiles", RequestBuilder::getNumberOfFiles(), {"LHLEN", "kiv-file-md"}},
    {"getNumberOfContainers", RequestBuilder::getNumberOfContainers(),
     {"LHLEN", "kiv-container-md"}},
    {"notifyCacheInvalidationFid", RequestBuilder::notifyCacheInvalidationFid(FileIdentifier(42)),
     {"PUBLISH", "kiv-md-cache-invalidation-fid", "42"}},
    {"notifyCacheInvalidationCid",
     RequestBuilder::notifyCacheInvalidationCid(ContainerIdentifier(43)),
     {"PUBLISH", "kiv-md-cache-invalidation-cid", "43"}},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }

  // Every byte of the hint survives, the leading zero bytes included
  RedisRequest w = RequestBuilder::writeFileProto(FileIdentifier(7), kHint1a, "v");
  // Fatal, since the lines below index word 3 and would read past the end of a shorter request.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[3].size(), 10u);
  // Index 7 is the last of the eight id bytes, the only one of them that is not zero.
  EXPECT_EQ(w[3][7], '\x01');
}

TEST(RequestBuilder, KeyNames)
{
  struct KeyCase {
    std::string got;
    std::string want;
  };
  // The bucket is the remainder of the id by the bucket count, 1048576 for files and 131072 for
  // containers. The rows sit around the wrap: 1048575 keeps its own number, 1048576 goes to 0 and
  // 1048577 to 1. For containers, 131071 stays and 131073 becomes 1. UINT32_MAX shows that file
  // system ids are printed unsigned.
  std::vector<KeyCase> cases = {
    {RequestBuilder::keyFilesystemFiles(0), "fsview:0:files"},
    {RequestBuilder::keyFilesystemFiles(17), "fsview:17:files"},
    {RequestBuilder::keyFilesystemUnlinked(UINT32_MAX), "fsview:4294967295:unlinked"},
    {RequestBuilder::keyFilesystemUnlinked(3), "fsview:3:unlinked"},
    {RequestBuilder::getFileBucketKey(FileIdentifier(1048576)), "0:f_bucket"},
    {RequestBuilder::getFileBucketKey(FileIdentifier(1048577)), "1:f_bucket"},
    {RequestBuilder::getFileBucketKey(FileIdentifier(1048575)), "1048575:f_bucket"},
    {RequestBuilder::getContainerBucketKey(ContainerIdentifier(131073)), "1:c_bucket"},
    {RequestBuilder::getContainerBucketKey(ContainerIdentifier(131071)), "131071:c_bucket"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RequestBuilder, Constants)
{
  struct ConstCase {
    // A reference, so each entry has to be a std::string that outlives the vector. A char pointer
    // would bind to a temporary that is gone before the loop runs.
    const std::string& got;
    const char* want;
  };
  // These strings name stored keys, hash fields and channels. Changing one means that data written
  // under the old name is no longer found under the new one, so the expected side is spelled out
  // literally instead of being built from other constants.
  std::vector<ConstCase> cases = {
    {kiv::constants::sFileKey, "kiv-file-md"},
    {kiv::constants::sContainerKey, "kiv-container-md"},
    {kiv::constants::sMapFilesSuffix, ":map_files"},
    {kiv::constants::sMapDirsSuffix, ":map_conts"},
    {kiv::constants::sMapMetaInfoKey, "meta_map"},
    {kiv::constants::sLastUsedFid, "last_used_fid"},
    {kiv::constants::sLastUsedCid, "last_used_cid"},
    {kiv::constants::sOrphanFiles, "orphan_files"},
    {kiv::constants::sUseSharedInodes, "use-shared-inodes"},
    {kiv::constants::sFileKeySuffix, ":f_bucket"},
    {kiv::constants::sContKeySuffix, ":c_bucket"},
    {kiv::constants::sMaxNumCacheFiles, "max_num_cache_files"},
    {kiv::constants::sMaxSizeCacheFiles, "max_size_cache_files"},
    {kiv::constants::sMaxNumCacheDirs, "max_num_cache_dirs"},
    {kiv::constants::sMaxSizeCacheDirs, "max_size_cache_dirs"},
    {kiv::constants::sCacheInvalidationFidChannel, "kiv-md-cache-invalidation-fid"},
    {kiv::constants::sCacheInvalidationCidChannel, "kiv-md-cache-invalidation-cid"},
    {kiv::constants::sKeyInodeRefresh, "tdr_inode_refresh"},
    {kiv::quota::sPrefix, "quota:"},
    {kiv::quota::sUidsSuffix, "map_uid"},
    {kiv::quota::sGidsSuffix, "map_gid"},
    {kiv::quota::sPhysicalSize, ":physical_size"},
    {kiv::quota::sLogicalSize, ":logical_size"},
    {kiv::quota::sNumFiles, ":files"},
    {kiv::fsview::sPrefix, "fsview:"},
    {kiv::fsview::sFilesSuffix, "files"},
    {kiv::fsview::sUnlinkedSuffix, "unlinked"},
    {kiv::fsview::sNoReplicaPrefix, "fsview_noreplicas"},
  };

  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want);
  }

  // These two are compared as C strings, by content. EXPECT_EQ on char pointers would compare
  // addresses.
  EXPECT_STREQ(RequestBuilder::sFileKey, "kiv-file-md");
  EXPECT_STREQ(RequestBuilder::sContainerKey, "kiv-container-md");
  // The counts decide which bucket an id falls into. With another count the same id can yield
  // another key, so writers and readers must agree on them.
  EXPECT_EQ(RequestBuilder::sNumFileBuckets, 1048576u);
  EXPECT_EQ(RequestBuilder::sNumContBuckets, 131072u);
}

TEST(RequestBuilder, RecordFormUsesPayloadAndHint)
{
  kiv::ContainerMD cont(5, nullptr, nullptr);
  cont.setName("abc");
  cont.setParentId(1);
  kiv::Buffer payload;
  // Serialized separately, to give the bytes that the value word must match.
  cont.serialize(payload);
  // This overload takes the object itself and derives id, hint and value from it, where the calls
  // in CommandWords pass all three explicitly.
  RedisRequest w = RequestBuilder::writeContainerProto(&cont);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0], "LHSET");
  EXPECT_EQ(w[1], "kiv-container-md");
  EXPECT_EQ(w[2], "5");
  // The hint is the parent's id in 8 bytes, a colon and the name: 8 + 1 + 3 = 12 bytes. It uses
  // parent 1, not the container's own id 5, so entries of one directory share a prefix.
  EXPECT_EQ(w[3], std::string("\0\0\0\0\0\0\0\x01:abc", 12));
  // Built from pointer and size, as the serialized bytes may contain zeros.
  EXPECT_EQ(w[4], std::string(payload.getDataPtr(), payload.getSize()));
}
