// The node killed with SIGKILL at random moments of its clients' work, and
// started again on the same port and file system: overwrites, creations,
// partial updates, repairs and removals (writes also of files whose record
// was removed while the node was stopped) run through XRootD (XrdCl in this
// process, xrdcp fed through a pipe) and through the HTTP gateway (curl, a
// raw socket that sends its body in pieces, uploads in pieces shorter than
// the file they replace) when the node goes. Some files use a layout without
// a checksum (layout id 1) for all their operations: their records and
// commits tell only the size. After each restart every file either reads,
// on both roads, as exactly the bytes its record and its last commit
// describe, or is refused; a refused file that has a record is flagged in
// it, and the file system's published "d_cx_diff" counter counts it. A file
// whose last upload or removal was answered success before the kill, and
// that nothing touched since, reads (or is gone) exactly as that answer said.
// While the node is down, some creations the kill cut lose their record (as
// a node that died between making the replica file and storing its record
// leaves them, the manager not knowing them): every read of them is refused,
// and their retried creation commits exactly its own bytes.
// A chunk of an ownCloud upload that completed is sent again (the same bytes
// or others, after the upload or at once with its completing chunk): it is
// that upload again, its close commits the file anew, and both roads serve
// the upload's bytes right after its answer. After a whole write forgot
// such an upload, a chunk of it starts it anew: no road serves the file
// until its other chunk is in. A creation in ownCloud chunks the kill cuts
// leaves the replica with its chunk mark; a ranged upload in pieces that
// creates the file again after the restart removes that mark with its
// commit, and both roads serve its bytes. Some uploads in two chunks send
// an empty last chunk; some send, after their first chunk, a chunk that
// does not fit the upload, answered 400 with nothing changed. A creation
// whose commit the manager holds when the kill comes is refused on both
// roads after the restart (the manager does not list it; its record, left
// pending, is no damage), and its client sends it again as a new file.
//
// The randomness is seeded; the seed is printed and can be given again:
//   KIV_CRASH_SEED=<seed>    the seed, run by CrashGivenSeed (default: each
//                            of a fixed list, a test of its own on a node
//                            and files of its own; they are skipped when a
//                            seed is given)
//   KIV_CRASH_ROUNDS=<n>     kills and restarts per seed (default 3)
#include "fst/filemd/FmdDbMapHandler.hh"
#include "fst/filemd/FmdHelper.hh"
#include "tests/fst/dataroad/DataRoadNode.hh"
#include "tests/peers/PortReservation.hh"
#include "tests/peers/ServerStart.hh"

#include <XrdCl/XrdClDefaultEnv.hh>
#include <XrdCl/XrdClFile.hh>
#include <XrdCl/XrdClFileSystem.hh>

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using kiv::test::EncodeQuery;
using kiv::test::NodeLauncher;

namespace {

constexpr uint32_t kFsid = kiv::test::DataRoadNode::kFsid;
constexpr int kFiles = 12;
constexpr int kWorkers = 3;
constexpr uint64_t kFirstFid = 0xd100;
constexpr size_t kChunk = 64 * 1024;

using kiv::test::Adler;

std::string Hex(uint64_t fid)
{
  char buf[32];
  snprintf(buf, sizeof(buf), "%08llx", (unsigned long long) fid);
  return buf;
}

//! The files of a seed that use the layout without a checksum (layout id 1,
//! checksum type "none"); the others are plain with Adler-32 (layout id 2)
bool NoChecksum(uint64_t fid)
{
  return (fid & 0xff) % 4 == 3;
}

//! The checksum the node's record and commit hold for bytes of fid: none on
//! the layout without a checksum
std::string Checksum(uint64_t fid, const std::string& bytes)
{
  return NoChecksum(fid) ? std::string() : Adler(bytes);
}

//! A commit of bytes to fid as the manager received it: "size checksum"
std::string CommitOf(uint64_t fid, const std::string& bytes)
{
  return std::to_string(bytes.size()) + " " + Checksum(fid, bytes);
}

//! The manager's answer to "getfmd" for a commit of fid ("size checksum"):
//! every answer carries a checksum field and the file's layout id
std::string ManagerLists(uint64_t fid, const std::string& commit)
{
  const size_t space = commit.find(' ');
  const std::string size = commit.substr(0, space);
  const std::string xs =
    space == std::string::npos ? "" : commit.substr(space + 1);
  return NoChecksum(fid)
           ? kiv::test::CommittedFileReply(fid, size, "00000000", "1")
           : kiv::test::CommittedFileReply(fid, size, xs, "2");
}

//! Short description of bytes for failure messages
std::string Describe(const std::string& bytes)
{
  std::string head;

  for (char c : bytes.substr(0, std::min<size_t>(bytes.size(), 16))) {
    head += isprint(static_cast<unsigned char>(c)) ? c : '.';
  }

  return std::to_string(bytes.size()) + " bytes adler32 " + Adler(bytes) +
         " beginning '" + head + "'";
}

//! A server's message on one line: control bytes go
std::string Printable(const std::string& text)
{
  std::string out;

  for (char c : text) {
    if (isprint(static_cast<unsigned char>(c))) {
      out += c;
    }
  }

  return out;
}

std::optional<uint64_t> EnvNumber(const char* name)
{
  const char* v = getenv(name);

  if (!v || !*v) {
    return std::nullopt;
  }

  return strtoull(v, nullptr, 10);
}

// ---------------------------------------------------------------------------
// The plan of a round: which client does what to which file
// ---------------------------------------------------------------------------

enum class Road {
  kXrdClWrite, // XrdCl open (new, or truncating), chunked writes, close
  kXrdcp,      // xrdcp -f reading the content from a pipe
  kCurlPut,    // curl PUT of a whole file
  kSocketPut,  // HTTP PUT over a raw socket, the body in pieces
  kXrdClPatch, // XrdCl update open that rewrites a range of the file
  kRemove,     // XrdCl remove with a deletion capability
  kOtherPath,  // XrdCl truncating write under another path of the file (as
               // after a rename); a second writer under the file's own
               // path is refused meanwhile
  kSameSize,   // XrdCl update open that truncates the file to its size
  kRepair,     // xrdcp (no -f) of a whole new content to "/replicate:<fid>",
               // as the manager's repair of an existing replica sends it
  kPiece,      // XrdCl update open of a piece of a chunked upload that
               // rewrites the start of the file; the same upload's piece
               // under another path is refused meanwhile
  kChunkedPut, // ownCloud upload of a new file in two chunks sent at once
               // over two raw sockets (the pieces share the replica); or
               // one chunk first, then the other at once with the first
               // sent again (the same bytes or others)
  kShortPut,   // upload in pieces, with an update capability, of fewer
               // bytes than the file holds: an ownCloud upload of two
               // chunks (one after the other, or at once over two raw
               // sockets) or a ranged upload of one piece, each declaring
               // its total length; or two ownCloud chunks that declare no
               // total (the first of the fixed chunk size, the last one
               // placed after it), in turn, the last one first, or at once.
               // In turn, the chunk sent first may be sent again (the same
               // bytes or others) at once with the completing one
  kChunkAgain, // a chunk of an ownCloud upload in two chunks that completed
               // (nothing else touched the file since) sent again, the same
               // bytes or others: that upload again
  kCutChunks,  // an ownCloud upload of a new file in two chunks that the
               // kill cuts off: one chunk is stored (answered 201) and the
               // other never comes, or the kill cuts the body of the one
               // chunk sent; on a client of its own that waits for the kill
  kChunksAnew, // right after a whole write forgot the ownCloud upload in
               // two chunks that completed before it, a chunk of that
               // upload (new bytes) starts it anew: no road serves the file
               // until its other chunk is in, sent next
  kRangedCut,  // a ranged upload in one or more pieces in turn, covering the
               // whole file, that creates it again over the replica of a
               // creation in chunks a kill cut (its chunk mark left)
  kHeldCreation, // a creation (xrdcp or XrdCl) whose commit the manager
                 // holds until the kill: its client, of its own, waits for
                 // the kill once the manager received the commit (a gateway
                 // thread waiting for the manager keeps the connections it
                 // took waiting too: the gateway's road is held in the
                 // upload outcome tests, one creation after the other)
};

//! The form of a kShortPut upload
enum class PieceForm {
  kChunksInTurn,
  kChunksAtOnce,
  kRanged,
  kNoTotalInTurn,
  kNoTotalLastFirst,
  kNoTotalAtOnce
};

//! The bytes of every chunk but the last of an ownCloud upload that
//! declares no total: the gateway places the last one after as many
constexpr size_t kFixedChunk = 1024000;

//! The id of the ownCloud upload that sends a new file in two chunks
std::string ChunkedPutUuid(uint64_t fid)
{
  return "put" + Hex(fid);
}

const char* RoadName(Road r)
{
  switch (r) {
  case Road::kXrdClWrite: return "XrdCl write";
  case Road::kXrdcp: return "xrdcp -f";
  case Road::kCurlPut: return "curl PUT";
  case Road::kSocketPut: return "socket PUT";
  case Road::kXrdClPatch: return "XrdCl update of a range";
  case Road::kRemove: return "XrdCl remove";
  case Road::kOtherPath: return "XrdCl write under another path";
  case Road::kSameSize: return "XrdCl truncate to the same size";
  case Road::kRepair: return "xrdcp repair";
  case Road::kPiece: return "XrdCl piece of a chunked upload";
  case Road::kChunkedPut: return "ownCloud upload in two chunks at once";
  case Road::kShortPut:
    return "upload in pieces shorter than the file";
  case Road::kChunkAgain:
    return "chunk of a completed ownCloud upload sent again";
  case Road::kCutChunks:
    return "ownCloud upload in chunks cut by the kill";
  case Road::kChunksAnew:
    return "ownCloud upload a whole write forgot sent anew";
  case Road::kRangedCut:
    return "ranged upload in pieces over a cut creation in chunks";
  case Road::kHeldCreation:
    return "creation whose commit the manager held at the kill";
  }

  return "?";
}

//! What the test knows of a file between rounds
enum class Known { kContent, kAbsent, kRefused };

//! An ownCloud upload in two chunks: its id, whether it declares its total
//! length (without one the first chunk has the fixed size), its length,
//! whether its last chunk is empty (the first one holds every byte)
struct ChunkUpload {
  std::string uuid;
  bool noTotal = false;
  size_t size = 0;
  bool emptyLast = false;
};

struct FileState {
  Known known = Known::kAbsent;
  std::string content; // with kContent
  //! the content was found after a kill, from an upload the kill may have
  //! cut between the node's record and its commit to the manager
  bool managerMayLag = false;
  //! kRefused: its record is that of a creation that never committed; the
  //! client creates the file again (as it retries an upload cut off)
  bool neverCommitted = false;
  //! kRefused: the node's disk held no replica file for it
  bool noReplicaFile = false;
  //! kAbsent: a creation the kill cut left its replica file without a
  //! record (the manager does not know it); the next write creates the file
  //! over it
  bool cutCreation = false;
  //! kRefused, or kAbsent with cutCreation: the killed node left its
  //! replica with the mark of an upload in chunks ("user.kiv.chunkupload")
  bool chunkMark = false;
  //! While planning a round: the file's last op is this upload in chunks
  //! (or a chunk of it sent again), which then completed; a chunk of it
  //! sent again is that upload again. Any other op forgets it.
  std::optional<ChunkUpload> completed = std::nullopt;
  //! While planning a round: the file's last op is a whole write right
  //! after this upload in chunks completed; a chunk of it sent now starts
  //! it anew
  std::optional<ChunkUpload> forgotten = std::nullopt;
};

struct Op {
  uint64_t fid = 0;
  Road road = Road::kXrdClWrite;
  bool creates = false;  // the file has no replica before (capability "create")
  std::string content;   // what the file holds once the op succeeded
  uint64_t patchAt = 0;  // kXrdClPatch: the range written
  std::string patch;
  //! kRemove of a file without a replica file: the node answers that there
  //! is nothing to delete (and keeps the record)
  bool nothingToRemove = false;
  //! A write that is the first op of its file in its round: the record of
  //! the file is removed while the node is stopped before the round (the
  //! manager still lists the file's last commit)
  bool loseRecord = false;
  //! kShortPut: how the pieces go, and the name of its upload (no other
  //! op's)
  PieceForm pieces = PieceForm::kChunksInTurn;
  std::string upload;
  //! A creation over the replica file of a creation whose record was cut
  bool overCutCreation = false;
  //! kChunkAgain: the chunk sent again; kChunkedPut, and kShortPut in
  //! turn: the chunk sent first, sent again at once with the completing one
  //! (-1: none); kCutChunks: the one chunk sent
  int chunk = -1;
  //! kChunkAgain and a chunk sent again at once: with the same bytes
  bool sameBytes = true;
  //! An upload whose first chunk goes again at once with the completing
  //! one: its bytes as its first send of that chunk makes them (content is
  //! what the chunk sent again makes of them)
  std::string base;
  //! kRangedCut: where the pieces after the first begin
  std::vector<size_t> cuts;
  //! kCutChunks: the kill cuts the body of its chunk (half of it sent)
  bool cutInBody = false;
  //! An upload in two ownCloud chunks whose last chunk is empty: the first
  //! one holds every byte (without a total, exactly the fixed chunk size)
  bool emptyLast = false;
  //! An upload in two ownCloud chunks sent in turn: after its first chunk,
  //! a chunk that cannot take its place in the upload is sent (answered
  //! 400, nothing changes) before the other chunk
  bool misfit = false;
  //! kHeldCreation: its client (0 xrdcp, 1 XrdCl)
  int heldRoad = 0;
};

//! An op whose pieces field tells the form of its upload
bool ChunkForm(const Op& op)
{
  return op.road == Road::kShortPut || op.road == Road::kChunkAgain ||
         op.road == Road::kCutChunks || op.road == Road::kChunksAnew;
}

//! An upload in ownCloud chunks that declare no total length (kShortPut,
//! and a chunk of such an upload sent again or cut)
bool NoTotal(const Op& op)
{
  return ChunkForm(op) && (op.pieces == PieceForm::kNoTotalInTurn ||
                           op.pieces == PieceForm::kNoTotalLastFirst ||
                           op.pieces == PieceForm::kNoTotalAtOnce);
}

//! Where the second chunk of an upload in two ownCloud chunks begins: the
//! first chunk holds half of the bytes, rounded down, so that an odd length
//! makes the last chunk one byte longer than the first (it ends the total
//! whatever its length)
size_t ChunkSplit(const Op& op)
{
  if (op.emptyLast) {
    return op.content.size();
  }

  return NoTotal(op) ? kFixedChunk : op.content.size() / 2;
}

//! The bytes [from, to) of chunk n of op's upload
std::pair<size_t, size_t> ChunkRange(const Op& op, int n)
{
  const size_t half = ChunkSplit(op);
  return n == 0 ? std::make_pair<size_t, size_t>(0, size_t(half))
                : std::make_pair(half, op.content.size());
}

//! The op may leave the file as some bytes (not a removal, nor an upload
//! the kill always cuts before it completes)
bool Leaves(const Op& op)
{
  return op.road != Road::kRemove && op.road != Road::kCutChunks;
}

//! bytes are what op may leave in the file: its content; for an upload
//! whose first chunk went again with other bytes at once with its
//! completing chunk, also any mix of that chunk's two versions (the
//! completing chunk's commit may come while the chunk sent again is
//! being written)
bool MayLeave(const Op& op, const std::string& bytes)
{
  if (!Leaves(op)) {
    return false;
  }

  if (bytes == op.content) {
    return true;
  }

  if ((op.road != Road::kShortPut && op.road != Road::kChunkedPut) ||
      op.chunk < 0 || op.sameBytes || bytes.size() != op.content.size() ||
      op.base.size() != bytes.size()) {
    return false;
  }

  const auto [from, to] = ChunkRange(op, op.chunk);

  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != op.content[i] &&
        (i < from || i >= to || bytes[i] != op.base[i])) {
      return false;
    }
  }

  return true;
}

