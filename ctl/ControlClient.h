// Transport and command line of the control client: one connection to the daemon's control
// socket per process, whole fixed-size records in both directions.
#pragma once

#include "shared/ControlMessage.h"

#include <cstddef>
#include <cstring>
#include <memory>

// Runs the command named by the arguments; the result is the process's exit status
// (0 after a completed command, -1 after the usage text).
int runControlClient(int argc, char** argv);

// Connects once (once = true, as udev wants) or with retries; ends the process when it can't.
void connectControlSocket(bool once);

long sendAll(int fd, const void* buffer, std::size_t length);
long readExactly(int fd, void* buffer, std::size_t length, int idleSeconds);

// Sends one request and returns its one reply; ends the process on any failure.
const ControlMessage& exchangeControlMessage(const ControlMessage& request, bool once);

// The streaming exchange: sendStreamRequest sends, readStreamRecord reads the next record of
// the stream into a buffer that was zero-filled once (of a record past its progress fields,
// only what the kernel could not drop unread); both end the process on failure.
void sendStreamRequest(const ControlMessage& request);
const ControlMessage& readStreamRecord();
// The next record of a listing, read whole: its rows fill the record far past the progress
// fields. Ends the process on failure, as readStreamRecord does.
const ControlMessage& readWholeStreamRecord();

// Text fields of a reply are printed with %s; a daemon that filled one to the brim must not
// make the client read past the field.
template <std::size_t N>
const char* boundedText(const char (&field)[N], char (&copy)[N]) {
  std::memcpy(copy, field, N);
  copy[N - 1] = '\0';
  return copy;
}

// A zero-filled request record of the given type, owned by the caller.
std::unique_ptr<ControlMessage> newControlRequest(ControlCommand type);

void printUsage();
