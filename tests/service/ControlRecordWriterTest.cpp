#include "service/ControlRecordWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

bool readWhole(int fd, void* into, size_t size)
{
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t n = recv(fd, bytes, size, MSG_WAITALL);
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A record whose bytes before zeroFrom are a pattern that differs per record and never zero.
void fill(ControlMessage& record, size_t zeroFrom, int seed)
{
    auto* bytes = reinterpret_cast<unsigned char*>(&record);
    std::memset(bytes, 0, sizeof record);
    for (size_t i = 0; i < zeroFrom; ++i)
        bytes[i] = static_cast<unsigned char>(1 + (i * 7 + static_cast<size_t>(seed)) % 251);
}

}  // namespace

// The reader gets every record byte for byte, in order, whatever part of it is declared zero:
// nothing, a progress record's tail, a tail cut inside a page, all of it, or a tail too short to
// pass as pages. The writer reuses one record buffer and rewrites it as soon as send returns,
// while the reader is still behind: what the socket holds must not change with it.
TEST(ControlRecordWriterTest, RecordsArriveWholeAndInOrderWhateverTheirZeroTail)
{
    const size_t kProgressFields = 8 + 8204;
    const std::vector<size_t> zeroFroms = {sizeof(ControlMessage), kProgressFields, 4096 * 3 + 17, 0,
                                           sizeof(ControlMessage) - 1000, kProgressFields, 1};
    const int kRounds = 3;
    SocketPair pair;
    std::vector<int> mismatches;
    std::thread reader([&] {
        auto got = std::make_unique<ControlMessage>();
        auto expected = std::make_unique<ControlMessage>();
        for (int i = 0; i < kRounds * static_cast<int>(zeroFroms.size()); ++i) {
            usleep(i % 3 == 0 ? 2000 : 0);  // lets the writer run ahead into a full socket
            if (!readWhole(pair.fds[1], got.get(), sizeof *got)) {
                mismatches.push_back(-i - 1);
                return;
            }
            fill(*expected, zeroFroms[i % zeroFroms.size()], i);
            if (std::memcmp(got.get(), expected.get(), sizeof *got) != 0)
                mismatches.push_back(i);
        }
    });
    {
        ControlRecordWriter writer(pair.fds[0]);
        auto record = std::make_unique<ControlMessage>();
        for (int i = 0; i < kRounds * static_cast<int>(zeroFroms.size()); ++i) {
            fill(*record, zeroFroms[i % zeroFroms.size()], i);
            EXPECT_TRUE(writer.send(*record, zeroFroms[i % zeroFroms.size()])) << i;
            std::memset(record.get(), 0xEE, 3 * 4096);
        }
    }
    reader.join();
    EXPECT_TRUE(mismatches.empty()) << "first bad record: " << mismatches.front();
}

// A peer gone before or during a record: send says so instead of blocking or succeeding.
TEST(ControlRecordWriterTest, PeerGoneFailsTheSend)
{
    signal(SIGPIPE, SIG_IGN);
    auto record = std::make_unique<ControlMessage>();
    fill(*record, 8212, 0);
    for (const bool readSome : {false, true}) {
        SocketPair pair;
        std::thread reader([&] {
            if (readSome) {
                std::vector<unsigned char> part(300000);
                readWhole(pair.fds[1], part.data(), part.size());
            }
            close(pair.fds[1]);
            pair.fds[1] = -1;
        });
        ControlRecordWriter writer(pair.fds[0]);
        bool allSent = true;
        // More records than any socket buffer holds: one of them meets the closed peer.
        for (int i = 0; i < 200 && allSent; ++i)
            allSent = writer.send(*record, 8212);
        reader.join();
        EXPECT_FALSE(allSent) << readSome;
    }
}
