// The frames that the device client and the device server exchange on one
// Unix stream socket. This file is the one definition of their layout; both
// sides build and read frames only through it.
//
// All words are 32-bit little-endian.
//
// Hello (client to server, once, first thing on a connection). The bytes
// travel with one file descriptor in an SCM_RIGHTS message: the memfd of the
// connection's shared region, sealed at least against shrinking (so that a
// mapping of it can never fault), of 1 to kMaxRegionBytes bytes.
//
//   offset  size  field
//        0     4  magic        kHelloMagic
//        4     4  version      kFrameVersion
//        8     4  regionBytes  the memfd's size, as the client mapped it
//
// The server answers the hello with an answer frame (below, no output
// bytes): result 0 and the ecx of I/O-control code 0 when it accepts the
// connection; otherwise the error number that refuses it (ERROR_ACCESS_DENIED
// for a peer of another user, ERROR_INVALID_PARAMETER for a bad hello or
// region), after which it closes the connection.
//
// Request (client to server, any number, each answered before the next):
//
//   offset        size      field
//        0           4      ioControlCode  (signed)
//        4           4      ecx            the caller's DiocParams.ecx
//        8           4      inBytes        at most kMaxInBytes
//       12           4      outBytes       the output size wanted, at most
//                                          kMaxOutBytes
//       16     inBytes      the input buffer
//  16 + inBytes outBytes    the output buffer as the caller holds it, so
//                           that bytes the call does not write stay as
//                           they were
//
// Answer (server to client, one per request, and one for the hello):
//
//   offset     size       field
//        0        4       result    the I/O-control result
//        4        4       ecx       DiocParams.ecx after the call
//        8        4       outBytes  0 when the call left the output buffer
//                                   as it was, else the request's outBytes
//       12  outBytes      the output buffer after the call
//
// A request whose inBytes or outBytes is too large is malformed: the server
// ends the connection without answering. An answer that does not fit its
// request breaks the connection on the client side.
#ifndef QUORVEL_DEVICE_FRAMES_H
#define QUORVEL_DEVICE_FRAMES_H

#include <cstdint>
#include <cstring>

#include "quorvel/device.h"

namespace quorvel {

constexpr uint32_t kHelloMagic = 0x48445651;  // "QVDH"
constexpr uint32_t kFrameVersion = 1;
constexpr uint32_t kHelloBytes = 12;

constexpr uint32_t kRequestHeaderBytes = 16;
constexpr uint32_t kAnswerHeaderBytes = 12;
constexpr uint32_t kMaxInBytes = QUORVEL_DEVICE_MAX_IN_BYTES;
constexpr uint32_t kMaxOutBytes = QUORVEL_DEVICE_MAX_OUT_BYTES;
constexpr uint32_t kMaxRequestBytes = kRequestHeaderBytes + kMaxInBytes + kMaxOutBytes;
constexpr uint32_t kMaxAnswerBytes = kAnswerHeaderBytes + kMaxOutBytes;

constexpr uint32_t kMaxRegionBytes = QUORVEL_DEVICE_MAX_MEMORY;

struct Hello {
  uint32_t magic;
  uint32_t version;
  uint32_t regionBytes;
};

struct RequestHeader {
  int32_t ioControlCode;
  uint32_t ecx;
  uint32_t inBytes;
  uint32_t outBytes;
};

struct AnswerHeader {
  uint32_t result;
  uint32_t ecx;
  uint32_t outBytes;
};

static_assert(sizeof(Hello) == kHelloBytes);
static_assert(sizeof(RequestHeader) == kRequestHeaderBytes);
static_assert(sizeof(AnswerHeader) == kAnswerHeaderBytes);

// The headers are plain words in the host's order, which is little-endian
// on every host the library builds for (the call gate asserts it); frames
// are read and written by copying the header.
template <class Header>
Header ReadHeader(const unsigned char* bytes) {
  Header header;
  std::memcpy(&header, bytes, sizeof header);
  return header;
}

template <class Header>
void WriteHeader(const Header& header, unsigned char* bytes) {
  std::memcpy(bytes, &header, sizeof header);
}

inline bool RequestFits(const RequestHeader& header) {
  return header.inBytes <= kMaxInBytes && header.outBytes <= kMaxOutBytes;
}

}  // namespace quorvel

#endif  // QUORVEL_DEVICE_FRAMES_H
