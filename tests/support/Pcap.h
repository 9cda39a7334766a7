#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// A raw-IPv4 pcap file of one exchange between the device (127.0.0.1, port 3671) and a
// client: UDP datagrams from the device, and one TCP connection with its handshake and
// consistent sequence and acknowledgement numbers, so the dissectors see a clean stream.
class Pcap {
public:
    explicit Pcap(const std::string& sPath) : m_f(sPath, std::ios::binary)
    {
        // pcap global header in host byte order, with the magic telling readers which order:
        // version 2.4, zone and accuracy 0, snapshot length 65535, link type 101, raw IP.
        U32(0xA1B2C3D4);
        U16(2);
        U16(4);
        U32(0);
        U32(0);
        U32(65535);
        U32(101);
    }
    void UdpFromDevice(const std::vector<std::uint8_t>& payload)
    {
        const std::uint16_t nUdpLen = static_cast<std::uint16_t>(8 + payload.size());
        // Source port 0x0E57 (3671), destination 0xC000 (49152); checksum 0, which UDP over IPv4
        // reads as none.
        std::vector<std::uint8_t> udp = {0x0E, 0x57, 0xC0, 0x00,
                     static_cast<std::uint8_t>(nUdpLen >> 8), static_cast<std::uint8_t>(nUdpLen), 0, 0};
        udp.insert(udp.end(), payload.begin(), payload.end());
        Ip(17, udp);
    }
    void TcpHandshake()
    {
        // SYN, SYN+ACK, ACK: the client goes from 1000 to 1001 and the device from 500000 to
        // 500001, so the final ACK carries seq 1001 and ack 500001.
        Tcp(false, 0x02, {});
        Tcp(true, 0x12, {});
        Tcp(false, 0x10, {});
    }
    // A data segment (PSH, ACK) in one direction.
    void Tcp(bool bFromDevice, const std::vector<std::uint8_t>& payload) { Tcp(bFromDevice, 0x18, payload); }

private:
    void U32(std::uint32_t v) { m_f.write(reinterpret_cast<const char*>(&v), 4); }
    void U16(std::uint16_t v) { m_f.write(reinterpret_cast<const char*>(&v), 2); }
    static std::uint16_t Checksum(const std::vector<std::uint8_t>& b, std::uint32_t nSum = 0)
    {
        for (std::size_t i = 0; i < b.size(); i += 2) {
            // Adds 16-bit big-endian words, padding an odd last octet with zero, then folds the
            // carries back in and inverts.
            nSum += static_cast<std::uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0u);
        }
        while (nSum >> 16) {
            nSum = (nSum & 0xFFFF) + (nSum >> 16);
        }
        return static_cast<std::uint16_t>(~nSum);
    }
    static void Put32(std::vector<std::uint8_t>& b, std::size_t n, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b[n + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        }
    }
    void Tcp(bool bFromDevice, std::uint8_t nFlags, const std::vector<std::uint8_t>& payload)
    {
        // nSeq is a reference so this segment advances its own direction's counter; nAck is the
        // other side's next number.
        std::uint32_t& nSeq = bFromDevice ? m_nDeviceSeq : m_nClientSeq;
        const std::uint32_t nAck = bFromDevice ? m_nClientSeq : m_nDeviceSeq;
        std::vector<std::uint8_t> tcp(20, 0);
        const std::uint16_t nFrom = bFromDevice ? 3671 : 49153;
        const std::uint16_t nTo = bFromDevice ? 49153 : 3671;
        tcp[0] = static_cast<std::uint8_t>(nFrom >> 8);
        tcp[1] = static_cast<std::uint8_t>(nFrom);
        tcp[2] = static_cast<std::uint8_t>(nTo >> 8);
        tcp[3] = static_cast<std::uint8_t>(nTo);
        Put32(tcp, 4, nSeq);
        // The acknowledgement field is filled only when the ACK flag (0x10) is set, so it is zero
        // on the first SYN.
        Put32(tcp, 8, (nFlags & 0x10) != 0 ? nAck : 0);
        // Header length of 5 words (20 octets, no options); window 0xFFFF.
        tcp[12] = 0x50;
        tcp[13] = nFlags;
        tcp[14] = 0xFF;
        tcp[15] = 0xFF;
        tcp.insert(tcp.end(), payload.begin(), payload.end());
        // The checksum covers the pseudo header: both addresses 127.0.0.1, protocol, length.
        const std::uint32_t nPseudo = 2 * 0x7F00 + 2 * 0x0001 + 6 + static_cast<std::uint32_t>(tcp.size());
        // For an empty SYN, nPseudo is 2 * 0x7F00 + 2 + 6 + 20 = 65052, and the segment's own
        // words are added to that.
        const std::uint16_t nSum = Checksum(tcp, nPseudo);
        tcp[16] = static_cast<std::uint8_t>(nSum >> 8);
        tcp[17] = static_cast<std::uint8_t>(nSum);
        // A SYN uses up one sequence number on top of the payload, and SYN+ACK carries that bit
        // too.
        nSeq += static_cast<std::uint32_t>(payload.size()) + ((nFlags & 0x02) != 0 ? 1u : 0u);
        Ip(6, tcp);
    }
    void Ip(std::uint8_t nProtocol, const std::vector<std::uint8_t>& l4)
    {
        const std::uint16_t nIpLen = static_cast<std::uint16_t>(20 + l4.size());
        // IPv4 with a 20-octet header, identification 1, don't-fragment, TTL 64; the checksum
        // field stays zero until it is computed over the header below.
        std::vector<std::uint8_t> ip = {0x45, 0, static_cast<std::uint8_t>(nIpLen >> 8), static_cast<std::uint8_t>(nIpLen), 0, 1, 0x40, 0,
                    64, nProtocol, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        const std::uint16_t nSum = Checksum(ip);
        ip[10] = static_cast<std::uint8_t>(nSum >> 8);
        ip[11] = static_cast<std::uint8_t>(nSum);
        // Record header: seconds, then 0 microseconds, then captured and original length, both the
        // whole packet.
        U32(m_nSec++);
        U32(0);
        U32(nIpLen);
        U32(nIpLen);
        m_f.write(reinterpret_cast<const char*>(ip.data()), static_cast<std::streamsize>(ip.size()));
        m_f.write(reinterpret_cast<const char*>(l4.data()), static_cast<std::streamsize>(l4.size()));
    }

    std::ofstream m_f;
    // The first timestamp, raised by one for each packet.
    std::uint32_t m_nSec = 1700000000;
    std::uint32_t m_nClientSeq = 1000;
    std::uint32_t m_nDeviceSeq = 500000;
};
