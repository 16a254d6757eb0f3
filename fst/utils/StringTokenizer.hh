#pragma once
//------------------------------------------------------------------------------
// Splitting a text at one delimiter character into its non-empty pieces:
// leading, trailing and repeated delimiters produce nothing. LazySplit walks
// the same pieces one at a time without copying.
//------------------------------------------------------------------------------
#include <iterator>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::common {

class LazySplit {
public:
  class iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = const std::string_view&;

    iterator() = default;
    iterator(std::string_view text, char delim, size_t pos)
      : mText(text), mDelim(delim)
    {
      next(pos);
    }

    //! Skip delimiters from pos and make the following piece current (or
    //! reach the end)
    void next(size_t pos)
    {
      while (pos < mText.size() && mText[pos] == mDelim) {
        ++pos;
      }

      if (pos >= mText.size()) {
        mPos = std::string_view::npos;
        mPiece = {};
        return;
      }

      size_t end = mText.find(mDelim, pos);

      if (end == std::string_view::npos) {
        end = mText.size();
      }

      mPos = pos;
      mPiece = mText.substr(pos, end - pos);
    }

    reference operator*() const { return mPiece; }
    pointer operator->() const { return &mPiece; }
    iterator& operator++()
    {
      next(mPos + mPiece.size());
      return *this;
    }
    iterator operator++(int)
    {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return mPos == o.mPos; }
    bool operator!=(const iterator& o) const { return mPos != o.mPos; }

  private:
    std::string_view mText;
    char mDelim {'/'};
    size_t mPos {std::string_view::npos};
    std::string_view mPiece;
  };

  LazySplit(std::string_view text, char delim) : mText(text), mDelim(delim) {}
  iterator begin() const { return iterator(mText, mDelim, 0); }
  iterator end() const { return iterator(); }

private:
  std::string_view mText;
  char mDelim;
};

class StringTokenizer {
public:
  //! Non-empty pieces of text between occurrences of delim, in order
  template <typename Container = std::vector<std::string>>
  static Container split(std::string_view text, char delim)
  {
    Container out;

    for (std::string_view piece : LazySplit(text, delim)) {
      out.emplace_back(piece);
    }

    return out;
  }
};

} // namespace kiv::common
