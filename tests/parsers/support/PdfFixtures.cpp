/*
 * Supplies PDF tests with hand-made tokens, zlib data and the output of outside programs. The
 * token and compression helpers just build and return values. The program runner starts a child,
 * drains its output through a pipe and then collects its exit status.
 */
#include "parsers/support/PdfFixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

PdfParameters pdfParameters(const std::vector<std::pair<std::string, float>>& pairs) {
  PdfParameters out;
  for (const auto& [key, value] : pairs) {
    PdfToken number;
    number.kind = PdfTokenKind::Number;
    number.value = value;
    out.emplace_back(pdfNameToken(key), number);
  }
  return out;
}

PdfToken pdfNameToken(const std::string& text, PdfTokenKind kind) {
  PdfToken token;
  token.kind = kind;
  token.text = text;
  return token;
}

std::string zlibCompressed(const std::string& data, int level) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
            level);
  // compress2 has replaced the worst-case size with the bytes really written, so this drops the
  // unused tail.
  out.resize(size);
  return out;
}

std::string runProgram(const std::vector<std::string>& argv, bool& ok, const std::string& stdinPath) {
  ok = false;
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
  // without that flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  // posix_spawn rather than fork: a test under the sanitizers has a large address space to copy.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading, or the read loop would never see end of file.
  close(pipeFds[1]);
  std::string out;
  if (spawned != 0) {
    close(pipeFds[0]);
    return out;
  }
  char chunk[65536];
  ssize_t n;
  while ((n = read(pipeFds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  // Waiting only after the pipe is drained avoids a deadlock with a child blocked on a full pipe.
  waitpid(child, &status, 0);
  ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

std::string zlibZeros(uint64_t count) {
  z_stream z{};
  deflateInit(&z, 9);
  static const std::string zeros(1 << 20, '\0');
  std::string out;
  char chunk[65536];
  uint64_t left = count;
  int flush = Z_NO_FLUSH;
  do {
    // For 2.5 MiB the passes take 1, 1 and 0.5 MiB from the same zero block, and only the last
    // uses Z_FINISH. A count of 0 still makes one finishing pass, which gives a valid empty
    // stream.
    const uint64_t now = std::min<uint64_t>(left, zeros.size());
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(now);
    left -= now;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full chunk may mean more output is waiting, so deflate runs again until it leaves room.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}
