#pragma once
// Version and release texts of the storage node (banner and start line).
#ifndef KIV_VERSION
#define KIV_VERSION "0.1.0"
#endif
#ifndef KIV_RELEASE
#define KIV_RELEASE "1"
#endif
