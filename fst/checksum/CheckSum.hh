#pragma once
// Base class of every checksum object of the storage node.
//
// An object is fed the bytes of a file in order with Add, finalised, and hands
// out its value as lower-case hexadecimal text (GetHexChecksum) or as raw
// bytes (GetBinChecksum). The inline part below is the object protocol; the
// whole-file scans, the comparison and the block-checksum side file
// ("<data file>.xsmap") are implemented by the storage I/O library
// (standin/libKivFstIo/CheckSum.cc, target kivfstio_standin).

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <unistd.h>

namespace kiv::fst {

class CheckSum {
public:
  //! Source of bytes for ScanFile: called with (offset, buffer, length) and
  //! answers the number of bytes read (fewer at the end, 0 at the end,
  //! negative on error).
  struct ReadCallBack {
    std::function<int64_t(off_t offset, char* buffer, size_t length)> call;
  };

  explicit CheckSum(const char* name) : Name(name ? name : "") {}
  CheckSum(const CheckSum&) = delete;
  CheckSum& operator=(const CheckSum&) = delete;

  //! Feed length bytes that start at offset; false (and the object marked
  //! for recalculation) when offset is not where the previous bytes ended.
  virtual bool Add(const char* buffer, size_t length, off_t offset) = 0;
  virtual void Finalize() { finalized = true; }
  //! Back to the start value: offset 0, flags cleared.
  virtual void Reset() = 0;
  //! Resume from a known partial checksum; this base ignores it.
  virtual void ResetInit(off_t offset, size_t length, const char* checksum)
  {
    (void)offset;
    (void)length;
    (void)checksum;
  }
  virtual void SetDirty() { needsRecalculation = true; }
  //! Extend the value over length zero bytes that follow the bytes fed so
  //! far (a file grown by truncation) without reading them: true when the
  //! type can do so arithmetically, false (nothing changed) otherwise.
  virtual bool AddZeros(size_t length)
  {
    (void)length;
    return false;
  }
  //! Continue after the first length bytes of a file whose value over
  //! those bytes is hex (the text GetHexChecksum gives): true when the type
  //! can continue from its value alone, false (nothing changed) otherwise or
  //! when hex is not a value of the type.
  virtual bool ResumeFromHex(off_t length, const std::string& hex)
  {
    (void)length;
    (void)hex;
    return false;
  }
  //! Hexadecimal text, valid until the next call on this object.
  virtual const char* GetHexChecksum() = 0;
  //! Pointer to the binary value inside the object; len = its byte count.
  virtual const char* GetBinChecksum(int& len) = 0;

  //! Load a stored binary value; false (nothing changed) when the buffer is
  //! shorter than GetCheckSumLen().
  virtual bool SetBinChecksum(const void* buffer, int length)
  {
    if (!buffer || length < GetCheckSumLen()) {
      return false;
    }
    needsRecalculation = false;
    int len = 0;
    char* dst = const_cast<char*>(GetBinChecksum(len));
    memcpy(dst, buffer, GetCheckSumLen());
    return true;
  }

  //! True when the given bytes (GetCheckSumLen() of them) equal the value.
  virtual bool Compare(const char* binary);
  virtual off_t GetLastOffset() = 0;
  virtual off_t GetMaxOffset() { return GetLastOffset(); }
  //! Byte count of the binary value.
  virtual int GetCheckSumLen() = 0;

  // Whole-file scans: read the file from its start (rate in MB/s, 0 means
  // unlimited), finalise, and give the bytes read and the elapsed
  // milliseconds. False when a read failed.
  virtual bool ScanFile(const char* path, unsigned long long& scansize,
                        float& scantime, int rate = 0);
  virtual bool ScanFile(ReadCallBack rcb, unsigned long long& scansize,
                        float& scantime, int rate = 0);
  //! setxs: also store "user.kiv.checksumtype" and "user.kiv.checksum" on fd.
  virtual bool ScanFile(int fd, unsigned long long& scansize, float& scantime,
                        int rate = 0, bool setxs = false);
  //! Resume: ResetInit with the given partial state, then read from
  //! GetLastOffset() to the end of the file.
  virtual bool ScanFile(const char* path, off_t offsetInit, size_t lengthInit,
                        const char* checksumInit, unsigned long long& scansize,
                        float& scantime, int rate = 0);

