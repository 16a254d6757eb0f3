//------------------------------------------------------------------------------
// In-memory file record of the change-log namespace and its binary payload
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/FileMD.hh"
#include "namespace/ns_in_memory/PayloadCodec.hh"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace kiv {

namespace {

using RLock = std::shared_lock<std::shared_timed_mutex>;
using WLock = std::unique_lock<std::shared_timed_mutex>;
using namespace payload;

//! The text written in place of a name in a query-string description:
//! "&" would end the value, so it is written as "%26"
std::string
sealName(const std::string& name)
{
  std::string out;
  // A first guess at the length only: each "&" makes the text two characters longer, as "a&b"
  // becomes "a%26b".
  out.reserve(name.size());

  for (char c : name) {
    if (c == '&') {
      out += "%26";
    } else {
      out += c;
    }
  }

  return out;
}

} // namespace

// Stores the id and the service pointer only; nothing is registered with the service and no event
// is raised. All other fields take the defaults from the class.
FileMD::FileMD(id_t id, IFileMDSvc* fileMDSvc)
  : pId(id), pFileMDSvc(fileMDSvc)
{
}

// The base is default-constructed because a mutex cannot be copied: the new record gets a lock of
// its own, and the assignment then fills in the fields.
FileMD::FileMD(const FileMD& other) : IFileMD()
{
  *this = other;
}

FileMD&
FileMD::operator=(const FileMD& other)
{
  // Without this return, assigning a record to itself would fall through to the end and cost it
  // its service.
  if (this == &other) {
    return *this;
  }

  WLock lock(mMutex);
  pName = other.pName;
  pId = other.pId;
  pSize = other.pSize;
  pContainerId = other.pContainerId;
  pCUid = other.pCUid;
  pCGid = other.pCGid;
  pLayoutId = other.pLayoutId;
  pFlags = other.pFlags;
  pLinkName = other.pLinkName;
  pLocation = other.pLocation;
  pUnlinkedLocation = other.pUnlinkedLocation;
  pCTime = other.pCTime;
  pMTime = other.pMTime;
  pChecksum = other.pChecksum;
  pXAttrs = other.pXAttrs;
  // Detaches the copy: changes to it raise no events and serialize refuses it until setFileMDSvc
  // gives it a service.
  pFileMDSvc = nullptr;
  return *this;
}

// The caller owns the returned record and has to delete it. Like every copy it has no service.
FileMD*
FileMD::clone() const
{
  return new FileMD(*this);
}

// Takes no lock itself. Mutators read the service pointer under the lock, together with their
// change, and call this after releasing it, so that a listener may call back into the record;
// unlinkAllLocations is the exception and holds the lock shared. The event lives on the stack, so
// a listener must not keep a pointer to it after returning.
void
FileMD::raise(IFileMDSvc* svc, IFileMDChangeListener::Action action,
              int64_t sizeChange, location_t location)
{
  // A copy has no service and therefore nobody to tell
  if (svc) {
    IFileMDChangeListener::Event e(this, action, sizeChange, location);
    svc->notifyListeners(&e);
  }
}

IFileMD::id_t
FileMD::getId() const
{
  RLock lock(mMutex);
  return pId;
}

FileIdentifier
FileMD::getIdentifier() const
{
  RLock lock(mMutex);
  return FileIdentifier(pId);
}

void
FileMD::getCTime(ctime_t& ctime) const
{
  RLock lock(mMutex);
  ctime = pCTime;
}

void
FileMD::setCTime(ctime_t ctime)
{
  WLock lock(mMutex);
  pCTime = ctime;
}

void
FileMD::setCTimeNow()
{
  WLock lock(mMutex);
  clock_gettime(CLOCK_REALTIME, &pCTime);
}

void
FileMD::getMTime(ctime_t& mtime) const
{
  RLock lock(mMutex);
  mtime = pMTime;
}

void
FileMD::setMTime(ctime_t mtime)
{
  WLock lock(mMutex);
  pMTime = mtime;
}

void
FileMD::setMTimeNow()
{
  WLock lock(mMutex);
  clock_gettime(CLOCK_REALTIME, &pMTime);
}

uint64_t
FileMD::getSize() const
{
  RLock lock(mMutex);
  return pSize;
}

