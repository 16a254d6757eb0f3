//------------------------------------------------------------------------------
// Thin wrappers around POSIX descriptors: whole-buffer reads and writes,
// positioned reads that stop at the end of a file, polling reads, and an
// IPv4 TCP/UDP socket.
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>
#include <sstream>
#include <sys/socket.h>

namespace kiv {

//! Error of a descriptor or socket operation. Not derived from
//! std::exception: catch it by its own type.
class DescriptorException {
public:
  DescriptorException() = default;
  DescriptorException(const DescriptorException& other)
  {
    pMsg << other.pMsg.str();
  }
  DescriptorException& operator=(const DescriptorException& other)
  {
    if (this != &other) {
      pMsg.str(other.pMsg.str());
      pMsg.seekp(0, std::ios_base::end);
    }
    return *this;
  }

  std::ostringstream& getMessage() { return pMsg; }

private:
  std::ostringstream pMsg;
};

class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : pFD(fd) {}
  //! Does not close the descriptor: the owner of the descriptor does
  virtual ~Descriptor() = default;

  void setDescriptor(int fd) { pFD = fd; }
  int getDescriptor() const { return pFD; }

  //! Closes the held descriptor, if any
  void close();

  //! Reads until exactly len bytes are in buffer
  void readBlocking(char* buffer, unsigned len);

  //! Writes all len bytes
  void write(const char* buffer, unsigned len);

  //! Positioned reads from offset until len bytes or the end of the file;
  //! returns the number of bytes read. The file position is not used.
  unsigned tryRead(char* buffer, unsigned len, off_t offset);

  //! Reads len bytes; when nothing arrives sleeps poll microseconds and
  //! retries, or fails at once when poll is 0
  void readNonBlocking(char* buffer, unsigned len, unsigned poll);

  //! The same with positioned reads starting at offset
  void offsetReadNonBlocking(char* buffer, unsigned len, off_t offset,
                             unsigned poll);

protected:
  int pFD = -1;
};

class Socket : public Descriptor {
public:
  enum Protocol { TCP = 0, UDP = 1 };

  Socket() = default;
  explicit Socket(int fd) : Descriptor(fd) {}

  //! Creates the IPv4 socket (stream for TCP, datagram for UDP)
  void init(Protocol proto = TCP);
  //! Connects to address (host name or dotted address) at port
  void connect(const char* address, unsigned port);
  //! Binds to port on address, or on every local address when null
  void bind(const char* address, unsigned port);
  //! Starts listening (backlog 20)
  void listen(unsigned queue = 20);
  //! Waits for a connection; the caller owns the returned socket
  Socket* accept();

  void setsockopt(int level, int name, const void* value, socklen_t len);
  void getsockopt(int level, int name, void* value, socklen_t& len);
};

class ThreadUtils {
public:
  //! Called first by every change-log follower thread; nothing to do here
  static void blockAIOSignals() {}
};

} // namespace kiv
