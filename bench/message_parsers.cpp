// Speed of the MIME mail parser against Python's email package, and of the HTTP body decoding
// against a plain zlib inflate, side by side in one run.
//
//   bench_message_parsers [--sizes 1,10,50] [--repeats 3] [--no-python]
//
// MIME: the mail messages of Python's email test suite (converted to CR LF) and generated mails
// with one base64 and one quoted-printable attachment of each size in MB. Both sides walk every
// part and decode the attachments from the same bytes in memory; Python is timed inside Python.
// Goal: at least 20 times Python's email package.
// HTTP: responses whose gzip body is sent in 8 KiB chunks; begin, parseMessage and extractBody
// against one plain inflate of the same compressed bytes into a buffer of the known size.
// Goal: at least 0.8 of the plain inflate's speed.
// Times are the CPU time of the working thread (process CPU time in Python), best of the repeats,
// so that other work on a shared machine does not count against either side. Both sides start
// from the message already in memory. The test-suite messages are timed both alone (summed) and
// all 47 in one timed run: reading the CPU clock costs about a microsecond, a real part of one
// small message's time on our side.
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "parsers/HttpMessageParser.h"
#include "parsers/MimeMessageParser.h"

namespace {

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string toCrlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') out += '\r';
    out += text[i];
  }
  return out;
}

