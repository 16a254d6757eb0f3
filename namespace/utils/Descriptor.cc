/*
 * Moves bytes over file descriptors and sets up IPv4 sockets with plain system calls, turning
 * failures into DescriptorException. The transfer loops count the bytes done and move the buffer
 * position by that count, so a short transfer is continued rather than handed back. The socket
 * calls share the descriptor in pFD, where a negative value means none. Connecting or binding
 * without one creates a TCP socket, so a UDP user must call init first. When connecting or binding
 * fails, the descriptor is closed, and the next attempt starts from a new socket.
 */
#include "namespace/utils/Descriptor.hh"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace kiv {

namespace {

// The error number is an argument because callers save errno first: building the message text
// allocates memory and may change it.
[[noreturn]] void
throwDesc(const std::string& text, bool withErrno, int err)
{
  DescriptorException e;
  e.getMessage() << text;

  if (withErrno) {
    e.getMessage() << strerror(err);
  }

  throw e;
}

//! Resolves a host name or dotted address into an IPv4 address
void
resolve(const char* address, sockaddr_in& addr)
{
  // Upper bound of the lookup's work buffer: a lookup that still does not
  // fit fails instead of growing without limit.
  const size_t kMaxBuf = 1u << 20;
  std::vector<char> buf(1024);
  hostent he;
  hostent* result = nullptr;
  int herr = 0;
  int rc;

  // ERANGE means the work buffer was too small. It doubles from 1024 bytes up to 1048576; if even
  // that does not fit, the loop ends with rc still ERANGE and the check below throws.
  while ((rc = gethostbyname_r(address, &he, buf.data(), buf.size(), &result,
                               &herr)) == ERANGE) {
    if (buf.size() * 2 > kMaxBuf) {
      break;
    }

    buf.resize(buf.size() * 2);
  }

  // A lookup can return 0 and still have found nothing; result is null then, so both are tested.
  if (rc != 0 || result == nullptr) {
    throwDesc("Socket: get host by name failed", false, 0);
  }

  if (result->h_addrtype != AF_INET || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr) {
    throwDesc("Socket: host unknown", false, 0);
  }

  // The address list points into buf, which dies with this function, so the address is copied out.
  // Only the first address of the host is used.
  std::memcpy(&addr.sin_addr, result->h_addr_list[0], sizeof(addr.sin_addr));
}

} // namespace

void
Descriptor::close()
{
  if (pFD >= 0) {
    ::close(pFD);
    // With -1 stored, a second close does nothing and init may create a new socket in this object.
    pFD = -1;
  }
}

void
Descriptor::readBlocking(char* buffer, unsigned len)
{
  unsigned done = 0;

  while (done < len) {
    ssize_t r = ::read(pFD, buffer + done, len - done);

    if (r <= 0) {
      int err = errno;
      throwDesc("Descriptor: Unable to read " + std::to_string(len) +
                " bytes: ", true, err);
    }

    done += r;
  }
}

void
Descriptor::write(const char* buffer, unsigned len)
{
  unsigned done = 0;

  while (done < len) {
    ssize_t r = ::write(pFD, buffer + done, len - done);

    if (r <= 0) {
      int err = errno;
      throwDesc("Descriptor: Unable to write " + std::to_string(len) +
                " bytes: ", true, err);
    }

    done += r;
  }
}

unsigned
Descriptor::tryRead(char* buffer, unsigned len, off_t offset)
{
  unsigned done = 0;

  while (done < len) {
    // Both positions advance by done: with len 100 at offset 4096, a first read of 60 bytes is
    // followed by one for 40 bytes at 4156.
    ssize_t r = ::pread(pFD, buffer + done, len - done, offset + done);

    if (r < 0) {
      int err = errno;
      throwDesc("Descriptor: Unable to read " + std::to_string(len) +
                " bytesat offset " + std::to_string(offset) + ": ", true,
                err);
    }

    // The end of the file is not an error here, so the caller must compare the returned count with
    // len.
    if (r == 0) {
      break;
    }

    done += r;
  }

  return done;
}

