// A pipe used as a latched wake-up signal: once notified, its read end stays
// readable for every watcher until the pipe is closed.
#pragma once

namespace tclient {

class EventFD {
public:
  EventFD();
  ~EventFD();
  EventFD(const EventFD&) = delete;
  EventFD& operator=(const EventFD&) = delete;

  // Writes one byte to the pipe.
  void notify();
  // The read end, for poll().
  int getFD() const { return fildes[0]; }
  // Closes both ends.
  void close();
  // Reads back every byte written so far (un-latches the signal).
  void clear();

private:
  int fildes[2] = {-1, -1};
};

}  // namespace tclient