std::string base64Lines(const std::string& bytes) {
  const std::string flat =
      mimeBase64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  std::string out;
  out.reserve(flat.size() + flat.size() / 38);
  for (std::size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

// Mostly text with some bytes that need escapes, in lines of at most 76 with soft breaks.
std::string quotedPrintableLines(const std::string& bytes) {
  std::string out;
  std::size_t column = 0;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    std::string piece;
    if ((byte >= 33 && byte <= 126 && byte != '=') || byte == ' ') {
      piece.assign(1, c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", byte);
      piece = hex;
    }
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out + "\r\n";
}

std::string mailWith(const std::string& encoding, const std::string& body) {
  return "From: a@example.com\r\nTo: b@example.com\r\nSubject: bench\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"=_bench_boundary_1\"\r\n\r\n"
         "This is a multi-part message in MIME format.\r\n\r\n--=_bench_boundary_1\r\n"
         "Content-Type: text/plain; charset=\"us-ascii\"\r\n\r\nSee the attachment.\r\n\r\n"
         "--=_bench_boundary_1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: " +
         encoding + "\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n" + body +
         "\r\n--=_bench_boundary_1--\r\n\r\n";
}

std::size_t walkMail(std::string bytes) {
  MimeMessageParser parser;
  if (!parser.beginFromBuffer(std::move(bytes))) return 0;
  std::size_t total = 0;
  for (;;) {
    MimePart part;
    if (parser.extractParts(part) != 1) break;
    total += part.data.size();
  }
  return total;
}

const char kPythonWalk[] = R"(
import email, email.policy, sys, time
repeats = int(sys.argv[1])
together = int(sys.argv[2])
def walk(data):
    message = email.message_from_bytes(data, policy=email.policy.compat32)
    total = 0
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True)
        total += len(payload or b'')
    return total
paths = sys.argv[3:]
contents = [open(path, 'rb').read() for path in paths]
best = None
for _ in range(repeats):
    start = time.process_time()
    total = sum(walk(data) for data in contents[:together])
    spent = time.process_time() - start
    best = spent if best is None else min(best, spent)
print('together', best, total)
for path, data in zip(paths, contents):
    best = None
    for _ in range(repeats):
        start = time.process_time()
        total = walk(data)
        spent = time.process_time() - start
        best = spent if best is None else min(best, spent)
    print(path, best, total)
)";

struct Mail {
  std::string label;
  std::string path;
  std::string bytes;
};

// Python's best time per file, in the order given, and for the first `together` files walked in
// one timed run; empty when Python can't be run.
std::vector<double> pythonTimes(const std::vector<Mail>& mails, std::size_t together, int repeats,
                                const std::string& scratch, double& togetherTime) {
  const std::string script = scratch + "/walk.py";
  std::ofstream(script) << kPythonWalk;
  std::string command = "python3 " + script + " " + std::to_string(repeats) + " " + std::to_string(together);
  for (const Mail& mail : mails) command += " " + mail.path;
  std::vector<double> times;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return times;
  char path[4096];
  double seconds = 0;
  unsigned long long total = 0;
  if (std::fscanf(pipe, "together %lf %llu", &togetherTime, &total) != 2) togetherTime = 0;
  while (std::fscanf(pipe, "%4095s %lf %llu", path, &seconds, &total) == 3) times.push_back(seconds);
  ::pclose(pipe);
  if (times.size() != mails.size()) times.clear();
  return times;
}

void benchMime(const std::vector<int>& sizes, int repeats, bool withPython, const std::string& scratch) {
  std::vector<Mail> mails;
  const char corpus[] = "/usr/lib/python3.11/test/test_email/data";
  std::string suite;
  if (std::filesystem::is_directory(corpus)) {
    // The 47 small messages, one after another in one file each run: too small to time alone.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      const std::string name = entry.path().filename();
      if (name.rfind("msg_", 0) == 0) names.push_back(entry.path());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      Mail mail{"suite " + std::filesystem::path(name).filename().string(),
                scratch + "/" + std::filesystem::path(name).filename().string(), toCrlf(readFile(name))};
      std::ofstream(mail.path, std::ios::binary) << mail.bytes;
      mails.push_back(std::move(mail));
    }
  }
  const std::size_t suiteCount = mails.size();
  std::mt19937_64 rng(35);
  for (const int mb : sizes) {
    std::string random(static_cast<std::size_t>(mb) << 20, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    std::string text(static_cast<std::size_t>(mb) << 20, '\0');
    const char letters[] = "abcdefghijklmnopqrstuvwxyz     ,.\r\n\xE9\xFC=";
    for (char& c : text) c = letters[rng() % (sizeof letters - 1)];
    for (const auto& [label, bytes] :
         {std::pair<std::string, std::string>{"base64", mailWith("base64", base64Lines(random))},
          {"quoted-printable", mailWith("quoted-printable", quotedPrintableLines(text))}}) {
      Mail mail{std::to_string(mb) + " MB " + label, scratch + "/" + label + std::to_string(mb) + ".eml", bytes};
      std::ofstream(mail.path, std::ios::binary) << mail.bytes;
      mails.push_back(std::move(mail));
    }
  }

  // The suite's messages walked one after another in one timed run.
  double oursTogether = 1e30;
  for (int r = 0; r < repeats && suiteCount; ++r) {
    std::vector<std::string> copies;
    for (std::size_t i = 0; i < suiteCount; ++i) copies.push_back(mails[i].bytes);
    const double start = cpuSeconds();
    for (std::string& bytes : copies) walkMail(std::move(bytes));
    oursTogether = std::min(oursTogether, cpuSeconds() - start);
  }
  std::vector<double> ours;
  for (const Mail& mail : mails) {
    double best = 1e30;
    for (int r = 0; r < repeats; ++r) {
      // The message is handed over already in memory, as Python is given its bytes.
      std::string bytes = mail.bytes;
      const double start = cpuSeconds();
      const std::size_t total = walkMail(std::move(bytes));
      best = std::min(best, cpuSeconds() - start);
      if (r == 0 && total == 0 && mail.bytes.size() > (1u << 20))
        std::printf("  (%s: no part data!)\n", mail.label.c_str());
    }
    ours.push_back(best);
  }
  double pythonTogether = 0;
  const std::vector<double> python =
      withPython ? pythonTimes(mails, suiteCount, repeats, scratch, pythonTogether) : std::vector<double>{};

  std::printf("MIME mail walk (attachments decoded)   size MB   ours MB/s   python MB/s   ratio (goal 20)\n");
  auto row = [&](const std::string& label, double megabytes, double our, double their) {
    if (their > 0)
      std::printf("  %-34s %9.2f %11.1f %13.1f %8.1fx\n", label.c_str(), megabytes, megabytes / our, megabytes / their,
                  their / our);
    else
      std::printf("  %-34s %9.2f %11.1f %13s\n", label.c_str(), megabytes, megabytes / our, "-");
  };
  if (suiteCount) {
    double bytes = 0, our = 0, their = 0;
    for (std::size_t i = 0; i < suiteCount; ++i) {
      bytes += static_cast<double>(mails[i].bytes.size());
      our += ours[i];
      if (!python.empty()) their += python[i];
    }
    row("test-suite messages (47, summed)", bytes / 1e6, our, their);
    row("test-suite messages (47, one run)", bytes / 1e6, oursTogether, python.empty() ? 0 : pythonTogether);
  }
  for (std::size_t i = suiteCount; i < mails.size(); ++i)
    row(mails[i].label, static_cast<double>(mails[i].bytes.size()) / 1e6, ours[i], python.empty() ? 0 : python[i]);
}

std::string gzipBytes(const std::string& data) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

void benchHttp(const std::vector<int>& sizes, int repeats) {
  std::printf(
      "\nHTTP chunked gzip body                 size MB   extractBody MB/s   plain inflate MB/s   ratio (goal 0.8)\n");
  std::mt19937_64 rng(7);
  for (const int requested : sizes) {
    // Bodies stay below the decoded-body cap.
    const int mb = std::min(requested, 40);
    std::string page;
    page.reserve(static_cast<std::size_t>(mb) << 20);
    while (page.size() < (static_cast<std::size_t>(mb) << 20))
      page += "<tr><td class=\"c" + std::to_string(rng() % 50) + "\">" + std::to_string(rng() % 100000) +
              "</td><td>item " + std::to_string(rng() % 1000) + "</td></tr>\n";
    const std::string compressed = gzipBytes(page);
    const std::string message =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Transfer-Encoding: chunked\r\nContent-Encoding: gzip\r\n\r\n" +
        chunked(compressed, 8192);
    double ours = 1e30, plain = 1e30;
    for (int r = 0; r < repeats; ++r) {
      std::string bytes = message;
      double start = cpuSeconds();
      HttpMessageParser parser;
      HttpMessage parsed;
      std::string body;
      const bool ok = parser.beginFromBuffer(std::move(bytes)) && parser.parseMessage(parsed) == 0 &&
                      parser.extractBody(parsed, body) && body == page;
      ours = std::min(ours, cpuSeconds() - start);
      if (!ok) std::printf("  (extractBody gave a different body!)\n");

      start = cpuSeconds();
      std::string out(page.size(), '\0');
      z_stream s{};
      inflateInit2(&s, 31);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
      s.avail_in = static_cast<uInt>(compressed.size());
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      const int result = inflate(&s, Z_FINISH);
      inflateEnd(&s);
      plain = std::min(plain, cpuSeconds() - start);
      if (result != Z_STREAM_END) std::printf("  (plain inflate failed)\n");
    }
    const double megabytes = static_cast<double>(page.size()) / 1e6;
    std::printf("  %-34s %9.2f %18.1f %20.1f %8.2fx\n", (std::to_string(mb) + " MB page, 8 KiB chunks").c_str(),
                megabytes, megabytes / ours, megabytes / plain, plain / ours);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {1, 10, 50};
  int repeats = 3;
  bool python = true;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) {
      sizes.clear();
      std::stringstream list(argv[++i]);
      std::string item;
      while (std::getline(list, item, ',')) sizes.push_back(std::max(1, std::atoi(item.c_str())));
    } else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--no-python")) {
      python = false;
    } else {
      std::fprintf(stderr, "usage: %s [--sizes 1,10,50] [--repeats 3] [--no-python]\n", argv[0]);
      return 2;
    }
  }
  char scratch[] = "/tmp/vexo-bench-mail-XXXXXX";
  if (!::mkdtemp(scratch)) return 1;
  benchMime(sizes, repeats, python, scratch);
  benchHttp(sizes, repeats);
  std::filesystem::remove_all(scratch);
  return 0;
}
