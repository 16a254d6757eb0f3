// One request of the key-value client, encoded once into a single owned
// block in the wire form of the Redis protocol (an array of bulk strings).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tclient {

// Every byte outside 0x20..0x7E is written as \xHH (upper-case hex).
std::string escapeNonPrintable(std::string_view text);

class EncodedRequest {
public:
  struct Deleter {
    void operator()(char* p) const { std::free(p); }
  };

  // Encodes nchunks chunks (any bytes); the chunks are copied.
  EncodedRequest(size_t nchunks, const char** chunks, const size_t* sizes);

  // Takes over a block obtained from malloc().
  EncodedRequest(char* buffer, size_t length);

  // Encodes the given texts, one chunk each.
  explicit EncodedRequest(const std::vector<std::string>& chunks);

  EncodedRequest(EncodedRequest&& other) noexcept;
  EncodedRequest& operator=(EncodedRequest&& other) noexcept;
  EncodedRequest(const EncodedRequest&) = delete;
  EncodedRequest& operator=(const EncodedRequest&) = delete;
  ~EncodedRequest() = default;

  // Builds a request from text literals, std::string and std::string_view
  // arguments, in order. A literal contributes its characters without NUL.
  template <typename... Args>
  static EncodedRequest make(const Args&... args) {
    constexpr size_t n = sizeof...(Args);
    const char* chunks[n == 0 ? 1 : n];
    size_t sizes[n == 0 ? 1 : n];
    size_t i = 0;
    ((assignChunk(args, chunks[i], sizes[i]), ++i), ...);
    (void) i;
    return EncodedRequest(n, chunks, sizes);
  }

  char* getBuffer() { return buffer.get(); }
  const char* getBuffer() const { return buffer.get(); }
  size_t getLen() const { return length; }

  // Concatenation of all requests of the block, in order.
  static EncodedRequest fuseIntoBlock(const std::deque<EncodedRequest>& block);
  // MULTI, the requests, EXEC, fused into one block.
  static EncodedRequest fuseIntoBlockAndSurround(std::deque<EncodedRequest>&& block);

  std::string toPrintableString() const;

private:
  void initFromChunks(size_t nchunks, const char** chunks, const size_t* sizes);

  template <size_t N>
  static void assignChunk(const char (&lit)[N], const char*& c, size_t& s) {
    c = lit;
    s = (N > 0 && lit[N - 1] == '\0') ? N - 1 : N;
  }
  static void assignChunk(const std::string& str, const char*& c, size_t& s) {
    c = str.data();
    s = str.size();
  }
  static void assignChunk(std::string_view str, const char*& c, size_t& s) {
    c = str.data();
    s = str.size();
  }
  template <typename T>
    requires(std::is_same_v<T, const char*> || std::is_same_v<T, char*>)
  static void assignChunk(const T& str, const char*& c, size_t& s) {
    assignPointerChunk(str, c, s);
  }
  static void assignPointerChunk(const char* str, const char*& c, size_t& s);

  std::unique_ptr<char, Deleter> buffer;
  size_t length = 0;
};

}  // namespace tclient
