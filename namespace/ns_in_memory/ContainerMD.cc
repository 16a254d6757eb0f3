//------------------------------------------------------------------------------
// In-memory directory record of the change-log namespace and its payload
//------------------------------------------------------------------------------
#include "namespace/ns_in_memory/ContainerMD.hh"
#include "namespace/PermissionHandler.hh"
#include "namespace/ns_in_memory/PayloadCodec.hh"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace kiv {

namespace {

using RLock = std::shared_lock<std::shared_timed_mutex>;
using WLock = std::unique_lock<std::shared_timed_mutex>;
using namespace payload;

// Modification time has no slot in the fixed fields of the payload. serialize() writes it as two
// extra attributes under these keys, and deserialize() takes them out again instead of putting
// them into pXAttrs.
constexpr const char* kMTimeSec = "sys.mtime.s";
constexpr const char* kMTimeNsec = "sys.mtime.ns";

} // namespace

// Both services may be null: the lookups by name check for that before resolving an id. The child
// maps hold only name-to-id pairs, so a child's record is fetched through its service on each
// lookup.
ContainerMD::ContainerMD(id_t id, IFileMDSvc* file_svc,
                         IContainerMDSvc* cont_svc)
  : pId(id),
    mSubcontainers(makeChildMap<ContainerMap>()),
    mFiles(makeChildMap<FileMap>()),
    pFileSvc(file_svc),
    pContSvc(cont_svc)
{
}

// Copies the directory's own fields through operator=, but starts with empty child maps.
// InheritChildren() brings the children over when they are wanted.
ContainerMD::ContainerMD(const ContainerMD& other)
  : IContainerMD(), mSubcontainers(makeChildMap<ContainerMap>()),
    mFiles(makeChildMap<FileMap>())
{
  *this = other;
}

// Child maps are left out, so the target keeps whatever entries it had, while its tree size
// restarts at 0. Only the target's mutex is taken; the caller must keep the source from changing
// during the copy.
ContainerMD&
ContainerMD::operator=(const ContainerMD& other)
{
  // Without this check, assigning a record to itself would wipe its tree size.
  if (this == &other) {
    return *this;
  }

  WLock lock(mMutex);
  pId = other.pId;
  pParentId = other.pParentId;
  pFlags = other.pFlags;
  pCTime = other.pCTime;
  pMTime = other.pMTime;
  tmtime_t tm;
  // The two atomic halves of the time are carried over through a plain temporary.
  other.pTMTime_atomic.load(tm);
  pTMTime_atomic.store(tm);
  pName = other.pName;
  pCUid = other.pCUid;
  pCGid = other.pCGid;
  pMode = other.pMode;
  pACLId = other.pACLId;
  pXAttrs = other.pXAttrs;
  pFileSvc = other.pFileSvc;
  pContSvc = other.pContSvc;
  pTreeSize.store(0);
  return *this;
}

// The caller owns the returned record. It has no children and a tree size of 0 until
// InheritChildren() is called on it.
ContainerMD*
ContainerMD::clone() const
{
  return new ContainerMD(*this);
}

// Replaces the children and tree size with copies of those in other, which must be a ContainerMD;
// the reference cast throws std::bad_cast otherwise.
void
ContainerMD::InheritChildren(const IContainerMD& other)
{
  const ContainerMD& src = dynamic_cast<const ContainerMD&>(other);

  if (&src == this) {
    return; // the record already has its own children
  }

  // The source is read under its own lock before this record's lock is taken. The two locks are
  // never held together here, so two records inheriting from each other cannot deadlock. The
  // locals are declared before the lock, so after the swaps the old maps are freed once it is
  // released.
  FileMap files = src.copyFileMap();
  ContainerMap conts = src.copyContainerMap();
  uint64_t treeSize = src.getTreeSize();
  WLock lock(mMutex);
  mFiles.swap(files);
  mSubcontainers.swap(conts);
  // Works under the held lock because setTreeSize() touches only the atomic and takes no mutex.
  setTreeSize(treeSize);
}

void
ContainerMD::addContainer(IContainerMD* container)
{
  if (container == this) {
    // Only the root is its own parent; it never lists itself as a child
    WLock lock(mMutex);
    // Written directly, since setParentId() would try to lock the mutex already held here.
    pParentId = pId;
    return;
  }

  WLock lock(mMutex);
  // Locks the child's mutex while this one is held; the self case has already returned, so they
  // are different mutexes.
  container->setParentId(pId);
  std::string name = container->getName();
  // insert() does not overwrite: if the name is already listed, the old id stays.
  mSubcontainers.insert(std::make_pair(name, container->getId()));
}

