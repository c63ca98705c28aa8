// Publishes 100,000 messages of 100 bytes through the client to a sink on
// loopback and compares the rate with a plain socket sending the same bytes.
//
//   publish_bench [messages] [message bytes] [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qmb.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures how many messages per second the client library publishes over loopback, against a bare
// socket sending ready-made packets. Each round runs the client and then the plain socket, each
// with a Sink of its own whose thread splits the byte stream into packets and counts the messages.
// The clock stops when the sink has counted the last message, not when the last send returns, so
// data still buffered on the way is paid for. Serve has to run before the wait for the count, and
// the sender has to close its connection before Join, because the sink thread ends only when its
// read does.
uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// Lowest byte first, whatever the host's byte order: 300 (0x12C) is appended as 2C 01 00 00.
void PutLe32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// Accepts one connection at a time, answers a connect packet, counts the
// published messages (expanding compressed packets) and their bytes.
class Sink {
public:
    Sink() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 4);
        // The port was left at zero in the bind, so the kernel picked a free one; getsockname
        // reads it back. Since the socket already listens here, a sender may connect before the
        // Serve thread has reached accept.
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Sink() { close(listen_); }
    int port() const { return port_; }

    void Serve() {
        thread_ = std::thread([this] {
            int c = accept(listen_, nullptr, nullptr);
            std::vector<unsigned char> buf;
            unsigned char chunk[1 << 16];
            for (ssize_t n; (n = read(c, chunk, sizeof chunk)) > 0;) {
                // TCP keeps no packet boundaries, so an unfinished packet stays at the front of
                // buf until later reads complete it. With 152-byte packets and 200 bytes read, 152
                // are consumed and 48 wait.
                buf.insert(buf.end(), chunk, chunk + n);
                size_t used = Consume(c, buf.data(), buf.size());
                buf.erase(buf.begin(), buf.begin() + long(used));
            }
            close(c);
        });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    void Reset() {
        messages = 0;
        payload = 0;
    }

    // Atomic because the sink thread counts while WaitFor polls from the benchmark's thread.
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> payload{0};
    std::atomic<uint64_t> compressed{0};

private:
    // Handles the whole packets in p and returns the bytes they took; the caller keeps the rest.
    size_t Consume(int c, const unsigned char* p, size_t n) {
        size_t pos = 0;
        while (n - pos >= 8) {
            uint32_t type = Le32(p + pos), len = Le32(p + pos + 4);
            // The loop condition guarantees n - pos is at least 8, so this unsigned subtraction
            // cannot wrap.
            if (n - pos - 8 < len) break;
            const unsigned char* body = p + pos + 8;
            if (type == QMBCONNECT) {
                std::string accept;
                PutLe32(accept, QMBACCEPT);
                PutLe32(accept, IT_ACCEPT_BODY);
                accept.append(reinterpret_cast<const char*>(body), 64);
                accept.push_back(1);
                (void)!write(c, accept.data(), accept.size());
            } else if (type == QMBMESSAGEP) {
                ++messages;
                // The size word follows the 32-byte topic and 8 more bytes, hence offset 40;
                // PlainRun builds the same layout. Only message bytes are added, not headers.
                payload += Le32(body + 40);
            } else if (type == QMBCOMPRESSED) {
                ++compressed;
                // The body holds the compressed length, the expanded length and then the zlib
                // data. The expanded bytes are packets again, so they go back through Consume; the
                // result is dropped there, so a block has to contain whole packets.
                std::vector<unsigned char> out(Le32(body + 4));
                uLongf outLen = out.size();
                if (uncompress(out.data(), &outLen, body + 8, Le32(body)) == Z_OK) Consume(c, out.data(), outLen);
            }
            pos += 8 + len;
        }
        return pos;
    }

    int listen_;
    int port_;
    std::thread thread_;
};

// Has no time-out: it returns only once count messages have been seen. The 50 us poll adds a
// little to the measured time, which matters less the longer the run.
void WaitFor(Sink& sink, uint64_t count) {
    while (sink.messages < count) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

double ClientRun(int count, int size) {
    Sink sink;
    sink.Serve();
    std::string port = std::to_string(sink.port());
    std::vector<std::string> args{"publish_bench", "-H", "127.0.0.1", "-P", port};
    std::vector<char*> argv;
    // These pointers refer into the strings of args, so args must stay unchanged while argv is in
    // use.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = int(args.size());
    _ItContextStruct* ctx = nullptr;
    if (ItInitialize(&ctx, &argc, argv.data()) != 0 || ItConnectServer(ctx) != 0) {
        ItPrintErrorMessage();
        std::exit(1);
    }
    // Events are dispatched until the connection is up, which keeps connection setup out of the
    // timed part.
    while (!ItGetConnectedToServerFlag(ctx)) {
        timeval tv{1, 0};
        if (ItNextEvent(ctx, &tv) > 0) ItDispatchEvent(ctx);
    }
    std::string message(size, 'm');
    char topic[] = "bench_topic";
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (ItPublishMessage(ctx, topic, message.data(), size, 0.0) != 0) {
            ItPrintErrorMessage();
            std::exit(1);
        }
    }
    WaitFor(sink, uint64_t(count));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ItReinitialize(ctx);
    sink.Join();
    // Checked after Join because the sink raises messages before payload: WaitFor can return while
    // the last message's bytes are still to be added.
    if (sink.payload != uint64_t(count) * uint64_t(size)) {
        std::fprintf(stderr, "sink saw %llu payload bytes\n", (unsigned long long)sink.payload.load());
        std::exit(1);
    }
    return count / secs;
}

double PlainRun(int count, int size) {
    Sink sink;
    sink.Serve();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(sink.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    // The same bytes the client puts on the wire for each message.
    std::string packet;
    PutLe32(packet, QMBMESSAGEP);
    // 44 is the topic's 32 bytes, the 8 zero bytes and the 4-byte size. A 100-byte message gives a
    // body of 144 and a packet of 152 with its 8-byte header.
    PutLe32(packet, uint32_t(44 + size));
    packet += std::string("bench_topic").append(32 - 11, '\0');
    packet.append(8, '\0');
    PutLe32(packet, uint32_t(size));
    packet.append(size, 'm');
    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        for (size_t sent = 0; sent < packet.size();) {
            // send may take only part of the packet, so the loop goes on from where it stopped.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
            ssize_t n = send(s, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) std::exit(1);
            sent += size_t(n);
        }
    }
    WaitFor(sink, uint64_t(count));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    close(s);
    sink.Join();
    return count / secs;
}

}  // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    int size = argc > 2 ? std::atoi(argv[2]) : 100;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    double bestClient = 0, bestPlain = 0;
    for (int r = 0; r < rounds; ++r) {
        double c = ClientRun(count, size);
        double p = PlainRun(count, size);
        std::printf("round %d: client %.0f msg/s, plain socket %.0f msg/s\n", r + 1, c, p);
        // The best round is kept rather than a mean, so one round slowed by other load does not
        // drag the figure down. The two bests may come from different rounds.
        bestClient = std::max(bestClient, c);
        bestPlain = std::max(bestPlain, p);
    }
    std::printf("%d messages of %d bytes (%d bytes per packet) over loopback, best of %d:\n", count, size, 52 + size,
                rounds);
    std::printf("  messaging client  %10.0f msg/s\n", bestClient);
    std::printf("  plain socket      %10.0f msg/s\n", bestPlain);
    std::printf("  client / plain    %10.2f\n", bestClient / bestPlain);
    return 0;
}
