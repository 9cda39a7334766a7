#pragma once

#include "RfSim.h"

#include <cstdlib>
#include <filesystem>
#include <string>

// A simulated RF medium with sticks in a temporary directory, announced to the bus-access
// library through VARDO_RFSIM while it lives: what an in-process start of the stack opens.
class SimulatedMedium {
public:
    explicit SimulatedMedium(std::size_t nSticks = 1) : m_sDir(MakeDir()), m_sim(m_sDir, nSticks)
    {
        m_sim.start();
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
};