void
ContainerMD::removeContainer(const std::string& name)
{
  WLock lock(mMutex);
  auto it = mSubcontainers.find(name);

  if (it != mSubcontainers.end()) {
    mSubcontainers.erase(it);
  }
}

// Returns null when the name is unknown or no directory service is set. The id is resolved while
// the shared lock is still held.
IContainerMDPtr
ContainerMD::findContainer(const std::string& name)
{
  RLock lock(mMutex);
  auto it = mSubcontainers.find(name);

  if (it == mSubcontainers.end() || !pContSvc) {
    return nullptr;
  }

  return pContSvc->getContainerMD(it->second);
}

// The lookup runs before the future is made, so it may block, and an exception from it reaches the
// caller directly rather than through the future.
MDFuture<IContainerMDPtr>
ContainerMD::findContainerFut(const std::string& name)
{
  return makeReadyMDFuture(findContainer(name));
}

size_t
ContainerMD::getNumContainers()
{
  RLock lock(mMutex);
  return mSubcontainers.size();
}

// Lists the file here, makes this directory its container and reports its size as growth. Adding a
// 4096-byte file raises a SizeChange of +4096, and removeFile() later raises the matching -4096 if
// the size is unchanged.
void
ContainerMD::addFile(IFileMD* file)
{
  uint64_t size;
  {
    WLock lock(mMutex);
    file->setContainerId(pId);
    mFiles.insert(std::make_pair(file->getName(), file->getId()));
    size = file->getSize();
  }
  // The event goes out after the lock is released. The mutex is not recursive, so a listener
  // calling back into this directory, for example through updateTreeSize(), would otherwise block
  // forever.
  IFileMDSvc* svc = file->getFileMDSvc();

  if (svc) {
    IFileMDChangeListener::Event e(file, IFileMDChangeListener::SizeChange,
                                   static_cast<int64_t>(size), 0);
    svc->notifyListeners(&e);
  }
}

// Works in three steps: look up the file under the lock, report the negative size without it, then
// erase the entry under the lock again. An unknown name returns early with no event. Without a
// file service the entry is still erased, but no event is raised.
void
ContainerMD::removeFile(const std::string& name)
{
  IFileMDPtr file;
  {
    WLock lock(mMutex);
    auto it = mFiles.find(name);

    if (it == mFiles.end()) {
      return;
    }

    if (pFileSvc) {
      file = pFileSvc->getFileMD(it->second);
    }
  }

  if (file) {
    IFileMDSvc* svc = file->getFileMDSvc();

    if (svc) {
      IFileMDChangeListener::Event e(file.get(),
                                     IFileMDChangeListener::SizeChange,
                                     -static_cast<int64_t>(file->getSize()), 0);
      svc->notifyListeners(&e);
    }
  }

  WLock lock(mMutex);
  // Searched afresh because the lock was dropped for the event: the earlier iterator may be stale
  // and the entry may already be gone.
  auto it = mFiles.find(name);

  if (it != mFiles.end()) {
    mFiles.erase(it);
  }
}

IFileMDPtr
ContainerMD::findFile(const std::string& name)
{
  RLock lock(mMutex);
  auto it = mFiles.find(name);

  if (it == mFiles.end() || !pFileSvc) {
    return nullptr;
  }

  return pFileSvc->getFileMD(it->second);
}

MDFuture<IFileMDPtr>
ContainerMD::findFileFut(const std::string& name)
{
  return makeReadyMDFuture(findFile(name));
}

// Files are searched first, so a file hides a subdirectory of the same name. If neither map has
// the name, both members of the result keep their default values.
MDFuture<FileOrContainerMD>
ContainerMD::findItem(const std::string& name)
{
  FileOrContainerMD out;
  {
    RLock lock(mMutex);
    auto fit = mFiles.find(name);

    if (fit != mFiles.end()) {
      if (pFileSvc) {
        out.file = pFileSvc->getFileMD(fit->second);
      }
    } else {
      auto cit = mSubcontainers.find(name);

      if (cit != mSubcontainers.end() && pContSvc) {
        out.container = pContSvc->getContainerMD(cit->second);
      }
    }
  }
  return makeReadyMDFuture(std::move(out));
}

