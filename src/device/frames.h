// The frames that the device client and the device server exchange, and the
// channel they travel through. This file is the one definition of their
// layout; both sides build and read frames only through it.
//
// All words are 32-bit little-endian.
//
// The connection is one Unix stream socket and one memfd that both sides
// map. The socket carries the hello, its answer, and one-byte wake-ups; the
// requests and answers travel through the channel at the start of the memfd,
// so that a call costs no system call while both sides are awake.
//
// Hello (client to server, once, first thing on the socket). The bytes
// travel with one file descriptor in an SCM_RIGHTS message: the memfd,
// sealed at least against shrinking (so that a mapping of it can never
// fault), of exactly kChannelBytes + regionBytes bytes: the channel, then the
// caller's region of 1 to kMaxRegionBytes bytes, whose offsets are the
// address words of the requests.
//
//   offset  size  field
//        0     4  magic        kHelloMagic
//        4     4  version      kFrameVersion
//        8     4  regionBytes  the size of the caller's region
//
// The server answers the hello on the socket with an answer frame (below, no
// output bytes): result 0 and the ecx of I/O-control code 0 when it accepts
// the connection; otherwise the error number that refuses it
// (ERROR_ACCESS_DENIED for a peer of another user, ERROR_INVALID_PARAMETER
// for a bad hello, another version included, or a bad memfd,
// ERROR_TOO_MANY_OPEN_FILES when the server has no descriptor left for the
// connection or its memfd), after which it closes the connection.
//
// Channel (the memfd's first kChannelBytes). Each side writes only its own
// words and its own frame. A side's sequence word, its sleeping word and
// the head of its frame share one cache line, which the other side fetches
// once per call: a read's request (header and argument words) and its
// answer header each fit in that line.
//
//   offset  size              field           written by  meaning
//        0  4                 requestSeq      client      the number of the request there
//        4  4                 clientSleeping  client      1 while the client waits in recv
//        8  kMaxRequestBytes  the request frame           (kChannelRequestAt)
//     8256  4                 answerSeq       server      the requestSeq answered last
//     8260  4                 serverSleeping  server      1 while the server waits in recv
//     8264  kMaxAnswerBytes   the answer frame            (kChannelAnswerAt)
//
// A call: the client writes the request frame and then a new requestSeq; the
// server copies the frame out, serves it, writes the answer frame and then
// sets answerSeq to that requestSeq. A side that finds its peer's sleeping
// word set after writing its sequence word sends it one byte on the socket;
// channel.h says why no wake-up is ever lost, and when a side polls rather
// than sleeps. Wake bytes carry no meaning: a sleeper reads whatever is
// there and looks at the channel again. The end of the socket ends the
// connection.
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
//
// What the server reads of the memfd. The client may write any byte of it at
// any moment, before, during and after a request, so each read below is
// made once, and nothing the server keeps or decides afterwards rests on
// one, except as said:
//
//   - requestSeq, only compared with the sequence answered last: a changed
//     word makes the server take whatever frame is in the channel as the
//     next request, which is then checked like any other.
//   - clientSleeping, in Publish: decides only whether a wake byte is sent.
//     A lie costs one byte on the socket, or leaves the liar asleep. And
//     while the server polls for the next request: a 1 ends the poll
//     sooner, a 0 lets it run to its own limit, no further.
//   - The request frame: its header is copied out once and its lengths are
//     checked on the copy, then exactly as many bytes as that copy names
//     are copied; the input words and the output buffer are served from
//     the copy. The handles the server records (see
//     server/owners.h) come from this copy, the result, and the call gate's
//     copies of the out words.
//   - In the caller's region, through the call gate: each path is copied
//     out once, between bounds the gate checks, and ends with a NUL of the
//     copy's own; each out word, or in-out word (NameAttributes' value to
//     set), is read once into a copy of the gate's, which the operation
//     works on and the gate writes back afterwards. The data of FileWrite
//     is read in place by the host's write: a change under it changes only
//     the bytes that land in the file the client named. VolumeQueryInfo
//     reads its record's size field once, to decide whether the record is
//     big enough; the gate has checked that all of it lies in the region,
//     so either way the operation writes inside it. EntryInfo records and
//     FileRead buffers are only written.
//
// Nothing else is read: answers are written and never read back. A search
// writes into the EntryInfo its FindFirst named on every FindNext, which
// is why the searches of a connection are closed when it ends, before its
// mapping goes.
#ifndef QUORVEL_DEVICE_FRAMES_H
#define QUORVEL_DEVICE_FRAMES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "quorvel/device.h"

namespace quorvel {

constexpr uint32_t kHelloMagic = 0x48445651;  // "QVDH"
constexpr uint32_t kFrameVersion = 3;
constexpr uint32_t kHelloBytes = 12;

constexpr uint32_t kRequestHeaderBytes = 16;
constexpr uint32_t kAnswerHeaderBytes = 12;
constexpr uint32_t kMaxInBytes = QUORVEL_DEVICE_MAX_IN_BYTES;
constexpr uint32_t kMaxOutBytes = QUORVEL_DEVICE_MAX_OUT_BYTES;
constexpr uint32_t kMaxRequestBytes = kRequestHeaderBytes + kMaxInBytes + kMaxOutBytes;
constexpr uint32_t kMaxAnswerBytes = kAnswerHeaderBytes + kMaxOutBytes;

constexpr uint32_t kMaxRegionBytes = QUORVEL_DEVICE_MAX_MEMORY;

constexpr uint32_t kCacheLine = 64;
constexpr uint32_t kChannelRequestAt = 8;
constexpr uint32_t kAnswerLineAt =
    (kChannelRequestAt + kMaxRequestBytes + kCacheLine - 1) / kCacheLine * kCacheLine;
constexpr uint32_t kChannelAnswerAt = kAnswerLineAt + 8;
// Whole pages, so that the caller's region behind it starts on a page.
constexpr uint32_t kChannelBytes = 16384;
static_assert(kAnswerLineAt == 8256 && kChannelAnswerAt == 8264);
static_assert(kChannelAnswerAt + kMaxAnswerBytes <= kChannelBytes);
static_assert(kChannelBytes % 4096 == 0);

// The channel's words, each read and written only as a SharedWord, around
// the request frame (which is only ever copied as bytes). They live in
// memory that two processes map, which is sound only for atomics that are
// lock-free, and so address-free.
struct ChannelWords {
  uint32_t requestSeq;
  uint32_t clientSleeping;
  unsigned char requestFrame[kMaxRequestBytes];
  alignas(kCacheLine) uint32_t answerSeq;
  uint32_t serverSleeping;
};
using SharedWord = std::atomic_ref<uint32_t>;
static_assert(SharedWord::is_always_lock_free);
static_assert(offsetof(ChannelWords, clientSleeping) == 4);
static_assert(offsetof(ChannelWords, requestFrame) == kChannelRequestAt);
static_assert(offsetof(ChannelWords, answerSeq) == kAnswerLineAt);
static_assert(offsetof(ChannelWords, serverSleeping) == kAnswerLineAt + 4);

// The words of the channel that starts at channel. A zero-filled channel
// holds all words 0, which is where a new connection starts.
inline ChannelWords& WordsOf(unsigned char* channel) {
  return *std::launder(reinterpret_cast<ChannelWords*>(channel));
}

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
