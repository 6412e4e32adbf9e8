// A stand-in display on a TCP port that passes one client's connection on to
// a private X server, and can do two things a real server would not: break
// the connection once the server has sent a given number of bytes, and deny
// having an extension the server has (its QueryExtension reply says "not
// present"). Byte counts and replies follow the X11 protocol's framing
// (X Window System Protocol, sections 8 and 9); the client is this process,
// so the byte order is the machine's own (least significant first here).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace x11test {

class TXProxy
{
public:
    explicit TXProxy(const std::string& serverName)
        : m_socketPath("/tmp/.X11-unix/X" + serverName.substr(1))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A display number whose TCP port is free.
        for (int n = 400; n < 700 && m_display < 0; ++n) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(std::uint16_t(6000 + n));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                m_display = n;
        }
        ::listen(m_listener, 4);
    }
    ~TXProxy()
    {
        Finish();
        ::close(m_listener);
    }
    TXProxy(const TXProxy&) = delete;
    TXProxy& operator=(const TXProxy&) = delete;

    bool Ready() const { return m_display >= 0; }
    std::string Name() const { return "127.0.0.1:" + std::to_string(m_display); }

    static constexpr long kUnlimited = 1L << 40;

    // Serves the next connection in a thread: passes at most Limit bytes
    // from the server, and denies the extension Hide (none when empty).
    void Serve(long limit, std::string hide = {})
    {
        Finish();
        m_sent = 0;
        m_thread = std::thread([this, limit, hide] { Run(limit, hide); });
    }
    // Waits for the connection to end; answers what the server sent.
    long Finish()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_sent;
    }

private:
    static std::uint32_t U16(const std::string& b, std::size_t at)
    {
        return std::uint8_t(b[at]) | std::uint32_t(std::uint8_t(b[at + 1])) << 8;
    }
    static std::uint32_t U32(const std::string& b, std::size_t at)
    {
        return U16(b, at) | U16(b, at + 2) << 16;
    }
    static std::size_t Pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

    // Follows the client's requests, noting the sequence number of the
    // QueryExtension that names the hidden extension.
    struct TClientStream {
        std::string Buffer;
        bool SetUp = false;
        std::uint32_t Sequence = 0;
        std::optional<std::uint16_t> Hidden;

        void Feed(const char* data, std::size_t n, const std::string& hide)
        {
            Buffer.append(data, n);
            for (;;) {
                if (!SetUp) {
                    if (Buffer.size() < 12)
                        return;
                    const std::size_t total = 12 + Pad4(U16(Buffer, 6)) + Pad4(U16(Buffer, 8));
                    if (Buffer.size() < total)
                        return;
                    Buffer.erase(0, total);
                    SetUp = true;
                    continue;
                }
                if (Buffer.size() < 4)
                    return;
                std::size_t total = std::size_t(U16(Buffer, 2)) * 4;
                if (total == 0) { // BIG-REQUESTS: the length follows
                    if (Buffer.size() < 8)
                        return;
                    total = std::size_t(U32(Buffer, 4)) * 4;
                }
                if (total < 4 || Buffer.size() < total)
                    return;
                ++Sequence;
                // QueryExtension: opcode 98, name length at 4, name at 8.
                if (std::uint8_t(Buffer[0]) == 98 && !hide.empty() && U16(Buffer, 4) == hide.size() &&
                    Buffer.compare(8, hide.size(), hide) == 0)
                    Hidden = std::uint16_t(Sequence);
                Buffer.erase(0, total);
            }
        }
    };

    // Cuts the server's stream into whole messages, so that a reply can be
    // changed before it goes on; answers how many bytes may go.
    struct TServerStream {
        bool SetUp = false;

        std::size_t Complete(std::string& b, const TClientStream& client) const
        {
            std::size_t at = 0;
            bool setUp = SetUp;
            for (;;) {
                std::size_t total;
                if (!setUp) {
                    if (b.size() - at < 8)
                        break;
                    total = 8 + std::size_t(U16(b, at + 6)) * 4;
                } else {
                    if (b.size() - at < 32)
                        break;
                    const std::uint8_t type = std::uint8_t(b[at]) & 0x7F;
                    total = 32;
                    if (type == 1 || type == 35) // a reply, a generic event
                        total += std::size_t(U32(b, at + 4)) * 4;
                    if (type == 1 && client.Hidden && U16(b, at + 2) == *client.Hidden)
                        b[at + 8] = 0; // "present": no
                }
                if (b.size() - at < total)
                    break;
                at += total;
                setUp = true;
            }
            return at;
        }
    };

    void Run(long limit, std::string hide)
    {
        pollfd waiting{m_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) <= 0)
            return;
        const int client = ::accept(m_listener, nullptr, nullptr);
        const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        std::snprintf(u.sun_path, sizeof u.sun_path, "%s", m_socketPath.c_str());
        ::connect(server, reinterpret_cast<sockaddr*>(&u), sizeof u);

        TClientStream requests;
        TServerStream replies;
        std::string pending;
        char buf[65536];
        for (bool open = true; open;) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 10000) <= 0)
                break;
            if (p[0].revents) {
                const ssize_t n = ::read(client, buf, sizeof buf);
                if (n > 0 && !hide.empty())
                    requests.Feed(buf, std::size_t(n), hide);
                open = n > 0 && ::write(server, buf, std::size_t(n)) == n;
            }
            if (open && p[1].revents) {
                const ssize_t n = ::read(server, buf, sizeof buf);
                if (n <= 0)
                    break;
                pending.append(buf, std::size_t(n));
                std::size_t ready = pending.size();
                if (!hide.empty()) {
                    ready = replies.Complete(pending, requests);
                    replies.SetUp = replies.SetUp || ready > 0;
                }
                const std::size_t passed = std::min<std::size_t>(ready, std::size_t(limit - m_sent));
                open = ::write(client, pending.data(), passed) == ssize_t(passed);
                pending.erase(0, passed);
                m_sent += long(passed);
                open = open && m_sent < limit;
            }
        }
        ::close(client);
        ::close(server);
    }

    std::string m_socketPath;
    int m_listener = -1;
    int m_display = -1;
    std::thread m_thread;
    std::atomic<long> m_sent{0};
};

} // namespace x11test
