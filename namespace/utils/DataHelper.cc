#include "namespace/utils/DataHelper.hh"
#include "common/crc32c/crc32c.hh"
#include "namespace/interface/MDException.hh"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <isa-l/crc.h>
#include <zlib.h>

namespace kiv {

uint32_t
DataHelper::computeCRC32(const void* buffer, uint32_t len)
{
  return updateCRC32(0, buffer, len);
}

uint32_t
DataHelper::updateCRC32(uint32_t crc, const void* buffer, uint32_t len)
{
  // ISA-L's reflected CRC-32 takes and returns the complemented register as
  // zlib's crc32 does, so values and chaining are the same; it stays fast on
  // the short inputs of change-log records, where zlib works byte by byte
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(buffer), len);
}

uint32_t
DataHelper::combineCRC32(uint32_t crcA, uint32_t crcB, uint64_t lenB)
{
  return static_cast<uint32_t>(crc32_combine(crcA, crcB,
                               static_cast<z_off_t>(lenB)));
}

uint32_t
DataHelper::computeCRC32C(const void* buffer, uint32_t len)
{
  return checksum::crc32c(checksum::crc32cInit(), buffer, len);
}

uint32_t
DataHelper::updateCRC32C(uint32_t crc, const void* buffer, uint32_t len)
{
  return checksum::crc32c(crc, buffer, len);
}

uint32_t
DataHelper::finalizeCRC32C(uint32_t crc)
{
  return checksum::crc32cFinish(crc);
}

void
DataHelper::copyOwnership(const std::string& target, const std::string& source,
                          bool ignoreNoPerm)
{
  if (getuid() != 0) {
    if (ignoreNoPerm) {
      return;
    }

    MDException e(EFAULT);
    e.getMessage() << "Only root can change ownership";
    throw e;
  }

  struct stat st;

  if (::stat(source.c_str(), &st) != 0) {
    MDException e(errno);
    e.getMessage() << "Unable to stat source: " << source;
    throw e;
  }

  // Open the target without following a symbolic link, so that a link
  // planted at its path cannot redirect the ownership change elsewhere.
  int fd = ::open(target.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  int rc = -1;

  if (fd >= 0) {
    rc = ::fchown(fd, st.st_uid, st.st_gid);
  }

  if (rc != 0) {
    int err = errno;

    if (fd >= 0) {
      ::close(fd);
    }

    MDException e(err);
    e.getMessage() << "Unable to change the ownership of the target: "
                   << target;
    throw e;
  }

  ::close(fd);
}

} // namespace kiv