// The change reported is new size minus old size, so listeners can keep running totals: going from
// 100 to 40 reports -60. The event goes out even when the size stays the same, with a change of 0.
void
FileMD::setSize(uint64_t size)
{
  IFileMDSvc* svc = nullptr;
  int64_t delta;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;
    // Only 48 bits are kept because serialize packs the size into one 64-bit word with the 16 flag
    // bits. The difference is taken from the masked value, so it matches what is stored: 2^48 + 5
    // counts as 5.
    uint64_t masked = size & 0xFFFFFFFFFFFFull;
    delta = static_cast<int64_t>(masked) - static_cast<int64_t>(pSize);
    pSize = masked;
  }
  raise(svc, IFileMDChangeListener::SizeChange, delta, 0);
}

IFileMD::id_t
FileMD::getContainerId() const
{
  RLock lock(mMutex);
  return pContainerId;
}

void
FileMD::setContainerId(id_t containerId)
{
  WLock lock(mMutex);
  pContainerId = containerId;
}

Buffer
FileMD::getChecksum() const
{
  RLock lock(mMutex);
  return pChecksum;
}

void
FileMD::setChecksum(const Buffer& checksum)
{
  WLock lock(mMutex);

  if (&checksum == &pChecksum) {
    return;
  }

  pChecksum = checksum;
}

void
FileMD::clearChecksum(uint8_t size)
{
  WLock lock(mMutex);
  pChecksum.insert(pChecksum.end(), size, '\0');
}

void
FileMD::setChecksum(const void* checksum, uint8_t size)
{
  WLock lock(mMutex);
  pChecksum.clear();

  // With size 0 the pointer is not read, and the checksum is simply left empty.
  if (size) {
    pChecksum.putData(checksum, size);
  }
}

std::string
FileMD::getName() const
{
  RLock lock(mMutex);
  return pName;
}

void
FileMD::setName(const std::string& name)
{
  WLock lock(mMutex);
  pName = name;
}

void
FileMD::addLocation(location_t location)
{
  IFileMDSvc* svc = nullptr;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;

    // Adding a location that is already linked changes nothing and raises no event, so listeners
    // do not count a replica twice.
    if (std::find(pLocation.begin(), pLocation.end(), location) !=
        pLocation.end()) {
      return;
    }

    pLocation.push_back(location);
  }
  raise(svc, IFileMDChangeListener::LocationAdded, 0, location);
}

// Returned by value: the caller can walk the list without the lock, even while it links or unlinks
// locations of this same record.
IFileMD::LocationVector
FileMD::getLocations() const
{
  RLock lock(mMutex);
  return pLocation;
}

IFileMD::location_t
FileMD::getLocation(unsigned int index)
{
  RLock lock(mMutex);
  // An index past the end gives 0 instead of failing, so callers walking by index should compare
  // with getNumLocation.
  return index < pLocation.size() ? pLocation[index] : 0;
}

// Works on the unlinked list only. A location that is still linked has to pass through
// unlinkLocation first; until then this call returns without a change or an event.
void
FileMD::removeLocation(location_t location)
{
  IFileMDSvc* svc = nullptr;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;
    auto it = std::find(pUnlinkedLocation.begin(), pUnlinkedLocation.end(),
                        location);

    if (it == pUnlinkedLocation.end()) {
      return;
    }

    pUnlinkedLocation.erase(it);
  }
  raise(svc, IFileMDChangeListener::LocationRemoved, 0, location);
}

void
FileMD::removeAllLocations()
{
  IFileMDSvc* svc = nullptr;
  LocationVector removed;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;
    // The swap empties the list in one step under the lock and leaves this call with a private
    // copy, so the events can be raised unlocked.
    removed.swap(pUnlinkedLocation);
  }

  // Events go out from the last entry to the first: for 1, 2, 3 the listeners hear 3, 2, 1.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
    raise(svc, IFileMDChangeListener::LocationRemoved, 0, *it);
  }
}

IFileMD::LocationVector
FileMD::getUnlinkedLocations() const
{
  RLock lock(mMutex);
  return pUnlinkedLocation;
}

// First half of dropping a replica: the location moves from the linked to the unlinked list, where
// removeLocation can later take it out. A location that is not linked is ignored, without an
// event.
void
FileMD::unlinkLocation(location_t location)
{
  IFileMDSvc* svc = nullptr;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;
    auto it = std::find(pLocation.begin(), pLocation.end(), location);

    if (it == pLocation.end()) {
      return;
    }

    pUnlinkedLocation.push_back(location);
    pLocation.erase(it);
  }
  raise(svc, IFileMDChangeListener::LocationUnlinked, 0, location);
}