//! How the pieces of an upload shorter than the file went
const char* PieceFormChunks(const Op& op)
{
  switch (op.pieces) {
    case PieceForm::kChunksInTurn:
      return "two ownCloud chunks in turn";
    case PieceForm::kChunksAtOnce:
      return "two ownCloud chunks at once";
    case PieceForm::kRanged:
      return "ranged, one piece";
    case PieceForm::kNoTotalInTurn:
      return "two ownCloud chunks without a total, in turn";
    case PieceForm::kNoTotalLastFirst:
      return "two ownCloud chunks without a total, the last first";
    case PieceForm::kNoTotalAtOnce:
      return "two ownCloud chunks without a total, at once";
  }

  return "";
}

//! How the pieces of an upload in pieces went, for the history of a file
std::string PieceFormName(const Op& op)
{
  const std::string total = NoTotal(op) ? " without a total" : " with a total";
  const std::string bytes = op.sameBytes ? ", the same bytes" : ", other bytes";

  switch (op.road) {
    case Road::kChunkAgain:
      return " (chunk " + std::to_string(op.chunk) + " of " + op.upload +
             total + bytes + ")";
    case Road::kChunksAnew:
      return " (chunk " + std::to_string(op.chunk) + " of " + op.upload +
             " first" + total + ")";
    case Road::kCutChunks:
      return " (chunk " + std::to_string(op.chunk) + " of two only" + total +
             (op.cutInBody ? ", half its body" : "") + ")";
    case Road::kRangedCut:
      return " (" + std::to_string(op.cuts.size() + 1) + " pieces)";
    case Road::kShortPut:
    case Road::kChunkedPut:
      break;
    default:
      return "";
  }

  std::string again;

  if (op.chunk >= 0) {
    again = ", chunk " + std::to_string(op.chunk) +
            " sent again at once with the completing one" + bytes;
  }

  if (op.road == Road::kChunkedPut) {
    return op.chunk >= 0 ? " (in turn" + again + ")" : "";
  }

  return std::string(" (") + PieceFormChunks(op) + again + ")";
}

enum class Result { kNotRun, kSucceeded, kFailed, kInFlight };

//! What the client of the op this thread ran last was answered, for the
//! message of a failure
thread_local std::string tAnswer;

const char* ResultName(Result r)
{
  switch (r) {
  case Result::kNotRun: return "not run";
  case Result::kSucceeded: return "answered success";
  case Result::kFailed: return "answered failure";
  case Result::kInFlight: return "in flight at the kill";
  }

  return "?";
}

//! Bytes no other op of the test writes: a head naming the op, then
//! pseudo-random bytes of a size class (empty, small, some chunks, large)
std::string FillContent(std::mt19937_64& rng, int round, int op, size_t size)
{
  std::string head =
    "round " + std::to_string(round) + " op " + std::to_string(op) + ";";
  std::string out = head.substr(0, std::min(head.size(), size));

  while (out.size() < size) {
    const uint64_t w = rng();
    out.append(reinterpret_cast<const char*>(&w),
               std::min(sizeof(w), size - out.size()));
  }

  return out;
}

std::string MakeContent(std::mt19937_64& rng, int round, int op)
{
  const int kind = static_cast<int>(rng() % 20);
  size_t size = 0;

  if (kind == 0) {
    size = 0;
  } else if (kind < 6) {
    size = 1 + rng() % 4096;
  } else if (kind < 15) {
    size = kChunk + rng() % (8 * kChunk);
  } else {
    size = 1024 * 1024 + rng() % (2 * 1024 * 1024);
  }

  return FillContent(rng, round, op, size);
}

//! The next op on a file in the given state, and the state it leaves when
//! it succeeds
//! The chunk first sent of op's upload in two chunks goes again at once
//! with the completing one: the same bytes, or (one time in two) others
void ChunkAgainAtOnce(std::mt19937_64& rng, Op& op, int first, int round,
                      int index)
{
  op.chunk = first;
  op.sameBytes = rng() % 2 == 0;
  op.base = op.content;

  if (!op.sameBytes) {
    const auto [from, to] = ChunkRange(op, op.chunk);
    op.content.replace(from, to - from,
                       FillContent(rng, round, index + 1000, to - from));
  }
}

Op PlanOp(std::mt19937_64& rng, uint64_t fid, FileState& state, int round,
          int index)
{
  Op op;
  op.fid = fid;
  const int pick = static_cast<int>(rng() % 100);
  // every op but a chunk sent again forgets a completed upload in chunks
  const std::optional<ChunkUpload> completed = std::move(state.completed);
  const std::optional<ChunkUpload> forgotten = std::move(state.forgotten);
  state.completed.reset();
  state.forgotten.reset();

  // a chunk of the upload in chunks that completed last goes again: the
  // same bytes, or others of its length
  if (completed && pick < 45) {
    op.road = Road::kChunkAgain;
    op.upload = completed->uuid;
    op.pieces =
      completed->noTotal ? PieceForm::kNoTotalInTurn : PieceForm::kChunksInTurn;
    op.emptyLast = completed->emptyLast;
    op.content = state.content;
    op.chunk = static_cast<int>(rng() % 2);
    op.sameBytes = rng() % 2 == 0;

    if (!op.sameBytes) {
      const auto [from, to] = ChunkRange(op, op.chunk);
      op.content.replace(from, to - from,
                         FillContent(rng, round, index, to - from));
    }

    state.content = op.content;
    state.completed = completed;
    return op;
  }

  // the upload a whole write forgot is sent anew with new bytes, the chunk
  // chosen first: once it is in, the file is refused until the other one is
  if (forgotten && state.known == Known::kContent && pick < 80) {
    op.road = Road::kChunksAnew;
    op.upload = forgotten->uuid;
    op.pieces =
      forgotten->noTotal ? PieceForm::kNoTotalInTurn : PieceForm::kChunksInTurn;
    op.chunk = static_cast<int>(rng() % 2);
    op.emptyLast = forgotten->emptyLast;
    op.content = FillContent(rng, round, index, forgotten->size);
    state = FileState{Known::kContent, op.content, false};
    state.completed = forgotten;
    return op;
  }

  // the replica of a creation in chunks a kill cut (its record never
  // committed, or cut) is created again by a ranged upload in pieces that
  // cover the whole file
  if (state.chunkMark &&
      ((state.known == Known::kRefused && state.neverCommitted) ||
       (state.known == Known::kAbsent && state.cutCreation)) &&
      pick < 80) {
    op.road = Road::kRangedCut;
    op.creates = true;
    op.overCutCreation = state.cutCreation;
    op.content = MakeContent(rng, round, index);

    if (op.content.empty()) {
      op.content = "r";
    }

    const size_t pieces = 1 + rng() % 3;

    for (size_t i = 1; i < pieces && op.content.size() > 1; ++i) {
      op.cuts.push_back(1 + rng() % (op.content.size() - 1));
    }

    std::sort(op.cuts.begin(), op.cuts.end());
    op.cuts.erase(std::unique(op.cuts.begin(), op.cuts.end()), op.cuts.end());
    state = FileState{Known::kContent, op.content, false};
    return op;
  }

  if (state.known == Known::kContent && pick < 15) {
    // a piece of a chunked upload writes the start of the file
    op.road = pick < 5 ? Road::kPiece : Road::kXrdClPatch;
    const size_t size = state.content.size();
    op.patchAt = op.road == Road::kPiece ? 0 : size ? rng() % (size + 1) : 0;
    op.patch = MakeContent(rng, round, index).substr(0, 1 + rng() % kChunk);

    if (op.patch.empty()) {
      op.patch = "p";
    }

    op.content = state.content;

    if (op.content.size() < op.patchAt + op.patch.size()) {
      op.content.resize(op.patchAt + op.patch.size());
    }

    op.content.replace(op.patchAt, op.patch.size(), op.patch);
    state.content = op.content;
    return op;
  }

  if (state.known != Known::kAbsent && pick < 27) {
    op.road = Road::kRemove;
    op.nothingToRemove = state.known == Known::kRefused && state.noReplicaFile;
    state = FileState{Known::kAbsent, "", false};
    return op;
  }

  if (state.known == Known::kContent && pick < 33) {
    op.road = Road::kSameSize;
    op.content = state.content;
    return op;
  }

  // a repair replaces an existing replica whole, flagged or not
  if ((state.known == Known::kContent ||
       (state.known == Known::kRefused && !state.neverCommitted &&
        !state.noReplicaFile)) &&
      pick < 40) {
    op.road = Road::kRepair;
    op.content = MakeContent(rng, round, index);
    state = FileState{Known::kContent, op.content, false};
    state.forgotten = completed;
    return op;
  }

  // an upload in pieces of fewer bytes than the file holds: the file is
  // then exactly the new bytes, none of its old tail
  if (state.known == Known::kContent && state.content.size() >= 3 &&
      pick < 54) {
    op.road = Road::kShortPut;
    static const PieceForm forms[] = {
      PieceForm::kChunksInTurn,  PieceForm::kChunksAtOnce,
      PieceForm::kRanged,        PieceForm::kNoTotalInTurn,
      PieceForm::kNoTotalLastFirst, PieceForm::kNoTotalAtOnce};
    const size_t old = state.content.size();
    // without a total the first chunk has the fixed size: the file must
    // be longer than that and a byte
    op.pieces = forms[rng() % (old > kFixedChunk + 1 ? 6 : 3)];
    op.upload = "short" + Hex(fid) + "r" + std::to_string(round) + "o" +
                std::to_string(index);
    const size_t least =
      NoTotal(op) ? kFixedChunk + 1
                  : std::max<size_t>(2, std::min<size_t>(old - 1, 20));
    // now and then the last chunk is empty: without a total the first one
    // then has exactly the fixed size
    op.emptyLast = op.pieces != PieceForm::kRanged && rng() % 4 == 0;
    op.content = FillContent(rng, round, index,
                             op.emptyLast && NoTotal(op)
                               ? kFixedChunk
                               : least + rng() % (old - least));
    const bool inTurn = op.pieces == PieceForm::kChunksInTurn ||
                        op.pieces == PieceForm::kNoTotalInTurn ||
                        op.pieces == PieceForm::kNoTotalLastFirst;
    op.misfit = inTurn && rng() % 3 == 0;

    // in turn, the chunk sent first goes again at once with the completing
    // one, now and then with other bytes
    if (inTurn && rng() % 2 == 0) {
      ChunkAgainAtOnce(rng, op,
                       op.pieces == PieceForm::kNoTotalLastFirst ? 1 : 0, round,
                       index);
    }

    state = FileState{Known::kContent, op.content, false};

    if (op.pieces != PieceForm::kRanged) {
      state.completed = ChunkUpload{op.upload, NoTotal(op), op.content.size(),
                                    op.emptyLast};
    }

    return op;
  }

  static const Road writes[] = {Road::kXrdClWrite, Road::kXrdcp,
                                Road::kCurlPut, Road::kSocketPut,
                                Road::kOtherPath};
  op.road = writes[rng() % 5];
  // a file gone, or one whose creation a kill cut off, is created again
  op.creates = state.known == Known::kAbsent || state.neverCommitted;
  op.overCutCreation = op.creates && state.cutCreation;

  if (op.creates && op.road == Road::kOtherPath) {
    op.road = Road::kXrdClWrite;
  }

  op.content = MakeContent(rng, round, index);

  // a new file of at least two bytes is now and then sent in two chunks;
  // half of them in turn, the chunk sent first going again at once with
  // the completing one
  if (op.creates && op.content.size() >= 2 && rng() % 4 == 0) {
    op.road = Road::kChunkedPut;
    op.emptyLast = rng() % 4 == 0;

    if (rng() % 2 == 0) {
      ChunkAgainAtOnce(rng, op, static_cast<int>(rng() % 2), round, index);
      op.misfit = rng() % 3 == 0;
    }
  }
  state = FileState{Known::kContent, op.content, false};

  if (op.road == Road::kChunkedPut) {
    state.completed = ChunkUpload{ChunkedPutUuid(fid), false,
                                  op.content.size(), op.emptyLast};
  } else if (!op.creates) {
    // a whole write forgets the upload in chunks that completed before it
    state.forgotten = completed;
  }

  return op;
}

