// Manager calls of the node object: every synchronous opaque query to the
// manager (commit, drop, events, deletions, transfer states ...) goes
// through CallManager, which builds the address, sends the query, retries
// transport failures when asked and turns the manager's bracket tags into
// errno values.
#include "fst/node/XrdFstOfs.hh"

#include "common/Logging.hh"
#include "fst/Config.hh"
#include "fst/OpenOpaque.hh"
#include "fst/utils/ServiceThread.hh"

#include <XrdCl/XrdClBuffer.hh>
#include <XrdCl/XrdClFileSystem.hh>
#include <XrdCl/XrdClURL.hh>
#include <XrdCl/XrdClXRootDResponses.hh>
#include <XrdOuc/XrdOucErrInfo.hh>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::fst {

namespace {

//! One pooled manager connection for the duration of a call: the id the
//! pool assigned (0: none) goes into the URL's user part, so that calls with
//! different ids use distinct client connections; given back on every road.
class XrdConnIdHelper {
public:
  XrdConnIdHelper(kiv::common::XrdConnPool* pool, XrdCl::URL& url)
    : mPool(pool)
  {
    if (mPool) {
      mId = mPool->Assign();

      if (mId) {
        url.SetUserName(std::to_string(mId));
      }
    }

    mUrl = url.GetURL();
  }

  ~XrdConnIdHelper()
  {
    if (mPool && mId) {
      mPool->Release(mId);
    }
  }

  XrdConnIdHelper(const XrdConnIdHelper&) = delete;
  XrdConnIdHelper& operator=(const XrdConnIdHelper&) = delete;

  uint64_t GetId() const { return mId; }
  const std::string& GetUrl() const { return mUrl; }

private:
  kiv::common::XrdConnPool* mPool {nullptr};
  uint64_t mId {0};
  std::string mUrl;
};

//! Manager file-system objects kept for the next call to the same address:
//! making one parses its address again and looks up the client's plug-in
//! factory, about a quarter of the node's work for a small upload. An object
//! is used by one call at a time (taken out of the pool for the call), is
//! only ever given to a call for the address it was made for, and one whose
//! query failed is not kept.
class ManagerFsPool {
public:
  std::unique_ptr<XrdCl::FileSystem> Take(const std::string& address,
                                          const XrdCl::URL& url)
  {
    {
      std::lock_guard<std::mutex> lock(mMtx);

      for (auto it = mIdle.rbegin(); it != mIdle.rend(); ++it) {
        if (it->first == address) {
          std::unique_ptr<XrdCl::FileSystem> fs = std::move(it->second);
          mIdle.erase(std::next(it).base());
          return fs;
        }
      }
    }

    return std::make_unique<XrdCl::FileSystem>(url);
  }

  void Give(std::string address, std::unique_ptr<XrdCl::FileSystem> fs)
  {
    std::unique_ptr<XrdCl::FileSystem> dropped;
    std::lock_guard<std::mutex> lock(mMtx);

    // as many as calls ran at once, bounded: the oldest goes first
    if (mIdle.size() >= kMaxIdle) {
      dropped = std::move(mIdle.front().second);
      mIdle.erase(mIdle.begin());
    }

    mIdle.emplace_back(std::move(address), std::move(fs));
  }

private:
  static constexpr size_t kMaxIdle = 64;
  std::mutex mMtx;
  std::vector<std::pair<std::string, std::unique_ptr<XrdCl::FileSystem>>>
      mIdle;
};

//! Never destroyed: the client library's own objects may be gone when the
//! process's static objects are destroyed
ManagerFsPool& ManagerFileSystems()
{
  static ManagerFsPool* pool = new ManagerFsPool;
  return *pool;
}

} // namespace

int XrdFstOfs::ManagerErrorCode(const std::string& msg)
{
  if (msg.find("[EREMCHG]") != std::string::npos) {
    return EREMCHG;
  }

  if (msg.find("[EPROTO]") != std::string::npos) {
    return EPROTO;
  }

  // The last tag of this list that occurs wins
  static const struct {
    const char* tag;
    int code;
  } kTags[] = {
    {"[EIDRM]", EIDRM}, {"[EBADE]", EBADE}, {"[EBADR]", EBADR},
    {"[EINVAL]", EINVAL}, {"[EADV]", EADV}, {"[EAGAIN]", EAGAIN},
    {"[ENOTCONN]", ENOTCONN},
  };
  int code = 0;

  for (const auto& t : kTags) {
    if (msg.find(t.tag) != std::string::npos) {
      code = t.code;
    }
  }

  return code;
}