  // Block-checksum side file (layout: docs/formats.md). The object
  // computes the block checksums with its own algorithm.
  //! True when every block that starts below offset has a recorded checksum.
  virtual bool VerifyXSMap(off_t offset);
  virtual bool OpenMap(const char* mapfilepath, size_t maxfilesize,
                       size_t blocksize, bool isRW);
  virtual bool ChangeMap(size_t newsize, bool shrink);
  virtual bool SyncMap();
  virtual bool CloseMap();
  virtual void AlignBlockExpand(off_t offset, size_t len, off_t& aligned_offset,
                                size_t& aligned_len);
  virtual void AlignBlockShrink(off_t offset, size_t len, off_t& aligned_offset,
                                size_t& aligned_len);
  //! Record the checksums of the blocks this write completes (map opened RW).
  virtual bool AddBlockSum(off_t offset, const char* buffer, size_t len);
  //! False when a block checksum of the range differs from the side file.
  virtual bool CheckBlockSum(off_t offset, const char* buffer, size_t len);
  //! Record the checksum of a zero block for every hole block of fd.
  virtual bool AddBlockSumHoles(int fd);

  virtual const char* MakeBlockXSPath(const char* filepath)
  {
    if (!filepath) {
      return nullptr;
    }
    BlockXSPath = filepath;
    BlockXSPath += ".xsmap";
    return BlockXSPath.c_str();
  }

  //! True when there was nothing to remove or the removal failed; false
  //! when the block map file was removed.
  virtual bool UnlinkXSPath()
  {
    if (BlockXSPath.empty()) {
      return true;
    }
    return ::unlink(BlockXSPath.c_str()) != 0;
  }

  virtual unsigned long long GetXSBlocksChecked() { return nXSBlocksChecked; }
  virtual unsigned long long GetXSBlocksWritten() { return nXSBlocksWritten; }
  virtual unsigned long long GetXSBlocksWrittenHoles()
  {
    return nXSBlocksWrittenHoles;
  }

  virtual ~CheckSum();

  virtual void Print() { fprintf(stderr, "%s\n", GetHexChecksum()); }
  //! Declare that the data file described by the map is size bytes long.
  virtual bool SetXSMap(off_t size);

  const char* GetName() const { return Name.c_str(); }
  //! Why the last OpenMap failed (empty after a success).
  const std::string& GetMapError() const { return MapError; }
  bool NeedsRecalculation() const { return needsRecalculation; }

protected:
  //! The value of hex when it is exactly digits hexadecimal digits
  static bool ParseHexValue(const std::string& hex, size_t digits,
                            uint64_t& value)
  {
    if (hex.size() != digits || digits == 0 || digits > 16) {
      return false;
    }

    value = 0;

    for (char c : hex) {
      int d = -1;

      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      }

      if (d < 0) {
        return false;
      }

      value = (value << 4) | static_cast<uint64_t>(d);
    }

    return true;
  }

  std::string Name;
  std::string Checksum;
  bool needsRecalculation = false;
  bool finalized = false;

  // Block-map bookkeeping (storage I/O library).
  uint64_t BlockSize = 0;      //!< block size of the open map
  uint64_t nBlocks = 0;        //!< entries the map file holds
  uint64_t MapDataSize = 0;    //!< bytes of the data file the map describes
  int BlockXSFd = -1;          //!< descriptor of the open map
  uint64_t PendingStart = 0;   //!< start of the block being accumulated
  std::string BlockXSPath;
  unsigned long long nXSBlocksChecked = 0;
  unsigned long long nXSBlocksWritten = 0;
  unsigned long long nXSBlocksWrittenHoles = 0;
  std::string MapError;        //!< reason of the last map failure
  uint64_t MapFlags = 0;       //!< bit 0: map writable, bit 1: block pending

private:
  bool ReadEntry(uint64_t block, std::string& entry);
  bool WriteEntry(uint64_t block, const char* entry);
  bool ZeroEntry(uint64_t block);
  bool WriteMapHeader();
  uint64_t BlockLength(uint64_t start) const;
  bool FeedBlocks(off_t offset, const char* buffer, size_t len, bool store);
  bool FinishBlock(bool store);
  void DropPending(bool store);
  bool ScanLoop(const std::function<int64_t(off_t, char*, size_t)>& rd,
                off_t start, unsigned long long& scansize, float& scantime,
                int rate);
};

} // namespace kiv::fst