size_t
ContainerMD::getNumFiles()
{
  RLock lock(mMutex);
  return mFiles.size();
}

const std::string&
ContainerMD::getName() const
{
  return pName;
}

void
ContainerMD::setName(const std::string& name)
{
  WLock lock(mMutex);
  pName = name;
}

IContainerMD::id_t
ContainerMD::getId() const
{
  RLock lock(mMutex);
  return pId;
}

ContainerIdentifier
ContainerMD::getIdentifier() const
{
  RLock lock(mMutex);
  return ContainerIdentifier(pId);
}

IContainerMD::id_t
ContainerMD::getParentId() const
{
  RLock lock(mMutex);
  return pParentId;
}

void
ContainerMD::setParentId(id_t parentId)
{
  WLock lock(mMutex);
  pParentId = parentId;
}

uint16_t
ContainerMD::getFlags() const
{
  RLock lock(mMutex);
  return pFlags;
}

void
ContainerMD::setFlags(uint16_t flags)
{
  WLock lock(mMutex);
  pFlags = flags;
}

void
ContainerMD::setMTime(mtime_t mtime)
{
  WLock lock(mMutex);
  pMTime = mtime;
}

void
ContainerMD::setMTimeNow()
{
  WLock lock(mMutex);
  clock_gettime(CLOCK_REALTIME, &pMTime);
}

// Only tells the listeners and leaves the stored time alone, so set the time first. No lock is
// held, which lets a listener call getMTime() on this record.
void
ContainerMD::notifyMTimeChange(IContainerMDSvc* containerMDSvc)
{
  containerMDSvc->notifyListeners(this,
                                  IContainerMDChangeListener::MTimeChange);
}

void
ContainerMD::getMTime(mtime_t& mtime) const
{
  RLock lock(mMutex);
  mtime = pMTime;
}

// Stores the time only if it is later than the present one. With 100 s 500 ns stored, 100 s 400 ns
// changes nothing, while 101 s 0 ns is taken. The result is true in both cases, so it does not
// tell whether a value was stored.
bool
ContainerMD::setTMTime(tmtime_t tmtime)
{
  while (true) {
    uint64_t sec = pTMTime_atomic.tv_sec.load();
    uint64_t nsec = pTMTime_atomic.tv_nsec.load();
    // The halves are stored unsigned. Casting back makes a time before 1970 compare as negative
    // instead of as a huge value.
    int64_t ssec = static_cast<int64_t>(sec);
    int64_t snsec = static_cast<int64_t>(nsec);

    if (ssec > tmtime.tv_sec ||
        (ssec == tmtime.tv_sec && snsec >= tmtime.tv_nsec)) {
      return true;
    }

    bool okSec = pTMTime_atomic.tv_sec.compare_exchange_strong(
                   sec, static_cast<uint64_t>(tmtime.tv_sec));
    bool okNsec = pTMTime_atomic.tv_nsec.compare_exchange_strong(
                    nsec, static_cast<uint64_t>(tmtime.tv_nsec));

    // If another thread changed either half since it was loaded, the loop reads both again and
    // repeats the comparison.
    if (okSec && okNsec) {
      return true;
    }
  }
}

// Goes through setTMTime(), so a system clock that was set back does not move the stored time
// back.
void
ContainerMD::setTMTimeNow()
{
  tmtime_t now;
  clock_gettime(CLOCK_REALTIME, &now);
  setTMTime(now);
}

void
ContainerMD::getTMTime(tmtime_t& tmtime)
{
  pTMTime_atomic.load(tmtime);
}

uint64_t
ContainerMD::getTreeSize() const
{
  return pTreeSize.load();
}

void
ContainerMD::setTreeSize(uint64_t treesize)
{
  pTreeSize.store(treesize);
}

