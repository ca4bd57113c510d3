// Moving an exact number of bytes over a stream. Two families with results callers rely on:
// the general pair works on a plain descriptor or a TLS connection and reports an expired idle
// time-out as -1; the TLS-only pair carries the management connection and reports it as -2,
// which that loop reads as a quiet line. None of them logs, closes or keeps state.
#pragma once

#include <cstdint>

typedef struct ssl_st SSL;

// Idle time-out for receiveExactly that asks whether a record is waiting: -2 when nothing has
// arrived on a would-block socket, otherwise a time-out that never expires in practice.
constexpr std::int32_t kReceivePollTimeout = 0x7FFFFFF0;

// Receives count bytes (dropped when buffer is null) in pieces of at most 64 KiB. Returns count,
// fewer when the peer closed, -1 on an error or after more than idleSeconds without progress
// (0 or less: never), -2 for the poll value with nothing there.
std::int32_t receiveExactly(int fd, SSL* tls, void* buffer, std::int32_t count, std::int32_t idleSeconds);

// Sends count bytes in pieces of at most 64 KiB, retrying a would-block without limit (a pause
// of 1 s after every 100th retry). Returns count, or -1.
std::int32_t sendExactly(int fd, SSL* tls, const void* buffer, std::int32_t count);

// TLS only: count bytes, fewer when the peer closed, -1 on an error, -2 after more than
// idleSeconds without progress (0 or less: never). Pauses 10 ms on every would-block.
std::int32_t sslReceiveExactly(SSL* tls, void* buffer, std::int32_t count, std::int32_t idleSeconds);

// TLS only: count, or -1. Pauses 10 ms on every would-block, without limit.
std::int32_t sslSendExactly(SSL* tls, const void* buffer, std::int32_t count);
