#pragma once
//------------------------------------------------------------------------------
// Helpers that read the headers and query fields of ownCloud-style uploads:
// the announced total length, the client's checksum header, the chunk
// numbering of a chunked upload and the "oc-" keys passed on at commit.
//------------------------------------------------------------------------------
#include "standin/libKivCommon/http/HttpRequest.hh"

#include <string>
#include <utility>
#include <vector>

namespace kiv::common {

class OwnCloud {
public:
  //! (checksum type, checksum value)
  using checksum_t = std::pair<std::string, std::string>;

  //! Value of the "oc-total-length" header (points into the request's
  //! header map, valid while the request lives), or null when absent.
  static const char* getContentSize(HttpRequest* request);

  //! The client's checksum from the named header: "type:value" splits at
  //! the first ":", a text without ":" is both type and value. The type is
  //! lower-cased and "adler32" becomes "adler"; the value keeps its case.
  //! ("", "") when the header is absent.
  static checksum_t GetChecksum(HttpRequest* request,
                                const std::string& headername);

  //! Compare a client's checksum value with the server's: both are
  //! lower-cased and stripped of leading "0" characters first, so
  //! "0A1B2C3D" matches "a1b2c3d". An empty value matches only another
  //! value that is empty or all zeros.
  static bool SameChecksumValue(const std::string& client,
                                const std::string& server);

  //! Reads "oc-chunk-n" (chunk number, 0 when absent), "oc-chunk-max"
  //! (chunk count, unchanged when absent) and "oc-chunk-uuid" (unchanged
  //! when absent) from the opaque text. A number that is not a plain
  //! non-negative decimal fitting an int is refused: the result is false
  //! and both numbers are set to 0, so a caller's "number below count" test
  //! refuses the request. True otherwise.
  static bool GetChunkInfo(const char* opaque, int& chunk_n, int& chunk_max,
                           std::string& chunk_uuid);

  //! The "oc-" pairs of an opaque text ("&"-separated key=value items), each
  //! as "&key=value", in ascending key order; every other key is left out,
  //! and the result is empty when none qualifies. As everywhere an opaque
  //! text is read, an item without "=" is skipped and a key given more than
  //! once keeps its first value.
  static std::string FilterOcQuery(const char* query);

  //! Chunk size of an upload that declares no total length (an
  //! "OC-Total-Length" that is missing, empty or 0): every chunk but the
  //! last has it, and the last one goes to its number times it.
  static constexpr long long kFixedChunkSize = 1024000;

  //! Where one chunk goes and what it tells of its upload's shape. A chunk
  //! is placed at its number times the size of the chunks before the last;
  //! the last one, of any length, ends the declared total: it goes to the
  //! total minus its length, and the chunks before it share the rest in
  //! equal sizes. Without a total the chunks before the last have
  //! kFixedChunkSize bytes and the last one goes to its number times that.
  struct ChunkShape {
    //! where the chunk's first byte goes
    long long offset = 0;
    //! the size of every chunk before the last that this chunk implies
    //! (-1 in an upload of one chunk, which has none)
    long long size = -1;
    //! the chunk numbered count - 1
    bool last = false;
    //! the chunk cannot take its place in any upload of this shape ("" when
    //! it can): why, for the client
    std::string misfit;
    //! the chunk's offset or end does not fit a signed 64-bit number
    bool offsetOverflow = false;
  };

  //! The shape of chunk n (0 <= n < m) of an upload of m chunks whose
  //! length is length bytes (-1: not announced) and which declares total
  //! bytes (-1: none).
  static ChunkShape ShapeChunk(int n, int m, long long length,
                               long long total);

  //! Extended attribute of a replica whose upload in chunks is not
  //! complete (its value a ChunkMark); the node's commit of a write that is
  //! not a chunk removes it.
  static constexpr const char* kChunkMarkAttr = "user.kiv.chunkupload";

  //! Extended attribute of a replica whose last upload in chunks completed
  //! and was committed (its value the ChunkMark it completed with): a chunk
  //! of that upload sent again is the same upload repeated, never a new one.
  //! It refuses no reader; a write that is not such a chunk removes it.
  static constexpr const char* kChunkDoneAttr = "user.kiv.chunkdone";

  //! The record a replica carries while an upload in chunks is not
  //! complete: the chunk count, the upload's id, the chunks stored so far
  //! (as ascending, disjoint, non-adjacent ranges of chunk numbers), once
  //! the last-numbered chunk is stored, where its bytes end (the upload's
  //! length when it declares none), and the upload's shape. Its text is
  //! "<count>[/<end>][:<size>:<total>] <ranges> <uuid>", size and total as
  //! decimals or "-" for none, ranges as "0-4,7" ("-" when none), the uuid
  //! being the rest of the text.
  struct ChunkMark {
    int count = 0;
    std::string uuid;
    std::vector<std::pair<int, int>> stored;
    //! the end of the last-numbered chunk's bytes, -1 while not known
    long long end = -1;
    //! The upload's shape, fixed by its first chunk (a mark written before
    //! it was kept has none): the size of every chunk before the last (-1
    //! in an upload of one chunk) and the declared total (-1: none)
    bool shaped = false;
    long long size = -1;
    long long total = -1;

    //! False when text is not such a record.
    static bool Parse(const std::string& text, ChunkMark& mark);
    std::string Text() const;
    //! True when the mark belongs to the upload of count chunks and uuid.
    bool Same(int chunks, const std::string& id) const
    {
      return count == chunks && uuid == id;
    }
    //! Chunk n (0 <= n < count) is stored.
    void Add(int n);
    //! Chunk n is no longer stored (the last chunk's end no longer known
    //! when it is the last-numbered one).
    void Remove(int n);
    //! Number of chunks stored.
    long long Stored() const;
    //! True when every chunk 0 .. count - 1 is stored.
    bool Complete() const;
    //! Why a chunk whose shape implies size and total cannot be a chunk of
    //! this upload ("" when it can): the upload's shape is another one. A
    //! mark without a shape takes any.
    std::string Misfit(long long chunk_size, long long chunk_total) const;
  };
};

} // namespace kiv::common