// Applies a signed change and returns the new size. The exclusive lock keeps the check and the
// subtraction below together with respect to other callers of this method.
uint64_t
ContainerMD::updateTreeSize(int64_t delta)
{
  WLock lock(mMutex);

  if (delta >= 0) {
    return pTreeSize.fetch_add(static_cast<uint64_t>(delta)) +
           static_cast<uint64_t>(delta);
  }

  // Negating the smallest int64_t directly would overflow, so 1 is added before negating and again
  // after. For -5 this gives -(-4) + 1 = 5.
  uint64_t magnitude = static_cast<uint64_t>(-(delta + 1)) + 1;

  // The size stops at zero instead of wrapping around: with 3 stored, a change of -5 leaves 0.
  if (magnitude > pTreeSize.load()) {
    pTreeSize.store(0);
    return 0;
  }

  return pTreeSize.fetch_sub(magnitude) - magnitude;
}

void
ContainerMD::getCTime(ctime_t& ctime) const
{
  RLock lock(mMutex);
  ctime = pCTime;
}

void
ContainerMD::setCTime(ctime_t ctime)
{
  WLock lock(mMutex);
  pCTime = ctime;
}

void
ContainerMD::setCTimeNow()
{
  WLock lock(mMutex);
  clock_gettime(CLOCK_REALTIME, &pCTime);
}

uid_t
ContainerMD::getCUid() const
{
  RLock lock(mMutex);
  return pCUid;
}

void
ContainerMD::setCUid(uid_t uid)
{
  WLock lock(mMutex);
  pCUid = uid;
}

gid_t
ContainerMD::getCGid() const
{
  RLock lock(mMutex);
  return pCGid;
}

void
ContainerMD::setCGid(gid_t gid)
{
  WLock lock(mMutex);
  pCGid = gid;
}

mode_t
ContainerMD::getMode() const
{
  RLock lock(mMutex);
  return pMode;
}

void
ContainerMD::setMode(mode_t mode)
{
  WLock lock(mMutex);
  pMode = mode;
}

// Throws MDException with ENOENT if the attribute is missing; hasAttribute() tests without
// throwing. The value is returned as a copy, so it stays valid after the lock is released.
std::string
ContainerMD::getAttribute(const std::string& name) const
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

void
ContainerMD::setAttribute(const std::string& name, const std::string& value)
{
  WLock lock(mMutex);
  pXAttrs[name] = value;
}

void
ContainerMD::removeAttribute(const std::string& name)
{
  WLock lock(mMutex);
  pXAttrs.erase(name);
}

bool
ContainerMD::hasAttribute(const std::string& name) const
{
  RLock lock(mMutex);
  return pXAttrs.count(name) != 0;
}

size_t
ContainerMD::numAttributes() const
{
  RLock lock(mMutex);
  return pXAttrs.size();
}

IContainerMD::XAttrMap
ContainerMD::getAttributes() const
{
  RLock lock(mMutex);
  return pXAttrs;
}

// Uid 0 passes every request, and uid 2 passes any request without bit 2 set. Other requests are
// checked against one class of mode bits.
bool
ContainerMD::access(uid_t uid, gid_t gid, int flags)
{
  RLock lock(mMutex);

  if (uid == 0) {
    return true;
  }

  if (uid == 2 && !(flags & 2)) {
    return true;
  }

  mode_t mode = pMode;
  auto it = pXAttrs.find("sys.mask");

  // A sys.mask attribute filters the mode for this check only; pMode itself is unchanged.
  if (it != pXAttrs.end()) {
    mode = PermissionHandler::filterWithSysMask(it->second, pMode);
  }

  uint8_t perms;

  // The first matching class decides alone. An owner whose user bits refuse the request is refused
  // even if the group or other bits would allow it.
  if (uid == pCUid) {
    perms = PermissionHandler::convertModetUser(mode);
  } else if (gid == pCGid) {
    perms = PermissionHandler::convertModetGroup(mode);
  } else {
    perms = PermissionHandler::convertModetOther(mode);
  }

  return PermissionHandler::checkPerms(perms,
                                       PermissionHandler::convertRequested(flags));
}

