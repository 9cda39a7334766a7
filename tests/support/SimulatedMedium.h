#pragma once

#include "RfSim.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The RF domain address of the device memory's defaults.
inline constexpr std::array<std::uint8_t, 6> g_cDefaultDomainAddr = {0x00, 0xFA, 0x00, 0x00, 0x00, 0x01};

// A frame from a foreign device, as injected on the medium: cEMI L_Data.ind with an RF block of
// the default domain, control fields (control 1 0xB0), addresses and the TPDU, TPCI first.
inline std::vector<std::uint8_t> ForeignFrame(std::uint16_t nSrc, std::uint8_t nCtrl2, std::uint16_t nDst,
                                              const std::vector<std::uint8_t>& tpdu)
{
    std::vector<std::uint8_t> f = {0x29, 0x0A, 0x02, 0x08, 0x00};
    f.insert(f.end(), g_cDefaultDomainAddr.begin(), g_cDefaultDomainAddr.end());
    f.push_back(0x00);  // LFN
    f.insert(f.end(), {0xB0, nCtrl2, static_cast<std::uint8_t>(nSrc >> 8), static_cast<std::uint8_t>(nSrc),
                       static_cast<std::uint8_t>(nDst >> 8), static_cast<std::uint8_t>(nDst),
                       static_cast<std::uint8_t>(tpdu.size() - 1)});
    f.insert(f.end(), tpdu.begin(), tpdu.end());
    return f;
}

// A simulated RF medium with sticks in a temporary directory, announced to the bus-access
// library through VARDO_RFSIM while it lives: what an in-process start of the stack opens.
class SimulatedMedium {
public:
    explicit SimulatedMedium(std::size_t nSticks = 1) : m_sDir(MakeDir()), m_sim(m_sDir, nSticks)
    {
        m_bStarted = m_sim.start();
        setenv("VARDO_RFSIM", m_sDir.c_str(), 1);
    }
    ~SimulatedMedium()
    {
        unsetenv("VARDO_RFSIM");
        m_sim.stop();
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
    SimulatedMedium(const SimulatedMedium&) = delete;
    SimulatedMedium& operator=(const SimulatedMedium&) = delete;

    bool Started() const { return m_bStarted; }
    rfsim::Simulator& Sim() { return m_sim; }
    const std::string& Dir() const { return m_sDir; }

private:
    static std::string MakeDir()
    {
        char sTemplate[] = "/tmp/vardo-medium-XXXXXX";
        return mkdtemp(sTemplate);
    }
    std::string m_sDir;
    rfsim::Simulator m_sim;
    bool m_bStarted = false;
};
