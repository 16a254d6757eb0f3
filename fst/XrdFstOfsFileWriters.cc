// One writer per replica, whatever its path and road, and no reader beside
// it: the open's claim of the replica it writes or reads (see
// fst/utils/WriterClaims.hh).
#include "fst/XrdFstOfsFile.hh"

#include "common/Logging.hh"
#include "fst/node/XrdFstOfs.hh"

namespace kiv::fst {

namespace {
//! The trace identity the HTTP gateway opens replicas with
constexpr const char* kGatewayTident = "http";
} // namespace

std::string XrdFstOfsFile::UploadIdentity(int client_open_mode) const
{
  // An open that truncates replaces the whole file: it is never a piece of
  // an upload that others write at the same time
  if (!mIsOCchunk || (client_open_mode & SFS_O_TRUNC)) {
    return "";
  }

  const std::string uuid = OpenValue("oc-chunk-uuid");

  if (!uuid.empty()) {
    return "uuid:" + uuid;
  }

  // ownCloud chunks without an upload id: the upload's mark names it by its
  // chunk count alone, and so does this
  const std::string chunks = OpenValue("oc-chunk-max");

  if (OpenHas("oc-chunk-n") && !chunks.empty()) {
    return "chunks:" + chunks;
  }

  // A ranged upload names no identity: its pieces are those announcing
  // the same total size
  const std::string total = OpenValue("x-upload-totalsize");

  if (OpenHas("x-upload-range") && !total.empty()) {
    return "range:" + total;
  }

  return "";
}

std::optional<int> XrdFstOfsFile::ClaimWriter(int client_open_mode)
{
  if (mIsDevNull) {
    return std::nullopt;
  }

  using Road = WriterClaims::Road;
  const bool gateway = mTident == kGatewayTident;
  const Road road = !mIsRW ? Road::kRead : gateway ? Road::kGateway :
                    Road::kXrootd;
  const std::string upload = mIsRW ? UploadIdentity(client_open_mode) : "";
  Road holder = Road::kXrootd;
  mWriterHold = gOFS.writerClaims.Claim(mFsId, mFileId, road, upload, mNsPath,
                                        &holder);

  if (mWriterHold.Held()) {
    return std::nullopt;
  }

  // One writer per replica, whatever path or road it came by: two writes
  // in place at once would leave a mix of both, and the first one's commit
  // would clear the mark while the other still changes bytes. Pieces of
  // one chunked or ranged upload under one path share it. Readers and
  // writers never meet, under one path (as the XRootD server keeps them
  // apart) or under two: a reader would be served bytes no commit
  // describes.
  const char* text = "open - file is being written by another client";

  if (road == Road::kRead) {
    if (holder == Road::kGateway) {
      text = "open - file is being written through the HTTP gateway";
    }

    kiv_err("msg=\"forbid read open, file %s is being written\" road=%s",
            mShownPath.c_str(), holder == Road::kGateway ? "http" : "xrootd");
  } else if (holder == Road::kRead) {
    text = "open - file is being read by another client";
    kiv_err("msg=\"forbid writer, file %s is being read\"", mShownPath.c_str());
  } else if (holder == Road::kGateway && !gateway) {
    kiv_err("msg=\"forbid writer, file %s is being written through the "
            "HTTP gateway\"",
            mShownPath.c_str());
  } else {
    kiv_err("msg=\"forbid second writer, file %s opened in RW mode\" "
            "piece=%d",
            mShownPath.c_str(), upload.empty() ? 0 : 1);
  }

  return Fail("open", ETXTBSY, text, mShownPath.c_str());
}

void XrdFstOfsFile::ReleaseWriter()
{
  mWriterHold.Release();
}

} // namespace kiv::fst