void
FileMD::unlinkAllLocations()
{
  IFileMDSvc* svc = nullptr;
  LocationVector taken;
  {
    WLock lock(mMutex);
    svc = pFileMDSvc;

    while (!pLocation.empty()) {
      location_t loc = pLocation.back();
      pLocation.pop_back();
      // Noted for the events even if the unlinked list already has it. With 1, 2, 3 linked and 2
      // already unlinked, the unlinked list becomes 2, 3, 1 and three events follow, for 3, 2 and
      // 1.
      taken.push_back(loc);

      if (std::find(pUnlinkedLocation.begin(), pUnlinkedLocation.end(), loc) ==
          pUnlinkedLocation.end()) {
        pUnlinkedLocation.push_back(loc);
      }
    }
  }
  // The events are raised while the record is held shared: listeners of
  // these events must not take the record's lock
  RLock lock(mMutex);

  for (location_t loc : taken) {
    raise(svc, IFileMDChangeListener::LocationUnlinked, 0, loc);
  }
}

// Empties the list silently, whereas removeAllLocations raises LocationRemoved for each entry.
void
FileMD::clearUnlinkedLocations()
{
  WLock lock(mMutex);
  pUnlinkedLocation.clear();
}

bool
FileMD::hasUnlinkedLocation(location_t location)
{
  RLock lock(mMutex);
  return std::find(pUnlinkedLocation.begin(), pUnlinkedLocation.end(),
                   location) != pUnlinkedLocation.end();
}

size_t
FileMD::getNumUnlinkedLocation() const
{
  RLock lock(mMutex);
  return pUnlinkedLocation.size();
}

// Drops the linked locations without moving them to the unlinked list and without telling the
// service; unlinkAllLocations does both.
void
FileMD::clearLocations()
{
  WLock lock(mMutex);
  pLocation.clear();
}

bool
FileMD::hasLocation(location_t location)
{
  RLock lock(mMutex);
  return std::find(pLocation.begin(), pLocation.end(), location) !=
         pLocation.end();
}

size_t
FileMD::getNumLocation() const
{
  RLock lock(mMutex);
  return pLocation.size();
}

uid_t
FileMD::getCUid() const
{
  RLock lock(mMutex);
  return pCUid;
}

void
FileMD::setCUid(uid_t uid)
{
  WLock lock(mMutex);
  pCUid = uid;
}

gid_t
FileMD::getCGid() const
{
  RLock lock(mMutex);
  return pCGid;
}

void
FileMD::setCGid(gid_t gid)
{
  WLock lock(mMutex);
  pCGid = gid;
}

IFileMD::layoutId_t
FileMD::getLayoutId() const
{
  RLock lock(mMutex);
  return pLayoutId;
}

void
FileMD::setLayoutId(layoutId_t layoutId)
{
  WLock lock(mMutex);
  pLayoutId = layoutId;
}

uint16_t
FileMD::getFlags() const
{
  RLock lock(mMutex);
  return pFlags;
}

bool
FileMD::getFlag(uint8_t n)
{
  RLock lock(mMutex);
  // The shift count is taken modulo 32: bits 16..31 address nothing stored
  return (static_cast<uint32_t>(pFlags) >> (n % 32)) & 1u;
}

void
FileMD::setFlags(uint16_t flags)
{
  WLock lock(mMutex);
  pFlags = flags;
}

void
FileMD::setFlag(uint8_t n, bool flag)
{
  WLock lock(mMutex);
  // Only the low 16 bits survive the casts below. Flag 33 wraps to bit 1, while flag 20 sets a bit
  // that the cast drops, leaving the flags as they were.
  uint32_t bit = 1u << (n % 32);

  if (flag) {
    pFlags = static_cast<uint16_t>(pFlags | bit);
  } else {
    pFlags = static_cast<uint16_t>(pFlags & ~bit);
  }
}

// Attaching a service makes a copy writable again, as serialize and the events depend on it;
// passing null detaches the record.
void
FileMD::setFileMDSvc(IFileMDSvc* fileMDSvc)
{
  WLock lock(mMutex);
  pFileMDSvc = fileMDSvc;
}

IFileMDSvc*
FileMD::getFileMDSvc()
{
  RLock lock(mMutex);
  return pFileMDSvc;
}