//! A creation of a new file whose commit the manager holds until the node
//! is killed: through xrdcp or XrdCl
Op PlanHeldCreation(std::mt19937_64& rng, uint64_t fid, const FileState& state,
                    int round, int index)
{
  Op op;
  op.fid = fid;
  op.road = Road::kHeldCreation;
  op.creates = true;
  op.overCutCreation = state.cutCreation;
  op.heldRoad = static_cast<int>(rng() % 2);
  op.content = MakeContent(rng, round, index);
  return op;
}

//! An ownCloud upload of a new file in two chunks that the kill cuts off
//! after one of its chunks: with its total, or without one (then of more
//! than the fixed chunk size)
Op PlanCutChunks(std::mt19937_64& rng, uint64_t fid, const FileState& state,
                 int round, int index)
{
  Op op;
  op.fid = fid;
  op.road = Road::kCutChunks;
  op.creates = true;
  op.overCutCreation = state.cutCreation;
  const bool noTotal = rng() % 3 == 0;
  op.pieces = noTotal ? PieceForm::kNoTotalInTurn : PieceForm::kChunksInTurn;
  op.upload = "cut" + Hex(fid) + "r" + std::to_string(round);
  op.chunk = static_cast<int>(rng() % 2);
  // the kill cutting a chunk's body leaves a mark beside a record that
  // never committed: what a ranged upload creates the file again over
  op.cutInBody = rng() % 3 != 0;
  const size_t size =
    noTotal ? kFixedChunk + 1 + rng() % kFixedChunk : 2 + rng() % (4 * kChunk);
  op.content = FillContent(rng, round, index, size);
  return op;
}

// ---------------------------------------------------------------------------
// The moment of the kill
// ---------------------------------------------------------------------------

//! Counts the steps the clients make (an open, a piece of data sent, an
//! answer) and lets the test kill the node once a chosen number of steps was
//! made. Tells each client whether its answer came before the kill.
class KillMoment {
public:
  explicit KillMoment(uint64_t target) : mTarget(target) {}

  //! One more step of a client; false once the node is (being) killed: the
  //! client stops there
  bool Step()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mSteps;
    mChanged.notify_all();
    return !mKilled;
  }

  bool Killed()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKilled;
  }

  //! The result of an op whose answer (ok or not) arrived now
  Result Answer(bool ok)
  {
    std::lock_guard<std::mutex> lock(mMutex);

    if (mKilled) {
      return Result::kInFlight;
    }

    return ok ? Result::kSucceeded : Result::kFailed;
  }

  void ClientDone()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mDone;
    mChanged.notify_all();
  }

  //! A client whose op the kill is to cut off: it counts as done for the
  //! kill's wait, and waits until the killed node has ended
  void WaitForKill()
  {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mNodeGone; });
  }

  //! The killed node has ended
  void NodeGone()
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mNodeGone = true;
    mChanged.notify_all();
  }

  //! Wait until the node taken for killed has ended
  void WaitNodeGone()
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return mNodeGone; });
  }

  //! Wait (bounded) until the chosen step was made or every client is done,
  //! then take the kill: no client gets a success from here on. The steps
  //! made so far.
  uint64_t WaitAndTake(int clients, std::chrono::seconds limit)
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_for(lock, limit, [&] {
      return mSteps >= mTarget || mDone + mWaiting >= clients;
    });
    mKilled = true;
    return mSteps;
  }

private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  uint64_t mTarget;
  uint64_t mSteps = 0;
  int mDone = 0;
  int mWaiting = 0;
  bool mKilled = false;
  bool mNodeGone = false;
};

//! An XrdCl file closed before it goes: one of an op the kill cut off once
//! the node has ended (its close then fails), any other at once. A file left
//! open to its destructor is closed by the client library's own threads
//! after the object ended, while they still use its state.
class OwnedFile : public XrdCl::File {
public:
  //! km: the kill of the round whose op uses the file (none for a check)
  explicit OwnedFile(KillMoment* km = nullptr) : mKm(km) {}

  ~OwnedFile() override
  {
    if (!IsOpen()) {
      return;
    }

    if (mKm && mKm->Killed()) {
      mKm->WaitNodeGone();
    }

    const XrdCl::XRootDStatus closed = Close(120);
    (void) closed;
  }

private:
  KillMoment* mKm;
};

// ---------------------------------------------------------------------------
// Clients
// ---------------------------------------------------------------------------

//! A connected loopback socket, closed when the object ends
struct Socket {
  int fd = -1;
  explicit Socket(int port)
  {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      fd = -1;
    }

    // an answer the node never sends does not hold the client forever
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  }
  ~Socket()
  {
    if (fd >= 0) {
      close(fd);
    }
  }
  bool Send(const char* p, size_t n)
  {
    while (fd >= 0 && n > 0) {
      const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);

      if (w <= 0) {
        return false;
      }

      p += w;
      n -= static_cast<size_t>(w);
    }

    return fd >= 0;
  }
  std::string ReadHead()
  {
    std::string head;
    char ch = 0;

    while (fd >= 0 && head.find("\r\n\r\n") == std::string::npos &&
           recv(fd, &ch, 1, 0) == 1) {
      head += ch;
    }

    return head;
  }
};

// What the summary of a seed counts beside the reads and refusals
constexpr const char* kRepairs = "repairs answered success";
constexpr const char* kLostRecordWrites =
  "writes after a lost record answered success";
constexpr const char* kLostRecordWritesNoChecksum =
  "writes after a lost record without a checksum answered success";
constexpr const char* kShortPuts =
  "uploads in pieces shorter than the file answered success";
constexpr const char* kCreationsOverCut =
  "creations over a replica whose record was cut answered success";
constexpr const char* kNoTotalPuts =
  "uploads in ownCloud chunks without a total shorter than the file answered "
  "success";
constexpr const char* kCutCreationsRefused =
  "creations cut before their record refused on every read";
constexpr const char* kNoChecksumReads = "read of them without a checksum";
constexpr const char* kChunksAgainSame =
  "chunks of a completed upload sent again with the same bytes answered "
  "success";
constexpr const char* kChunksAgainOther =
  "chunks of a completed upload sent again with other bytes answered success";
constexpr const char* kChunksAgainAtOnce =
  "uploads in chunks whose first chunk went again at once with the "
  "completing one answered success";
constexpr const char* kChunksAnewPuts =
  "uploads in chunks a whole write forgot sent anew answered success";
constexpr const char* kCutChunkMarks =
  "creations in chunks cut by a kill that left their chunk mark";
constexpr const char* kRangedOverMarks =
  "ranged uploads over a creation in chunks a kill cut answered success";
constexpr const char* kEmptyLastChunks =
  "uploads in chunks whose last chunk is empty answered success";
constexpr const char* kMisfitChunks =
  "chunks that do not fit their upload refused with 400";
constexpr const char* kHeldCreationsRefused =
  "creations whose commit the manager held at the kill refused on every read";
constexpr const char* kCounted[] = {
  kRepairs,          kLostRecordWrites,  kLostRecordWritesNoChecksum,
  kShortPuts,        kNoTotalPuts,       kCutCreationsRefused,
  kCreationsOverCut, kNoChecksumReads,   kChunksAgainSame,
  kChunksAgainOther, kChunksAgainAtOnce, kChunksAnewPuts,
  kCutChunkMarks,    kRangedOverMarks,   kEmptyLastChunks,
  kMisfitChunks,     kHeldCreationsRefused,
};

class CrashTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // a client program that died with its pipe open must not end the test
    signal(SIGPIPE, SIG_IGN);
    auto* env = XrdCl::DefaultEnv::GetEnv();
    // a killed node refuses connections at once; after its restart the
    // next request connects anew
    env->PutInt("ConnectionRetry", 1);
    env->PutInt("StreamErrorWindow", 0);
  }

  void SetUp() override
  {
    mHttpPort = mHttpHold.port();
    ASSERT_GT(mHttpPort, 0);
    mNode.SetEnv("KIV_FST_HTTP_PORT", std::to_string(mHttpPort));
    // each commit on a connection of its own to the manager: a commit the
    // manager holds keeps the others' from waiting behind it
    mNode.SetEnv("KIV_FST_CALL_MANAGER_XRD_POOL", "1");
    const std::string err = mEnv.Start();

    if (err == "exited") {
      FAIL() << "node refused to start:\n" << mNode.Output();
    }

    if (!err.empty()) {
      KIV_SERVER_DID_NOT_START(err << "\n" << mNode.Output());
    }

    // the consistency counters are published every 2 s instead of 5 to 15
    ASSERT_TRUE(mNode.Broker().hset("/config/testinst/node/" + mEnv.mHostPort,
                                    "publish.interval", "2"));
    mNode.SetManager(mEnv.mMgm.HostPort());
  }

  //! The rounds of one seed (KIV_CRASH_ROUNDS, default 3) on this test's
  //! node; false once a rule broke. The files are the same for every seed,
  //! so that a seed given again replays its plan on the same workers.
  bool RunSeed(uint64_t seed)
  {
    const uint64_t rounds = EnvNumber("KIV_CRASH_ROUNDS").value_or(3);
    RecordProperty("seed", std::to_string(seed));
    printf("crash test: seed %llu, %llu rounds (KIV_CRASH_SEED=%llu "
           "KIV_CRASH_ROUNDS=%llu replays it)\n",
           (unsigned long long) seed, (unsigned long long) rounds,
           (unsigned long long) seed, (unsigned long long) rounds);
    fflush(stdout);
    mFiles.clear();
    mSeen.clear();
    mMisfitsRefused = 0;

    // the cases of a seed are counted also when it met none of them
    for (const char* what : kCounted) {
      mSeen[what] = 0;
    }

    for (int i = 0; i < kFiles; ++i) {
      mFiles[kFirstFid + i] = FileState{};
    }

    std::mt19937_64 rng(seed);
    bool ok = true;

    for (uint64_t r = 1; r <= rounds && ok; ++r) {
      ok = Round(rng, static_cast<int>(r), seed);
    }

    std::string seen;

    for (const auto& [what, n] : mSeen) {
      seen += " " + std::to_string(n) + " " + what + ";";
    }

    printf("crash test: seed %llu, file checks:%s\n", (unsigned long long) seed,
           seen.c_str());
    fflush(stdout);
    return ok;
  }

  // -- addresses ------------------------------------------------------------

  //! The capability of fid with access, on the file's layout
  std::string Cap(uint64_t fid, const std::string& access) const
  {
    std::string cap = mEnv.Cap(fid, access);

    if (NoChecksum(fid)) {
      const std::string plain = "&mgm.lid=2&";
      cap.replace(cap.find(plain), plain.size(), "&mgm.lid=1&");
    }

    return cap;
  }

  std::string Url(uint64_t fid, const std::string& access) const
  {
    return mEnv.Url(fid, Cap(fid, access));
  }

  std::string HttpUrl(uint64_t fid, const std::string& access) const
  {
    const std::string url = Url(fid, access);
    return "http://127.0.0.1:" + std::to_string(mHttpPort) + HttpTarget(url, fid);
  }

  static std::string HttpTarget(const std::string& url, uint64_t fid)
  {
    return "/kiv/test/f" + std::to_string(fid) + "?" +
           EncodeQuery(url.substr(url.find('?') + 1));
  }

  std::string Scratch(int worker, const char* what) const
  {
    return mEnv.mScratch + "/w" + std::to_string(worker) + "." + what;
  }

  // -- the clients of one op --------------------------------------------------

  //! Run op as worker; the result as the client saw it, relative to the kill
  Result RunOp(const Op& op, int worker, KillMoment& km)
  {
    switch (op.road) {
    case Road::kXrdClWrite: return XrdClWrite(op, km);
    case Road::kXrdcp: return Xrdcp(op, worker, km);
    case Road::kCurlPut: return CurlPut(op, worker, km);
    case Road::kSocketPut: return SocketPut(op, km);
    case Road::kXrdClPatch: return XrdClPatch(op, km);
    case Road::kRemove: return Remove(op, km);
    case Road::kOtherPath: return OtherPathWrite(op, km);
    case Road::kSameSize: return SameSizeTruncate(op, km);
    case Road::kRepair: return Xrdcp(op, worker, km);
    case Road::kPiece: return PieceWrite(op, km);
    case Road::kChunkedPut: return ChunkedPut(op, worker, km);
    case Road::kShortPut:
      return op.pieces == PieceForm::kRanged ? RangedPut(op, km)
                                             : ChunkedPut(op, worker, km);
    case Road::kChunkAgain: return ChunkAgain(op, worker, km);
    case Road::kCutChunks: return CutChunks(op, km);
    case Road::kChunksAnew: return ChunksAnew(op, worker, km);
    case Road::kRangedCut: return RangedOverCut(op, worker, km);
    case Road::kHeldCreation: return HeldCreation(op, worker, km);
    }

    return Result::kFailed;
  }

  //! Whether an XrdCl call succeeded; its answer kept for the message
  static bool Answered(const XrdCl::XRootDStatus& st, const char* call)
  {
    tAnswer = std::string(call) + ": " + Printable(st.ToStr());
    return st.IsOK();
  }

  //! The content of op in chunks through the open file f, then its close:
  //! one step each
  static Result WriteAndClose(XrdCl::File& f, const Op& op, KillMoment& km)
  {
    for (size_t at = 0; at < op.content.size(); at += kChunk) {
      if (!km.Step()) {
        return Result::kInFlight;
      }

      const size_t n = std::min(kChunk, op.content.size() - at);

      if (!Answered(f.Write(at, n, op.content.data() + at, 120), "write")) {
        return km.Answer(false);
      }
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    return km.Answer(Answered(f.Close(120), "close"));
  }

  Result XrdClWrite(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    OwnedFile f(&km);
    const auto flags = op.creates ?
                       XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update :
                       XrdCl::OpenFlags::Delete;

    XrdCl::XRootDStatus st = f.Open(Url(op.fid, op.creates ? "create" :
                                        "update"), flags,
                                    XrdCl::Access::UR | XrdCl::Access::UW, 120);

    if (!Answered(st, "open")) {
      return km.Answer(false);
    }

    return WriteAndClose(f, op, km);
  }

  Result XrdClPatch(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    OwnedFile f(&km);

    if (!Answered(f.Open(Url(op.fid, "update"), XrdCl::OpenFlags::Update,
                         XrdCl::Access::None, 120), "open")) {
      return km.Answer(false);
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    if (!Answered(f.Write(op.patchAt, op.patch.size(), op.patch.data(), 120),
                  "write")) {
      return km.Answer(false);
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    return km.Answer(Answered(f.Close(120), "close"));
  }

  //! URL of fid opened under path instead of its own
  std::string UrlUnder(const std::string& path, uint64_t fid,
                       const std::string& access) const
  {
    const std::string url = Url(fid, access);
    const std::string own = "//kiv/test/f" + std::to_string(fid) + "?";
    const size_t at = url.find(own);
    return url.substr(0, at) + "/" + path + "?" + url.substr(at + own.size());
  }

  //! URL of fid under another path than its own (as after a rename)
  std::string OtherPathUrl(uint64_t fid, const std::string& access) const
  {
    return UrlUnder("/kiv/test/renamed" + std::to_string(fid), fid, access);
  }

  Result OtherPathWrite(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    OwnedFile f(&km);

    if (!Answered(f.Open(OtherPathUrl(op.fid, "update"),
                         XrdCl::OpenFlags::Delete, XrdCl::Access::None, 120),
                  "open")) {
      return km.Answer(false);
    }

    // a second writer under the file's own path while this one writes: it
    // must be refused, whatever it would have written never lands
    {
      OwnedFile second(&km);
      const XrdCl::XRootDStatus st =
        second.Open(Url(op.fid, "update"), XrdCl::OpenFlags::Update,
                    XrdCl::Access::None, 120);

      if (st.IsOK()) {
        std::lock_guard<std::mutex> lock(mSecondWritersMutex);
        mSecondWriters.push_back("file " + Hex(op.fid) + ": a second writer "
                                 "under its own path was let in beside a "
                                 "writer under another path");
        const auto closed = second.Close(120);
        (void) closed;
      }
    }

    return WriteAndClose(f, op, km);
  }

  //! The keys of the chunked upload whose piece rewrites fid's start
  static std::string PieceKeys(uint64_t fid)
  {
    return "&oc-chunk-n=0&oc-chunk-max=2&oc-chunk-uuid=crash" + Hex(fid);
  }

  Result PieceWrite(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    OwnedFile f(&km);

    if (!Answered(f.Open(Url(op.fid, "update") + PieceKeys(op.fid),
                         XrdCl::OpenFlags::Update, XrdCl::Access::None, 120),
                  "open")) {
      return km.Answer(false);
    }

    // the same upload's piece under another path: refused, whatever it
    // would have written never lands
    {
      OwnedFile second(&km);
      const XrdCl::XRootDStatus st =
        second.Open(OtherPathUrl(op.fid, "update") + PieceKeys(op.fid),
                    XrdCl::OpenFlags::Update, XrdCl::Access::None, 120);

      if (st.IsOK()) {
        std::lock_guard<std::mutex> lock(mSecondWritersMutex);
        mSecondWriters.push_back("file " + Hex(op.fid) + ": a piece of a "
                                 "chunked upload under another path was let "
                                 "in beside a piece of the same upload");
        const auto closed = second.Close(120);
        (void) closed;
      }
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    if (!Answered(f.Write(0, op.patch.size(), op.patch.data(), 120),
                  "write")) {
      return km.Answer(false);
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    return km.Answer(Answered(f.Close(120), "close"));
  }

  //! A request of an upload in pieces: its head and its body
  struct PieceRequest {
    std::string name; // for the message of a failure
    std::string head;
    std::string body;
  };

  //! Chunk n of an ownCloud upload in two chunks, id uuid, of total bytes
  //! into fid: declaring its total, or without one (then every chunk but
  //! the last has the fixed size)
  PieceRequest ChunkRequest(uint64_t fid, const std::string& access,
                            const std::string& uuid, int n, bool noTotal,
                            size_t total, std::string body,
                            const std::string& name) const
  {
    const std::string target =
      HttpTarget(Url(fid, access) + "&oc-chunk-n=" + std::to_string(n) +
                   "&oc-chunk-max=2&oc-chunk-uuid=" + uuid,
                 fid);
    const std::string head =
      "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOC-Chunked: 1\r\n" +
      (noTotal ? std::string("dulp-chunked-android-issue-900: true\r\n")
               : "OC-Total-Length: " + std::to_string(total) + "\r\n") +
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return {name, head, std::move(body)};
  }

  //! The piece of a ranged upload into fid, with a capability of access,
  //! of the bytes from offset from on, declaring the upload's total
  PieceRequest RangeRequest(uint64_t fid, const std::string& access,
                            size_t from, std::string body, size_t total) const
  {
    const std::string range =
      std::to_string(from) + "-" + std::to_string(from + body.size() - 1);
    const std::string head =
      "PUT " + HttpTarget(Url(fid, access), fid) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload-Range: bytes=" + range +
      "\r\nX-Upload-Totalsize: " + std::to_string(total) +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return {"piece " + range, head, std::move(body)};
  }

  //! The requests of an upload in pieces, group after group: the requests
  //! of a group are opened at once (they share the replica), their bodies
  //! sent in turns, one step a piece of each, then each is answered; each
  //! group after the first begins with a step. nullopt when every request
  //! was answered 201, else the op's result.
  std::optional<Result> SendGroups(
    const std::vector<std::vector<PieceRequest>>& groups, KillMoment& km)
  {
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& requests = groups[g];

      if (g > 0 && !km.Step()) {
        return Result::kInFlight;
      }

      std::vector<std::unique_ptr<Socket>> socks;
      size_t longest = 0;

      for (const auto& r : requests) {
        socks.push_back(std::make_unique<Socket>(mHttpPort));
        longest = std::max(longest, r.body.size());

        if (!socks.back()->Send(r.head.data(), r.head.size())) {
          tAnswer += r.name + ": not sent; ";
          return km.Answer(false);
        }
      }

      for (size_t at = 0; at < longest; at += kChunk) {
        for (size_t i = 0; i < requests.size(); ++i) {
          const std::string& body = requests[i].body;

          if (at >= body.size()) {
            continue;
          }

          if (!km.Step()) {
            return Result::kInFlight;
          }

          if (!socks[i]->Send(body.data() + at,
                              std::min(kChunk, body.size() - at))) {
            tAnswer += requests[i].name + ": body not taken; ";
            return km.Answer(false);
          }
        }
      }

      bool ok = true;

      for (size_t i = 0; i < requests.size(); ++i) {
        const std::string answer = socks[i]->ReadHead();
        tAnswer += requests[i].name + ": " +
                   Printable(answer.substr(0, answer.find('\r'))) + "; ";
        ok = answer.rfind("HTTP/1.1 201", 0) == 0 && ok;
      }

      if (!ok) {
        return km.Answer(false);
      }
    }

    return std::nullopt;
  }

  //! op answered success now; then, unless the node is being killed, both
  //! roads serve exactly its bytes at once (a file an upload left refused
  //! or other than its bytes is kept for the round's failures)
  Result AnsweredAndServed(const Op& op, int worker, KillMoment& km)
  {
    const Result r = km.Answer(true);

    if (r != Result::kSucceeded || !km.Step()) {
      return r;
    }

    std::string why;
    const auto xrd = XrdClRead(op.fid, 0, why);
    const auto http = HttpRead(op.fid, Scratch(worker, "get"));

    if (!km.Killed() &&
        (!xrd || *xrd != op.content || !http || *http != op.content)) {
      std::lock_guard<std::mutex> lock(mSecondWritersMutex);
      mSecondWriters.push_back(
        "file " + Hex(op.fid) + ": right after " + RoadName(op.road) +
        PieceFormName(op) + " of " + Describe(op.content) +
        " was answered success, XrdCl " +
        (xrd ? "read " + Describe(*xrd) : "was refused (" + why + ")") +
        ", the gateway " + (http ? "read " + Describe(*http) : "refused") +
        NodeLinesOf(op.fid));
    }

    return r;
  }

  //! Chunk n of op's upload in two ownCloud chunks, its bytes taken from
  //! bytes (the op's content, or what its first send of a chunk writes)
  PieceRequest ChunkOf(const Op& op, const std::string& access,
                       const std::string& uuid, int n, const std::string& bytes,
                       const char* again = "") const
  {
    const auto [from, to] = ChunkRange(op, n);
    return ChunkRequest(op.fid, access, uuid, n, NoTotal(op), op.content.size(),
                        bytes.substr(from, to - from),
                        "chunk " + std::to_string(n) + again);
  }

  //! A file in two ownCloud chunks: a new one (kChunkedPut) with both
  //! requests open at once (the pieces share the replica), their bodies
  //! sent in turns; or one shorter than the file it replaces
  //! (kShortPut) with an update capability, at once like that or one
  //! chunk after the other, the chunk sent first now and then sent again
  //! at once with the completing one
  Result ChunkedPut(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    const bool creation = op.road == Road::kChunkedPut;
    const bool inTurn = creation ? op.chunk >= 0
                                 : (op.pieces == PieceForm::kChunksInTurn ||
                                    op.pieces == PieceForm::kNoTotalInTurn ||
                                    op.pieces == PieceForm::kNoTotalLastFirst);
    const std::string access = creation ? "create" : "update";
    const std::string uuid = creation ? ChunkedPutUuid(op.fid) : op.upload;
    // the upload's own bytes, before a chunk sent again changes them
    const std::string& sent = op.chunk >= 0 ? op.base : op.content;
    std::vector<std::vector<PieceRequest>> groups;

    int first = 0;

    if (!inTurn) {
      groups.push_back({ChunkOf(op, access, uuid, 0, sent),
                        ChunkOf(op, access, uuid, 1, sent)});
    } else {
      // a new file sends the chunk chosen first, an update the last one
      // first only in its form that says so
      first = op.pieces == PieceForm::kNoTotalLastFirst ? 1 : 0;

      if (creation) {
        first = op.chunk;
      }

      groups.push_back({ChunkOf(op, access, uuid, first, sent)});
      groups.push_back({ChunkOf(op, access, uuid, 1 - first, op.content)});

      if (op.chunk >= 0) {
        groups.back().push_back(
          ChunkOf(op, access, uuid, op.chunk, op.content, " again"));
      }
    }

    if (op.misfit && inTurn) {
      // the first chunk, then a chunk that does not fit the upload it
      // began, then the rest
      if (auto r = SendGroups({groups.front()}, km)) {
        return *r;
      }

      if (!km.Step()) {
        return Result::kInFlight;
      }

      SendMisfit(op, access, uuid, first, km);
      groups.erase(groups.begin());
    }

    if (auto r = SendGroups(groups, km)) {
      return *r;
    }

    return op.chunk >= 0 ? AnsweredAndServed(op, worker, km) : km.Answer(true);
  }

  //! After chunk first of op's upload in two chunks: a chunk that cannot
  //! take its place in it, its head alone (the refusal comes before its
  //! body). Without a total the chunk before the last is one byte longer
  //! than the fixed size; with one, the chunk not sent yet is one byte
  //! longer than its place (the upload's shape is the first chunk's). A
  //! reply other than 400 while the node runs is kept for the round's
  //! failures.
  void SendMisfit(const Op& op, const std::string& access,
                  const std::string& uuid, int first, KillMoment& km)
  {
    const int n = NoTotal(op) ? 0 : 1 - first;
    const auto [from, to] = ChunkRange(op, n);
    PieceRequest r =
      ChunkRequest(op.fid, access, uuid, n, NoTotal(op), op.content.size(),
                   std::string(to - from + 1, 'm'), "misfit chunk");
    Socket s(mHttpPort);
    std::string answer;

    if (s.Send(r.head.data(), r.head.size())) {
      answer = s.ReadHead();
    }

    if (answer.rfind("HTTP/1.1 400", 0) == 0) {
      ++mMisfitsRefused;
      return;
    }

    if (!km.Killed()) {
      std::lock_guard<std::mutex> lock(mSecondWritersMutex);
      mSecondWriters.push_back(
        "file " + Hex(op.fid) + ": chunk " + std::to_string(n) + " of " +
        std::to_string(to - from + 1) + " bytes that does not fit " +
        RoadName(op.road) + PieceFormName(op) + " of " +
        Describe(op.content) + " was answered '" +
        Printable(answer.substr(0, answer.find('\r'))) + "'" +
        NodeLinesOf(op.fid));
    }
  }

  //! A chunk of the upload in chunks that completed last sent again, with
  //! an update capability: the same bytes, or other bytes of its length
  Result ChunkAgain(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    if (auto r = SendGroups(
          {{ChunkOf(op, "update", op.upload, op.chunk, op.content, " again")}},
          km)) {
      return *r;
    }

    return AnsweredAndServed(op, worker, km);
  }

  //! The upload in chunks a whole write forgot, sent anew with new bytes:
  //! the chunk chosen first, then (once no road serves the file) the other
  Result ChunksAnew(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    if (auto r = SendGroups(
          {{ChunkOf(op, "update", op.upload, op.chunk, op.content)}}, km)) {
      return *r;
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    // one chunk of the new upload is in: the gateway refuses the file
    if (const auto served = HttpRead(op.fid, Scratch(worker, "get"))) {
      std::lock_guard<std::mutex> lock(mSecondWritersMutex);
      mSecondWriters.push_back(
        "file " + Hex(op.fid) + ": served " + Describe(*served) +
        " after one chunk of an upload in chunks a whole write forgot "
        "(taken for that upload sent again, not a new one)");
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    if (auto r = SendGroups(
          {{ChunkOf(op, "update", op.upload, 1 - op.chunk, op.content)}}, km)) {
      return *r;
    }

    return AnsweredAndServed(op, worker, km);
  }

  //! One chunk of an ownCloud upload of a new file in two chunks, or half
  //! of its body; the rest never comes: the client waits for the kill
  Result CutChunks(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    const PieceRequest chunk =
      ChunkOf(op, "create", op.upload, op.chunk, op.content);

    if (!op.cutInBody) {
      if (auto r = SendGroups({{chunk}}, km)) {
        return *r;
      }
    } else {
      Socket s(mHttpPort);

      if (!s.Send(chunk.head.data(), chunk.head.size())) {
        tAnswer += chunk.name + ": not sent; ";
        return km.Answer(false);
      }

      const size_t half = chunk.body.size() / 2;

      for (size_t at = 0; at < half; at += kChunk) {
        if (!km.Step()) {
          return Result::kInFlight;
        }

        if (!s.Send(chunk.body.data() + at, std::min(kChunk, half - at))) {
          tAnswer += chunk.name + ": body not taken; ";
          return km.Answer(false);
        }
      }

      // the socket stays open until the node has ended
      km.WaitForKill();
      tAnswer += "the rest of the chunk not sent before the kill";
      return Result::kInFlight;
    }

    km.WaitForKill();
    tAnswer += "the other chunk not sent before the kill";
    return Result::kInFlight;
  }

  //! How many commits of fid the manager received
  size_t CommitCount(uint64_t fid) const
  {
    const std::string path = "mgm.path=/kiv/test/f" + std::to_string(fid) + "&";
    std::istringstream in(mEnv.mMgm.Queries());
    size_t n = 0;

    for (std::string line; std::getline(in, line);) {
      n += line.find(path) != std::string::npos &&
           line.find("mgm.pcmd=commit") != std::string::npos;
    }

    return n;
  }

  //! A creation whose commit the manager holds (its rule is set for the
  //! round): its client sends the file, and once the manager received the
  //! commit it waits for the kill, which its client then sees as a failure
  Result HeldCreation(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    const size_t before = CommitCount(op.fid);
    const std::string local = Scratch(worker, "held");
    {
      std::ofstream o(local, std::ios::binary);
      o << op.content;
    }
    pid_t pid = -1;
    std::thread xrdcl;
    std::atomic<bool> xrdclEnded{false};
    std::string why;

    if (op.heldRoad == 1) {
      // on a connection of its own (a user name of its own): the server
      // answers one connection's requests in turn
      std::string url = Url(op.fid, "create");
      url.insert(strlen("root://"), "held" + Hex(op.fid) + "@");
      xrdcl = std::thread([url, &op, &xrdclEnded] {
        XrdCl::File f;

        if (f.Open(url, XrdCl::OpenFlags::New | XrdCl::OpenFlags::Update,
                   XrdCl::Access::UR | XrdCl::Access::UW, 120)
              .IsOK() &&
            (op.content.empty() ||
             f.Write(0, static_cast<uint32_t>(op.content.size()),
                     op.content.data(), 120)
               .IsOK())) {
          const auto closed = f.Close(120);
          (void) closed;
        }

        xrdclEnded = true;
      });
    } else {
      auto env = testpeers::CStringArray::Environment();
      env.insert(env.end(), {"XRD_CONNECTIONRETRY=1", "XRD_REQUESTTIMEOUT=120"});
      pid = testpeers::Spawn({.args = {"xrdcp", "-s", local,
                                       Url(op.fid, "create")},
                              .env = env,
                              .stdoutFile = Scratch(worker, "out"),
                              .stderrFile = Scratch(worker, "out")},
                             &why);

      if (pid < 0) {
        ADD_FAILURE() << why;
        return Result::kFailed;
      }
    }

    // until the manager received the commit, the client ended, or the
    // kill came
    bool held = false;
    int status = -1;
    bool ended = false;

    for (int i = 0; i < 1200 && !km.Killed(); ++i) {
      if (CommitCount(op.fid) > before) {
        held = true;
        break;
      }

      if (pid > 0 &&
          testpeers::WaitChild(pid, std::chrono::milliseconds(50), &status)) {
        pid = -1;
        ended = true;
        break;
      }

      if (op.heldRoad == 1) {
        if (xrdclEnded) {
          ended = true;
          break;
        }

        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }

    Result r = Result::kInFlight;

    if (held) {
      tAnswer = "its commit held by the manager at the kill";
      km.WaitForKill();
    } else if (km.Killed()) {
      tAnswer = "cut by the kill before the manager held its commit";
      km.WaitNodeGone();
    } else {
      // ended, or no commit for a minute, while the node runs: a failure
      tAnswer = std::string(ended ? "ended" : "no commit for a minute") +
                " before the manager held its commit: " +
                Printable(kiv::test::Slurp(Scratch(worker, "out")));
      r = km.Answer(false);
    }

    // the node is gone: the client fails, or is ended here
    if (pid > 0) {
      testpeers::KillAndReap(pid);
    }

    if (xrdcl.joinable()) {
      xrdcl.join();
    }

    return r;
  }

  //! A ranged upload of one piece, with an update capability, of fewer
  //! bytes than the file holds: the piece covers them all and declares
  //! their total
  Result RangedPut(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    if (auto r = SendGroups(
          {{RangeRequest(op.fid, "update", 0, op.content, op.content.size())}},
          km)) {
      return *r;
    }

    return km.Answer(true);
  }

  //! A ranged upload in pieces one after the other that creates the file,
  //! covering the whole new content and declaring its total
  Result RangedOverCut(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    std::vector<std::vector<PieceRequest>> groups;
    size_t from = 0;

    for (size_t i = 0; i <= op.cuts.size(); ++i) {
      const size_t to = i < op.cuts.size() ? op.cuts[i] : op.content.size();
      groups.push_back(
        {RangeRequest(op.fid, "create", from,
                      op.content.substr(from, to - from), op.content.size())});
      from = to;
    }

    if (auto r = SendGroups(groups, km)) {
      return *r;
    }

    return AnsweredAndServed(op, worker, km);
  }

  Result SameSizeTruncate(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    OwnedFile f(&km);

    if (!Answered(f.Open(Url(op.fid, "update"), XrdCl::OpenFlags::Update,
                         XrdCl::Access::None, 120), "open")) {
      return km.Answer(false);
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    if (!Answered(f.Truncate(op.content.size(), 120), "truncate")) {
      return km.Answer(false);
    }

    if (!km.Step()) {
      return Result::kInFlight;
    }

    return km.Answer(Answered(f.Close(120), "close"));
  }

  Result Remove(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    const std::string cap = "mgm.access=delete&mgm.fid=" + Hex(op.fid) +
                            "&mgm.fsid=7&mgm.localprefix=" + mEnv.mRoot;
    kiv::common::SymKey key(mEnv.mKey, 0);
    const std::string opaque =
      kiv::common::SymKey::SealCapability(cap, key, time(nullptr) + 600);
    XrdCl::FileSystem fs(XrdCl::URL("root://" + mNode.HostPort()));
    return km.Answer(Answered(
      fs.Rm("/kiv/test/f" + std::to_string(op.fid) + "?" + opaque, 120),
      "remove"));
  }

  //! Wait for a client program, or end it once the node is killed; its raw
  //! wait status, -1 when it was ended
  static int WaitClient(pid_t& pid, KillMoment& km)
  {
    while (pid > 0) {
      int status = -1;

      if (testpeers::WaitChild(pid, std::chrono::milliseconds(50), &status)) {
        pid = -1;
        return status;
      }

      if (km.Killed()) {
        testpeers::KillAndReap(pid);
        return -1;
      }
    }

    return -1;
  }

  //! Write data into a pipe in chunks, one step each, until the node is
  //! killed or the reader is gone; true when all of it went in
  static bool FeedPipe(int fd, const std::string& data, KillMoment& km)
  {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

    for (size_t at = 0; at < data.size();) {
      if (!km.Step()) {
        return false;
      }

      const size_t end = std::min(data.size(), at + kChunk);

      while (at < end) {
        pollfd p{fd, POLLOUT, 0};

        if (poll(&p, 1, 50) == 1) {
          const ssize_t w = write(fd, data.data() + at, end - at);

          if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
          }

          if (w > 0) {
            at += static_cast<size_t>(w);
          }
        } else if (km.Killed()) {
          return false;
        }
      }
    }

    return true;
  }

  Result Xrdcp(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    int fds[2];

    if (pipe2(fds, O_CLOEXEC) != 0) {
      return km.Answer(false);
    }

    auto env = testpeers::CStringArray::Environment();
    env.insert(env.end(), {"XRD_CPCHUNKSIZE=65536", "XRD_CPPARALLELCHUNKS=1",
                           "XRD_CONNECTIONRETRY=1", "XRD_REQUESTTIMEOUT=120"});
    std::string why;
    // a new file is sent as xrdcp sends one (no -f: it asks for a new
    // file), and so is a repair; an overwrite replaces the file
    const bool repair = op.road == Road::kRepair;
    std::vector<std::string> args = {
      "xrdcp", "-f", "-s", "-",
      repair ? UrlUnder("/replicate:" + Hex(op.fid), op.fid, "create")
             : Url(op.fid, op.creates ? "create" : "update")};

    if (op.creates || repair) {
      args.erase(args.begin() + 1);
    }

    pid_t pid = testpeers::Spawn(
      {.args = args,
       .env = env, .stdinFd = fds[0], .stdoutFile = Scratch(worker, "out"),
       .stderrFile = Scratch(worker, "out")},
      &why);
    close(fds[0]);

    if (pid < 0) {
      close(fds[1]);
      ADD_FAILURE() << why;
      return Result::kFailed;
    }

    FeedPipe(fds[1], op.content, km);
    close(fds[1]);
    const int status = WaitClient(pid, km);
    tAnswer = Printable(kiv::test::Slurp(Scratch(worker, "out")));
    return km.Answer(testpeers::ExitCode(status) == 0);
  }

  Result CurlPut(const Op& op, int worker, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    const std::string body = Scratch(worker, "body");
    {
      std::ofstream o(body, std::ios::binary);
      o << op.content;
    }
    std::string why;
    pid_t pid = testpeers::Spawn(
      {.args = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                body, HttpUrl(op.fid, op.creates ? "create" : "update")},
       .stdoutFile = Scratch(worker, "code"),
       .stderrFile = Scratch(worker, "curl")},
      &why);

    if (pid < 0) {
      ADD_FAILURE() << why;
      return Result::kFailed;
    }

    const int status = WaitClient(pid, km);
    const std::string code = kiv::test::Slurp(Scratch(worker, "code"));
    tAnswer = "HTTP " + code + " " +
              Printable(kiv::test::Slurp(Scratch(worker, "curl")));
    return km.Answer(testpeers::ExitCode(status) == 0 && code == "201");
  }

  Result SocketPut(const Op& op, KillMoment& km)
  {
    if (!km.Step()) {
      return Result::kNotRun;
    }

    Socket s(mHttpPort);
    const std::string head =
      "PUT " + HttpTarget(Url(op.fid, op.creates ? "create" : "update"), op.fid) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
      std::to_string(op.content.size()) + "\r\n\r\n";

    if (!s.Send(head.data(), head.size())) {
      return km.Answer(false);
    }

    for (size_t at = 0; at < op.content.size(); at += kChunk) {
      if (!km.Step()) {
        return Result::kInFlight;
      }

      if (!s.Send(op.content.data() + at,
                  std::min(kChunk, op.content.size() - at))) {
        return km.Answer(false);
      }
    }

    const std::string answer = s.ReadHead();
    tAnswer = Printable(answer.substr(0, answer.find('\r')));
    return km.Answer(answer.rfind("HTTP/1.1 201", 0) == 0);
  }

  // -- one round --------------------------------------------------------------

  struct Planned {
    Op op;
    int worker = 0;
    Result result = Result::kNotRun;
    std::string answer; // what its client was answered last
  };

  //! Ops of this round: some files get one to three ops, all ops of a file
  //! on one worker in order; a file whose replica a cut chunk upload left
  //! marked gets some. An upload in chunks the kill is to cut is the only
  //! op of its file and has a client of its own.
  std::vector<Planned> PlanRound(std::mt19937_64& rng, int round)
  {
    std::vector<Planned> plan;
    int index = 0;
    int cuts = 0;

    for (auto& [fid, state] : mFiles) {
      if (rng() % 100 < 35 && !state.chunkMark) {
        continue;
      }

      FileState next = state;
      const int worker = static_cast<int>(fid % kWorkers);
      const int n = 1 + static_cast<int>(rng() % 3);
      const size_t first = plan.size();

      if ((state.known == Known::kAbsent || state.neverCommitted) &&
          rng() % 5 == 0) {
        plan.push_back({rng() % 2 == 0
                          ? PlanCutChunks(rng, fid, state, round, index++)
                          : PlanHeldCreation(rng, fid, state, round, index++),
                        kWorkers + cuts++, Result::kNotRun, ""});
        continue;
      }

      // an upload in chunks that completed, or a whole write right after
      // one, may be followed by one or two ops more: a chunk of it sent
      // again, or sent anew
      for (int i = 0;
           i < n || (i < n + 2 && (next.completed || next.forgotten)); ++i) {
        plan.push_back({PlanOp(rng, fid, next, round, index++), worker,
                        Result::kNotRun, ""});
      }

      // now and then the first write of a file's round finds its record
      // lost; more often on the layout without a checksum, whose record
      // only the size tells
      Op& op = plan[first].op;
      op.loseRecord =
        op.road != Road::kRemove && rng() % (NoChecksum(fid) ? 2 : 3) == 0;
    }

    // a ranged upload over a cut creation in chunks goes first on its
    // worker, so that the kill seldom comes before it (each file's ops stay
    // in their order)
    std::set<uint64_t> early;

    for (const auto& p : plan) {
      if (p.op.road == Road::kRangedCut) {
        early.insert(p.op.fid);
      }
    }

    std::stable_partition(plan.begin(), plan.end(), [&](const Planned& p) {
      return early.count(p.op.fid) != 0;
    });
    return plan;
  }

  //! Steps the plan takes when nothing stops it
  static uint64_t StepsOf(const std::vector<Planned>& plan)
  {
    uint64_t steps = 0;

    for (const auto& p : plan) {
      const uint64_t chunks = (p.op.content.size() + kChunk - 1) / kChunk;

      switch (p.op.road) {
      case Road::kXrdClWrite: steps += 2 + chunks; break;
      case Road::kXrdcp:
      case Road::kRepair:
      case Road::kSocketPut: steps += 1 + chunks; break;
      case Road::kXrdClPatch:
      case Road::kPiece:
      case Road::kSameSize: steps += 3; break;
      case Road::kChunkedPut:
        steps += 1 + chunks + (p.op.chunk >= 0 ? 1 + chunks / 2 : 0);
        break;
      case Road::kShortPut:
        steps += 2 + chunks + (p.op.chunk >= 0 ? chunks / 2 : 0);
        break;
      case Road::kChunkAgain: steps += 2 + (chunks + 1) / 2; break;
      case Road::kCutChunks: steps += 1 + (chunks + 1) / 2; break;
      case Road::kHeldCreation: steps += 1; break;
      case Road::kChunksAnew: steps += 4 + chunks; break;
      case Road::kRangedCut:
        steps += 2 + p.op.cuts.size() + chunks;
        break;
      case Road::kOtherPath: steps += 2 + chunks; break;
      case Road::kCurlPut:
      case Road::kRemove: steps += 1; break;
      }
    }

    return steps;
  }

  //! Stop the node, remove the records of the files whose first op of the
  //! round is a write planned after a lost record, and start it again.
  //! Only a file whose content the manager's last commit describes loses
  //! its record (the manager answers "getfmd" with that commit); the others
  //! are written with their records. "" or why the node did not start.
  std::string LoseRecords(std::vector<Planned>& plan)
  {
    mLostRecords.clear();
    const std::string queries = mEnv.mMgm.Queries();

    for (auto& p : plan) {
      const FileState& state = mFiles[p.op.fid];

      if (p.op.loseRecord &&
          (state.known != Known::kContent || state.managerMayLag ||
           LastCommit(p.op.fid, queries) !=
             CommitOf(p.op.fid, state.content))) {
        p.op.loseRecord = false;
      }

      if (p.op.loseRecord) {
        mLostRecords.insert(p.op.fid);
      }
    }

    if (mLostRecords.empty()) {
      return "";
    }

    mNode.Stop(SIGTERM);
    {
      kiv::fst::FmdDbMapHandler db;

      if (!db.SetDBFile(mNode.Dir() + "/md", kFsid)) {
        return "cannot open the record store";
      }

      for (uint64_t fid : mLostRecords) {
        db.LocalDeleteFmd(fid, kFsid, false);
        mEnv.mMgm.Reply(fid,
                        ManagerLists(fid, CommitOf(fid, mFiles[fid].content)));
      }
    }
    GiveRecordStoreBack();
    printf("records lost while the node was stopped: %zu\n",
           mLostRecords.size());
    fflush(stdout);
    return Restart();
  }

  //! After the kill, the manager answers "getfmd" of a file whose record
  //! was lost with the last commit it received (a read may bring the
  //! record back, also one the round's later ops flagged)
  void AnswerLostRecordsWithLastCommits()
  {
    const std::string queries = mEnv.mMgm.Queries();

    for (uint64_t fid : mLostRecords) {
      const std::string last = LastCommit(fid, queries);

      if (!last.empty()) {
        mEnv.mMgm.Reply(fid, ManagerLists(fid, last));
      }
    }
  }

  //! The manager forgets the lost records' files again: a later lost record
  //! is answered by its own commit only
  void ForgetLostRecords()
  {
    for (uint64_t fid : mLostRecords) {
      mEnv.mMgm.Reply(fid, "getfmd: retc=2");
    }

    mLostRecords.clear();
  }

  //! The manager holds the commits of the round's creations that wait for
  //! the kill with their commit held, until the file returned appears in
  //! its directory
  std::string HoldCommits(const std::vector<Planned>& plan, int round)
  {
    const std::string release = "held.release." + std::to_string(round);
    std::string rules;

    for (const auto& p : plan) {
      if (p.op.road == Road::kHeldCreation) {
        char key[48];
        snprintf(key, sizeof(key), "&mgm.fid=%llx&",
                 (unsigned long long) p.op.fid);
        rules += std::string("commit ") + key + " hold " + release + " empty\n";
      }
    }

    mEnv.mMgm.Rules(rules);
    return release;
  }

  //! Run the plan on its workers and kill the node at the chosen step; the
  //! steps made before the kill
  uint64_t RunAndKill(std::vector<Planned>& plan, uint64_t target)
  {
    KillMoment km(target);
    std::vector<std::thread> workers;
    // the workers, and a client of its own for each upload the kill cuts
    int clients = kWorkers;

    for (const auto& p : plan) {
      clients = std::max(clients, p.worker + 1);
    }

    for (int w = 0; w < clients; ++w) {
      workers.emplace_back([&, w] {
        for (auto& p : plan) {
          if (p.worker != w) {
            continue;
          }

          tAnswer.clear();
          p.result = RunOp(p.op, w, km);
          p.answer = tAnswer;

          // a refusal while the node runs ends this worker's round: its
          // later ops were planned on this one's success
          if (p.result != Result::kSucceeded) {
            break;
          }
        }

        km.ClientDone();
      });
    }

    const uint64_t steps = km.WaitAndTake(clients, std::chrono::seconds(300));
    mNode.Kill();
    km.NodeGone();

    for (auto& t : workers) {
      t.join();
    }

    return steps;
  }

  struct Record {
    bool present = false;
    uint64_t size = 0;
    std::string checksum;
    uint32_t filecxerror = 0;
    //! the replica on disk when the node was killed: its size (-1: none)
    //! and its flag attribute ("" when it has none)
    int64_t diskSize = -1;
    std::string attrFlag;
    //! the replica's mark of an upload in chunks ("" when it has none)
    std::string chunkMark;
    //! the record counts in the "d_cx_diff" findings
    bool counted = false;
    //! the record of a creation whose commit the manager had not answered
    bool pending = false;
  };

  //! The record store as the killed node left it, read while no node runs
  std::map<uint64_t, Record> ReadRecords(uint64_t& dcxdiff)
  {
    std::map<uint64_t, Record> out;
    kiv::fst::FmdDbMapHandler db;
    EXPECT_TRUE(db.SetDBFile(mNode.Dir() + "/md", kFsid));
    std::map<std::string, uint64_t> stats;
    std::map<std::string, std::set<uint64_t>> fidset;

    for (const auto& [fid, state] : mFiles) {
      auto rec = db.LocalRetrieveFmd(fid, kFsid);
      Record& r = out[fid];
      r.present = rec.first;

      std::error_code ec;
      const std::string path = mEnv.ReplicaPath(fid);
      const auto disk = std::filesystem::file_size(path, ec);
      r.diskSize = ec ? -1 : static_cast<int64_t>(disk);
      char flag[16] = {0};
      const ssize_t n = getxattr(path.c_str(), "user.kiv.filecxerror", flag,
                                 sizeof(flag) - 1);
      r.attrFlag = n > 0 ? std::string(flag, n) : "";
      char mark[512] = {0};
      const ssize_t m =
        getxattr(path.c_str(), "user.kiv.chunkupload", mark, sizeof(mark) - 1);
      r.chunkMark = m > 0 ? std::string(mark, m) : "";

      if (rec.first) {
        r.size = rec.second.mProtoFmd.size();
        r.checksum = rec.second.mProtoFmd.checksum();
        r.filecxerror = rec.second.mProtoFmd.filecxerror();
        r.pending = rec.second.mProtoFmd.commitpending();
        kiv::common::CollectInconsistencies(rec.second.mProtoFmd, stats,
                                            fidset);
      }
    }

    dcxdiff = stats["d_cx_diff"];

    for (uint64_t fid : fidset["d_cx_diff"]) {
      if (auto it = out.find(fid); it != out.end()) {
        it->second.counted = true;
      }
    }

    return out;
  }

  //! Files the store made while this process (root) read it belong to the
  //! node's user again, as the node's own files do
  void GiveRecordStoreBack()
  {
    if (!mEnv.GiveRecordStoreBack()) {
      ADD_FAILURE() << "cannot give the record store back to the node";
    }
  }

  //! Start the node again on its port, roots and record store; "" once its
  //! file system booted again
  std::string Restart()
  {
    // the start-up wait reads the log of the new run only; the last killed
    // run's log stays beside it
    const std::string log = mNode.Dir() + "/log/node/xrootd.log";
    std::error_code ec;
    std::filesystem::rename(log, log + ".killed", ec);
    auto& broker = mNode.Broker();

    // values the killed node published are not taken for the new one's
    if (!broker.hset(mEnv.mFsQueue, "stat.boot", "") ||
        !broker.hset(mEnv.mFsQueue, "stat.fsck.d_cx_diff", "")) {
      return "broker refused a reset";
    }

    const size_t boots = mNode.CountText(NodeLauncher::kBootDone);
    const std::string err = mNode.Start(mEnv.mNodePlugin);

    if (!err.empty()) {
      return err + "\n" + mNode.Output();
    }

    std::string status;

    for (int i = 0; i < 600 && status != "booted"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      broker.hget(mEnv.mFsQueue, "stat.boot", status);
    }

    // the killed run's last message may have set the status after the reset
    if (status == "booted" &&
        !mNode.WaitForMoreText(NodeLauncher::kBootDone, boots,
                               std::chrono::seconds(60))) {
      status = "booted by the killed run only";
    }

    return status == "booted" ? "" : "file system not booted again (" +
           status + ")\n" + mNode.Output();
  }

  //! What the roads serve of a file; nullopt where they refuse
  struct Reads {
    std::optional<std::string> whole;  // XrdCl, the whole file
    std::optional<std::string> range;  // XrdCl, its first kRange bytes
    std::optional<std::string> http;   // the gateway, the whole file
    std::string refusal;               // why XrdCl was refused
  };
  static constexpr uint32_t kRange = 4096;

  //! length bytes from offset 0 (or to the end: the whole file) through one
  //! XrdCl open; nullopt with why when the open or a read is refused
  std::optional<std::string> XrdClRead(uint64_t fid, uint32_t length,
                                       std::string& why)
  {
    OwnedFile f;
    XrdCl::XRootDStatus st = f.Open(Url(fid, "read"), XrdCl::OpenFlags::Read,
                                    XrdCl::Access::None, 120);

    if (!st.IsOK()) {
      why = "open: " + Printable(st.ToStr());
      return std::nullopt;
    }

    std::string out;
    std::vector<char> buf(1 << 20);

    while (length == 0 || out.size() < length) {
      uint32_t got = 0;
      const uint32_t want = length ? length - out.size() : buf.size();
      st = f.Read(out.size(), std::min<uint32_t>(want, buf.size()), buf.data(),
                  got, 120);

      if (!st.IsOK()) {
        why = "read at " + std::to_string(out.size()) + ": " +
              Printable(st.ToStr());
        return std::nullopt;
      }

      if (got == 0) {
        break;
      }

      out.append(buf.data(), got);
    }

    const auto closed = f.Close(120);
    (void) closed;
    return out;
  }

  Reads ReadFile(uint64_t fid)
  {
    Reads r;
    std::string ignored;
    r.range = XrdClRead(fid, kRange, ignored);
    r.whole = XrdClRead(fid, 0, r.refusal);
    r.http = HttpRead(fid, mEnv.mScratch + "/get");
    return r;
  }

  //! The whole file through the gateway, its body in the file body;
  //! nullopt when refused
  std::optional<std::string> HttpRead(uint64_t fid, const std::string& body)
  {
    std::filesystem::remove(body);
    std::string code;
    kiv::test::DataRoadNode::RunCmd({"curl", "-sS", "-o", body, "-w",
                                     "%{http_code}", HttpUrl(fid, "read")},
                                    &code);

    if (code != "200") {
      return std::nullopt;
    }

    return kiv::test::Slurp(body);
  }

  //! The node's last log lines that name fid (its replica or its path), for
  //! a failure message
  std::string NodeLinesOf(uint64_t fid) const
  {
    const std::string replica = "fxid=" + Hex(fid);
    const std::string path = "/kiv/test/f" + std::to_string(fid);
    std::istringstream in(mNode.Output());
    std::deque<std::string> lines;

    for (std::string line; std::getline(in, line);) {
      if (line.find(replica) != std::string::npos ||
          line.find(path + "&") != std::string::npos ||
          line.find(path + "'") != std::string::npos ||
          line.find(path + " ") != std::string::npos) {
        lines.push_back(line.substr(0, 600));

        if (lines.size() > 40) {
          lines.pop_front();
        }
      }
    }

    std::string out = "\n    the node's last lines of the file:";

    for (const auto& l : lines) {
      out += "\n      " + l;
    }

    return out;
  }

  //! The manager's last commits of fid, for a failure message
  std::string Commits(uint64_t fid, const std::string& queries) const
  {
    std::istringstream in(queries);
    std::string line;
    std::vector<std::string> found;
    const std::string path = "mgm.path=/kiv/test/f" + std::to_string(fid) + "&";

    while (std::getline(in, line)) {
      if (line.find(path) != std::string::npos &&
          line.find("mgm.pcmd=commit") != std::string::npos) {
        const size_t at = line.find("&mgm.size=");
        found.push_back(line.substr(at, line.find("&mgm.add.fsid") - at));
      }
    }

    std::string out;

    for (size_t i = found.size() > 4 ? found.size() - 4 : 0; i < found.size();
         ++i) {
      out += "\n    manager's commit: " + found[i];
    }

    return out;
  }

  //! The last commit the manager received for fid: "size checksum" (no
  //! checksum on the layout without one), "" none
  std::string LastCommit(uint64_t fid, const std::string& queries) const
  {
    std::istringstream in(queries);
    std::string line, last;
    const std::string path = "mgm.path=/kiv/test/f" + std::to_string(fid) + "&";

    while (std::getline(in, line)) {
      if (line.find(path) == std::string::npos ||
          line.find("mgm.pcmd=commit") == std::string::npos) {
        continue;
      }

      auto value = [&](const std::string& key) {
        const size_t at = line.find("&" + key + "=");

        if (at == std::string::npos) {
          return std::string();
        }

        const size_t from = at + key.size() + 2;
        return line.substr(from, line.find('&', from) - from);
      };
      last = value("mgm.size") + " " + value("mgm.checksum");
    }

    return last;
  }

  //! What each file may look like after the kill, from what its clients saw
  struct Expectation {
    FileState before;             // the state at the last answered success
    std::vector<const Op*> maybe; // ops that may or may not have happened
    //! the test removed its record before the round: a read may bring it
    //! back from the manager and the disk
    bool recordLost = false;
    //! the file (its layout tells whether a checksum is compared)
    uint64_t fid = 0;
    //! a creation the kill cut, whose record the test removed while the
    //! node was down: no read may serve it
    bool recordCut = false;
  };

  std::map<uint64_t, Expectation> Expectations(const std::vector<Planned>& plan)
  {
    std::map<uint64_t, Expectation> out;

    for (const auto& [fid, state] : mFiles) {
      out[fid].before = state;
      out[fid].recordLost = mLostRecords.count(fid) != 0;
      out[fid].fid = fid;
    }

    for (const auto& p : plan) {
      Expectation& e = out[p.op.fid];

      switch (p.result) {
      case Result::kNotRun:
        break;

      case Result::kSucceeded: {
        // a truncate to the file's own size changes nothing and commits
        // nothing: a manager that never learnt of the content still lags
        const bool lag = p.op.road == Road::kSameSize && e.maybe.empty() &&
                         e.before.known == Known::kContent &&
                         e.before.content == p.op.content &&
                         e.before.managerMayLag;
        e.maybe.clear();
        e.before = p.op.road == Road::kRemove ?
                   FileState{Known::kAbsent, "", false} :
                   FileState{Known::kContent, p.op.content, lag};
        break;
      }

      case Result::kFailed:
      case Result::kInFlight:
        e.maybe.push_back(&p.op);
        break;
      }
    }

    return out;
  }

  //! While the node is down after the kill, files whose creation the kill
  //! cut (a record of no commit beside a replica file) lose that record when
  //! their bit in pick is set: as a node that died between making a new
  //! file's replica file and storing its record leaves them (the attribute
  //! store can; this store writes the record first). The manager does not
  //! know these files.
  void CutCreationRecords(std::map<uint64_t, Expectation>& expect,
                          uint64_t pick)
  {
    kiv::fst::FmdDbMapHandler db;

    if (!db.SetDBFile(mNode.Dir() + "/md", kFsid)) {
      ADD_FAILURE() << "cannot open the record store";
      return;
    }

    size_t cut = 0;

    for (auto& [fid, e] : expect) {
      const bool creation =
        std::any_of(e.maybe.begin(), e.maybe.end(),
                    [](const Op* op) { return op->creates; });
      std::error_code ec;

      // a file whose record was lost is listed by the manager
      if (!((pick >> (fid % 64)) & 1) || !creation || e.recordLost ||
          !std::filesystem::exists(mEnv.ReplicaPath(fid), ec)) {
        continue;
      }

      auto rec = db.LocalRetrieveFmd(fid, kFsid);

      if (rec.first &&
          rec.second.mProtoFmd.size() == kiv::common::FmdHelper::UNDEF) {
        db.LocalDeleteFmd(fid, kFsid, false);
        e.recordCut = true;
        ++cut;
      }
    }

    if (cut) {
      printf("records of cut creations removed while the node was down: "
             "%zu\n",
             cut);
      fflush(stdout);
    }
  }

  //! Check every file after the restart against its expectation, the record
  //! the killed node left and the manager's commits; the violations found.
  //! The files' states become what was found.
  std::vector<std::string> CheckFiles(
    const std::map<uint64_t, Expectation>& expect,
    const std::map<uint64_t, Record>& records, uint64_t& refusedWithRecord,
    uint64_t& flagTakenBack)
  {
    std::vector<std::string> bad;
    const std::string queries = mEnv.mMgm.Queries();
    mCounted.clear();
    refusedWithRecord = 0;
    flagTakenBack = 0;

    for (auto& [fid, state] : mFiles) {
      const Expectation& e = expect.at(fid);
      const Record& rec = records.at(fid);
      const Reads reads = ReadFile(fid);
      std::vector<std::string> why = CheckFile(e, rec, reads,
                                               LastCommit(fid, queries));

      // a creation whose record was cut is refused to every read: none
      // makes its record from the disk alone
      if (e.recordCut) {
        const Reads again = ReadFile(fid);
        CheckCutCreation(reads, "first", why);
        CheckCutCreation(again, "second", why);

        if (!reads.whole && !reads.http && !again.whole && !again.http) {
          ++mSeen[kCutCreationsRefused];
        }
      }

      if (!why.empty()) {
        std::string text = "file " + Hex(fid) + ":";

        for (const auto& w : why) {
          text += "\n    - " + w;
        }

        std::string earlier;

        for (const auto& h : mOps[fid]) {
          earlier += "\n    op " + h;
        }

        bad.push_back(text + History(e, rec) + earlier +
                      Commits(fid, queries));
      }

      ++mSeen[reads.whole ? "read" : rec.present ? "refused with a record" :
              "refused without a record"];

      if (reads.whole && NoChecksum(fid)) {
        ++mSeen[kNoChecksumReads];
      }

      // the first read takes back a flag that never reached the replica
      // (the kill came between the record's mark and the file's, or between
      // the file's clearing and the record's), also where that read is
      // refused all the same; the record of a creation that never committed
      // is refused before any of that and stays counted, and so is one
      // whose replica file is gone (a removal the kill cut between the file
      // and its record): its open fails before
      if (rec.counted &&
          (reads.whole ||
           (!MarkReachedTheReplica(rec) && !NeverCommitted(rec) &&
            rec.diskSize >= 0))) {
        ++flagTakenBack;
      }

      if (rec.counted) {
        mCounted +=
          " " + Hex(fid) +
          (reads.whole ? " (read" : " (refused: " + reads.refusal) +
          ", replica flag '" + rec.attrFlag + "');";
      }

      if (reads.whole) {
        bool cut = e.before.managerMayLag || !e.maybe.empty();
        state = FileState{Known::kContent, *reads.whole, cut};
      } else if (rec.present) {
        // a creation that never committed, or whose commit the manager did
        // not answer, is sent again by its client as a new file
        state = FileState{Known::kRefused, "", false,
                          NeverCommitted(rec) || rec.pending, rec.diskSize < 0};
        state.chunkMark = !rec.chunkMark.empty();
        ++refusedWithRecord;
      } else {
        state = FileState{Known::kAbsent, "", false};
        state.cutCreation = e.recordCut;
        state.chunkMark = e.recordCut && !rec.chunkMark.empty();
      }
    }

    return bad;
  }

  //! Every road refused a creation whose record was cut
  static void CheckCutCreation(const Reads& r, const char* which,
                               std::vector<std::string>& bad)
  {
    if (r.whole || r.range || r.http) {
      bad.push_back(std::string("a creation whose record was cut was served "
                                "on the ") +
                    which + " read: XrdCl " +
                    (r.whole ? "read " + Describe(*r.whole) : "refused") +
                    ", its first bytes " +
                    (r.range ? "read " + Describe(*r.range) : "refused") +
                    ", the gateway " +
                    (r.http ? "read " + Describe(*r.http) : "refused"));
    }
  }

  static std::string History(const Expectation& e, const Record& rec)
  {
    std::ostringstream o;
    o << "\n    before the kill: "
      << (e.before.known == Known::kContent ? "content " +
          Describe(e.before.content) :
          e.before.known == Known::kAbsent ? std::string("absent") :
          std::string("refused"));

    for (const Op* op : e.maybe) {
      o << "\n    not answered success: " << RoadName(op->road)
        << PieceFormName(*op) << (op->creates ? " (creation)" : "")
        << (op->road == Road::kRemove ? std::string()
                                      : " of " + Describe(op->content));
    }

    if (NoChecksum(e.fid)) {
      o << "\n    layout without a checksum";
    }

    o << "\n    record left by the killed node: ";

    if (e.recordCut) {
      o << "removed by the test (a creation cut before its record)";
    } else if (rec.present) {
      o << "size " << rec.size << " checksum " << rec.checksum
        << " filecxerror " << rec.filecxerror
        << (rec.pending ? " commit pending" : "");
    } else {
      o << "none";
    }

    o << "; replica on disk: ";

    if (rec.diskSize < 0) {
      o << "none";
    } else {
      o << rec.diskSize << " bytes, user.kiv.filecxerror '" << rec.attrFlag
        << "'";

      if (!rec.chunkMark.empty()) {
        o << ", user.kiv.chunkupload '" << rec.chunkMark << "'";
      }
    }

    return o.str();
  }

  //! The rules of one file
  static std::vector<std::string> CheckFile(const Expectation& e,
                                            const Record& rec,
                                            const Reads& reads,
                                            const std::string& lastCommit)
  {
    std::vector<std::string> bad;
    CheckRoadsAgree(reads, bad);
    CheckRange(e, rec, reads, bad);

    if (!reads.whole) {
      CheckRefusal(e, rec, reads, bad);
    } else {
      CheckServed(e, rec, *reads.whole, lastCommit, bad);
    }

    return bad;
  }

  //! Both roads serve the same bytes, or both refuse
  static void CheckRoadsAgree(const Reads& r, std::vector<std::string>& bad)
  {
    if (r.whole.has_value() != r.http.has_value() ||
        (r.whole && *r.whole != *r.http)) {
      bad.push_back(std::string("the roads disagree: XrdCl ") +
                    (r.whole ? "read " + Describe(*r.whole) : "refused") +
                    ", the gateway " +
                    (r.http ? "read " + Describe(*r.http) : "refused"));
    }
  }

  //! The versions of the file a client sent that the record describes (on
  //! the layout without a checksum, every one of its size)
  static std::vector<const std::string*> Described(const Expectation& e,
                                                   const Record& rec)
  {
    std::vector<const std::string*> out;
    auto fits = [&](const std::string& v) {
      return rec.size == v.size() && rec.checksum == Checksum(e.fid, v);
    };

    if (e.before.known == Known::kContent && fits(e.before.content)) {
      out.push_back(&e.before.content);
    }

    for (const Op* op : e.maybe) {
      if (Leaves(*op) && fits(op->content)) {
        out.push_back(&op->content);
      }
    }

    return out;
  }

  //! A range read serves nothing but the bytes the record describes
  static void CheckRange(const Expectation& e, const Record& rec,
                         const Reads& r, std::vector<std::string>& bad)
  {
    if (!r.range) {
      return;
    }

    const std::string& got = *r.range;

    // A record lost before the round and never written again: the read
    // brought it back, the bytes must be those the manager lists
    if (!rec.present && e.recordLost) {
      if (e.before.known != Known::kContent ||
          got != e.before.content.substr(0, kRange)) {
        bad.push_back("a range read served " + Describe(got) +
                      " of a file "
                      "whose record was lost, not the first bytes of its "
                      "last commit");
      }

      return;
    }

    if (!rec.present || MarkReachedTheReplica(rec)) {
      bad.push_back("a range read served " + Describe(got) + " although " +
                    (rec.present ? "its record is flagged" : "it has no "
                     "record"));
      return;
    }

    // an upload whose first chunk went again at once with its completing
    // chunk, with other bytes, may have committed a mix of that chunk's two
    // versions: the whole read shows which, and the record describes it
    if (r.whole && got == r.whole->substr(0, kRange) &&
        rec.size == r.whole->size() &&
        rec.checksum == Checksum(e.fid, *r.whole) &&
        std::any_of(e.maybe.begin(), e.maybe.end(),
                    [&](const Op* op) { return MayLeave(*op, *r.whole); })) {
      return;
    }

    const auto versions = Described(e, rec);

    if (versions.empty()) {
      bad.push_back("a range read served " + Describe(got) + "; its record "
                    "describes no version any client sent");
    } else if (std::none_of(versions.begin(), versions.end(),
                            [&](const std::string* v) {
                              return got == v->substr(0, kRange);
                            })) {
      bad.push_back("a range read served " + Describe(got) +
                    ", not the "
                    "first bytes of the version its record describes (" +
                    Describe(versions.front()->substr(0, kRange)) + ")");
    }
  }

  //! The record is flagged, and so is the replica: the node marks the record
  //! first and the replica second, and changes bytes only after both. A
  //! flagged record beside an unmarked replica is a mark the kill cut off
  //! before any byte changed: the node may take it back and serve the
  //! bytes the record describes.
  static bool MarkReachedTheReplica(const Record& rec)
  {
    return rec.filecxerror != 0 && rec.attrFlag == "1";
  }

  //! The record of a creation a kill cut off in an earlier round: no size
  //! was ever committed, so there is nothing to count as damaged
  static bool NeverCommitted(const Record& rec)
  {
    return rec.present && rec.size == kiv::common::FmdHelper::UNDEF;
  }

  //! Refused: gone, flagged in its record (and so counted), a creation that
  //! never committed or whose commit the manager did not answer (the
  //! manager does not list it), or a record whose replica file is gone (a
  //! removal a kill cut between the file and its record): that one reads as
  //! missing, not as damaged
  static void CheckRefusal(const Expectation& e, const Record& rec,
                           const Reads& r, std::vector<std::string>& bad)
  {
    bool removalMaybe = false;
    bool creationMaybe = e.before.known == Known::kAbsent;

    for (const Op* op : e.maybe) {
      removalMaybe = removalMaybe || op->road == Road::kRemove;
      creationMaybe = creationMaybe || op->creates;
    }

    if (e.maybe.empty() && e.before.known == Known::kContent) {
      bad.push_back("refused (" + r.refusal + "), but its last upload was "
                    "answered success and nothing touched it since");
    } else if (e.maybe.empty() && e.before.known == Known::kAbsent &&
               rec.present) {
      bad.push_back("removed or never created, yet it has a record");
    } else if (rec.present && rec.filecxerror == 0 && !removalMaybe &&
               !creationMaybe && !NeverCommitted(rec) && !rec.pending &&
               rec.diskSize >= 0) {
      bad.push_back("refused (" + r.refusal + "), but its record is not "
                    "flagged (not counted as damaged)");
    }
  }

  //! Served: exactly what the record describes, a version a client sent,
  //! and known to the manager
  static void CheckServed(const Expectation& e, const Record& rec,
                          const std::string& bytes,
                          const std::string& lastCommit,
                          std::vector<std::string>& bad)
  {
    if (!rec.present && e.recordLost) {
      // brought back by the read: checked against the last commit below
    } else if (!rec.present) {
      bad.push_back("served " + Describe(bytes) + " without a record");
    } else if (MarkReachedTheReplica(rec)) {
      bad.push_back("served " + Describe(bytes) + " although its record is "
                    "flagged");
    } else if (rec.size != bytes.size() ||
               rec.checksum != Checksum(e.fid, bytes)) {
      bad.push_back("served " + Describe(bytes) + " that its record (size " +
                    std::to_string(rec.size) + ", checksum " + rec.checksum +
                    ") does not describe");
    }

    // the last answered version, or one not answered
    const Op* from = nullptr;

    for (const Op* op : e.maybe) {
      if (MayLeave(*op, bytes)) {
        from = op;
      }
    }

    const bool asBefore = e.before.known == Known::kContent &&
                          e.before.content == bytes;

    if (!from && !asBefore) {
      bad.push_back("served " + Describe(bytes) + ", which is neither its "
                    "last answered content nor one sent since");
    }

    // the manager learnt of it, unless it came from an upload the kill cut
    // between the node's own record and the commit to the manager
    const std::string served = CommitOf(e.fid, bytes);

    if (!from && !e.before.managerMayLag && lastCommit != served) {
      bad.push_back("served " + served + " but the manager's last commit is '" +
                    lastCommit + "'");
    }
  }

  //! Wait (bounded) until the node publishes want as the file system's
  //! "d_cx_diff" counter; the last value seen. A node that publishes no
  //! counters at all counts nothing: no value stands for 0.
  std::string WaitForCounter(uint64_t want)
  {
    std::string value;

    for (int i = 0; i < 600; ++i) {
      mNode.Broker().hget(mEnv.mFsQueue, "stat.fsck.d_cx_diff", value);

      if (value == std::to_string(want) || (want == 0 && value.empty())) {
        value = std::to_string(want);
        break;
      }

      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    return value;
  }

  //! One round: plan, run, kill, restart, check. False when a rule broke.
  bool Round(std::mt19937_64& rng, int round, uint64_t seed)
  {
    std::vector<Planned> plan = PlanRound(rng, round);
    const std::string lost = LoseRecords(plan);

    if (!lost.empty()) {
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << lost;
      return false;
    }

    const uint64_t total = StepsOf(plan);
    // now and then a kill while every client is done
    const uint64_t target = 1 + rng() % (total + total / 10 + 1);
    // which files' cut creations lose their record while the node is down
    const uint64_t cutCreations = rng();
    const std::string release = HoldCommits(plan, round);
    const uint64_t steps = RunAndKill(plan, target);
    // the held commits are answered, into the killed node's connections
    mEnv.mMgm.PutFile(release, "");
    mEnv.mMgm.Rules("");
    std::map<std::string, int> results;

    for (const auto& p : plan) {
      ++results[ResultName(p.result)];

      if (p.result == Result::kSucceeded && p.op.loseRecord) {
        ++mSeen[kLostRecordWrites];
      } else if (p.result == Result::kSucceeded && p.op.road == Road::kRepair) {
        ++mSeen[kRepairs];
      }

      if (p.result == Result::kSucceeded && p.op.loseRecord &&
          NoChecksum(p.op.fid)) {
        ++mSeen[kLostRecordWritesNoChecksum];
      }

      if (p.result == Result::kSucceeded && p.op.road == Road::kShortPut) {
        ++mSeen[kShortPuts];

        if (NoTotal(p.op)) {
          ++mSeen[kNoTotalPuts];
        }
      }

      if (p.result == Result::kSucceeded && p.op.overCutCreation) {
        ++mSeen[kCreationsOverCut];
      }

      if (p.result == Result::kSucceeded && p.op.road == Road::kChunkAgain) {
        ++mSeen[p.op.sameBytes ? kChunksAgainSame : kChunksAgainOther];
      }

      if (p.result == Result::kSucceeded &&
          (p.op.road == Road::kShortPut || p.op.road == Road::kChunkedPut) &&
          p.op.chunk >= 0) {
        ++mSeen[kChunksAgainAtOnce];
      }

      if (p.result == Result::kSucceeded && p.op.road == Road::kRangedCut) {
        ++mSeen[kRangedOverMarks];
      }

      if (p.result == Result::kSucceeded && p.op.road == Road::kChunksAnew) {
        ++mSeen[kChunksAnewPuts];
      }

      if (p.result == Result::kSucceeded && p.op.emptyLast) {
        ++mSeen[kEmptyLastChunks];
      }

      auto& ops = mOps[p.op.fid];
      ops.push_back(
        "round " + std::to_string(round) + ": " + RoadName(p.op.road) +
        PieceFormName(p.op) + (p.op.creates ? " (creation)" : "") +
        (p.op.overCutCreation ? " (over a replica whose record "
                                "was cut)"
                              : "") +
        (p.op.loseRecord ? " (record lost before)" : "") +
        (p.op.road == Road::kRemove ? std::string()
                                    : " of " + Describe(p.op.content)) +
        ": " + ResultName(p.result));

      if (ops.size() > 6) {
        ops.erase(ops.begin());
      }
    }

    std::ostringstream summary;
    summary << "round " << round << ": " << plan.size() << " ops, killed at step "
            << steps << " of " << total << ":";

    for (const auto& [name, n] : results) {
      summary << " " << n << " " << name << ";";
    }

    printf("%s\n", summary.str().c_str());
    fflush(stdout);
    auto expect = Expectations(plan);
    CutCreationRecords(expect, cutCreations);
    uint64_t flaggedRecords = 0;
    const auto records = ReadRecords(flaggedRecords);
    GiveRecordStoreBack();

    for (const auto& p : plan) {
      if (p.op.road == Road::kCutChunks &&
          !records.at(p.op.fid).chunkMark.empty()) {
        ++mSeen[kCutChunkMarks];
      }
    }

    const std::string err = Restart();

    if (!err.empty()) {
      ADD_FAILURE() << "seed " << seed << " round " << round << ": " << err;
      return false;
    }

    AnswerLostRecordsWithLastCommits();

    uint64_t refusedWithRecord = 0;
    uint64_t flagTakenBack = 0;
    std::vector<std::string> bad = CheckFiles(expect, records,
                                              refusedWithRecord, flagTakenBack);
    ForgetLostRecords();
    // a flag the node took back when a read found the replica unmarked is
    // no longer counted
    flaggedRecords -= flagTakenBack;
    mSeen[kMisfitChunks] = mMisfitsRefused;

    for (const auto& p : plan) {
      if (p.op.road == Road::kHeldCreation && p.result == Result::kInFlight &&
          mFiles[p.op.fid].known == Known::kRefused) {
        ++mSeen[kHeldCreationsRefused];
      }
    }

    // answers given while the node ran are part of the record too: only the
    // removal of a replica the disk does not hold is refused
    for (const auto& p : plan) {
      if (p.result == Result::kFailed && !p.op.nothingToRemove) {
        std::string earlier;

        for (const auto& h : mOps[p.op.fid]) {
          earlier += "\n    op " + h;
        }

        bad.push_back("file " + Hex(p.op.fid) + ": " + RoadName(p.op.road) +
                      PieceFormName(p.op) +
                      " answered failure while the node ran (" + p.answer +
                      ")" + earlier + NodeLinesOf(p.op.fid));
      }
    }

    {
      std::lock_guard<std::mutex> lock(mSecondWritersMutex);
      bad.insert(bad.end(), mSecondWriters.begin(), mSecondWriters.end());
      mSecondWriters.clear();
    }

    // the manager learns of the damaged replicas through the counter
    const std::string counted = WaitForCounter(flaggedRecords);

    if (counted != std::to_string(flaggedRecords)) {
      bad.push_back("published d_cx_diff is '" + counted +
                    "', the records "
                    "left by the killed node have " +
                    std::to_string(flaggedRecords) + " flagged:" + mCounted);
    }

    if (bad.empty()) {
      printf("round %d: every file as committed or refused and counted "
             "(d_cx_diff %s)\n", round, counted.c_str());
      fflush(stdout);
      return true;
    }

    std::ostringstream o;
    o << "seed " << seed << " round " << round
      << " (replay: KIV_CRASH_SEED=" << seed << " KIV_CRASH_ROUNDS=" << round
      << "):";

    for (const auto& b : bad) {
      o << "\n  " << b;
    }

    ADD_FAILURE() << o.str();
    return false;
  }

  testpeers::PortReservation mHttpHold;
  int mHttpPort = 0;
  kiv::test::DataRoadNode mEnv;
  NodeLauncher& mNode = mEnv.mNode;
  std::map<uint64_t, FileState> mFiles;
  //! the last ops of each file and what their clients were answered
  std::map<uint64_t, std::vector<std::string>> mOps;
  //! what the reads after the restarts found, over all rounds
  std::map<std::string, uint64_t> mSeen;
  //! the files the killed node's records count as damaged, as the reads
  //! after the restart found them (for the message of a counter that
  //! differs)
  std::string mCounted;
  //! files whose records the test removed before this round
  std::set<uint64_t> mLostRecords;
  //! second writers let in beside a writer of the same file, and files
  //! served while an upload in chunks left them incomplete
  std::mutex mSecondWritersMutex;
  std::vector<std::string> mSecondWriters;
  //! chunks that did not fit their upload, refused (over the seed)
  std::atomic<uint64_t> mMisfitsRefused{0};
};

//! Each seed of a fixed list, a test of its own (with a node and files of
//! its own), so that a run fails for what the code does and not by the
//! draw; scripts/stress-test.sh --crash draws new seeds. Between them they
//! meet every case the summary line counts, most of them more than once
//! (writes after lost records, also without a checksum; creations in chunks
//! cut by a kill and ranged uploads over them; updates in ownCloud chunks
//! without a total over longer files; chunks of completed uploads sent
//! again; uploads with an empty last chunk; chunks that do not fit;
//! creations whose commit the manager held at the kill).
const uint64_t kFixedSeeds[] = {102, 104, 105, 150, 424242, 777001, 20261216,
                                31};

class CrashSeed : public CrashTest,
                  public ::testing::WithParamInterface<uint64_t> {
protected:
  void SetUp() override
  {
    // a seed given runs alone, in CrashGivenSeed: no node is started here
    if (EnvNumber("KIV_CRASH_SEED")) {
      GTEST_SKIP() << "KIV_CRASH_SEED is given: CrashGivenSeed runs it";
    }

    CrashTest::SetUp();
  }
};

//! The seed given in KIV_CRASH_SEED (a replay, or a stress run's draw)
class CrashGivenSeed : public CrashTest {
protected:
  void SetUp() override
  {
    if (!EnvNumber("KIV_CRASH_SEED")) {
      GTEST_SKIP() << "no KIV_CRASH_SEED given: the fixed seeds run";
    }

    CrashTest::SetUp();
  }
};

} // namespace

TEST_P(CrashSeed, EveryFileReadsAsCommittedOrIsRefusedAfterEachKill)
{
  RunSeed(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Fixed, CrashSeed, ::testing::ValuesIn(kFixedSeeds),
                         [](const ::testing::TestParamInfo<uint64_t>& info) {
                           return "seed" + std::to_string(info.param);
                         });

TEST_F(CrashGivenSeed, EveryFileReadsAsCommittedOrIsRefusedAfterEachKill)
{
  RunSeed(*EnvNumber("KIV_CRASH_SEED"));
}