// Appends the record in a fixed field order that deserialize() must mirror exactly. Children, tree
// size and the tree modification time are not written.
void
ContainerMD::serialize(Buffer& buffer)
{
  WLock lock(mMutex);
  putLE<uint64_t>(buffer, pId);
  putLE<uint64_t>(buffer, pParentId);
  putLE<uint16_t>(buffer, pFlags);
  putLE<int64_t>(buffer, pCTime.tv_sec);
  putLE<int64_t>(buffer, pCTime.tv_nsec);
  putLE<uint32_t>(buffer, pCUid);
  putLE<uint32_t>(buffer, pCGid);
  putLE<uint32_t>(buffer, static_cast<uint32_t>(pMode));
  putLE<uint16_t>(buffer, pACLId);
  putString(buffer, pName);
  // The 2 counts the modification time entries written after the loop. With 3 attributes the count
  // is 5. It must fit in 16 bits, which leaves room for 65533 attributes.
  putLE<uint16_t>(buffer, static_cast<uint16_t>(pXAttrs.size() + 2));

  for (const auto& [key, value] : pXAttrs) {
    putString(buffer, key);
    putString(buffer, value);
  }

  char num[32];
  snprintf(num, sizeof(num), "%llu",
           static_cast<unsigned long long>(pMTime.tv_sec));
  // Written after the loop so that, on load, these values win over any attribute set under the
  // same key.
  putString(buffer, kMTimeSec);
  putString(buffer, num);
  snprintf(num, sizeof(num), "%llu",
           static_cast<unsigned long long>(pMTime.tv_nsec));
  putString(buffer, kMTimeNsec);
  putString(buffer, num);
}

// Reads the fields in the order serialize() wrote them. Use it on a record without attributes:
// pXAttrs is not cleared first, and insert() keeps an existing value for a repeated key.
void
ContainerMD::deserialize(Buffer& buffer)
{
  WLock lock(mMutex);
  PayloadReader in(buffer);
  pId = in.get<uint64_t>();
  pParentId = in.get<uint64_t>();
  pFlags = in.get<uint16_t>();
  pCTime.tv_sec = in.get<int64_t>();
  pCTime.tv_nsec = in.get<int64_t>();
  pCUid = in.get<uint32_t>();
  pCGid = in.get<uint32_t>();
  pMode = in.get<uint32_t>();
  pACLId = in.get<uint16_t>();
  pName = in.getString();
  // Fallback for a payload without the modification time entries; the loop below overwrites it
  // when they are present.
  pMTime = pCTime;
  uint16_t k = in.get<uint16_t>();

  for (uint16_t i = 0; i < k; ++i) {
    std::string key = in.getString();
    std::string value = in.getString();

    if (key == kMTimeSec) {
      pMTime.tv_sec = static_cast<time_t>(strtoull(value.c_str(), nullptr, 10));
    } else if (key == kMTimeNsec) {
      pMTime.tv_nsec = static_cast<long>(strtoull(value.c_str(), nullptr, 10));
    } else {
      pXAttrs.insert(std::make_pair(std::move(key), std::move(value)));
    }
  }
}

// Iterates the live map without locking, so the caller must keep it from changing during the walk.
// copyContainerMap() gives a copy that needs no such care.
IContainerMD::ContainerMap::const_iterator
ContainerMD::subcontainersBegin()
{
  return mSubcontainers.begin();
}

IContainerMD::ContainerMap::const_iterator
ContainerMD::subcontainersEnd()
{
  return mSubcontainers.end();
}

// The bucket count serves as the generation. It changes when the table grows, which invalidates
// iterators, but an insert or erase that causes no rehash leaves it the same. An equal value
// therefore does not prove the contents are unchanged.
uint64_t
ContainerMD::getContainerMapGeneration()
{
  return mSubcontainers.bucket_count();
}

IContainerMD::FileMap::const_iterator
ContainerMD::filesBegin()
{
  return mFiles.begin();
}

IContainerMD::FileMap::const_iterator
ContainerMD::filesEnd()
{
  return mFiles.end();
}

uint64_t
ContainerMD::getFileMapGeneration()
{
  return mFiles.bucket_count();
}

// Copies the entries under the shared lock, so the caller can walk the result while this directory
// goes on changing. It holds names and ids only, and an id may no longer resolve by the time it is
// used.
IContainerMD::ContainerMap
ContainerMD::copyContainerMap() const
{
  ContainerMap out = makeChildMap<ContainerMap>();
  RLock lock(mMutex);

  for (const auto& entry : mSubcontainers) {
    out.insert(entry);
  }

  return out;
}

// File counterpart of copyContainerMap(). InheritChildren() uses both to read its source without
// holding that lock during the swap.
IContainerMD::FileMap
ContainerMD::copyFileMap() const
{
  FileMap out = makeChildMap<FileMap>();
  RLock lock(mMutex);

  for (const auto& entry : mFiles) {
    out.insert(entry);
  }

  return out;
}

} // namespace kiv