std::string
FileMD::getLink() const
{
  RLock lock(mMutex);
  return pLinkName;
}

void
FileMD::setLink(std::string link_name)
{
  WLock lock(mMutex);
  pLinkName = std::move(link_name);
}

// A non-empty target is what makes a record a link, so setLink with an empty string turns it back
// into a plain file.
bool
FileMD::isLink() const
{
  RLock lock(mMutex);
  return !pLinkName.empty();
}

void
FileMD::setAttribute(const std::string& name, const std::string& value)
{
  WLock lock(mMutex);
  pXAttrs[name] = value;
}

void
FileMD::removeAttribute(const std::string& name)
{
  WLock lock(mMutex);
  pXAttrs.erase(name);
}

void
FileMD::clearAttributes()
{
  WLock lock(mMutex);
  pXAttrs.clear();
}

bool
FileMD::hasAttribute(const std::string& name) const
{
  RLock lock(mMutex);
  return pXAttrs.count(name) != 0;
}

size_t
FileMD::numAttributes() const
{
  RLock lock(mMutex);
  return pXAttrs.size();
}

// Throws ENOENT for a missing name, which keeps it apart from an attribute whose value is empty.
// Since the lock is released between calls, a hasAttribute check beforehand does not rule the
// exception out when other threads remove attributes.
std::string
FileMD::getAttribute(const std::string& name) const
{
  RLock lock(mMutex);
  auto it = pXAttrs.find(name);

  if (it == pXAttrs.end()) {
    MDException e(ENOENT);
    e.getMessage() << "Attribute: " << name << " not found";
    throw e;
  }

  return it->second;
}

IFileMD::XAttrMap
FileMD::getAttributes() const
{
  RLock lock(mMutex);
  return pXAttrs;
}

void
FileMD::serialize(Buffer& buffer)
{
  WLock lock(mMutex);

  // Checked before the first field is written, so a refused call leaves the buffer untouched.
  if (!pFileMDSvc) {
    MDException e(ENOTSUP);
    e.getMessage() << "This was supposed to be a read only copy!";
    throw e;
  }

  // The field order is the payload format, and deserialize must read in the same order. The id has
  // to stay first: log compaction takes it from the first 8 bytes of a payload without decoding
  // the rest.
  putLE<uint64_t>(buffer, pId);
  putLE<int64_t>(buffer, pCTime.tv_sec);
  putLE<int64_t>(buffer, pCTime.tv_nsec);
  putLE<int64_t>(buffer, pMTime.tv_sec);
  putLE<int64_t>(buffer, pMTime.tv_nsec);
  // Flags take the top 16 bits and the size the lower 48: size 5 with flags 3 gives
  // 0x0003000000000005.
  uint64_t sizeAndFlags = (pSize & 0xFFFFFFFFFFFFull) |
                          (static_cast<uint64_t>(pFlags) << 48);
  putLE<uint64_t>(buffer, sizeAndFlags);
  putLE<uint64_t>(buffer, pContainerId);
  std::string nameField = pName;

  // Name and link target share one string field, joined by "//": name "a" with target "/tmp" is
  // stored as "a///tmp". A plain file stores the bare name.
  if (!pLinkName.empty()) {
    nameField += "//";
    nameField += pLinkName;
  }

  putString(buffer, nameField);
  putLE<uint16_t>(buffer, static_cast<uint16_t>(pLocation.size()));

  for (location_t loc : pLocation) {
    putLE<uint32_t>(buffer, loc);
  }

  putLE<uint16_t>(buffer, static_cast<uint16_t>(pUnlinkedLocation.size()));

  for (location_t loc : pUnlinkedLocation) {
    putLE<uint32_t>(buffer, loc);
  }

  putLE<uint32_t>(buffer, pCUid);
  putLE<uint32_t>(buffer, pCGid);
  putLE<uint32_t>(buffer, pLayoutId);
  uint8_t c = static_cast<uint8_t>(pChecksum.getSize() % 256);
  putLE<uint8_t>(buffer, c);

  if (c) {
    buffer.putData(pChecksum.getDataPtr(), c);
  }

  // Without attributes not even a zero count is written; the reader notices the missing block by
  // the bytes left.
  if (!pXAttrs.empty()) {
    putLE<uint16_t>(buffer, static_cast<uint16_t>(pXAttrs.size()));

    for (const auto& [key, value] : pXAttrs) {
      putString(buffer, key);
      putString(buffer, value);
    }
  }
}

