#pragma once
// Helpers of the store-to-store copy tests: records filled through message
// reflection (every field of FmdBase, so a field added later is covered
// without touching the tests), a path handler with one root per file system,
// and a raw reader of the attribute that bypasses the store.
#include <sys/xattr.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "fst/filemd/FmdAttrHandler.hh"
#include "fst/utils/FSPathHandler.hh"

namespace kiv::test {

//! The fields that a commit into a store restamps with the current time.
inline bool IsCommitTime(const std::string& name)
{
  return name == "mtime" || name == "mtime_ns" || name == "atime" ||
         name == "atime_ns";
}

//! How FillEveryField chooses values.
enum class FillKind {
  kDistinct, //!< small values, different for every field number
  kExtremes, //!< type limits and binary bytes (NUL, 0xff, long)
};

//! Set every field of m (recursively, repeated fields get two elements) to a
//! value that differs from the field's default and depends on the field
//! number. Fails the calling test for a field type it does not know.
inline void FillEveryField(google::protobuf::Message& m, FillKind kind)
{
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  const bool ext = (kind == FillKind::kExtremes);

  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    const int n = fd->number();
    const int copies = fd->is_repeated() ? 2 : 1;

    for (int c = 0; c < copies; ++c) {
      const int k = n + 100 * c; // repeated elements differ from each other
      std::string bytes;

      if (fd->type() == FieldDescriptor::TYPE_BYTES) {
        bytes = ext ? std::string("\0\xff\x01", 3) + std::string(300, '\x80') +
                std::to_string(k) + std::string(1, '\0')
                : "b" + std::to_string(k);
      } else {
        bytes = (ext ? std::string(200, 'x') : std::string("s")) + std::to_string(k);
      }

      switch (fd->cpp_type()) {
#define KIV_FILL(CPP, T, V)                                     \
      case FieldDescriptor::CPPTYPE_##CPP:                     \
        if (fd->is_repeated()) {                               \
          r->Add##T(&m, fd, V);                                \
        } else {                                               \
          r->Set##T(&m, fd, V);                                \
        }                                                      \
        break;
        KIV_FILL(INT32, Int32,
                 ext ? std::numeric_limits<int32_t>::min() + k : -1000 - k)
        KIV_FILL(INT64, Int64,
                 ext ? std::numeric_limits<int64_t>::min() + k : -100000 - k)
        KIV_FILL(UINT32, UInt32,
                 ext ? std::numeric_limits<uint32_t>::max() - k : 1000u + k)
        KIV_FILL(UINT64, UInt64,
                 ext ? std::numeric_limits<uint64_t>::max() - k
                 : (uint64_t(1) << 40) + k)
        KIV_FILL(DOUBLE, Double, ext ? 1e300 / k : k + 0.5)
        KIV_FILL(FLOAT, Float, ext ? 1e30f / k : k + 0.25f)
        KIV_FILL(BOOL, Bool, !fd->default_value_bool())
        KIV_FILL(STRING, String, bytes)
#undef KIV_FILL

      case FieldDescriptor::CPPTYPE_ENUM: {
        const auto* e = fd->enum_type();
        const auto* v = e->value(e->value_count() - 1);

        if (fd->is_repeated()) {
          r->AddEnum(&m, fd, v);
        } else {
          r->SetEnum(&m, fd, v);
        }

        break;
      }

      case FieldDescriptor::CPPTYPE_MESSAGE:
        FillEveryField(fd->is_repeated() ? *r->AddMessage(&m, fd)
                       : *r->MutableMessage(&m, fd), kind);
        break;

      default:
        ADD_FAILURE() << "no fill value for field " << fd->full_name();
      }
    }
  }
}

//! One root directory per file system: "<base>/fs<fsid>".
class PerFsPathHandler : public kiv::fst::FSPathHandler {
public:
  explicit PerFsPathHandler(std::string base) : mBase(std::move(base)) {}

  std::string GetFSPath(uint32_t fsid) override
  {
    return mBase + "/fs" + std::to_string(fsid);
  }

private:
  std::string mBase;
};

//! The record attribute of a file read with the plain system call, parsed
//! into found; false when the attribute is missing or not a record.
inline bool RawAttrRecord(const std::string& path, kiv::fst::FmdBase& found)
{
  ssize_t len = getxattr(path.c_str(), kiv::fst::gFmdAttrName, nullptr, 0);

  if (len < 0) {
    return false;
  }

  std::string value(static_cast<size_t>(len), '\0');
  len = getxattr(path.c_str(), kiv::fst::gFmdAttrName, value.data(), value.size());

  if (len < 0) {
    return false;
  }

  value.resize(static_cast<size_t>(len));
  found.Clear();
  return found.ParsePartialFromString(value);
}

} // namespace kiv::test
