// Splits a fuzz input into records, so that one input can carry several datagrams or stream
// chunks: each record is a flags byte, a 16-bit length (high byte first) and that many bytes;
// a record whose length runs past the input takes the rest.
#pragma once

#include <cstddef>
#include <cstdint>

struct FuzzRecord {
    std::uint8_t nFlags;
    const std::uint8_t* pData;
    std::size_t nSize;
};

class FuzzRecords {
public:
    FuzzRecords(const std::uint8_t* pData, std::size_t nSize) : m_pData(pData), m_nLeft(nSize) {}
    bool Next(FuzzRecord* pRecord)
    {
        if (m_nLeft < 3) {
            return false;
        }
        pRecord->nFlags = m_pData[0];
        std::size_t nLength = static_cast<std::size_t>(m_pData[1] << 8 | m_pData[2]);
        m_pData += 3;
        m_nLeft -= 3;
        if (nLength > m_nLeft) {
            nLength = m_nLeft;
        }
        pRecord->pData = m_pData;
        pRecord->nSize = nLength;
        m_pData += nLength;
        m_nLeft -= nLength;
        return true;
    }

private:
    const std::uint8_t* m_pData;
    std::size_t m_nLeft;
};