// Mirrors serialize field by field. If the payload ends too early, the error is raised midway,
// after the fields before that point have been overwritten.
void
FileMD::deserialize(const Buffer& buffer)
{
  WLock lock(mMutex);
  PayloadReader in(buffer);
  pId = in.get<uint64_t>();
  pCTime.tv_sec = in.get<int64_t>();
  pCTime.tv_nsec = in.get<int64_t>();
  pMTime.tv_sec = in.get<int64_t>();
  pMTime.tv_nsec = in.get<int64_t>();
  uint64_t sizeAndFlags = in.get<uint64_t>();
  pSize = sizeAndFlags & 0xFFFFFFFFFFFFull;
  pFlags = static_cast<uint16_t>(sizeAndFlags >> 48);
  pContainerId = in.get<uint64_t>();
  std::string nameField = in.getString();
  // The first "//" is the separator, so a target may contain "//" itself: "a//x//y" gives name "a"
  // and target "x//y". A name containing "//" would be cut there.
  size_t sep = nameField.find("//");

  if (sep != std::string::npos) {
    pName = nameField.substr(0, sep);
    pLinkName = nameField.substr(sep + 2);
  } else {
    pName = nameField;
  }

  uint16_t n = in.get<uint16_t>();

  for (uint16_t i = 0; i < n; ++i) {
    pLocation.push_back(in.get<uint32_t>());
  }

  uint16_t m = in.get<uint16_t>();

  for (uint16_t i = 0; i < m; ++i) {
    pUnlinkedLocation.push_back(in.get<uint32_t>());
  }

  pCUid = in.get<uint32_t>();
  pCGid = in.get<uint32_t>();
  pLayoutId = in.get<uint32_t>();
  uint8_t c = in.get<uint8_t>();
  // The buffer must have its full length before the bytes are copied straight into it.
  pChecksum.resize(c);
  in.grab(pChecksum.data(), c);

  // The attribute block is optional. Log records are padded to a multiple of 4 bytes, so up to
  // three bytes left over are padding and must not be read as a count.
  if (in.remaining() > 3) {
    uint16_t k = in.get<uint16_t>();

    for (uint16_t i = 0; i < k; ++i) {
      std::string key = in.getString();
      std::string value = in.getString();
      pXAttrs.insert(std::make_pair(std::move(key), std::move(value)));
    }
  }
}

void
FileMD::getEnv(std::string& env, bool escapeAnd)
{
  RLock lock(mMutex);
  // The text is built in a local string and handed to env at the end, so env never holds half a
  // description.
  std::string out = "name=";
  out += (escapeAnd && !pName.empty()) ? sealName(pName) : pName;
  char num[256];
  // The buffer is large enough for the widest values: 64 characters of labels, seven numbers of up
  // to 20 characters and three of up to 10 make 234, plus the terminator.
  snprintf(num, sizeof(num),
           "&id=%llu&ctime=%lld&ctime_ns=%lld&mtime=%lld&mtime_ns=%lld"
           "&size=%llu&cid=%llu&uid=%u&gid=%u&lid=%u",
           static_cast<unsigned long long>(pId),
           static_cast<long long>(pCTime.tv_sec),
           static_cast<long long>(pCTime.tv_nsec),
           static_cast<long long>(pMTime.tv_sec),
           static_cast<long long>(pMTime.tv_nsec),
           static_cast<unsigned long long>(pSize),
           static_cast<unsigned long long>(pContainerId), pCUid, pCGid,
           pLayoutId);
  out += num;
  out += "&location=";

  // Each entry ends with a comma, and unlinked ones carry a "!": 1 and 2 linked with 3 unlinked
  // reads "1,2,!3,".
  for (location_t loc : pLocation) {
    snprintf(num, sizeof(num), "%u,", loc);
    out += num;
  }

  for (location_t loc : pUnlinkedLocation) {
    snprintf(num, sizeof(num), "!%u,", loc);
    out += num;
  }

  out += "&checksum=";

  for (size_t i = 0; i < pChecksum.getSize(); ++i) {
    // The cast keeps a byte of 0x80 or more from being sign-extended: 0xab would otherwise print
    // as "ffffffab" where char is signed.
    snprintf(num, sizeof(num), "%02x",
             static_cast<unsigned char>(pChecksum.getDataPtr()[i]));
    out += num;
  }

  env = out;
}

} // namespace kiv