bool XrdFstOfs::RetryManagerQuery(bool retry, uint32_t client_code,
                                  unsigned short timeout)
{
  return retry && client_code >= 100 && client_code <= 300 && timeout == 0;
}

int XrdFstOfs::CallManager(XrdOucErrInfo* error, const char* path,
                           const char* manager, XrdOucString& capOpaqueFile,
                           XrdOucString* return_result, unsigned short timeout,
                           bool use_xrd_conn_pool, bool retry)
{
  XrdOucErrInfo local_error;
  XrdOucErrInfo& err = error ? *error : local_error;
  const char* target = path ? path : "";
  std::string address = "root://";

  if (manager) {
    address += manager;
  } else {
    address += gConfig.GetManager();
  }

  address += "//dummy?xrd.wantprot=sss";
  // Each close commits through here: a thread parses its manager's address
  // once and keeps it while the address stays the same
  thread_local std::string tAddress;
  thread_local XrdCl::URL tUrl;

  if (tAddress != address) {
    tUrl = XrdCl::URL(address);
    tAddress = address;
  }

  XrdCl::URL url = tUrl;

  if (!url.IsValid()) {
    kiv_err("error=URL is not valid: %s", address.c_str());
    return EINVAL;
  }

  std::unique_ptr<XrdConnIdHelper> conn;

  if (use_xrd_conn_pool && getenv("KIV_FST_CALL_MANAGER_XRD_POOL")) {
    conn = std::make_unique<XrdConnIdHelper>(mMgmXrdPool.get(), url);

    if (conn->GetId()) {
      kiv_info("msg=\"using url=%s\"", conn->GetUrl().c_str());
    }
  }

  const std::string request = capOpaqueFile.c_str() ? capOpaqueFile.c_str()
                              : "";
  // The masked copy of the query is made only for a log line that is on:
  // at the default level a successful query logs nothing
  const auto logged = [&request] { return MaskOpaque(request); };
  int retries = 0;
  std::unique_ptr<XrdCl::FileSystem> fs;
  std::unique_ptr<XrdCl::Buffer> response;

  // the address the call's file-system object is kept for; empty once a
  // retry moved the call to another address
  std::string pooled = url.GetURL();

  while (true) {
    fs = pooled.empty() ? std::make_unique<XrdCl::FileSystem>(url)
                        : ManagerFileSystems().Take(pooled, url);
    XrdCl::Buffer arg;
    arg.FromString(request); // the text and a terminating NUL
    response.reset();
    XrdCl::Buffer* raw_response = nullptr;
    const XrdCl::XRootDStatus status =
      fs->Query(XrdCl::QueryCode::OpaqueFile, arg, raw_response, timeout);
    response.reset(raw_response);

    if (status.IsOK()) {
      if (!pooled.empty()) {
        ManagerFileSystems().Give(std::move(pooled), std::move(fs));
      }

      kiv_debug("msg=\"MGM query succeeded\" opaque=\"%s\"", logged().c_str());

      // a reply without data (length 0) leaves the caller's text as it was
      if (response && response->GetBuffer() && response->GetSize() &&
          return_result) {
        const char* data = response->GetBuffer();
        *return_result = std::string(data, strnlen(data,
                                     response->GetSize())).c_str();
      }

      return 0;
    }

    kiv_err("msg=\"MGM query failed\" opaque=\"%s\"", logged().c_str());
    // The manager's own message; the client's summary when it sent none
    std::string msg = status.GetErrorMessage();

    if (msg.empty()) {
      msg = status.ToString();
    }

    const int code = ManagerErrorCode(msg);

    if (code) {
      return Emsg("CallManager", err, code, msg.c_str(), target);
    }

    kiv_err("msg=\"query error\" status=%d code=%d", status.status,
            status.code);

    if (!RetryManagerQuery(retry, status.code, timeout)) {
      return Emsg("CallManager", err, ECOMM, msg.c_str(), target);
    }

    // a service thread's stop ends its retries here
    CancellableSleep(std::chrono::seconds(1));
    ++retries;
    kiv_info("msg=\"retry query\" query=\"%s\"", logged().c_str());

    // Follow a manager change: always when the node's manager was asked,
    // from the 61st retry on when an explicit one was
    if (!manager || retries > 60) {
      url = XrdCl::URL("root://" + gConfig.GetManager() + "//dummy");
      pooled.clear();
    }
  }
}

} // namespace kiv::fst