void
Descriptor::readNonBlocking(char* buffer, unsigned len, unsigned poll)
{
  unsigned done = 0;

  while (done < len) {
    ssize_t r = ::read(pFD, buffer + done, len - done);

    if (r < 0) {
      int err = errno;
      throwDesc("Descriptor: Unable to read " + std::to_string(len) +
                " bytes: ", true, err);
    }

    // Zero bytes means the end of the data for now. With a nonzero poll the wait has no upper
    // limit, and the bytes already read stay in buffer while more are awaited.
    if (r == 0) {
      if (poll == 0) {
        throwDesc("Descriptor: Not enough data to fulfill the request", false,
                  0);
      }

      usleep(poll);
      continue;
    }

    done += r;
  }
}

void
Descriptor::offsetReadNonBlocking(char* buffer, unsigned len, off_t offset,
                                  unsigned poll)
{
  unsigned done = 0;

  while (done < len) {
    ssize_t r = ::pread(pFD, buffer + done, len - done, offset + done);

    if (r < 0) {
      int err = errno;
      throwDesc("Descriptor: Unable to read " + std::to_string(len) +
                " bytesat offset " + std::to_string(offset) + ": ", true,
                err);
    }

    if (r == 0) {
      if (poll == 0) {
        throwDesc("Descriptor: Not enough data to fulfill the request", false,
                  0);
      }

      usleep(poll);
      continue;
    }

    done += r;
  }
}

void
Socket::init(Protocol proto)
{
  // Creating a second socket here would overwrite the held descriptor and leave it open with no
  // owner.
  if (pFD >= 0) {
    throwDesc("Socket: socket is already initialized", false, 0);
  }

  int type = (proto == UDP) ? SOCK_DGRAM : SOCK_STREAM;
  pFD = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);

  if (pFD < 0) {
    int err = errno;
    pFD = -1;
    throwDesc("Socket: Unable to create socket: ", true, err);
  }
}

void
Socket::connect(const char* address, unsigned port)
{
  if (pFD < 0) {
    init(TCP);
  }

  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));

  // Only the address field is filled by resolve; family and port are set afterwards.
  try {
    resolve(address, addr);
  } catch (DescriptorException&) {
    close();
    throw;
  }

  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));

  if (::connect(pFD, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Saved before close, which may itself change errno.
    int err = errno;
    close();
    throwDesc("Socket: Connection failed: ", true, err);
  }
}

void
Socket::bind(const char* address, unsigned port)
{
  if (pFD < 0) {
    init(TCP);
  }

  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  // This default stays in force when address is null.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);

  if (address) {
    try {
      resolve(address, addr);
    } catch (DescriptorException&) {
      close();
      throw;
    }
  }

  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffff));

  if (::bind(pFD, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close();
    throwDesc("Socket: Unable to bind to port: " + std::to_string(port) + " ",
              true, err);
  }
}

void
Socket::listen(unsigned /*queue*/)
{
  if (::listen(pFD, 20) != 0) {
    int err = errno;
    throwDesc("Socket: Unable to listen: ", true, err);
  }
}

Socket*
Socket::accept()
{
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  // An accepted socket does not inherit the close-on-exec flag of the listening one, so it is
  // requested here.
  int fd = ::accept4(pFD, reinterpret_cast<sockaddr*>(&addr), &len,
                     SOCK_CLOEXEC);

  if (fd < 0) {
    int err = errno;
    throwDesc("Socket: Error while accpeting connection: ", true, err);
  }

  // Deleting the returned object does not close the connection; the caller has to call close
  // first.
  return new Socket(fd);
}

void
Socket::setsockopt(int level, int name, const void* value, socklen_t len)
{
  if (::setsockopt(pFD, level, name, value, len) != 0) {
    int err = errno;
    throwDesc("Socket: Unable to set socket option " + std::to_string(level) +
              "-" + std::to_string(name) + ": ", true, err);
  }
}

// On entry len holds the capacity of value, on return the size of the option stored there.
void
Socket::getsockopt(int level, int name, void* value, socklen_t& len)
{
  if (::getsockopt(pFD, level, name, value, &len) != 0) {
    int err = errno;
    throwDesc("Socket: Unable to set socket option" + std::to_string(level) +
              "-" + std::to_string(name) + ": ", true, err);
  }
}

} // namespace kiv
