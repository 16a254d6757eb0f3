//------------------------------------------------------------------------------
// Record types, content flags and header flags of change-log files
//------------------------------------------------------------------------------
#pragma once

#include <cstdint>

namespace kiv {

//! Record types (one byte)
constexpr char UPDATE_RECORD_MAGIC = 1;
constexpr char DELETE_RECORD_MAGIC = 2;
constexpr char COMPACT_STAMP_RECORD_MAGIC = 3;

//! Content flags of the header
constexpr uint16_t FILE_LOG_MAGIC = 1;
constexpr uint16_t CONTAINER_LOG_MAGIC = 2;

//! User flags of the header
constexpr uint8_t LOG_FLAG_COMPACTED = 1;

//! File and record magics
constexpr uint32_t CHANGELOG_MAGIC = 0x45434847;
constexpr uint16_t RECORD_MAGIC = 0x4552;

} // namespace kiv
