#pragma once
//------------------------------------------------------------------------------
// The bytes libmicrohttpd reads from its client sockets, as they came.
//
// The library parses a request head in place and overwrites the bytes that
// separate its parts (the blank after the method, the colon of a header
// line, each line end) with NULs; afterwards a colon that began a line
// cannot be told from the CR of a blank line, nor a NUL the client sent from
// one the library wrote. So the head check needs the bytes as they came:
// the library's socket reads go through one function of this file, which
// hands what each read brought to the sink watching that socket before the
// library parses it.
//------------------------------------------------------------------------------
#include <cstddef>

namespace kiv::common::library_reads {

//! Receives the bytes of each read of one socket: at is where the library
//! placed them in its buffer, n their count (never 0).
class Sink {
public:
  virtual void Received(const char* at, size_t n) = 0;

protected:
  ~Sink() = default;
};

//! Routes libmicrohttpd's socket reads through this file (once per process;
//! later calls return the first result). False, with the reason, when the
//! library's read call could not be found: then no read is watched.
bool Install(const char** why = nullptr);

//! The reads of fd made by the calling thread go to sink from now on (the
//! library serves a connection on the thread that accepted it).
void Watch(int fd, Sink* sink);
//! No read of fd made by the calling thread goes to a sink any more.
void Unwatch(int fd);

} // namespace kiv::common::library_reads
